#include "platform/system/run_lock.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The process holding a flock on the file, from the kernel's table of locks:
// "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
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
        const size_t lastColon = device.rfind(':');
        if (lastColon == std::string::npos) continue;
        if (std::stoull(device.substr(lastColon + 1)) == st.st_ino) return static_cast<pid_t>(pid);
    }
    return 0;
}

}  // namespace

RunLock::~RunLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<RunLock> RunLock::take(const std::string& path, pid_t& holder) {
    holder = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return RunLock(-1);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return RunLock(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0) holder = flockHolder(st);
    ::close(fd);
    return std::nullopt;
}
