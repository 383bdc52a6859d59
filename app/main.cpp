// orbpush: mirrors one local directory tree onto one directory of an FTP
// server, as its configuration says. This program loads no window library:
// with a display it starts orbpush-gui, where that is installed.
#include "app/launch.h"

int main(int argc, char** argv) { return launch(argc, argv, nullptr); }
