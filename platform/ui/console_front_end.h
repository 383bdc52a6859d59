// The console front end: progress lines on standard output, boxes on
// standard error. Under a scheduler nobody closes a window, so where the
// window would wait for a person the process ends with status 1.
#pragma once

#include "platform/ui/forms.h"

#include <cstdio>

class ConsoleFrontEnd : public FrontEnd {
public:
    explicit ConsoleFrontEnd(std::FILE* out = stdout, std::FILE* err = stderr) : out_(out), err_(err) {}

    void progressLine(const std::string& text) override;
    void messageBox(const std::string& text, const std::string& caption) override;
    // On standard error, where a scheduler's mail of failures looks.
    void warning(const std::string& text) override;
    void errorBox(const std::string& message, const std::string& title) override;
    bool waitsForUser() const override { return false; }
    int runLoop(TApplication& application) override;

private:
    std::FILE* out_;
    std::FILE* err_;
};
