// Folder mode: every server folder is listed once, each file is decided
// from its folder's listing (the pure plan), and then the run acts: missing
// folders are created, files uploaded (through a hidden name renamed into
// place) and given their local time, old files deleted, and with
// delete_missing what has no local counterpart removed. The listings and
// transfers share up to N connections to the server, through the
// remote-folder seam.
#pragma once

#include "sync/acting.h"
#include "sync/folder_plan.h"
#include "sync/listed_entries.h"
#include "sync/local_folders.h"
#include "sync/sync_decision.h"
#include "sync/remote_folder.h"
#include "sync/sync_counters.h"
#include "sync/sync_policy.h"
#include "sync/worker_pool.h"
#include "platform/net/retry.h"
#include "platform/ui/forms.h"
#include "report/run_log.h"
#include "tree/file_info.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class FolderSync {
public:
    // remote is the run's own connection (connected on demand); further
    // connections are made from it.
    FolderSync(RemoteFolder& remote, const SyncPolicy& policy, const RetryPolicy& retry, RunLog& log,
               TMemo& progress, SyncCounters counters);
    ~FolderSync();

    // Settles every file. A connection that cannot be had, or an interruption,
    // ends the pass and passes on; the counters keep what they reached.
    void run(std::vector<TFileInfo>& files, const std::vector<LocalFolder>& folders);

    // Runs on the run's own thread: at once when called there, else when it
    // next waits for the workers. Only that thread touches the log, the
    // progress view and the counters.
    void post(std::function<void()> note);
    RunLog& runLog() { return runLog_; }

    struct Worker;

private:
    void openConnections();
    // count further connections, each on a thread of its own, with their lanes.
    void addConnections(int32_t count);
    // Workers beside the connection's own, sharing it (lanes_ in all).
    void addLanes(RemoteFolder& connection);
    // The connections put off until the plan showed the work to share.
    void openDeferredConnections(const FolderPlan& plan, const std::vector<TFileInfo>& files);
    void listFolders(const std::vector<LocalFolder>& folders);
    // The folders' listings: in one go where the transport takes many
    // (listMany), else one by one; a failure to list is its folder's.
    void listBatch(Worker& worker, const std::vector<ServerFolder*>& batch);
    // A listing, or the failure to have one, becomes the folder's state.
    void takeListing(ServerFolder& folder, FolderListing listing, const std::exception_ptr& failure);
    // The names the folder's LIST shows as links, into links; the failure
    // when it could not be had (a lost server raises).
    std::exception_ptr listLinks(Worker& worker, const std::string& folder, std::unordered_set<std::string>& links);
    // The plan from the listings; says which folders are links on the server.
    FolderPlan decide(std::vector<TFileInfo>& files, const std::vector<LocalFolder>& folders);
    using Question =
        std::function<std::vector<std::optional<int64_t>>(RemoteFolder& remote, const std::vector<std::string>& paths)>;
    using Answered = std::function<void(FolderPlan::Step& step, TFileInfo& file, const std::optional<int64_t>& answer)>;
    // The steps picks chooses, asked about in batches on the connections;
    // apply hears each step's answer (none when unknown).
    void askInBatches(FolderPlan& plan, std::vector<TFileInfo>& files,
                      const std::function<bool(const FolderPlan::Step&)>& picks, RemoteOperation operation,
                      const Question& ask, const Answered& apply);
    void lookUpBeyondListings(FolderPlan& plan, std::vector<TFileInfo>& files);
    void askTimes(FolderPlan& plan, std::vector<TFileInfo>& files);
    // Without temporary uploads a replacement writes to the name itself:
    // where a listing may show a link as a file, the folder's LIST tells
    // which of those names are links (a LIST that fails: all of them).
    void findHiddenLinks(FolderPlan& plan, const std::vector<TFileInfo>& files);
    void act(FolderPlan& plan, std::vector<TFileInfo>& files);
    // Drops from the missing files what an upload of this run may have become
    // on the server (a name the server did not keep, another letter case).
    void keepWhatUploadsBecame(FolderPlan& plan,
                               const std::unordered_map<std::string, std::vector<const TFileInfo*>>& uploadsByFolder);
    void closeConnections();

    // Until every task added so far is done, the posts run on the way;
    // mayOpenConnections: the deferred connections too, if the tasks go slowly.
    void serveUntilIdle(bool mayOpenConnections = false);
    void openDeferredIfSlow();

    RemoteFolder& remote_;
    const SyncPolicy& policy_;
    RunLog& runLog_;
    std::unique_ptr<RunLog> log_;  // runLog_ as workers reach it: through post()
    TMemo& progress_;
    SyncCounters counters_;
    Acting acting_;
    RemoteAbilities abilities_;
    std::vector<std::unique_ptr<Worker>> workers_;  // the first is the run's own connection
    std::unique_ptr<WorkerPool<Worker>> pool_;
    bool threaded_ = false;                        // every connection on a thread of its own
    std::atomic<int> connected_{1};                // workers logged in
    int32_t deferredConnections_ = 0;              // further connections not yet opened
    int lanes_ = 1;                                // workers per connection
    std::chrono::steady_clock::time_point actingStarted_;
    std::atomic<size_t> tasksDone_{0};             // acting tasks done, for the pace
    std::mutex refusalMutex_;
    std::string refusal_;                          // why a further connection was refused
    std::vector<std::unique_ptr<ServerFolder>> serverFolders_;  // guarded by foldersMutex_ while listing
    std::mutex foldersMutex_;
    std::unordered_set<const TFileInfo*> storedNow_;  // uploads of this run that completed
    std::unordered_set<uint64_t> seenFolders_;  // the unique facts of the folders listed, under foldersMutex_
};
