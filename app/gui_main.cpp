// orbpush-gui: the same program with its window, for a desktop session.
#include "app/launch.h"
#include "platform/ui/qt_front_end.h"

int main(int argc, char** argv) { return launch(argc, argv, makeQtFrontEnd); }
