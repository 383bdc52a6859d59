// The run's counters as the sync passes see them.
#pragma once

#include "sync/sync_decision.h"

#include <cstdint>

// The run's counters, which the pass only ever raises. New, replaced and
// deleted count completed actions; an upload or deletion that failed counts
// in failed (and in failedFound when the server had the file).
struct SyncCounters {
    int32_t& found;
    int32_t& fresh;
    int32_t& replaced;
    int32_t& deleted;
    int32_t& failed;
    int32_t& failedFound;
    int32_t& deletedMissing;  // folder mode: server files deleted as missing locally
    int32_t& heldBack;        // deletions a limit held back

    // The decision's increments once its action is settled: done, or failed.
    void settle(const CounterIncrements& counts, bool uploadsOrDeletes, bool done) {
        if (!uploadsOrDeletes || done) {
            fresh += counts.fresh;
            replaced += counts.replaced;
            deleted += counts.deleted;
            return;
        }
        ++failed;
        failedFound += counts.found;
    }
};
