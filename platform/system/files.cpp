#include "platform/system/files.h"

#include "platform/system/errors.h"

#include <cstring>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <mutex>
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

// A writer that opens the file while the open test holds its lease makes the
// system signal us (SIGIO, whose default ends the process). The lease is
// given up at once anyway, so the signal carries no news: it is ignored,
// unless the program has a use for it.
void ignoreLeaseBreakSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
        if ((current.sa_flags & SA_SIGINFO) != 0) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGIO, &ignore, nullptr);
    });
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

std::string readWholeFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool deleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    return currentDirectory() + "/" + path;
}

std::string currentDirectory() {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

std::optional<ReadableFile> ReadableFile::openForUpload(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    ReadableFile file(path, fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ignoreLeaseBreakSignal();
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        // A writer that came while the lease was ours is breaking it: the
        // lease then reads as the type it is being lowered to.
        const bool writerArrived = ::fcntl(fd, F_GETLEASE) != F_RDLCK;
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        if (writerArrived) return std::nullopt;
    } else if (errno == EAGAIN || errno == EBUSY) {
        return std::nullopt;  // open for writing elsewhere
    }
    return file;
}

ReadableFile ReadableFile::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EInOutError("Cannot open file for reading: " + path + ": " + std::strerror(errno));
    return ReadableFile(path, fd);
}

ReadableFile::~ReadableFile() {
    if (fd_ >= 0) ::close(fd_);
}

size_t ReadableFile::read(char* buffer, size_t size) {
    for (;;) {
        ssize_t got = ::read(fd_, buffer, size);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw EInOutError("Cannot read file " + path_ + ": " + std::strerror(errno));
    }
}

void ReadableFile::seek(int64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset))
        throw EInOutError("Cannot read file " + path_ + ": " + std::strerror(errno));
}

bool canOpenForUpload(const std::string& path) { return ReadableFile::openForUpload(path).has_value(); }
