/*
 * Replaces a file through a temporary file beside it: the text is written in full, synced, closed
 * and renamed over the target. On any failure the temporary file is unlinked and the strerror text
 * returned, and the target stays as it was.
 */
#include "platform/system/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The file descriptor, closed on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        // An fd of -1 marks a descriptor already closed by hand.
        if (fd >= 0) ::close(fd);
    }
};

std::string reason(int error) { return std::strerror(error); }

}  // namespace

std::string replaceFileAtomically(const std::string& path, const std::string& text) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The path "/data/r.json" in process 42 gives "/data/.r.json.42.tmp". The same folder keeps
    // the rename on one file system, and the process number keeps two processes from sharing the
    // name.
    const std::string hidden = folder + "." + name + "." + std::to_string(::getpid()) + ".tmp";
    Descriptor file{::open(hidden.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0) return reason(errno);
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no error number, so ENOSPC is reported for it.
            const std::string why = reason(n < 0 ? errno : ENOSPC);
            ::unlink(hidden.c_str());
            return why;
        }
        written += static_cast<size_t>(n);
    }
    const bool synced = ::fsync(file.fd) == 0;
    // Saved at once, because close may overwrite errno.
    const int syncError = errno;
    const int fd = file.fd;
    // Taken from the guard, so that close runs once and its result can be checked here.
    file.fd = -1;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        const std::string why = reason(!synced ? syncError : errno);
        ::unlink(hidden.c_str());
        return why;
    }
    if (::rename(hidden.c_str(), path.c_str()) != 0) {
        const std::string why = reason(errno);
        ::unlink(hidden.c_str());
        return why;
    }
    return "";
}
