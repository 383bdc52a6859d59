/*
 * Turns a finished run's RunOutcome into the summary's counter lines and the process exit status;
 * both read the outcome alone, and the lines take their "already on FTP" figure from keptCount.
 */
#include "app/run_outcome.h"

int32_t keptCount(const RunOutcome& outcome) {
    // Whatever was found and not deleted, replaced or failed: found 10, deleted 2, replaced 3,
    // failed on found 1 gives 4 kept.
    return outcome.foundCount - outcome.deletedCount - outcome.replacedCount - outcome.failedFoundCount;
}

std::vector<std::string> summaryLines(const RunOutcome& outcome) {
    // A dry run says what would have been done.
    const std::string would = outcome.dryRun ? "Dry run: " : "";
    std::vector<std::string> lines{
        would + "deleted from FTP: " + std::to_string(outcome.deletedCount),
        would + "new files uploaded to FTP: " + std::to_string(outcome.newCount),
        would + "replaced files on FTP: " + std::to_string(outcome.replacedCount),
        would + "already on FTP: " + std::to_string(keptCount(outcome)),
    };
    if (outcome.countsMissing)
        lines.push_back(would + "deleted from FTP as missing locally: " + std::to_string(outcome.deletedMissing));
    // Only where something failed: a run without failures keeps its lines.
    if (outcome.failedCount > 0) lines.push_back("failed on FTP: " + std::to_string(outcome.failedCount));
    return lines;
}

int exitStatus(const RunOutcome& outcome) {
    // The checks run in this order, so a run with a fatal failure that a signal also interrupted
    // returns 1, not 128 + N.
    if (!outcome.fatalFailure.empty()) return 1;
    if (outcome.interruptedBy != 0) return 128 + outcome.interruptedBy;
    if (outcome.criticalBeforeMail > 0 || outcome.recipientsRefused || outcome.mailFailed) return 2;
    return 0;
}
