/*
 * Builds the run record as JSON from the outcome and RunFacts, with start and end written as UTC
 * text by rfc3339Utc; ordered_json keeps the keys in the order written here.
 */
#include "app/run_record.h"

#include <nlohmann/json.hpp>

#include <ctime>

std::string rfc3339Utc(int64_t epochMs) {
    // Integer division drops the milliseconds: 1500 ms gives second 1, so the text shows whole
    // seconds.
    const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string runRecordJson(const RunOutcome& outcome, const RunFacts& facts) {
    const nlohmann::ordered_json record = {
        {"schema", 1},
        {"version", facts.version},
        {"config", facts.configPath},
        {"start", rfc3339Utc(facts.startedAtMs)},
        {"end", rfc3339Utc(facts.endedAtMs)},
        {"duration_seconds", static_cast<double>(facts.endedAtMs - facts.startedAtMs) / 1000.0},
        {"exit_status", facts.exitStatus},
        {"dry_run", outcome.dryRun},
        {"counters",
         {{"local_files", facts.localFiles},
          {"new", outcome.newCount},
          {"replaced", outcome.replacedCount},
          {"kept", keptCount(outcome)},
          {"deleted", outcome.deletedCount},
          {"deleted_missing", outcome.deletedMissing},
          {"held_back", outcome.heldBack},
          {"failed", outcome.failedCount}}},
        {"uploaded_bytes", facts.uploadedBytes},
        {"mail_sent", facts.mailSent},
        {"critical", outcome.criticalLines},
    };
    // A file name need not be UTF-8: its stray bytes become U+FFFD rather
    // than failing the record.
    return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
