#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Takes the exclusive lock, or gives up the descriptor. The descriptor was
// opened without blocking (a FIFO without a reader must not hang the run);
// writes block again as usual.
int lockedOrClosed(int fd) {
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileHandle FileHandle::openForAppend(const std::string& path) {
    if (!fileExists(path)) return FileHandle();
    return FileHandle(lockedOrClosed(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)));
}

FileHandle FileHandle::createAlways(const std::string& path, bool readWrite) {
    if (path.empty()) return FileHandle();
    int flags = (readWrite ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = lockedOrClosed(::open(path.c_str(), flags, 0666));
    // Empty it only once the lock is ours, so a file another run holds is left alone.
    if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
        struct stat st {};
        // A character device such as /dev/null or /dev/full cannot be truncated; that is fine.
        if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) {
            ::close(fd);
            fd = -1;
        }
    }
    return FileHandle(fd);
}

bool FileHandle::write(const std::string& data) const {
    if (fd_ < 0) return false;
    return ::write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool deleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string currentDirectory() {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

bool canOpenForUpload(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
            ::fcntl(fd, F_SETLEASE, F_UNLCK);
        else if (errno == EAGAIN || errno == EBUSY)
            ok = false;  // open for writing elsewhere
    }
    ::close(fd);
    return ok;
}
