// The desktop window front end. This header stays free of Qt.
#pragma once

#include "platform/ui/forms.h"

#include <memory>

std::unique_ptr<FrontEnd> makeQtFrontEnd(int& argc, char** argv);
