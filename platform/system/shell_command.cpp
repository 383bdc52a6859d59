#include "platform/system/shell_command.h"

#include "platform/system/interruption.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t maxLine = 64 * 1024;
// After SIGTERM, the group has this long before SIGKILL.
constexpr std::chrono::milliseconds termGrace{2000};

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

// Owns the started process group: ended and reaped on every way out.
class CommandGroup {
public:
    explicit CommandGroup(pid_t pid) : pid_(pid) {}
    ~CommandGroup() {
        if (!reaped_) end();
    }
    CommandGroup(const CommandGroup&) = delete;
    CommandGroup& operator=(const CommandGroup&) = delete;

    // Whether the shell has ended (without waiting).
    bool exited() {
        if (reaped_) return true;
        pid_t got;
        do got = ::waitpid(pid_, &status_, WNOHANG);
        while (got < 0 && errno == EINTR);
        if (got == pid_ || (got < 0 && errno == ECHILD)) reaped_ = true;
        return reaped_;
    }
    // SIGTERM to the whole group, SIGKILL after a grace, the shell reaped.
    void end() {
        ::kill(-pid_, SIGTERM);
        const Clock::time_point until = Clock::now() + termGrace;
        while (!exited() && Clock::now() < until) ::usleep(20 * 1000);
        ::kill(-pid_, SIGKILL);
        if (reaped_) return;
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    // Once exited: how.
    ShellCommandEnd outcome() const {
        ShellCommandEnd end;
        if (WIFEXITED(status_)) {
            end.kind = ShellCommandEnd::Kind::Exited;
            end.code = WEXITSTATUS(status_);
        } else if (WIFSIGNALED(status_)) {
            end.kind = ShellCommandEnd::Kind::Signalled;
            end.code = WTERMSIG(status_);
        }
        return end;
    }

private:
    pid_t pid_;
    int status_ = 0;
    bool reaped_ = false;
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
    std::string pending;
    char buffer[4096];
    bool open = true;
    // Until the output ends and the shell has exited: something it left
    // behind may hold the output open, and is ended at the bound.
    while (open || !group.exited()) {
        if (interruptSignal() != signalBefore) {
            group.end();
            end.kind = ShellCommandEnd::Kind::Interrupted;
            end.code = interruptSignal();
            break;
        }
        if (bounded && Clock::now() >= deadline) {
            const bool shellRan = !group.exited();
            group.end();
            if (shellRan) {
                end.kind = ShellCommandEnd::Kind::TimedOut;
                break;
            }
            end = group.outcome();
            break;
        }
        if (!open) {
            ::usleep(20 * 1000);
            continue;
        }
        pollfd waiting{output.read(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, 100);
        if (ready <= 0) continue;
        const ssize_t got = ::read(output.read(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            open = false;
            // The shell is done with its output; whatever it left behind
            // with the output closed is the group's to end.
            continue;
        }
        pending.append(buffer, static_cast<size_t>(got));
        size_t from = 0;
        for (size_t at; (at = pending.find('\n', from)) != std::string::npos; from = at + 1)
            line(pending.substr(from, std::min(at - from, maxLine)));
        pending.erase(0, from);
        if (pending.size() > maxLine) {
            line(pending.substr(0, maxLine));
            pending.clear();
        }
    }
    if (!pending.empty()) line(pending);
    if (end.kind == ShellCommandEnd::Kind::NotStarted && group.exited()) end = group.outcome();
    return end;
}
