// The sync pass of the one-lookup-per-file mode: for every recorded file,
// ask the server about it (one lookup through the remote-folder seam),
// decide (a pure function), then act (upload, delete, or leave it),
// counting for the run's summary.
#pragma once

#include "sync/acting.h"
#include "sync/remote_folder.h"
#include "sync/sync_counters.h"
#include "sync/sync_decision.h"
#include "sync/sync_policy.h"
#include "platform/net/retry.h"
#include "platform/ui/forms.h"
#include "report/run_log.h"
#include "tree/file_info.h"

#include <cstdint>
#include <string>
#include <vector>

class FileSync {
public:
    FileSync(RemoteFolder& remote, const SyncPolicy& policy, const RetryPolicy& retry, RunLog& log, TMemo& progress,
             SyncCounters counters);

    // Settles every file, in list order. A failed connect or login ends the
    // pass and passes on; the counters keep what they reached.
    void run(std::vector<TFileInfo>& files);

private:
    // What the server said about the file; fills its remote size and time.
    FileLookup ask(TFileInfo& entry);
    // True when the action was done (or, in a dry run, announced).
    bool act(const TFileInfo& entry, SyncAction action, const FileLookup& found);
    // max_delete: whether the run has made as many deletions as it may.
    bool capReached() const;
    void holdBack(const TFileInfo& entry);

    RemoteFolder& remote_;
    const SyncPolicy& policy_;
    RunLog& log_;
    TMemo& progress_;
    SyncCounters counters_;
    Acting acting_;
    int32_t deletions_ = 0;  // deletions tried so far
    int32_t heldBack_ = 0;   // deletions max_delete held back
};
