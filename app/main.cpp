// orbpush: mirrors one local directory tree onto one directory of an FTP
// server, as its configuration says. This program loads no window library:
// with a display it starts orbpush-gui, where that is installed.
#include "app/launch.h"
#include "sftp/askpass.h"

int main(int argc, char** argv) {
    // ssh starts the program as its askpass helper for an SFTP password.
    if (const int status = runAskpassIfAsked(argc, argv); status >= 0) return status;
    return launch(argc, argv, nullptr);
}
