// Folder mode: every server folder is listed once (MLSD where the server
// offers it, else LIST -a), each file is decided from its folder's listing
// (a pure function), and then the run acts: missing folders are created,
// files uploaded (through a hidden name renamed into place) and given their
// local time, old files deleted, and with delete_missing what has no local
// counterpart removed. The listings and transfers share up to N connections.
#pragma once

#include "ftp/connection.h"
#include "ftp/folder_listing.h"
#include "ftp/listed_entries.h"
#include "ftp/local_folders.h"
#include "ftp/sync_decision.h"
#include "ftp/sync_pass.h"
#include "ftp/sync_policy.h"
#include "ftp/worker_pool.h"
#include "platform/ftpclient/ftp_client.h"
#include "platform/net/retry.h"
#include "platform/ui/forms.h"
#include "report/run_log.h"
#include "tree/file_info.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The hidden name an upload goes to before it is renamed over its target.
std::string temporaryUploadName(const std::string& fileName);
// Whether a server name is such a temporary name (left by an interrupted run).
bool isTemporaryUploadName(const std::string& name);

// No server folder deeper than this below the configured one is listed.
constexpr int maxServerDepth = 256;
// The listings of all connections together hold no more bytes in flight.
constexpr int64_t maxListingBytesInFlight = int64_t{256} * 1024 * 1024;

class FolderSync {
public:
    // client is the run's own (connected on demand); further connections are
    // made alike.
    FolderSync(TIdFTP& client, const SyncPolicy& policy, const RetryPolicy& retry, RunLog& log, TMemo& progress,
               SyncCounters counters, int64_t nowUtc);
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
    struct ServerFolder;
    struct Plan;

private:
    void openConnections();
    void listFolders(const std::vector<LocalFolder>& folders);
    void listFolder(Worker& worker, ServerFolder& folder);
    // The names the folder's LIST shows as links; false when it could not be had.
    bool listLinks(Worker& worker, const ServerFolder& folder, std::unordered_set<std::string>& links);
    Plan decide(std::vector<TFileInfo>& files, const std::vector<LocalFolder>& folders);
    void lookUpBeyondListings(Plan& plan, std::vector<TFileInfo>& files);
    void askTimes(Plan& plan, std::vector<TFileInfo>& files);
    void act(Plan& plan, std::vector<TFileInfo>& files);
    // Drops from the missing files what an upload of this run may have become
    // on the server (a name the server did not keep, another letter case).
    void keepWhatUploadsBecame(Plan& plan,
                               const std::unordered_map<std::string, std::vector<const TFileInfo*>>& uploadsByFolder);
    // Each true when done (in a dry run: announced).
    bool upload(Worker& worker, const TFileInfo& entry, SyncAction action, bool onServer);
    void setTime(Worker& worker, const std::string& path, int64_t modified);
    bool removeFile(Worker& worker, const std::string& path, const std::string& words);
    void createFolder(const std::string& ftpDir);
    void removeFolder(const std::string& ftpDir);
    // The operation on the worker's connection, tried again after a transient failure.
    void retrying(Worker& worker, const std::string& operation, const std::function<void()>& attempt);
    void closeConnections();

    // Until every task added so far is done, the posts run on the way.
    void serveUntilIdle();

    TIdFTP& client_;
    const SyncPolicy& policy_;
    RetryPolicy retry_;
    RunLog& runLog_;
    std::unique_ptr<RunLog> log_;  // runLog_ as workers reach it: through post()
    TMemo& progress_;
    SyncCounters counters_;
    int64_t nowUtc_;
    std::vector<std::unique_ptr<Worker>> workers_;  // the first is the run's own connection
    std::unique_ptr<WorkerPool<Worker>> pool_;
    bool threaded_ = false;                        // every connection on a thread of its own
    std::atomic<int> connected_{1};                // workers logged in
    std::mutex refusalMutex_;
    std::string refusal_;                          // why a further connection was refused
    std::vector<std::unique_ptr<ServerFolder>> serverFolders_;  // guarded by foldersMutex_ while listing
    std::mutex foldersMutex_;
    std::unordered_set<const TFileInfo*> storedNow_;  // uploads of this run that completed
    std::unordered_set<uint64_t> seenFolders_;  // the unique facts of the folders listed, under foldersMutex_
    bool machineListing_ = false;  // MLSD
    bool mfmt_ = false;
    std::atomic<int64_t> listingBytesInFlight_{0};  // of the listings being read, on every connection
    std::atomic<bool> listAll_{true};        // "LIST -a" (dot files too) until the server refuses it
    std::atomic<bool> timesSettable_{true};  // until the server refuses to set a time
    std::atomic<bool> timesAskable_{true};   // until the server refuses MDTM
};
