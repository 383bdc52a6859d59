// The record kept for each local file found by the walk.
#pragma once

#include "platform/clock.h"

#include <cstdint>
#include <string>

struct TFileInfo {
    int64_t localSize = 0;    // bytes; 64-bit, so files of 2 GiB and more compare right
    int64_t remoteSize = -1;  // from the server's listing line; -1 while unknown
    std::string localPath;    // local directory, "/", file name
    std::string remotePath;   // FTP directory, "/", file name
    std::string listPath;     // remotePath with a backslash before every space
    std::string fileName;     // the bare name as the directory reading gave it
    PackedFileTime localTime = 0;   // local modification time, packed
    PackedFileTime remoteTime = 0;  // from the server's listing line
};

// remotePath with a "\" inserted before every space, for the LIST command.
std::string escapeSpaces(const std::string& remotePath);
