#include "sync/folder_sync.h"

#include "sync/server_paths.h"
#include "sync/dry_run.h"
#include "sync/sync_words.h"
#include "platform/system/interruption.h"
#include "platform/system/text.h"

#include <algorithm>
#include <exception>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

// The log as workers reach it: each line is handed to the run's own thread.
class PostingLog : public RunLog {
public:
    explicit PostingLog(FolderSync& sync) : sync_(sync) {}
    bool log(int32_t level, std::string text) override {
        sync_.post([this, level, text = std::move(text)]() mutable { sync_.runLog().log(level, std::move(text)); });
        return true;
    }
    bool logCritical(const std::string& text) override {
        sync_.post([this, text] { sync_.runLog().logCritical(text); });
        return true;
    }
    bool takes(int32_t level) const override { return sync_.runLog().takes(level); }

private:
    FolderSync& sync_;
};


std::string missingFileWords(const std::string& path) {
    return "File " + path + " is not in the local tree! Deleting it from FTP";
}

std::string leftoverWords(const std::string& path) {
    return "Removing " + path + ", a temporary upload left by an earlier run";
}

}  // namespace

struct FolderSync::Worker {
    RemoteFolder* remote = nullptr;
    std::unique_ptr<RemoteFolder> owned;  // a further connection, or a lane
    bool lane = false;                    // another worker's way to a connection
};

FolderSync::FolderSync(RemoteFolder& remote, const SyncPolicy& policy, const RetryPolicy& retry, RunLog& log,
                       TMemo& progress, SyncCounters counters)
    : remote_(remote), policy_(policy), runLog_(log), log_(std::make_unique<PostingLog>(*this)),
      progress_(progress), counters_(counters),
      acting_(policy, retry, log, *log_, progress, [this](std::function<void()> note) { post(std::move(note)); }) {}

FolderSync::~FolderSync() = default;

void FolderSync::run(std::vector<TFileInfo>& files, const std::vector<LocalFolder>& folders) {
    openConnections();
    try {
        listFolders(folders);
        FolderPlan plan = decide(files, folders);
        lookUpBeyondListings(plan, files);
        askTimes(plan, files);
        act(plan, files);
    } catch (...) {
        closeConnections();
        throw;
    }
    closeConnections();
}

void FolderSync::post(std::function<void()> note) {
    if (pool_)
        pool_->post(std::move(note));
    else
        note();
}

void FolderSync::serveUntilIdle(bool mayOpenConnections) {
    if (threaded_ && mayOpenConnections)
        pool_->waitUntilIdle(std::chrono::milliseconds(250), [this] { openDeferredIfSlow(); });
    else if (threaded_)
        pool_->waitUntilIdle();
    else
        pool_->serveUntilIdle(*workers_.front());
}

void FolderSync::openConnections() {
    // The connection's own lines come from whichever thread serves it.
    remote_.setLog(*log_);
    auto first = std::make_unique<Worker>();
    first->remote = &remote_;
    workers_.push_back(std::move(first));
    // The run's own connection: its failure ends the run, as in file mode.
    remote_.connect();
    abilities_ = remote_.abilities();
    pool_ = std::make_unique<WorkerPool<Worker>>();
    // With further connections or lanes every worker is served on a thread
    // of its own, the first too, and this thread only waits and speaks for them.
    lanes_ = std::max(1, remote_.lanes());
    threaded_ = policy_.connections > 1 || lanes_ > 1;
    if (threaded_) pool_->join(*workers_.front(), [](Worker&) { return true; });
    addLanes(remote_);
    // Where a further connection costs far more than a request, the first
    // lists the whole tree alone and the others wait for work worth them.
    const int32_t further = std::max(1, policy_.connections) - 1;
    if (abilities_.listsInBatches)
        deferredConnections_ = further;
    else
        addConnections(further);
}

