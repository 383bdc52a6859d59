// What the sync pass is told by the configuration.
#pragma once

#include <cstdint>

struct SyncPolicy {
    int32_t ftpType = 0;       // 1 or 2: the server's Unix-style listing line is read
    int32_t daysToKeep = 730;  // the age rule's limit
    // Ask and decide as usual, but change nothing on the server: every action
    // is only announced, "Dry run: " before the real run's words.
    bool dryRun = false;

    // Whether a listing line is parsed, and so whether sizes are compared:
    // without a parsed line the remote size is unknown.
    bool readsListing() const { return ftpType == 1 || ftpType == 2; }
};
