// Reading a local directory: the names in the order the file system gives
// them, and one examination of each entry.
#pragma once

#include "platform/system/clock.h"

#include <cstdint>
#include <dirent.h>
#include <optional>
#include <string>
#include <sys/stat.h>

// The attribute word of an entry, in the bits the program reports:
//   16 (directory)  for a directory (a link to one included);
//   32 (archive)    for everything that is not a directory;
//    1 (read-only)  when the owner may not write to it;
//    2 (hidden)     when the name begins with "." (other than "." and "..").
// System (4) and volume label (8) have no counterpart here and never appear.
uint32_t attributeWord(const std::string& name, const struct stat& st);

struct DirEntry {
    std::string name;
    bool isDirectory = false;
    bool isRegular = false;
    int64_t size = 0;
    PackedFileTime time = 0;
    int64_t modified = 0;  // seconds since the epoch (UTC), exact to the second
    uint32_t attributes = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

class DirectorySearch {
public:
    // Opens the directory; empty when it is missing or cannot be read.
    static std::optional<DirectorySearch> open(const std::string& path);
    // The same, with the reason in errorNumber when it cannot be opened.
    static std::optional<DirectorySearch> open(const std::string& path, int& errorNumber);
    DirectorySearch(DirectorySearch&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
    DirectorySearch(const DirectorySearch&) = delete;
    DirectorySearch& operator=(const DirectorySearch&) = delete;
    DirectorySearch& operator=(DirectorySearch&&) = delete;
    ~DirectorySearch();

    // The next name; false at the end. Raises EInOutError when reading fails.
    bool next(std::string& name);
    // Examines an entry, following a symbolic link to what it points to.
    // Empty, with errorNumber set, when it vanished or cannot be examined.
    std::optional<DirEntry> examine(const std::string& name, int& errorNumber) const;

private:
    explicit DirectorySearch(DIR* dir) : dir_(dir) {}
    DIR* dir_ = nullptr;
};

// The device and inode of a path, following links.
std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path);
