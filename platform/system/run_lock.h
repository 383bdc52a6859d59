// A lock held on a file for the life of the process: one run per
// configuration. The system drops it with the process, also when killed.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

class RunLock {
public:
    RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RunLock& operator=(RunLock&&) = delete;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

    // Takes the exclusive lock on path without waiting. Empty when another
    // process holds it; holder then names that process (0 when it cannot be
    // told). A file that cannot be opened gives a lock that holds nothing:
    // there is no run to guard then.
    static std::optional<RunLock> take(const std::string& path, pid_t& holder);

private:
    explicit RunLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};
