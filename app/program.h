// Start-up: the four forms in their fixed order, the message loop, the exit.
#pragma once

#include "platform/ui/forms.h"

// Creates the four forms in their fixed order: the main form reads the
// configuration, from which the log, mail and directory list forms take
// their settings before their create events.
void createForms(TApplication& application);

// Runs the program with the given front end; returns the exit status.
int runProgram(FrontEnd& frontEnd);
