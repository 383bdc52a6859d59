// The decision for one file of the sync pass: a pure function of the file's
// age, the server's answer about it and the policy, with the counters'
// increments. The pass asks the server, decides here, then acts.
#pragma once

#include <cstdint>

enum class SyncAction {
    Leave,          // on the server with the same size: nothing to do
    UploadNew,      // missing on the server (or its listing could not be had)
    UploadReplace,  // on the server with another size
    Delete,         // old, and on the server
    AlreadyRemoved  // old, and not (readably) on the server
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
    return action == SyncAction::UploadNew || action == SyncAction::UploadReplace;
}

