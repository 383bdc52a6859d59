#include "platform/system/run_lock.h"

#include "platform/system/files.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The process holding a flock on the file, from the kernel's table of locks:
// "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF" (device numbers in hex).
pid_t flockHolder(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, device;
        long pid = 0;
        if (!(fields >> number >> kind)) continue;
        if (kind == "->") fields >> kind;  // a waiter, listed under the holder
        if (!(fields >> mode >> access >> pid >> device) || kind != "FLOCK") continue;
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (inode == st.st_ino && major == major(st.st_dev) && minor == minor(st.st_dev)) return static_cast<pid_t>(pid);
    }
    return 0;
}

// The configuration's path with every link and "." resolved, so that every
// way of naming it finds the same lock; empty when it does not exist.
std::string resolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return {};
    return resolved;
}

// FNV-1a: the same name for the same path in every build.
std::string hashText(const std::string& text) {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

std::vector<std::string> candidatesFor(const std::string& resolved) {
    if (resolved.empty()) return {};
    return {resolved + ".lock", currentDirectory() + "/.orbpush-" + hashText(resolved) + ".lock"};
}

}  // namespace

RunLock::~RunLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> RunLock::lockFilesFor(const std::string& configPath) {
    return candidatesFor(resolvedPath(configPath));
}

std::optional<RunLock> RunLock::take(const std::string& configPath, pid_t& holder) {
    holder = 0;
    const std::string resolved = resolvedPath(configPath);
    for (const std::string& path : candidatesFor(resolved)) {
        // Never through a link: a lock file is ours to create, nobody's to point elsewhere.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
        if (fd < 0) continue;  // no room for it here: the next place
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return RunLock(fd, path);
        holder = flockHolder(st);
        ::close(fd);
        return std::nullopt;
    }
    if (resolved.empty()) return RunLock(-1, {});
    // No lock file can be made anywhere: the configuration itself, as the
    // last resort, still keeps out a second run while it is not replaced.
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return RunLock(-1, {});
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return RunLock(fd, resolved);
    struct stat st {};
    if (::fstat(fd, &st) == 0) holder = flockHolder(st);
    ::close(fd);
    return std::nullopt;
}
