// orbpush: mirrors one local directory tree onto one directory of an FTP
// server, as set in orbPush.ini in the current directory.
#include "app/program.h"
#include "platform/system/interruption.h"
#include "platform/ui/console_front_end.h"

#include <clocale>
#include <csignal>
#include <cstdlib>

#ifdef ORBPUSH_WITH_QT
#include "platform/ui/qt_front_end.h"
#endif

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // A peer that closes a connection must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#ifdef ORBPUSH_WITH_QT
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0')) {
        auto window = makeQtFrontEnd(argc, argv);
        return runProgram(*window);
    }
#endif
    (void)argc;
    (void)argv;
    // Unattended, a stop request ends the run early with its summary and mail.
    installInterruptHandlers();
    ConsoleFrontEnd console;
    return runProgram(console);
}
