#include "platform/net/process_stream.h"

#include "platform/net/errors.h"
#include "platform/system/interruption.h"
#include "platform/system/text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The inherited environment with the launch's changes, as "NAME=value" lines.
std::vector<std::string> childEnvironment(const ProcessLaunch& launch) {
    std::set<std::string> replaced(launch.unsetEnvironment.begin(), launch.unsetEnvironment.end());
    for (const auto& [name, value] : launch.setEnvironment) replaced.insert(name);
    std::vector<std::string> lines;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string line = *entry;
        if (!replaced.contains(line.substr(0, line.find('=')))) lines.push_back(line);
    }
    for (const auto& [name, value] : launch.setEnvironment) lines.push_back(name + "=" + value);
    return lines;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawn's two helper objects, released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

std::string fileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }


}  // namespace

EIdChildEnded::EIdChildEnded(std::string ending, const std::string& lastErrorLine)
    : ending_(std::move(ending)), text_(lastErrorLine.empty() ? ending_ : ending_ + ": " + lastErrorLine) {}

// Reads the child's standard error on a thread of its own, so a child that
// writes much there never blocks on it, and keeps the last bytes.
class ProcessStream::ErrorCollector {
public:
    explicit ErrorCollector(SocketHandle pipe) : pipe_(std::move(pipe)) {
        int stop[2];
        if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) throwSocketError(errno);
        stopRead_ = SocketHandle(stop[0]);
        stopWrite_ = SocketHandle(stop[1]);
        setNonBlocking(pipe_.get());
        thread_ = std::thread([this] { run(); });
    }
    ~ErrorCollector() { finish(); }
    ErrorCollector(const ErrorCollector&) = delete;
    ErrorCollector& operator=(const ErrorCollector&) = delete;

    // Takes what is still in the pipe and ends the thread, even when another
    // process (a grandchild) still holds the pipe open.
    void finish() {
        if (!thread_.joinable()) return;
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(stopWrite_.get(), &byte, 1);
        thread_.join();
    }

    std::string text() const {
        std::lock_guard lock(mutex_);
        return tail_;
    }

