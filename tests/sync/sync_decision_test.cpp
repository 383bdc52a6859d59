// The decision for one file, as a plain table over the pure function: the
// file's age, the server's answer and the local size in; the action and the
// counters' increments out.
#include "sync/sync_decision.h"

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

// ---- folder mode: one listing per folder ----------------------------------

namespace {

constexpr int64_t localTime = 1'800'000'000;  // the local file's modification time
constexpr int64_t hours = 3600;

FolderAnswer missing() { return FolderAnswer{}; }
// A copy listed with its exact time (MLSD).
FolderAnswer exact(int64_t size, int64_t time) {
    FolderAnswer answer;
    answer.onServer = true;
    answer.remoteSize = size;
    answer.hasTime = true;
    answer.remoteTime = time;
    return answer;
}
// A copy listed by LIST: to the minute, or to the day.
FolderAnswer coarse(int64_t size, int64_t time, int32_t precision = 60) {
    FolderAnswer answer = exact(size, time);
    answer.precision = precision;
    return answer;
}
FolderAnswer withExactTime(FolderAnswer answer, int64_t time) {
    answer.exactTime = time;
    return answer;
}
FolderAnswer refused(FolderAnswer answer) {
    answer.timeRefused = true;
    return answer;
}
FolderAnswer folderNamed() {
    FolderAnswer answer = exact(4096, localTime);
    answer.isFolder = true;
    return answer;
}
FolderAnswer link(int64_t size) {
    FolderAnswer answer = exact(size, localTime + 10);
    answer.isLink = true;
    return answer;
}
FolderAnswer noTime(int64_t size) {
    FolderAnswer answer = exact(size, 0);
    answer.hasTime = false;
    return answer;
}

struct FolderRow {
    const char* label;
    bool old;
    FolderAnswer answer;
    SyncAction action;
    CounterIncrements counts;
};

class FolderDecision : public ::testing::TestWithParam<FolderRow> {};

TEST_P(FolderDecision, FollowsTheTable) {
    const FolderRow& row = GetParam();
    const SyncDecision decision = decideFolderFile(row.old, 100, localTime, row.answer);
    EXPECT_EQ(decision.action, row.action);
    EXPECT_EQ(decision.counts, row.counts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FolderDecision,
    ::testing::Values(
        FolderRow{"missing", false, missing(), SyncAction::UploadNew, counts(0, 1, 0, 0)},
        FolderRow{"old, missing", true, missing(), SyncAction::AlreadyRemoved, counts(0, 0, 0, 0)},
        FolderRow{"old, on the server", true, exact(100, localTime), SyncAction::Delete, counts(1, 0, 0, 1)},
        FolderRow{"a folder of that name", false, folderNamed(), SyncAction::UploadNew, counts(0, 1, 0, 0)},
        FolderRow{"other size", false, exact(99, localTime + 5), SyncAction::UploadReplace, counts(1, 0, 1, 0)},
        // Exact times (MLSD, or MDTM asked): later local time means changed.
        FolderRow{"same size, same time", false, exact(100, localTime), SyncAction::Leave, counts(1, 0, 0, 0)},
        FolderRow{"same size, server copy newer", false, exact(100, localTime + 1), SyncAction::Leave,
                  counts(1, 0, 0, 0)},
        FolderRow{"same size, changed a second later", false, exact(100, localTime - 1), SyncAction::UploadChanged,
                  counts(1, 0, 1, 0)},
        // Coarse times (LIST) decide only beyond any time zone; else MDTM is asked.
        FolderRow{"coarse, same minute", false, coarse(100, localTime - 30), SyncAction::AskTime, counts(1, 0, 0, 0)},
        FolderRow{"coarse, within a zone's hours", false, coarse(100, localTime + 5 * hours), SyncAction::AskTime,
                  counts(1, 0, 0, 0)},
        FolderRow{"coarse, a day older than the copy", false, coarse(100, localTime + 15 * hours), SyncAction::Leave,
                  counts(1, 0, 0, 0)},
        FolderRow{"coarse, changed a day after the copy", false, coarse(100, localTime - 15 * hours),
                  SyncAction::UploadChanged, counts(1, 0, 1, 0)},
        FolderRow{"coarse to the day, same day", false, coarse(100, localTime - 20 * hours, 86400),
                  SyncAction::AskTime, counts(1, 0, 0, 0)},
        FolderRow{"coarse, MDTM says unchanged", false, withExactTime(coarse(100, localTime - 30), localTime),
                  SyncAction::Leave, counts(1, 0, 0, 0)},
        FolderRow{"coarse, MDTM says changed", false, withExactTime(coarse(100, localTime - 30), localTime - 2),
                  SyncAction::UploadChanged, counts(1, 0, 1, 0)},
        // Without MDTM the listed time is read as UTC.
        FolderRow{"coarse, MDTM refused, same minute", false, refused(coarse(100, localTime - 30)),
                  SyncAction::Leave, counts(1, 0, 0, 0)},
        FolderRow{"coarse, MDTM refused, minutes later", false, refused(coarse(100, localTime - 600)),
                  SyncAction::UploadChanged, counts(1, 0, 1, 0)},
        FolderRow{"no listed time", false, noTime(100), SyncAction::AskTime, counts(1, 0, 0, 0)},
        FolderRow{"no listed time, MDTM refused", false, refused(noTime(100)), SyncAction::Leave, counts(1, 0, 0, 0)},
        FolderRow{"no listed size, exact time", false, exact(-1, localTime), SyncAction::Leave, counts(1, 0, 0, 0)},
        // A link's listed size and time are its own, not a file's: the file
        // takes its place, however new the link is.
        FolderRow{"a link newer than the file", false, link(7), SyncAction::UploadReplace, counts(1, 0, 1, 0)},
        FolderRow{"a link of the file's size", false, link(100), SyncAction::UploadReplace, counts(1, 0, 1, 0)},
        FolderRow{"old, a link in its place", true, link(7), SyncAction::Delete, counts(1, 0, 0, 1)}),
    ByLabel());

}  // namespace
