/*
 * Lists a directory through one DIR stream and describes its entries. open wraps opendir and
 * yields a movable owner of the stream. next hands out names one at a time, and examine stats a
 * name against that same stream, filling a DirEntry with size, packed local time, exact seconds
 * and the attribute word.
 */
#include "platform/system/dir_search.h"

#include "platform/system/errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

uint32_t attributeWord(const std::string& name, const struct stat& st) {
    uint32_t word = S_ISDIR(st.st_mode) ? 16u : 32u;
    if ((st.st_mode & S_IWUSR) == 0) word |= 1u;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") word |= 2u;
    return word;
}

std::optional<DirectorySearch> DirectorySearch::open(const std::string& path) {
    int errorNumber = 0;
    return open(path, errorNumber);
}

std::optional<DirectorySearch> DirectorySearch::open(const std::string& path, int& errorNumber) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        errorNumber = errno;
        return std::nullopt;
    }
    return DirectorySearch(dir);
}

DirectorySearch::~DirectorySearch() {
    // dir_ is null in a moved-from object, so only the last owner closes the stream.
    if (dir_ != nullptr) ::closedir(dir_);
}

bool DirectorySearch::next(std::string& name) {
    // errno is cleared first because readdir returns null both at the end and on failure; only
    // errno tells them apart.
    errno = 0;
    dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
        if (errno != 0) throw EInOutError(std::string("Directory reading failed: ") + std::strerror(errno));
        return false;
    }
    name = entry->d_name;
    return true;
}

std::optional<DirEntry> DirectorySearch::examine(const std::string& name, int& errorNumber) const {
    struct stat st {};
    // Resolving name against the open stream's descriptor means no path has to be joined.
    if (::fstatat(::dirfd(dir_), name.c_str(), &st, 0) != 0) {
        errorNumber = errno;
        return std::nullopt;
    }
    DirEntry entry;
    entry.name = name;
    entry.isDirectory = S_ISDIR(st.st_mode);
    entry.isRegular = S_ISREG(st.st_mode);
    entry.size = static_cast<int64_t>(st.st_size);
    entry.time = packedFromUnixTime(st.st_mtime);
    entry.modified = static_cast<int64_t>(st.st_mtime);
    entry.attributes = attributeWord(name, st);
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
    return entry;
}

// Two paths naming the same file give equal pairs.
std::optional<std::pair<dev_t, ino_t>> identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}
