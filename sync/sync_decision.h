// The decision for one file of the sync pass: a pure function of the file's
// age, the server's answer about it and the policy, with the counters'
// increments. The pass asks the server, decides here, then acts.
#pragma once

#include <cstdint>
#include <optional>

enum class SyncAction {
    Leave,          // on the server with the same size: nothing to do
    UploadNew,      // missing on the server (or its listing could not be had)
    UploadReplace,  // on the server with another size
    Delete,         // old, and on the server
    AlreadyRemoved, // old, and not (readably) on the server
    // Folder mode only:
    UploadChanged,  // the same size, but changed locally after the server copy was made
    AskTime,        // the listing's time is too coarse to tell: ask the server for the exact one
    DeleteMissing   // on the server, with no local counterpart (delete_missing)
};

// What the server said about a file.
struct ServerAnswer {
    enum class Listing { Failed, Empty, HasLine };
    Listing listing = Listing::Empty;
    // With a line: whether it was read (parsed, or not parsed at all because
    // the policy reads no listing) rather than failing to parse.
    bool lineRead = false;
    // With a parsed line: the size it names.
    bool sizeKnown = false;
    int64_t remoteSize = -1;
};

struct CounterIncrements {
    int32_t found = 0;
    int32_t fresh = 0;
    int32_t replaced = 0;
    int32_t deleted = 0;  // counted for the attempt, whatever its outcome

    bool operator==(const CounterIncrements&) const = default;
};

struct SyncDecision {
    SyncAction action = SyncAction::Leave;
    CounterIncrements counts;

    bool operator==(const SyncDecision&) const = default;
};

// The decision table. A line that could not be read counts as found and,
// for a recent file, as new; without a parsed size a found recent file is
// uploaded again (as replaced), so a changed file is never left stale.
SyncDecision decideSync(bool old, int64_t localSize, const ServerAnswer& answer);

// Whether the action sends the file.
inline bool uploads(SyncAction action) {
    return action == SyncAction::UploadNew || action == SyncAction::UploadReplace ||
           action == SyncAction::UploadChanged;
}

// What folder mode knows of a file's server copy: the entry of its name in
// the folder's listing (none when there is none), and the exact time when
// the server was asked for the exact time.
struct FolderAnswer {
    bool onServer = false;
    bool isFolder = false;     // the name is taken by a folder
    bool isLink = false;       // a link: its listed size and time are the link's, not a file's
    int64_t remoteSize = -1;   // -1 when the listing gives none
    bool hasTime = false;
    int64_t remoteTime = 0;    // seconds since the epoch, as listed (read as UTC)
    int32_t precision = 1;     // how far the listed time may lie below the truth
    std::optional<int64_t> exactTime;  // the server's answer when asked
    bool timeRefused = false;          // it was asked and gave none
};

// The longest a listed time may be off because the server lists in its own
// time zone rather than in UTC.
constexpr int64_t listingZoneSlack = 14 * 3600;

// The folder mode decision table: missing, another size, or changed locally
// after the server copy was made (local time later than the server's, to
// the second) means an upload, and so does a link in the file's place; an
// old file is deleted where it is. A coarse
// listed time that cannot tell asks for the exact one; an unchanged file is
// never uploaded because of a coarse time.
SyncDecision decideFolderFile(bool old, int64_t localSize, int64_t localModified, const FolderAnswer& answer);

