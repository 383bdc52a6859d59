// Start-up: the four forms in their fixed order, the message loop, the exit.
#pragma once

#include "platform/forms.h"

// Runs the program with the given front end; returns the exit status.
int runProgram(FrontEnd& frontEnd);
