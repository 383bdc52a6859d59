// orbpush-gui: the same program with its window, for a desktop session.
#include "app/launch.h"
#include "sftp/askpass.h"
#include "platform/ui/qt_front_end.h"

int main(int argc, char** argv) {
    // ssh starts the program as its askpass helper for an SFTP password.
    if (const int status = runAskpassIfAsked(argc, argv); status >= 0) return status;
    return launch(argc, argv, makeQtFrontEnd);
}
