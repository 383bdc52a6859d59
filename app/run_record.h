// The run record: one JSON object that tells a fleet's tools how the run
// went, made from the run's outcome and a few facts beside it. Its fields
// are listed in the README; "schema" changes when one changes meaning.
#pragma once

#include "app/run_outcome.h"

#include <cstdint>
#include <string>

struct RunFacts {
    std::string version;
    std::string configPath;     // absolute
    int64_t startedAtMs = 0;    // milliseconds since the epoch
    int64_t endedAtMs = 0;
    int exitStatus = 0;
    int64_t localFiles = 0;     // the files the walk found
    int64_t uploadedBytes = 0;
    bool mailSent = false;
};

// "2026-12-17T17:55:46Z" for milliseconds since the epoch (the fraction dropped).
std::string rfc3339Utc(int64_t epochMs);

// The record, indented, ending in a line feed.
std::string runRecordJson(const RunOutcome& outcome, const RunFacts& facts);
