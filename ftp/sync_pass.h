// The sync pass: for every recorded file, ask the server about it (one LIST
// of its path), decide (a pure function), then act (upload, delete, or
// leave it), counting for the run's summary.
#pragma once

#include "ftp/connection.h"
#include "ftp/sync_decision.h"
#include "ftp/sync_policy.h"
#include "platform/ftpclient/ftp_client.h"
#include "platform/ui/forms.h"
#include "report/run_log.h"
#include "tree/file_info.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

class SyncPass {
public:
    SyncPass(FtpConnection& connection, TIdFTP& client, const SyncPolicy& policy, int currentYear, RunLog& log,
             TMemo& progress, SyncCounters counters)
        : connection_(connection), client_(client), policy_(policy), currentYear_(currentYear), log_(log),
          progress_(progress), counters_(counters) {}

    // Settles every file, in list order. A failed connect or login ends the
    // pass and passes on; the counters keep what they reached.
    void run(std::vector<TFileInfo>& files);

private:
    // The server's answer about the file; fills its remote size and time
    // from a parsed listing line.
    ServerAnswer ask(TFileInfo& entry);
    // Each true when the action was done (or, in a dry run, announced).
    bool act(const TFileInfo& entry, SyncAction action);
    bool upload(const TFileInfo& entry);
    bool remove(const TFileInfo& entry);
    // max_delete: whether the run has made as many deletions as it may.
    bool capReached() const;
    void holdBack(const TFileInfo& entry);
    // The operation, tried again on a fresh connection after a transient failure.
    void retrying(const std::string& operation, const std::function<void()>& attempt, bool listingOfOneFile = false);

    FtpConnection& connection_;
    TIdFTP& client_;
    const SyncPolicy& policy_;
    int currentYear_;
    RunLog& log_;
    TMemo& progress_;
    SyncCounters counters_;
    std::vector<std::string> listing_;  // the line of the last LIST answer that names its file
    int32_t deletions_ = 0;             // deletions tried so far
    int32_t heldBack_ = 0;              // deletions max_delete held back
};
