// The decision for one file, as a plain table over the pure function: the
// file's age, the server's answer and the local size in; the action and the
// counters' increments out.
#include "ftp/sync_decision.h"

#include "case_names.h"

#include <gtest/gtest.h>

namespace {

using Listing = ServerAnswer::Listing;

// found, new, replaced, deleted
CounterIncrements counts(int found, int fresh, int replaced, int deleted) {
    return CounterIncrements{found, fresh, replaced, deleted};
}

ServerAnswer parsedLine(int64_t size) { return ServerAnswer{Listing::HasLine, true, true, size}; }
const ServerAnswer unparsedLine{Listing::HasLine, true, false, -1};    // the policy reads no listing
const ServerAnswer unreadableLine{Listing::HasLine, false, false, -1};  // parsing it failed
const ServerAnswer noLine{Listing::Empty, false, false, -1};
const ServerAnswer failedList{Listing::Failed, false, false, -1};

struct DecisionRow {
    const char* label;
    bool old;
    ServerAnswer answer;
    SyncAction action;
    CounterIncrements counts;
};

class Decision : public ::testing::TestWithParam<DecisionRow> {};

TEST_P(Decision, FollowsTheTable) {
    const DecisionRow& row = GetParam();
    const SyncDecision decision = decideSync(row.old, 100, row.answer);
    EXPECT_EQ(decision.action, row.action);
    EXPECT_EQ(decision.counts, row.counts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(
        DecisionRow{"recent, same size", false, parsedLine(100), SyncAction::Leave, counts(1, 0, 0, 0)},
        DecisionRow{"recent, other size", false, parsedLine(99), SyncAction::UploadReplace, counts(1, 0, 1, 0)},
        DecisionRow{"recent, size zero on the server", false, parsedLine(0), SyncAction::UploadReplace,
                    counts(1, 0, 1, 0)},
        DecisionRow{"old, on the server", true, parsedLine(100), SyncAction::Delete, counts(1, 0, 0, 1)},
        DecisionRow{"recent, no line", false, noLine, SyncAction::UploadNew, counts(0, 1, 0, 0)},
        DecisionRow{"old, no line", true, noLine, SyncAction::AlreadyRemoved, counts(0, 0, 0, 0)},
        DecisionRow{"recent, list failed", false, failedList, SyncAction::UploadNew, counts(0, 1, 0, 0)},
        DecisionRow{"old, list failed", true, failedList, SyncAction::AlreadyRemoved, counts(0, 0, 0, 0)},
        // A line that cannot be read still counts as found.
        DecisionRow{"recent, unreadable line", false, unreadableLine, SyncAction::UploadNew, counts(1, 1, 0, 0)},
        DecisionRow{"old, unreadable line", true, unreadableLine, SyncAction::AlreadyRemoved, counts(1, 0, 0, 0)},
        // Without a parsed size a found file is sent again rather than left stale.
        DecisionRow{"recent, listing not read", false, unparsedLine, SyncAction::UploadReplace, counts(1, 0, 1, 0)},
        DecisionRow{"old, listing not read", true, unparsedLine, SyncAction::Delete, counts(1, 0, 0, 1)}),
    ByLabel());

}  // namespace
