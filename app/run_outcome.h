// How a run ended, as one value gathered while it goes: the counters, the
// critical lines, the report mail's fate, an interruption, a failure that
// ended it early. The summary lines and the exit status are made from it
// alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RunOutcome {
    // The counters, which the sync passes only raise. New, replaced and
    // deleted count completed actions; an upload or deletion that failed
    // counts in failedCount (and in failedFoundCount when the server had the file).
    int32_t deletedCount = 0;
    int32_t replacedCount = 0;
    int32_t newCount = 0;
    int32_t foundCount = 0;
    int32_t failedCount = 0;
    int32_t failedFoundCount = 0;
    int32_t deletedMissing = 0;  // folder mode: server files deleted as missing locally
    int32_t heldBack = 0;        // deletions max_delete or max_delete_percent held back

    bool dryRun = false;         // the counters tell what would have been done
    bool countsMissing = false;  // folder mode with delete_missing: its own summary line

    std::vector<std::string> criticalLines;  // in the order they were logged
    size_t criticalBeforeMail = 0;           // of those, the ones logged before the report was sent
    int interruptedBy = 0;                   // the signal that ended the run, or 0
    std::string fatalFailure;                // the failure that ended the run early, or ""
    bool mailFailed = false;                 // a configured report mail did not go out
    bool recipientsRefused = false;          // the mail server refused one recipient or more
};

// The files found on the server and left as they were ("already on FTP").
int32_t keptCount(const RunOutcome& outcome);

// The summary's counter lines, in the log's order.
std::vector<std::string> summaryLines(const RunOutcome& outcome);

// 0: all went well; 1: a failure ended the run; 2: something failed (a
// critical line, a refused recipient, a report that did not go out);
// 128 + N: signal N ended the run.
int exitStatus(const RunOutcome& outcome);
