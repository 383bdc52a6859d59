// What the sync pass is told by the configuration.
#pragma once

#include "tree/exclude_rule.h"

#include <cstdint>
#include <optional>

// How the server is asked about the files: one LIST per file (the default),
// or one listing per server folder.
enum class ListingMode { File, Folder };

struct SyncPolicy {
    int32_t ftpType = 0;       // 1 or 2: the server's Unix-style listing line is read
    int32_t daysToKeep = 730;  // the age rule's limit
    // Ask and decide as usual, but change nothing on the server: every action
    // is only announced, "Dry run: " before the real run's words.
    bool dryRun = false;

    ListingMode listing = ListingMode::File;
    // Folder mode: logged-in connections that share the listings and transfers.
    int32_t connections = 1;
    // Folder mode: each upload goes to a hidden name and is renamed into place.
    bool tempUpload = true;
    // Folder mode, with temporary uploads: an upload that broke off is
    // continued from the bytes the server holds, by a retry or the next run.
    bool resume = true;
    // Both modes: the bytes per second all uploads of the run together may
    // send; 0: no limit.
    int64_t rateLimit = 0;
    // Folder mode: server files and folders with no local counterpart are deleted.
    bool deleteMissing = false;
    // Both modes: entries that are never walked, uploaded, listed or deleted.
    ExcludeRule exclude;
    // Both modes: the most deletions one run makes; none when unset.
    std::optional<int32_t> maxDelete;
    // Folder mode: a plan that would delete more than this share (in percent)
    // of the server files its listings showed makes no deletion; 100 turns
    // the check off.
    int32_t maxDeletePercent = 50;

    // Whether a listing line is parsed, and so whether sizes are compared:
    // without a parsed line the remote size is unknown.
    bool readsListing() const { return ftpType == 1 || ftpType == 2; }
};
