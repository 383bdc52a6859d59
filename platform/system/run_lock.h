// A lock held for the life of the process: one run per configuration. The
// system drops it with the process, also when killed.
//
// The lock is taken on a file of its own beside the configuration
// ("<configuration>.lock"), never on the configuration itself: an editor
// that saves by writing a new file and renaming it over the old one would
// otherwise let a second run start. Where that folder is not writable, the
// lock file goes into the working folder, named after the configuration's
// absolute path. Lock files stay when the run ends: removing one would let
// two runs hold locks on different files.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class RunLock {
public:
    RunLock(RunLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    RunLock& operator=(RunLock&&) = delete;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

    // Takes the exclusive lock for the configuration at configPath without
    // waiting. Empty when another process holds it; holder then names that
    // process (0 when it cannot be told). A configuration that does not
    // exist gives a lock that holds nothing: there is no run to guard then.
    static std::optional<RunLock> take(const std::string& configPath, pid_t& holder);

    // The files a lock for this configuration may be taken on, the one
    // beside it first (whether they exist or not): the run's own files.
    static std::vector<std::string> lockFilesFor(const std::string& configPath);

    // The file locked; empty when the lock holds nothing.
    const std::string& path() const { return path_; }

private:
    RunLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};
