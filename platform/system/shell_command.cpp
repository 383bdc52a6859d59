#include "platform/system/shell_command.h"

#include "platform/system/interruption.h"
#include "platform/system/shell_command_group.h"
#include "platform/system/shell_command_output.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The environment the command gets, built before the fork: the child may
// only make async-signal-safe calls.
std::vector<std::string> environmentFor(const ShellCommandRequest& request) {
    std::vector<std::string> entries;
    const auto replaced = [&](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(request.unset.begin(), request.unset.end(), name) != request.unset.end()) return true;
        return std::any_of(request.set.begin(), request.set.end(), [&](const auto& pair) { return pair.first == name; });
    };
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!replaced(*entry)) entries.emplace_back(*entry);
    for (const auto& [name, value] : request.set) entries.push_back(name + "=" + value);
    return entries;
}

class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool valid() const { return fds_[0] >= 0; }
    int read() const { return fds_[0]; }
    int write() const { return fds_[1]; }
    void closeRead() { closeFd(fds_[0]); }
    void closeWrite() { closeFd(fds_[1]); }

private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2];
};

}  // namespace

ShellCommandEnd runShellCommand(const ShellCommandRequest& request, const std::function<void(const std::string&)>& line) {
    ShellCommandEnd end;
    const std::vector<std::string> environment = environmentFor(request);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {"sh", "-c", request.command.c_str(), nullptr};

    Pipe output;
    if (!output.valid()) {
        end.problem = std::strerror(errno);
        return end;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        end.problem = std::strerror(errno);
        return end;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        ::dup2(output.write(), STDOUT_FILENO);
        ::dup2(output.write(), STDERR_FILENO);
        // The program's own signal handling is not the command's.
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGIO}) ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve("/bin/sh", const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    // Both sides set the group: whichever runs first, a signal to it reaches the shell.
    ::setpgid(pid, pid);
    CommandGroup group(pid);
    output.closeWrite();

    const int signalBefore = interruptSignal();
    const bool bounded = request.bound.count() > 0;
    const Clock::time_point deadline = Clock::now() + request.bound;
    CappedLines lines(request.maxOutputBytes, request.maxOutputLines, line);
    char buffer[16 * 1024];
    bool open = true;
    bool stopped = false;  // by the bound or a signal, before the shell exited
    // Until the shell exits: a child it leaves behind may hold the output
    // open long after, and is not waited for.
    while (!group.exited()) {
        if (interruptSignal() != signalBefore) {
            end.kind = ShellCommandEnd::Kind::Interrupted;
            end.code = interruptSignal();
            stopped = true;
            break;
        }
        if (bounded && Clock::now() >= deadline) {
            end.kind = ShellCommandEnd::Kind::TimedOut;
            stopped = true;
            break;
        }
        if (!open) {
            ::usleep(20 * 1000);
            continue;
        }
        pollfd waiting{output.read(), POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const ssize_t got = ::read(output.read(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // The output closed while the shell runs on: its exit is still awaited.
        if (got <= 0) open = false;
        else lines.feed(buffer, static_cast<size_t>(got));
    }
    // What was written before the shell's end is in the pipe: that much is read.
    int buffered = 0;
    if (open && ::ioctl(output.read(), FIONREAD, &buffered) == 0) {
        for (size_t left = static_cast<size_t>(buffered); left > 0;) {
            const ssize_t got = ::read(output.read(), buffer, std::min(left, sizeof buffer));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            lines.feed(buffer, static_cast<size_t>(got));
            left -= static_cast<size_t>(got);
        }
    }
    lines.finish();
    end.leftOutBytes = lines.leftOut();
    if (!stopped) {
        // The shell exited: whatever it left running in its group is ended
        // below, and counted now.
        end.leftRunning = liveGroupMembers(pid);
        const ShellCommandEnd exited = group.outcome();
        end.kind = exited.kind;
        end.code = exited.code;
    }
    group.end();
    return end;
}
