// Files held open by one form for the life of the run.
//
// Linux has no share modes. "No other opener may share it" is approached
// with an exclusive advisory lock (flock): a second orbpush, or any program
// that asks for the lock, cannot take the file while we hold it; a program
// that ignores advisory locks is not kept out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class FileHandle {
public:
    FileHandle() = default;
    FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    // Opens an existing regular file for writing at its end; invalid when it
    // does not exist, is a directory, cannot be opened or is locked by another.
    static FileHandle openForAppend(const std::string& path);
    // Creates the file anew (emptied when it exists); invalid on failure.
    static FileHandle createAlways(const std::string& path, bool readWrite);

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // One write operation; the outcome is returned for callers that care.
    bool write(const std::string& data) const;
    void close();

private:
    explicit FileHandle(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// True for an existing file that is not a directory.
bool fileExists(const std::string& path);
// True for a regular file itself (not a link, device or directory).
bool isRegularFile(const std::string& path);
bool deleteFile(const std::string& path);
// The whole content of a regular file; "" when there is none to be read.
std::string readWholeFile(const std::string& path);
// The working directory as the system reports it.
std::string currentDirectory();

// A local file opened for reading, for an upload; closed on every way out.
class ReadableFile {
public:
    // The open test before an upload: the file opened for reading while no
    // other process writes to it; empty when it fails. Linux has no share
    // modes; what this can see: a file that cannot be opened for reading
    // (rights, missing, not a regular file), and, through a read lease, a
    // file that any process holds open for writing. What it cannot see: a
    // process that only reads the file, or a writer on a file system without
    // leases (NFS) or on a file we may not lease (not ours, without
    // CAP_LEASE) - then the file counts as free. A writer that opens the
    // file during the test makes it fail; the lease is given up before this
    // returns, and the signal its break raises (SIGIO) is ignored unless the
    // program handles it, so no writer can end the run. The upload then
    // reads through this same descriptor, so what was tested is what is sent.
    static std::optional<ReadableFile> openForUpload(const std::string& path);
    // Opens the file for reading; raises EInOutError when it cannot.
    static ReadableFile open(const std::string& path);

    ReadableFile(ReadableFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
    ReadableFile& operator=(ReadableFile&&) = delete;
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;
    ~ReadableFile();

    // Up to size bytes; 0 at the end of the file. Raises EInOutError.
    size_t read(char* buffer, size_t size);
    // Back to the first byte, for another try of an upload.
    void rewind();
    // To the given byte, for an upload that continues a part sent before.
    void seek(uint64_t offset);
    const std::string& path() const { return path_; }

private:
    ReadableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
};

// Whether the open test of ReadableFile::openForUpload passes.
bool canOpenForUpload(const std::string& path);
