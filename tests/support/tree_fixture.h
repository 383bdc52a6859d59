// Helpers for local trees in tests: files with chosen modification times
// and the order in which the file system lists a directory.
#pragma once

#include "common_child_process.h"
#include "platform/system/clock.h"

#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

// Sets the modification time to the given local wall-clock moment.
inline void setModified(const std::string& path, const DateTimeParts& local) {
    std::tm t{};
    t.tm_year = local.year - 1900;
    t.tm_mon = local.month - 1;
    t.tm_mday = local.day;
    t.tm_hour = local.hour;
    t.tm_min = local.minute;
    t.tm_sec = local.second;
    t.tm_isdst = -1;
    timespec times[2] = {{std::mktime(&t), 0}, {std::mktime(&t), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat failed");
}

inline void writeFileAt(const std::string& path, const std::string& content, const DateTimeParts& local) {
    writeFile(path, content);
    setModified(path, local);
}

// The names of a directory in the order the file system gives them.
inline std::vector<std::string> namesInReadOrder(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}
