// The record kept for each local file found by the walk.
#pragma once

#include "platform/system/clock.h"

#include <cstdint>
#include <string>

struct TFileInfo {
    int64_t localSize = 0;    // bytes; 64-bit, so files of 2 GiB and more compare right
    int64_t remoteSize = -1;  // from the server's listing line; -1 while unknown
    std::string localPath;    // local directory, "/", file name
    std::string remotePath;   // FTP directory, "/", file name
    std::string listPath;     // the path the server is asked about
    std::string fileName;     // the bare name as the directory reading gave it
    PackedFileTime localTime = 0;   // local modification time, packed
    PackedFileTime remoteTime = 0;  // from the server's listing line
    int64_t localModified = 0;      // local modification time, seconds since the epoch (UTC)
    bool old = false;         // the age rule's answer, worked out once by the walk
    // Its folder, or one above it, could not be read completely: the run
    // deletes nothing there, this file's server copy included.
    bool inUnreadFolder = false;
};