void FolderSync::addConnections(int32_t count) {
    // The further connections log in while the first one works, and take
    // tasks as soon as they are in: a short run need not wait for them.
    for (int32_t i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->owned = remote_.further();
        worker->remote = worker->owned.get();
        workers_.push_back(std::move(worker));
        pool_->join(*workers_.back(), [this](Worker& joining) {
            try {
                joining.remote->connect();
                ++connected_;
                return true;
            } catch (const std::exception& failure) {
                std::lock_guard<std::mutex> lock(refusalMutex_);
                refusal_ = failure.what();
                return false;
            }
        });
        addLanes(*workers_.back()->remote);
    }
}

void FolderSync::addLanes(RemoteFolder& connection) {
    for (int i = 1; i < lanes_; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->owned = connection.lane();
        worker->remote = worker->owned.get();
        worker->lane = true;
        workers_.push_back(std::move(worker));
        // A lane serves once its connection is in; a refused one is its connection's to tell.
        pool_->join(*workers_.back(), [](Worker& joining) {
            try {
                joining.remote->connect();
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
    }
}

void FolderSync::closeConnections() {
    if (pool_) pool_->shutDown();
    const int wanted = static_cast<int>(
        std::count_if(workers_.begin(), workers_.end(), [](const auto& worker) { return !worker->lane; }));
    if (connected_ < wanted)
        log_->log(1, "The FTP server took " + std::to_string(connected_) + " of " + std::to_string(wanted) +
                         " connections; going on with " + std::to_string(connected_) + " (" + refusal_ + ")");
    for (size_t i = 1; i < workers_.size(); ++i) workers_[i]->remote->disconnect();
    workers_.resize(std::min<size_t>(workers_.size(), 1));
    remote_.setLog(runLog_);
}

// ---- asking ---------------------------------------------------------------

void FolderSync::listBatch(Worker& worker, const std::vector<ServerFolder*>& batch) {
    throwIfInterrupted();
    RemoteFolder& remote = *worker.remote;
    std::vector<std::string> paths;
    for (const ServerFolder* folder : batch) paths.push_back(folder->ftpDir);
    std::vector<RemoteFolder::Listed> listed;
    // Another try lists the whole batch again: a lost connection leaves no
    // listing of it whole.
    const std::exception_ptr failure = failureOf([&] {
        acting_.retrying(remote, remote.nameOf(RemoteOperation::List, paths.front()),
                         [&] { listed = remote.listMany(paths); });
    });
    if (failure && !remote.connected()) remote.connect();  // a lost server ends the run here
    for (size_t i = 0; i < batch.size(); ++i) {
        if (failure)
            takeListing(*batch[i], {}, failure);
        else
            takeListing(*batch[i], std::move(listed[i].listing), listed[i].failure);
    }
}

void FolderSync::takeListing(ServerFolder& folder, FolderListing listing, const std::exception_ptr& failure) {
    if (failure) {
        folder.state = ServerFolder::State::Failed;
        log_->logCritical("Problem while listing ftp directory " + folder.ftpDir + ": " + reasonOf(failure));
        return;
    }
    if (listing.missing) {
        folder.state = ServerFolder::State::Missing;
        return;
    }
    folder.state = ServerFolder::State::Listed;
    // What lies beyond a listing the server cut short is unknown, so nothing
    // in the folder is taken to be missing.
    folder.truncated = listing.truncated;
    folder.entries = std::move(listing.entries);
}

std::exception_ptr FolderSync::listLinks(Worker& worker, const std::string& folder,
                                         std::unordered_set<std::string>& links) {
    RemoteFolder& remote = *worker.remote;
    const std::exception_ptr failure = failureOf([&] {
        acting_.retrying(remote, remote.nameOf(RemoteOperation::ListLinks, folder),
                         [&] { links = remote.linksIn(folder); });
    });
    if (failure && !remote.connected()) remote.connect();  // a lost server ends the run here
    return failure;
}

void FolderSync::listFolders(const std::vector<LocalFolder>& folders) {
    if (folders.empty()) return;
    for (size_t i = 0; i < folders.size(); ++i) {
        auto folder = std::make_unique<ServerFolder>();
        folder->ftpDir = folders[i].ftpDir;
        folder->relative = folders[i].relative;
        folder->local = i;
        if (folders[i].parent) folder->depth = serverFolders_[*folders[i].parent]->depth + 1;
        serverFolders_.push_back(std::move(folder));
    }
    WorkerPool<Worker>& pool = *pool_;

    // A missing folder's subfolders are missing too, and a linked one's are
    // linked: nothing to ask.
    std::function<void(size_t, ServerFolder::State)> markBelow = [&](size_t index, ServerFolder::State state) {
        serverFolders_[index]->state = state;
        for (size_t child : folders[index].children) markBelow(child, state);
    };
    // A transport that lists many folders in one go gets each level of the
    // tree in batches; another lists one folder per task, the tasks shared
    // by the connections.
    const size_t batchLimit = abilities_.listsInBatches ? 64 : 1;
    std::function<void(Worker&, const std::vector<ServerFolder*>&)> visit;
    const auto visitAll = [&](const std::vector<ServerFolder*>& found) {
        for (size_t from = 0; from < found.size(); from += batchLimit) {
            std::vector<ServerFolder*> batch(found.begin() + static_cast<std::ptrdiff_t>(from),
                                             found.begin() + static_cast<std::ptrdiff_t>(
                                                                 std::min(found.size(), from + batchLimit)));
            pool.add([&visit, batch = std::move(batch)](Worker& w) { visit(w, batch); });
        }
    };
    // What one folder's listing shows below it: the folders to list next.
    const auto discover = [&](Worker& worker, ServerFolder* folder, std::vector<ServerFolder*>& next) {
        const bool listed = folder->state == ServerFolder::State::Listed;
        std::unordered_set<std::string> localNames;
        if (folder->local)
            for (size_t child : folders[*folder->local].children) localNames.insert(folders[child].name);
        // The listing of some servers calls a link to a folder a folder: before
        // anything is written below a mirrored folder, or deleted below a
        // server-only one, the LIST line decides.
        std::unordered_set<std::string> linkNames;
        if (listed && abilities_.listingMayHideLinks) {
            bool asked = false;
            for (const ListedEntries::Entry e : folder->entries)
                if (e.kind == RemoteEntry::Kind::Folder &&
                    (localNames.count(std::string(e.name)) > 0 || policy_.deleteMissing))
                    asked = true;
            if (const std::exception_ptr failure = asked ? listLinks(worker, folder->ftpDir, linkNames) : nullptr) {
                folder->holdsUnlisted = true;
                log_->log(0, "Nothing below " + folder->ftpDir + " is deleted: its LIST, which shows links, failed (" +
                                 reasonOf(failure) + ")");
            }
        }
        std::lock_guard<std::mutex> lock(foldersMutex_);
        // A folder whose unique fact was seen before is one already listed
        // (or about to be), reached again through a link: never listed twice.
        const auto seenBefore = [&](const ListedEntries::Entry& entry) {
            return entry.unique != 0 && !seenFolders_.insert(entry.unique).second;
        };
        if (folder->local) {
            for (size_t child : folders[*folder->local].children) {
                ServerFolder* sub = serverFolders_[child].get();
                // A failed or cut listing cannot tell: the folder's own listing will.
                bool present = folder->state == ServerFolder::State::Failed || folder->truncated;
                bool linked = false;
                if (listed)
                    for (const ListedEntries::Entry entry : folder->entries) {
                        if (entry.name != folders[child].name || entry.kind == RemoteEntry::Kind::File) continue;
                        present = true;
                        linked = entry.kind == RemoteEntry::Kind::Link || linkNames.count(std::string(entry.name)) > 0 ||
                                 seenBefore(entry);
                    }
                if (linked)
                    markBelow(child, ServerFolder::State::Linked);
                else if (present)
                    next.push_back(sub);
                else
                    markBelow(child, ServerFolder::State::Missing);
            }
        }
        if (!listed || !policy_.deleteMissing || folder->holdsUnlisted) return;
        for (const ListedEntries::Entry entry : folder->entries) {
            const std::string name(entry.name);
            if (entry.kind != RemoteEntry::Kind::Folder || localNames.count(name) > 0) continue;
            const std::string relative = folder->relative.empty() ? name : folder->relative + "/" + name;
            if (policy_.exclude.excludes(relative, true)) continue;
            // A link is never listed, emptied or removed; nor is a folder deeper
            // than any real tree (a loop the server does not show as one).
            if (linkNames.count(name) > 0 || folder->depth >= maxServerDepth || seenBefore(entry)) {
                folder->holdsUnlisted = true;
                continue;
            }
            auto onlyHere = std::make_unique<ServerFolder>();
            onlyHere->ftpDir = childPath(folder->ftpDir, name);
            onlyHere->relative = relative;
            onlyHere->depth = folder->depth + 1;
            ServerFolder* sub = onlyHere.get();
            folder->serverOnly.push_back(sub);
            serverFolders_.push_back(std::move(onlyHere));
            next.push_back(sub);
        }
    };
    visit = [&](Worker& worker, const std::vector<ServerFolder*>& batch) {
        listBatch(worker, batch);
        std::vector<ServerFolder*> next;
        for (ServerFolder* folder : batch) discover(worker, folder, next);
        visitAll(next);
    };
    visitAll({serverFolders_.front().get()});
    serveUntilIdle();
}

// ---- deciding ------------------------------------------------------------

FolderPlan FolderSync::decide(std::vector<TFileInfo>& files, const std::vector<LocalFolder>& folders) {
    std::vector<const ServerFolder*> mirrored;
    for (size_t i = 0; i < folders.size(); ++i) mirrored.push_back(serverFolders_[i].get());
    FolderPlan plan = planFolders(files, folders, mirrored, policy_);
    for (const std::string& folder : plan.linkedFolders)
        log_->logCritical("The FTP folder " + folder +
                          " is a link on the server: nothing is uploaded to it or deleted from it");
    for (const FolderPlan::Step& step : plan.steps)
        if (step.answer.onServer) files[step.file].remoteSize = step.answer.remoteSize;
    return plan;
}

namespace {

// The steps the test picks, in batches of 64: each batch's questions go to
// the server in one go, one round trip per batch rather than per file.
template <typename Picks>
std::vector<std::vector<FolderPlan::Step*>> stepBatches(FolderPlan& plan, Picks picks) {
    constexpr size_t batchSize = 64;
    std::vector<std::vector<FolderPlan::Step*>> batches;
    for (FolderPlan::Step& step : plan.steps) {
        if (!picks(step)) continue;
        if (batches.empty() || batches.back().size() == batchSize) batches.emplace_back();
        batches.back().push_back(&step);
    }
    return batches;
}

template <typename Step>
std::vector<std::string> remotePathsOf(const std::vector<Step*>& batch, const std::vector<TFileInfo>& files) {
    std::vector<std::string> paths;
    for (const Step* step : batch) paths.push_back(files[step->file].remotePath);
    return paths;
}

}  // namespace

void FolderSync::askInBatches(FolderPlan& plan, std::vector<TFileInfo>& files,
                              const std::function<bool(const FolderPlan::Step&)>& picks, RemoteOperation operation,
                              const Question& ask, const Answered& apply) {
    // Each batch's questions go to the server in one go: one round trip per
    // batch rather than per file.
    std::vector<std::vector<FolderPlan::Step*>> batches = stepBatches(plan, picks);
    for (std::vector<FolderPlan::Step*>& batch : batches) {
        pool_->add([this, &batch, &files, operation, &ask, &apply](Worker& worker) {
            throwIfInterrupted();
            const std::vector<std::string> paths = remotePathsOf(batch, files);
            RemoteFolder& remote = *worker.remote;
            std::vector<std::optional<int64_t>> answers;
            const std::string named = remote.nameOf(operation, paths.front());
            // A failure leaves every answer of the batch unknown.
            if (const std::exception_ptr failure =
                    failureOf([&] { acting_.retrying(remote, named, [&] { answers = ask(remote, paths); }); });
                failure && log_->takes(9))
                log_->log(9, named + " failed: " + reasonOf(failure));
            for (size_t i = 0; i < batch.size(); ++i)
                apply(*batch[i], files[batch[i]->file], i < answers.size() ? answers[i] : std::nullopt);
        });
    }
    serveUntilIdle();
}

void FolderSync::lookUpBeyondListings(FolderPlan& plan, std::vector<TFileInfo>& files) {
    // A file the cut listing could not show is asked about by its own path
    // (its size; its time then as for any listed file). One the server does
    // not know is uploaded, as a file it does not have.
    askInBatches(
        plan, files, [](const FolderPlan::Step& step) { return step.beyondListing; }, RemoteOperation::Sizes,
        [](RemoteFolder& remote, const std::vector<std::string>& paths) { return remote.sizesOf(paths); },
        [](FolderPlan::Step& step, TFileInfo& file, const std::optional<int64_t>& size) {
            if (!size) return;
            step.answer.onServer = true;
            step.answer.remoteSize = *size;
            file.remoteSize = *size;
            step.decision = decideFolderFile(file.old, file.localSize, file.localModified, step.answer);
        });
}

void FolderSync::askTimes(FolderPlan& plan, std::vector<TFileInfo>& files) {
    askInBatches(
        plan, files, [](const FolderPlan::Step& step) { return step.decision.action == SyncAction::AskTime; },
        RemoteOperation::Times,
        [](RemoteFolder& remote, const std::vector<std::string>& paths) { return remote.timesOf(paths); },
        [](FolderPlan::Step& step, TFileInfo& file, const std::optional<int64_t>& time) {
            if (time) step.answer.exactTime = time;
            else step.answer.timeRefused = true;
            step.decision = decideFolderFile(file.old, file.localSize, file.localModified, step.answer);
        });
}

// ---- acting ---------------------------------------------------------------

void FolderSync::openDeferredConnections(const FolderPlan& plan, const std::vector<TFileInfo>& files) {
    if (policy_.dryRun) deferredConnections_ = 0;
    if (deferredConnections_ == 0) return;
    // A large file keeps a connection's cipher busy on its own: each beyond
    // the first gets one. Small files share the lanes of the first; more
    // connections come only if they turn out slow (openDeferredIfSlow).
    constexpr int64_t largeFile = 4 * 1024 * 1024;
    int32_t largeFiles = 0;
    for (const FolderPlan::Step& step : plan.steps)
        if (uploads(step.decision.action) && files[step.file].localSize >= largeFile) ++largeFiles;
    const int32_t now = std::min(std::max(largeFiles - 1, 0), deferredConnections_);
    addConnections(now);
    deferredConnections_ -= now;
    actingStarted_ = std::chrono::steady_clock::now();
}

void FolderSync::openDeferredIfSlow() {
    // A further connection costs a handshake (a quarter of a second on a
    // LAN, more over distance): worth it once the acting has run a second
    // and the tasks still waiting would, at the pace so far, take two more.
    using namespace std::chrono;
    if (deferredConnections_ == 0) return;
    const duration<double> elapsed = steady_clock::now() - actingStarted_;
    if (elapsed < seconds(1)) return;
    const double waiting = static_cast<double>(pool_->queued());
    const double done = static_cast<double>(std::max<size_t>(tasksDone_, 1));
    if (waiting * elapsed.count() / done < 2.0) return;
    addConnections(deferredConnections_);
    deferredConnections_ = 0;
}

void FolderSync::findHiddenLinks(FolderPlan& plan, const std::vector<TFileInfo>& files) {
    if (policy_.tempUpload || policy_.dryRun || !abilities_.listingMayHideLinks) return;
    std::map<std::string, std::vector<FolderPlan::Step*>> byFolder;
    for (FolderPlan::Step& step : plan.steps)
        if (uploads(step.decision.action) && step.answer.onServer && !step.answer.isLink)
            byFolder[folderOf(files[step.file].remotePath)].push_back(&step);
    for (auto& [folder, steps] : byFolder)
        pool_->add([this, &files, folder = folder, &steps = steps](Worker& worker) {
            throwIfInterrupted();
            std::unordered_set<std::string> links;
            const std::exception_ptr failure = listLinks(worker, folder, links);
            // Each task writes only its own folder's steps.
            for (FolderPlan::Step* step : steps)
                if (failure || links.count(files[step->file].fileName) > 0) step->answer.isLink = true;
        });
    serveUntilIdle();
}

void FolderSync::act(FolderPlan& plan, std::vector<TFileInfo>& files) {
    guardPlan(plan, files, policy_);
    openDeferredConnections(plan, files);
    findHiddenLinks(plan, files);
    for (const FolderPlan::Step& step : plan.steps)
        if (step.keptUnread) log_->log(1, keptUnreadWords(files[step.file]));
    for (const std::string& line : plan.criticalLines) log_->logCritical(line);
    counters_.heldBack += static_cast<int32_t>(plan.heldBack);
    // What this run's uploads become on the server is never deleted as missing.
    std::unordered_map<std::string, std::vector<const TFileInfo*>> uploadsByFolder;
    for (const FolderPlan::Step& step : plan.steps)
        if (uploads(step.decision.action))
            uploadsByFolder[folderOf(files[step.file].remotePath)].push_back(&files[step.file]);

    for (const std::string& folder : plan.createFolders) {
        throwIfInterrupted();
        acting_.createFolder(remote_, folder);
    }

    WorkerPool<Worker>& pool = *pool_;
    for (const std::string& path : plan.leftovers)
        pool.add([this, path](Worker& worker) {
            acting_.removeFile(*worker.remote, path, leftoverWords(path));
            ++tasksDone_;
        });
    for (size_t i = 0; i < plan.leftAlone; ++i) progress_.fileSettled();
    for (FolderPlan::Step& step : plan.steps) {
        SyncDecision& decision = step.decision;
        if (step.heldBack) log_->log(1, heldBackWords(files[step.file]));
        counters_.found += decision.counts.found;
        const TFileInfo& file = files[step.file];
        const SyncAction action = decision.action;
        const CounterIncrements counts = decision.counts;
        if (uploads(action)) {
            progress_.uploadDecided(file.localSize);
            const UploadTarget target{step.answer.onServer, step.answer.isLink, step.resumeFrom, step.resumeName};
            pool.add([this, &file, action, target, counts](Worker& worker) {
                const bool done = acting_.upload(*worker.remote, file, action, target);
                ++tasksDone_;
                post([this, &file, counts, done] {
                    counters_.settle(counts, true, done);
                    if (done && !policy_.dryRun) storedNow_.insert(&file);
                    progress_.fileSettled();
                });
            });
        } else if (action == SyncAction::Delete) {
            pool.add([this, &file, counts](Worker& worker) {
                const bool done = acting_.removeFile(*worker.remote, file.remotePath, deletingWords(file));
                ++tasksDone_;
                post([this, counts, done] {
                    counters_.settle(counts, true, done);
                    progress_.fileSettled();
                });
            });
        } else {
            if (action == SyncAction::AlreadyRemoved && log_->takes(9))
                log_->log(9, "File " + file.localPath + " already removed from FTP");
            if (action == SyncAction::Leave && log_->takes(9))
                log_->log(9, "File " + file.localPath + " already exist on FTP");
            progress_.fileSettled();
        }
    }
    serveUntilIdle(true);

    keepWhatUploadsBecame(plan, uploadsByFolder);
    for (const std::string& path : plan.missingFiles)
        pool.add([this, path](Worker& worker) {
            const bool done = acting_.removeFile(*worker.remote, path, missingFileWords(path));
            ++tasksDone_;
            post([this, done] {
                if (done) ++counters_.deletedMissing;
                else ++counters_.failed;
            });
        });
    serveUntilIdle(true);

    for (const std::string& folder : plan.missingFolders) {
        throwIfInterrupted();
        acting_.removeFolder(remote_, folder);
    }
}

void FolderSync::keepWhatUploadsBecame(
    FolderPlan& plan, const std::unordered_map<std::string, std::vector<const TFileInfo*>>& uploadsByFolder) {
    if (plan.missingFiles.empty() || policy_.dryRun) return;
    // A server that ignores letter case, or changes a name it cannot store,
    // keeps an upload under another name, which would look missing locally.
    std::unordered_set<std::string> doubtful;  // folders where no missing file is deleted
    std::unordered_set<std::string> candidatesIn;
    for (const std::string& path : plan.missingFiles) candidatesIn.insert(folderOf(path));
    std::vector<std::unique_ptr<ServerFolder>> again;
    std::unordered_set<std::string> storedIn;
    for (const TFileInfo* file : storedNow_) storedIn.insert(folderOf(file->remotePath));
    for (const std::string& folder : candidatesIn) {
        if (storedIn.count(folder) == 0) continue;
        auto relisted = std::make_unique<ServerFolder>();
        relisted->ftpDir = folder;
        again.push_back(std::move(relisted));
    }
    for (auto& relisted : again) {
        ServerFolder* folder = relisted.get();
        pool_->add([this, folder](Worker& worker) { listBatch(worker, {folder}); });
    }
    serveUntilIdle();
    std::unordered_map<std::string, std::unordered_set<std::string>> namesNow;
    for (const auto& relisted : again) {
        if (relisted->state != ServerFolder::State::Listed) {
            doubtful.insert(relisted->ftpDir);
            continue;
        }
        std::unordered_set<std::string>& names = namesNow[relisted->ftpDir];
        for (const ListedEntries::Entry entry : relisted->entries) names.insert(std::string(entry.name));
        for (const TFileInfo* file : uploadsByFolder.at(relisted->ftpDir)) {
            // An upload that failed has said so already; only a stored one must show.
            if (storedNow_.count(file) == 0 || names.count(file->fileName) > 0) continue;
            doubtful.insert(relisted->ftpDir);
            log_->logCritical("The FTP server did not keep the name " + file->remotePath + " of " + file->localPath +
                              "; nothing in " + relisted->ftpDir + " is deleted as missing locally");
        }
    }
    std::vector<std::string> kept;
    for (const std::string& path : plan.missingFiles) {
        const std::string folder = folderOf(path);
        const std::string name = path.substr(folder.size() + 1);
        const auto uploaded = uploadsByFolder.find(folder);
        bool keep = doubtful.count(folder) > 0;
        // Gone since the listing: what took its place may be an upload of this run.
        if (!keep && namesNow.count(folder) > 0) keep = namesNow.at(folder).count(name) == 0;
        if (!keep && uploaded != uploadsByFolder.end())
            keep = std::any_of(uploaded->second.begin(), uploaded->second.end(),
                               [&](const TFileInfo* file) { return equalsIgnoringCase(file->fileName, name); });
        if (!keep) kept.push_back(path);
    }
    plan.missingFiles = std::move(kept);
}
