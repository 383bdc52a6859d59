// The run's outcome: the summary lines and the exit status are made from it
// alone, whatever mode or front end the run had.
#include "app/run_outcome.h"
#include "case_names.h"

#include <gtest/gtest.h>

namespace {

struct StatusCase {
    std::string label;
    RunOutcome outcome;
    int status;
};

// Builds a default RunOutcome and applies one change to it, so each row sets only the fields it
// tests. A lambda with no captures converts to this function pointer.
RunOutcome with(void (*change)(RunOutcome&)) {
    RunOutcome outcome;
    change(outcome);
    return outcome;
}

class ExitStatusOfOutcome : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusOfOutcome, IsWhatTheOutcomeSays) { EXPECT_EQ(exitStatus(GetParam().outcome), GetParam().status); }

// The rows fix the order of the checks. A fatal failure gives 1 even when the mail also failed. A
// signal gives 128 plus its number, so 15 gives 143. A failed mail, a refused recipient or a
// critical line counted before the mail gives 2.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatusOfOutcome,
    ::testing::Values(
        StatusCase{"AllWentWell", RunOutcome{}, 0},
        StatusCase{"FailedUploadsAloneAreNoFailureOfTheRun", with([](RunOutcome& o) { o.failedCount = 3; }), 0},
        StatusCase{"ACriticalLineBeforeTheMail", with([](RunOutcome& o) {
                       // criticalBeforeMail carries the count. The row after this one has a
                       // critical line but no count, and it expects 0.
                       o.criticalLines = {"Problem while uploading file a"};
                       o.criticalBeforeMail = 1;
                   }), 2},
        // "Error while sending email" is critical too, but the failed mail decides.
        StatusCase{"OnlyTheMailsOwnCriticalLine", with([](RunOutcome& o) { o.criticalLines = {"Error while sending email: x"}; }), 0},
        StatusCase{"TheMailDidNotGoOut", with([](RunOutcome& o) { o.mailFailed = true; }), 2},
        StatusCase{"ARecipientWasRefused", with([](RunOutcome& o) { o.recipientsRefused = true; }), 2},
        StatusCase{"SignalFifteen", with([](RunOutcome& o) {
                       o.interruptedBy = 15;
                       o.criticalBeforeMail = 1;
                   }), 143},
        StatusCase{"AFailureEndedTheRun", with([](RunOutcome& o) {
                       o.fatalFailure = "Socket Error # 111";
                       o.mailFailed = true;
                   }), 1}),
    ByLabel());

// Already on FTP is found less deleted, replaced and failedFoundCount: 10 - 2 - 3 - 1 = 4. No
// failed line is printed while failedCount is 0.
TEST(SummaryLines, CountTheRunAndNameMissingAndFailedFilesOnlyWhereTheyApply) {
    RunOutcome outcome;
    outcome.foundCount = 10;
    outcome.deletedCount = 2;
    outcome.replacedCount = 3;
    outcome.newCount = 4;
    outcome.failedFoundCount = 1;
    EXPECT_EQ(summaryLines(outcome),
              (std::vector<std::string>{"deleted from FTP: 2", "new files uploaded to FTP: 4", "replaced files on FTP: 3",
                                        "already on FTP: 4"}));

    // In a dry run each count line gets the "Dry run: " prefix. The line for files missing locally
    // appears once countsMissing is set. The failed line appears once failedCount is above 0 and
    // keeps no prefix.
    outcome.dryRun = true;
    outcome.countsMissing = true;
    outcome.deletedMissing = 5;
    outcome.failedCount = 2;
    EXPECT_EQ(summaryLines(outcome),
              (std::vector<std::string>{"Dry run: deleted from FTP: 2", "Dry run: new files uploaded to FTP: 4",
                                        "Dry run: replaced files on FTP: 3", "Dry run: already on FTP: 4",
                                        "Dry run: deleted from FTP as missing locally: 5", "failed on FTP: 2"}));
}

}  // namespace
