// A child process for tests: started with a pipe on its standard output,
// stopped (SIGTERM, then SIGKILL) when the object goes away.
#pragma once

#include "platform/system/line_splitter.h"  // splitLines, for outputs and files

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
public:
    // Starts argv[0] (a path) with the given arguments, in directory cwd when
    // not empty. Standard error goes to the test's own standard error.
    explicit ChildProcess(const std::vector<std::string>& argv, const std::string& cwd = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The next line of the child's standard output; throws std::runtime_error
    // when none arrives within the time-out or the output ends.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Waits for the child to exit; returns its exit status (128 + signal when
    // killed). Throws when it does not exit within the time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string pending_;
    bool exited_ = false;
    int status_ = 0;
};

// A scratch directory removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Waits until a server's session log (lines "connect" and "disconnect", read
// anew by events) shows at least one connection and every one of them ended.
bool waitUntilEveryConnectionEnded(const std::function<std::vector<std::string>()>& events,
                                   std::chrono::milliseconds timeout);

// Small file helpers for fixtures.
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);

