// The files a run reads and writes, which must be files of their own: a
// run record written over the configuration would replace it (password
// and all), a log named like the directory list would be wiped every run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// One such file, by what names it ("[local] log", "the configuration").
struct RunFile {
    std::string namedBy;
    std::string path;  // absolute; "" when not set
};

using FileIdentity = std::function<std::optional<std::pair<dev_t, ino_t>>(const std::string& path)>;

// The refusal when two of the files are one: the same path once "." and
// ".." are read, or, where both exist, the same device and inode (a link,
// another path to the same folder). "" when every file is its own.
std::string sameFileRefusal(const std::vector<RunFile>& files, const FileIdentity& identity);
