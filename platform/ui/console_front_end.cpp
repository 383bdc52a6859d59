#include "platform/ui/console_front_end.h"

void ConsoleFrontEnd::writeLine(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void ConsoleFrontEnd::progressLine(const std::string& text) {
    if (!quiet_) writeLine(text);
}

void ConsoleFrontEnd::reportLine(const std::string& text) {
    if (quiet_) writeLine(text);
}

void ConsoleFrontEnd::messageBox(const std::string& text, const std::string& caption) {
    std::fprintf(err_, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(err_);
}

void ConsoleFrontEnd::warning(const std::string& text) {
    std::fprintf(err_, "%s\n", text.c_str());
    std::fflush(err_);
}

void ConsoleFrontEnd::errorBox(const std::string& message, const std::string& title) {
    std::fprintf(err_, "%s: %s\n", title.c_str(), message.c_str());
    std::fflush(err_);
}

int ConsoleFrontEnd::runLoop(TApplication& application) {
    for (;;) {
        TTimer* timer = application.nextTimer();
        // No timer left means no run can start: a window would wait to be
        // closed, which nobody does here.
        if (timer == nullptr) return 1;
        application.dispatchTimer(*timer);
    }
}
