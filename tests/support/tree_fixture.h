// Helpers for local trees in tests: files with chosen modification times,
// the order in which the file system lists a directory, whole trees and logs
// read back.
#pragma once

#include "common_child_process.h"
#include "platform/system/clock.h"

#include <ctime>
#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <map>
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

// Relative path -> content of every regular file below root.
inline std::map<std::string, std::string> treeContent(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), root).string()] = readFile(entry.path().string());
    }
    return files;
}

// The message parts of a log file's lines (the 20-character stamps cut off);
// none when there is no log.
inline std::vector<std::string> logMessages(const std::string& path) {
    std::vector<std::string> messages;
    if (!std::filesystem::exists(path)) return messages;
    for (const std::string& line : splitLines(readFile(path))) messages.push_back(line.substr(std::min<size_t>(20, line.size())));
    return messages;
}

// Bytes of every value in an order that shows a lost or moved piece.
inline std::string patternedBytes(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7919u % 251u);
    return content;
}

// Yesterday at 10:15:30 local time: recent for any age rule, and a time a
// listing shows with its hour.
inline DateTimeParts yesterdayMorning() {
    const std::time_t yesterday = std::time(nullptr) - 86400;
    std::tm t{};
    ::localtime_r(&yesterday, &t);
    return DateTimeParts{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, 10, 15, 30, 0};
}
