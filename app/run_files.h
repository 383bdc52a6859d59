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

// What an existing file is: its device and inode, and whether it is a
// regular file (a device such as /dev/null may well take two outputs).
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = true;
};
using FileIdentity = std::function<std::optional<FileId>(const std::string& path)>;
// The file at path, links followed; none when there is none.
std::optional<FileId> fileIdOf(const std::string& path);

// The refusal when two of the files are one: the same path once "." and
// ".." are read, or, where both exist, the same device and inode (a link,
// another path to the same folder). A file that exists and is not a
// regular file clashes with nothing. "" when every file is its own.
std::string sameFileRefusal(const std::vector<RunFile>& files, const FileIdentity& identity);
