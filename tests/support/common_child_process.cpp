/*
 * Starts test children with their standard output on a pipe and reads it line by line, and also
 * provides scratch directories, file helpers and a poll on a server's session log. A caller builds
 * a ChildProcess, calls readLine while the child writes, then calls wait for the exit status. The
 * destructor calls stop, which sends SIGTERM and, if the child has not gone within five seconds,
 * SIGKILL. wait keeps the first status it gets, so later calls, including the one from stop, do
 * not wait again.
 */
#include "common_child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd) {
    // Everything the child needs is made before the fork: between fork and
    // exec a child of a threaded process (the test's servers run in threads)
    // may only make calls that take no lock, which rules out allocating.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the executed program and out of children started
    // at the same time, so the reader sees the end of output once this child is done. The copy
    // that dup2 puts on descriptor 1 lacks the flag and survives exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        // Exit status 127, the same as for a failed exec, tells the parent that the child never
        // ran the program.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    stdoutFd_ = fds[0];
}

ChildProcess::~ChildProcess() {
    stop();
    // Runs after stop, so the child is gone before its pipe is closed.
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

// A buffered line is returned first: with pending_ holding "a\nb", it returns "a" and keeps "b"
// for the next call. Text after the last newline is lost when the output ends.
std::string ChildProcess::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("child process: no output line in time");
        pollfd p{stdoutFd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        // A poll that timed out goes back to the top, where the deadline check throws.
        if (rc <= 0) continue;
        char buf[4096];
        ssize_t got = ::read(stdoutFd_, buf, sizeof buf);
        // Zero means every write end is closed: the child, and anything that inherited its output,
        // has exited or closed it.
        if (got <= 0) throw std::runtime_error("child process: output ended");
        pending_.append(buf, static_cast<size_t>(got));
    }
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    // waitpid reaps a child only once, so the first status is kept for later calls.
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            // A child killed by SIGTERM (15) reports 143.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("child process did not exit in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::stop() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGTERM);
    try {
        // wait throws after five seconds, and the catch then sends SIGKILL.
        wait(std::chrono::seconds(5));
    } catch (const std::exception&) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so the string must be writable; afterwards it holds
    // the path that was created.
    std::string pattern = (std::filesystem::temp_directory_path() / "orbpush-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write rights that a test may have taken away, so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped, so their targets outside the directory keep their rights. The
        // error_code overloads keep the destructor from throwing.
        if (!it->is_symlink(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
    // trunc replaces any earlier contents of the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

bool waitUntilEveryConnectionEnded(const std::function<std::vector<std::string>()>& events,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::vector<std::string> seen = events();
        const auto made = std::count(seen.begin(), seen.end(), "connect");
        // made > 0 keeps an empty log from counting as finished. For connect, connect, disconnect
        // the counts are 2 and 1, so the loop keeps waiting.
        if (made > 0 && made == std::count(seen.begin(), seen.end(), "disconnect")) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
