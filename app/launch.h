// From the command line to a run: the options, then the window or the
// console. Shared by the console program and the window program.
#pragma once

#include "platform/ui/forms.h"

#include <memory>

// Makes the window front end; null in the console program, which starts the
// window program instead.
using WindowMaker = std::unique_ptr<FrontEnd> (*)(int& argc, char** argv);

// Runs orbpush as the command line says; returns the exit status.
int launch(int argc, char** argv, WindowMaker makeWindow);