private:
    void run() {
        for (;;) {
            pollfd entries[2] = {{pipe_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (entries[0].revents != 0 && !readAvailable()) return;
            if (entries[1].revents != 0) {
                readAvailable();
                return;
            }
        }
    }

    // Reads until the pipe is empty; false at its end or on an error.
    bool readAvailable() {
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(pipe_.get(), chunk, sizeof chunk);
            if (got > 0) {
                keep(chunk, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    void keep(const char* data, size_t size) {
        std::lock_guard lock(mutex_);
        tail_.append(data, size);
        if (tail_.size() > errorTextLimit) tail_.erase(0, tail_.size() - errorTextLimit);
    }

    SocketHandle pipe_;
    SocketHandle stopRead_;
    SocketHandle stopWrite_;
    mutable std::mutex mutex_;
    std::string tail_;
    std::thread thread_;
};

ProcessStream::ProcessStream(const ProcessLaunch& launch)
    : exitGrace_(launch.exitGrace), program_(launch.argv.empty() ? std::string() : launch.argv.front()),
      name_(launch.name.empty() ? fileNameOf(program_) : launch.name) {
    if (launch.argv.empty()) throw EIdException("Cannot start a program without a name");
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throwSocketError(errno);
    SocketHandle ours(ends[0]);
    SocketHandle theirs(ends[1]);
    int errorEnds[2];
    if (::pipe2(errorEnds, O_CLOEXEC) != 0) throwSocketError(errno);
    SocketHandle errorRead(errorEnds[0]);
    SocketHandle errorWrite(errorEnds[1]);

    SpawnSetup setup;
    ::posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, errorWrite.get(), STDERR_FILENO);
    if (!launch.workingDirectory.empty())
        ::posix_spawn_file_actions_addchdir_np(&setup.actions, launch.workingDirectory.c_str());
    // Its own group, so the whole of it can be stopped; a clean signal mask,
    // and the signals we may ignore or handle at their defaults again.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) sigaddset(&defaults, signal);
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setflags(&setup.attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> arguments = launch.argv;
    std::vector<std::string> environment = childEnvironment(launch);
    std::vector<char*> argumentPointers = pointersTo(arguments);
    std::vector<char*> environmentPointers = pointersTo(environment);
    const int failed = ::posix_spawnp(&pid_, program_.c_str(), &setup.actions, &setup.attributes,
                                      argumentPointers.data(), environmentPointers.data());
    if (failed != 0) {
        pid_ = -1;
        throw EIdException("Cannot start " + program_ + ": " + std::strerror(failed));
    }
    // The child holds its ends; ours go, so its exit reads as the end of the stream.
    theirs.reset();
    errorWrite.reset();
    adopt(std::move(ours));
    errors_ = std::make_unique<ErrorCollector>(std::move(errorRead));
}

ProcessStream::~ProcessStream() { close(); }

void ProcessStream::close() {
    TcpStream::close();
    stopChild();
    if (errors_) errors_->finish();
}

void ProcessStream::stopChild() {
    if (pid_ <= 0) return;
    if (reapWithin(exitGrace_)) return;
    // The whole group: ssh may have children of its own (a proxy command).
    stoppedByUs_ = true;
    ::kill(-pid_, SIGTERM);
    if (reapWithin(exitGrace_)) return;
    ::kill(-pid_, SIGKILL);
    // SIGKILL cannot be ignored: this wait ends.
    int raw = 0;
    pid_t reaped;
    do reaped = ::waitpid(pid_, &raw, 0);
    while (reaped < 0 && errno == EINTR);
    if (reaped == pid_) keepStatus(raw);
    pid_ = -1;
}

void ProcessStream::keepStatus(int raw) {
    rawStatus_ = raw;
    exitStatus_ = statusOf(raw);
}

bool ProcessStream::reapWithin(WaitLimit limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + limit;
    std::chrono::milliseconds pause(1);
    for (;;) {
        int raw = 0;
        const pid_t reaped = ::waitpid(pid_, &raw, WNOHANG);
        if (reaped == pid_ || (reaped < 0 && errno == ECHILD)) {
            // ECHILD: reaped by someone else (SIGCHLD ignored); no status to tell.
            if (reaped == pid_) keepStatus(raw);
            pid_ = -1;
            return true;
        }
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

std::optional<int> ProcessStream::exitStatus() {
    if (pid_ > 0) reapWithin(WaitLimit{0});
    return exitStatus_;
}

std::string ProcessStream::errorText() const { return errors_ ? errors_->text() : std::string(); }

size_t ProcessStream::receive(char* buffer, size_t size) {
    size_t got = 0;
    try {
        got = TcpStream::receive(buffer, size);
    } catch (const EIdSocketError&) {
        // Reset: the stream has closed, and closing waited for the child.
        raiseIfTheChildFailed();
        throw;
    }
    // The child closed its output: it is ending, or has ended. Its end
    // tells why the stream did, once it is there.
    if (got == 0 && pid_ > 0 && reapWithin(exitGrace_)) raiseIfTheChildFailed();
    return got;
}

void ProcessStream::writeAll(const char* data, size_t size) {
    try {
        TcpStream::writeAll(data, size);
    } catch (const EIdSocketError&) {
        raiseIfTheChildFailed();
        throw;
    }
}

void ProcessStream::raiseIfTheChildFailed() {
    if (!rawStatus_ || stoppedByUs_) return;
    const int raw = *rawStatus_;
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) return;
    // Closing takes the last of its standard error.
    close();
    const std::string ending = WIFEXITED(raw) ? name_ + " ended with status " + std::to_string(WEXITSTATUS(raw))
                                              : name_ + " was ended by signal " + std::to_string(WTERMSIG(raw));
    throw EIdChildEnded(ending, lastLinesOf(errorText(), 1));
}
