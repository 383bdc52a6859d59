#include "platform/system/shell_command_group.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// After SIGTERM, the group has this long before SIGKILL.
constexpr std::chrono::milliseconds termGrace{2000};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The state and process group of a process from /proc/<pid>/stat, whose
// line reads "pid (name) state ppid pgrp ...": the name may hold blanks and
// brackets, so the fields are read after its last ')'.
bool readStateAndGroup(const char* pid, char& state, long& group) {
    const std::string path = std::string("/proc/") + pid + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return false;
    buffer[got] = '\0';
    const char* close = std::strrchr(buffer, ')');
    if (close == nullptr) return false;
    char* at = nullptr;
    const char* fields = close + 1;
    while (*fields == ' ') ++fields;
    state = *fields;
    if (state == '\0') return false;
    std::strtol(fields + 1, &at, 10);  // the parent
    group = std::strtol(at, &at, 10);
    return true;
}

}  // namespace

int liveGroupMembers(pid_t group) {
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        char state = 0;
        long member = 0;
        // A process gone meanwhile has no stat to read, and counts no more.
        if (!readStateAndGroup(entry->d_name, state, member)) continue;
        if (member == group && state != 'Z' && state != 'X') ++count;
    }
    return count;
}

bool CommandGroup::exited() {
    if (exited_) return true;
    siginfo_t info{};
    int result;
    do result = ::waitid(P_PID, static_cast<id_t>(shell_), &info, WEXITED | WNOHANG | WNOWAIT);
    while (result < 0 && errno == EINTR);
    if (result < 0) {
        // Reaped already (SIGCHLD ignored): how it ended is not known; it
        // counts as a success, as it always has.
        exited_ = true;
        outcome_.kind = ShellCommandEnd::Kind::Exited;
        return true;
    }
    if (info.si_pid != shell_) return false;
    exited_ = true;
    if (info.si_code == CLD_EXITED) {
        outcome_.kind = ShellCommandEnd::Kind::Exited;
        outcome_.code = info.si_status;
    } else {
        outcome_.kind = ShellCommandEnd::Kind::Signalled;
        outcome_.code = info.si_status;
    }
    return true;
}

void CommandGroup::end() {
    // -1 (unknown) counts as alive: the group is ended all the same.
    if (liveGroupMembers(shell_) != 0) {
        ::kill(-shell_, SIGTERM);
        // A stopped process acts on SIGTERM only once continued.
        ::kill(-shell_, SIGCONT);
        const Clock::time_point until = Clock::now() + termGrace;
        while (liveGroupMembers(shell_) != 0 && Clock::now() < until) ::usleep(20 * 1000);
        if (liveGroupMembers(shell_) != 0) ::kill(-shell_, SIGKILL);
    }
    reapGroup();
}

void CommandGroup::reapGroup() {
    // Blocks only for processes already sent SIGKILL, or already exited.
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(-shell_, &status, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;  // ECHILD: none of ours is left in the group
        }
        if (got == shell_ && !exited_) {
            exited_ = true;
            outcome_.kind = WIFEXITED(status) ? ShellCommandEnd::Kind::Exited : ShellCommandEnd::Kind::Signalled;
            outcome_.code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
        }
    }
    reaped_ = true;
}

ShellCommandEnd CommandGroup::outcome() const { return outcome_; }
