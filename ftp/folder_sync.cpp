#include "ftp/folder_sync.h"

#include "ftp/dry_run.h"
#include "ftp/sync_words.h"
#include "platform/net/errors.h"
#include "platform/system/files.h"
#include "platform/system/interruption.h"
#include "platform/system/text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace {

const std::string temporaryPrefix = ".orbpush-upload-";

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

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

std::string childPath(const std::string& folder, const std::string& name) {
    return (folder.empty() || folder.back() != '/') ? folder + "/" + name : folder + name;
}

std::string missingFileWords(const std::string& path) {
    return "File " + path + " is not in the local tree! Deleting it from FTP";
}

std::string missingFolderWords(const std::string& path) {
    return "Folder " + path + " is not in the local tree! Removing it from FTP";
}

std::string leftoverWords(const std::string& path) {
    return "Removing " + path + ", a temporary upload left by an earlier run";
}

bool isPermanentRefusal(const std::exception& failure) {
    const auto* reply = dynamic_cast<const EIdProtocolReplyError*>(&failure);
    return reply != nullptr && reply->code() >= 500;
}

}  // namespace

std::string temporaryUploadName(const std::string& fileName) {
    // A hash keeps the name short whatever the length of the file's own name.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : fileName) hash = (hash ^ c) * 1099511628211ull;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return temporaryPrefix + digits;
}

bool isTemporaryUploadName(const std::string& name) {
    // Only the program's own form: the prefix and sixteen lowercase hex digits.
    if (name.size() != temporaryPrefix.size() + 16 || name.rfind(temporaryPrefix, 0) != 0) return false;
    return std::all_of(name.begin() + static_cast<long>(temporaryPrefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct FolderSync::Worker {
    Worker(TIdFTP& c, RunLog& log, const RetryPolicy& retry) : client(c), connection(c, log, retry) {}
    TIdFTP& client;
    FtpConnection connection;
    std::unique_ptr<TIdFTP> owned;  // the further connections' clients
};

struct FolderSync::ServerFolder {
    // Linked: the server shows it as a link; it is never listed or changed.
    enum class State { Unlisted, Missing, Listed, Failed, Linked };
    std::string ftpDir;
    std::string relative;            // below the server root, for the exclude patterns
    std::optional<size_t> local;     // the local folder it mirrors; none for a server-only folder
    State state = State::Unlisted;
    // Sorted by name (the listing's order among equal names kept), so
    // lookups need no index beside them.
    ListedEntries entries;
    std::vector<ServerFolder*> serverOnly;  // its subfolders with no local counterpart
    bool holdsUnlisted = false;      // a subfolder of it is not listed (a link, too deep): it never empties
    bool truncated = false;          // the server cut its listing short: what lies beyond is unknown
    int depth = 0;                   // below the configured folder
};

struct FolderSync::Plan {
    struct Step {
        size_t file;
        SyncDecision decision;
        FolderAnswer answer;
        bool beyondListing = false;  // not shown by a listing the server cut short: to be looked up
    };
    std::vector<std::string> createFolders;  // parents first
    std::vector<Step> steps;
    std::vector<std::string> leftovers;
    std::vector<std::string> missingFiles;
    std::vector<std::string> missingFolders;  // deepest first
    int64_t serverFiles = 0;                  // the files the listings showed, for max_delete_percent
    size_t leftAlone = 0;                     // files in folders that are links on the server
};

FolderSync::FolderSync(TIdFTP& client, const SyncPolicy& policy, const RetryPolicy& retry, RunLog& log,
                       TMemo& progress, SyncCounters counters, int64_t nowUtc)
    : client_(client), policy_(policy), retry_(retry), runLog_(log),
      log_(std::make_unique<PostingLog>(*this)), progress_(progress), counters_(counters),
      nowUtc_(nowUtc) {}

FolderSync::~FolderSync() = default;

void FolderSync::run(std::vector<TFileInfo>& files, const std::vector<LocalFolder>& folders) {
    openConnections();
    try {
        listFolders(folders);
        Plan plan = decide(files, folders);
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

void FolderSync::serveUntilIdle() {
    if (threaded_)
        pool_->waitUntilIdle();
    else
        pool_->serveUntilIdle(*workers_.front());
}

void FolderSync::openConnections() {
    workers_.push_back(std::make_unique<Worker>(client_, *log_, retry_));
    Worker& first = *workers_.front();
    // The run's own connection: its failure ends the run, as in file mode.
    first.connection.connect();
    if (policy_.dryRun) first.connection.announceOnly(progress_);
    for (const std::string& feature : client_.Features()) {
        const std::string verb = feature.substr(0, feature.find(' '));
        if (verb == "MLST" || verb == "MLSD") machineListing_ = true;
        if (verb == "MFMT") mfmt_ = true;
    }
    pool_ = std::make_unique<WorkerPool<Worker>>();
    // With further connections every one is served on a thread of its own,
    // the first too, and this thread only waits and speaks for them.
    threaded_ = policy_.connections > 1;
    if (threaded_) pool_->join(first, [](Worker&) { return true; });
    // The further connections log in while the first one works, and take
    // tasks as soon as they are in: a short run need not wait for them.
    for (int32_t i = 1; i < std::max(1, policy_.connections); ++i) {
        std::unique_ptr<TIdFTP> client = client_.sibling();
        auto worker = std::make_unique<Worker>(*client, *log_, retry_);
        worker->owned = std::move(client);
        workers_.push_back(std::move(worker));
        pool_->join(*workers_.back(), [this](Worker& joining) {
            try {
                joining.client.Connect();
                ++connected_;
                return true;
            } catch (const std::exception& failure) {
                std::lock_guard<std::mutex> lock(refusalMutex_);
                refusal_ = failure.what();
                return false;
            }
        });
    }
}

void FolderSync::closeConnections() {
    if (pool_) pool_->shutDown();
    const int wanted = static_cast<int>(workers_.size());
    if (connected_ < wanted)
        log_->log(1, "The FTP server took " + std::to_string(connected_) + " of " + std::to_string(wanted) +
                         " connections; going on with " + std::to_string(connected_) + " (" + refusal_ + ")");
    for (size_t i = 1; i < workers_.size(); ++i) FtpConnection::disconnect(workers_[i]->client);
    workers_.resize(std::min<size_t>(workers_.size(), 1));
}

void FolderSync::retrying(Worker& worker, const std::string& operation, const std::function<void()>& attempt) {
    withRetries(
        retry_, [this](const std::string& line) { log_->log(1, line); }, operation,
        [&] {
            worker.connection.connect();
            attempt();
        },
        [&] { worker.connection.reconnect(); });
}

// ---- asking ---------------------------------------------------------------

void FolderSync::listFolder(Worker& worker, ServerFolder& folder) {
    throwIfInterrupted();
    // Lines are read into entries as they arrive and not kept: memory holds
    // what was listed, not the listing's text.
    ListedEntries entries;
    int64_t counted = 0;  // this listing's share of the bytes in flight
    struct Release {
        std::atomic<int64_t>& inFlight;
        int64_t& counted;
        ~Release() { inFlight -= counted; }
    } release{listingBytesInFlight_, counted};
    const auto readLine = [&](const std::string& line) {
        const int64_t bytes = static_cast<int64_t>(line.size()) + 2;
        counted += bytes;
        // Listings of all connections share one cap: sixteen endless ones
        // must not hold sixteen times as much.
        if (listingBytesInFlight_.fetch_add(bytes) + bytes > maxListingBytesInFlight)
            throw EIdException("The listings in flight are longer than 256 MiB together");
        std::optional<RemoteEntry> entry = machineListing_ ? parseMlsdLine(line) : parseListLine(line, nowUtc_);
        if (entry)
            entries.add(*entry);
        else if (log_->takes(9))
            log_->log(9, "Passed over listing line of " + folder.ftpDir + ": " + line);
        return false;  // nothing of the text is kept
    };
    std::vector<std::string> none;
    const auto list = [&](const std::string& commandLine) {
        entries = ListedEntries();
        listingBytesInFlight_ -= counted;
        counted = 0;
        worker.client.ListWith(none, commandLine, readLine);
    };
    try {
        retrying(worker, "the listing of " + folder.ftpDir, [&] {
            // A folder that is not there is refused (550).
            const auto missing = [&](const EIdProtocolReplyError& refusal) {
                if (refusal.code() < 500) throw refusal;
                folder.state = ServerFolder::State::Missing;
            };
            if (machineListing_) {
                // MLSD takes its path as it is, without patterns: no CWD needed.
                try {
                    list("MLSD " + folder.ftpDir);
                } catch (const EIdProtocolReplyError& refusal) {
                    return missing(refusal);
                }
                folder.state = ServerFolder::State::Listed;
                return;
            }
            // LIST would read patterns and blanks in a path its own way.
            try {
                worker.client.ChangeDir(folder.ftpDir);
            } catch (const EIdProtocolReplyError& refusal) {
                return missing(refusal);
            }
            if (listAll_) {
                try {
                    list("LIST -a");
                } catch (const EIdProtocolReplyError& refusal) {
                    if (refusal.code() < 500) throw;
                    listAll_ = false;  // a server that takes "-a" for a name
                    list("LIST");
                }
            } else {
                list("LIST");
            }
            folder.state = ServerFolder::State::Listed;
        });
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception& failure) {
        if (!worker.client.Connected()) worker.connection.connect();  // a lost server ends the run here
        folder.state = ServerFolder::State::Failed;
        log_->logCritical("Problem while listing ftp directory " + folder.ftpDir + ": " + failure.what());
        // What a huge listing left behind goes back to the system, not only
        // to this thread's heap, where the other connections would not find it.
        if (counted > int64_t{16} * 1024 * 1024) {
            entries = ListedEntries();
            ::malloc_trim(0);
        }
        return;
    }
    if (folder.state != ServerFolder::State::Listed) return;
    // Some servers cap a listing (pure-ftpd: "226 Output truncated to 10000
    // matches"): what lies beyond is unknown, so nothing in the folder is
    // taken to be missing.
    if (containsIgnoringCase(worker.client.LastFinalReply(), "truncated")) {
        folder.truncated = true;
        log_->log(0, "The FTP server cut the listing of " + folder.ftpDir + " short (" +
                         worker.client.LastFinalReply() + "); files it could not show are looked up one by one, and "
                         "nothing in it is deleted as missing");
    }
    entries.sortByName();
    folder.entries = std::move(entries);
}

bool FolderSync::listLinks(Worker& worker, const ServerFolder& folder, std::unordered_set<std::string>& links) {
    std::vector<std::string> lines;
    try {
        retrying(worker, "the LIST of " + folder.ftpDir, [&] {
            lines.clear();
            worker.client.ChangeDir(folder.ftpDir);
            worker.client.ListWith(lines, listAll_ ? "LIST -a" : "LIST");
        });
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception& failure) {
        if (!worker.client.Connected()) worker.connection.connect();
        log_->log(0, "Nothing below " + folder.ftpDir + " is deleted: its LIST, which shows links, failed (" +
                         failure.what() + ")");
        return false;
    }
    for (const std::string& line : lines) {
        std::optional<RemoteEntry> entry = parseListLine(line, nowUtc_);
        if (entry && entry->kind == RemoteEntry::Kind::Link) links.insert(entry->name);
    }
    return true;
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
    std::function<void(Worker&, ServerFolder*)> visit = [&](Worker& worker, ServerFolder* folder) {
        listFolder(worker, *folder);
        const bool listed = folder->state == ServerFolder::State::Listed;
        std::unordered_set<std::string> localNames;
        if (folder->local)
            for (size_t child : folders[*folder->local].children) localNames.insert(folders[child].name);
        // MLSD of some servers calls a link to a folder a folder: before anything
        // below a server-only folder can be deleted, the LIST line decides.
        std::unordered_set<std::string> linkNames;
        if (listed && policy_.deleteMissing && machineListing_) {
            bool serverOnlyFolders = false;
            for (const ListedEntries::Entry e : folder->entries)
                if (e.kind == RemoteEntry::Kind::Folder && localNames.count(std::string(e.name)) == 0)
                    serverOnlyFolders = true;
            if (serverOnlyFolders && !listLinks(worker, *folder, linkNames)) folder->holdsUnlisted = true;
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
                bool present = folder->state == ServerFolder::State::Failed;  // its own CWD will tell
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
                    pool.add([&visit, sub](Worker& w) { visit(w, sub); });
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
            pool.add([&visit, sub](Worker& w) { visit(w, sub); });
        }
    };
    ServerFolder* root = serverFolders_.front().get();
    pool.add([&visit, root](Worker& w) { visit(w, root); });
    serveUntilIdle();
}

// ---- deciding -------------------------------------------------------------

namespace {

FolderAnswer answerFrom(const std::optional<ListedEntries::Entry>& entry) {
    FolderAnswer answer;
    if (!entry) return answer;
    answer.onServer = true;
    answer.isFolder = entry->kind == RemoteEntry::Kind::Folder;
    answer.isLink = entry->kind == RemoteEntry::Kind::Link;
    answer.remoteSize = entry->size;
    answer.hasTime = entry->hasTime;
    answer.remoteTime = entry->modified;
    answer.precision = entry->precision;
    return answer;
}

}  // namespace

FolderSync::Plan FolderSync::decide(std::vector<TFileInfo>& files, const std::vector<LocalFolder>& folders) {
    Plan plan;
    for (const auto& folder : serverFolders_)
        if (folder->state == ServerFolder::State::Listed)
            for (const ListedEntries::Entry entry : folder->entries)
                if (entry.kind != RemoteEntry::Kind::Folder) ++plan.serverFiles;
    const auto deleteServerOnly = [&](auto& self, const ServerFolder& folder) -> bool {
        // True when the folder will be empty once its files and subfolders are gone.
        bool empties = folder.state == ServerFolder::State::Listed && !folder.holdsUnlisted && !folder.truncated;
        for (const ListedEntries::Entry listedEntry : folder.entries) {
            const std::string name(listedEntry.name);
            const std::string relative = folder.relative + "/" + name;
            if (listedEntry.kind == RemoteEntry::Kind::Folder) {
                if (policy_.exclude.excludes(relative, true)) empties = false;
                continue;  // the listed subfolders come below
            }
            if (policy_.exclude.excludes(relative, false)) {
                empties = false;
                continue;
            }
            const std::string path = childPath(folder.ftpDir, name);
            if (isTemporaryUploadName(name))
                plan.leftovers.push_back(path);
            else if (!folder.truncated)
                plan.missingFiles.push_back(path);
        }
        for (const ServerFolder* sub : folder.serverOnly) empties = self(self, *sub) && empties;
        if (empties) plan.missingFolders.push_back(folder.ftpDir);
        return empties;
    };
    // Below a folder the walk could not read completely, the local side is
    // unknown: nothing there is taken to be missing.
    std::vector<bool> unread(folders.size(), false);
    for (size_t f = 0; f < folders.size(); ++f) {
        const LocalFolder& local = folders[f];
        unread[f] = local.unread || (local.parent && unread[*local.parent]);
        ServerFolder& server = *serverFolders_[f];
        if (server.state == ServerFolder::State::Linked) {
            // The first linked folder of a branch is said once; the files below are left alone.
            if (!local.parent || serverFolders_[*local.parent]->state != ServerFolder::State::Linked)
                log_->logCritical("The FTP folder " + local.ftpDir +
                                  " is a link on the server: nothing is uploaded to it or deleted from it");
            plan.leftAlone += local.files.size();
            continue;
        }
        if (server.state == ServerFolder::State::Missing || server.state == ServerFolder::State::Failed)
            plan.createFolders.push_back(local.ftpDir);
        const bool listed = server.state == ServerFolder::State::Listed;
        std::unordered_set<std::string_view> localNames;
        for (size_t index : local.files) {
            TFileInfo& file = files[index];
            localNames.insert(file.fileName);
            const FolderAnswer answer =
                answerFrom(listed ? server.entries.find(file.fileName) : std::optional<ListedEntries::Entry>());
            if (answer.onServer) file.remoteSize = answer.remoteSize;
            plan.steps.push_back(Plan::Step{index, decideFolderFile(file.old, file.localSize, file.localModified, answer),
                                            answer, server.truncated && !answer.onServer});
        }
        for (size_t child : local.children) localNames.insert(folders[child].name);
        if (server.state != ServerFolder::State::Listed || unread[f]) continue;
        for (const ListedEntries::Entry entry : server.entries) {
            if (entry.kind == RemoteEntry::Kind::Folder) continue;
            const std::string name(entry.name);
            const std::string path = childPath(local.ftpDir, name);
            const std::string relative = local.relative.empty() ? name : local.relative + "/" + name;
            // An excluded name is never touched, whatever it looks like.
            if (policy_.exclude.excludes(relative, false)) continue;
            if (isTemporaryUploadName(name)) {
                plan.leftovers.push_back(path);
                continue;
            }
            if (policy_.deleteMissing && !server.truncated && localNames.count(entry.name) == 0)
                plan.missingFiles.push_back(path);
        }
        for (const ServerFolder* sub : server.serverOnly) deleteServerOnly(deleteServerOnly, *sub);
    }
    return plan;
}

namespace {

// The steps the test picks, in batches of 64: each batch's questions go to
// the server in one go, one round trip per batch rather than per file.
template <typename Plan, typename Picks>
std::vector<std::vector<typename Plan::Step*>> stepBatches(Plan& plan, Picks picks) {
    constexpr size_t batchSize = 64;
    std::vector<std::vector<typename Plan::Step*>> batches;
    for (typename Plan::Step& step : plan.steps) {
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

void FolderSync::lookUpBeyondListings(Plan& plan, std::vector<TFileInfo>& files) {
    // A file the cut listing could not show is asked about by its own path
    // (SIZE; its time then as for any listed file), in batches of one round trip.
    std::vector<std::vector<Plan::Step*>> batches =
        stepBatches(plan, [](const Plan::Step& step) { return step.beyondListing; });
    for (std::vector<Plan::Step*>& batch : batches) {
        pool_->add([this, &batch, &files](Worker& worker) {
            throwIfInterrupted();
            const std::vector<std::string> paths = remotePathsOf(batch, files);
            std::vector<Reply> replies;
            try {
                retrying(worker, "SIZE " + paths.front(), [&] { replies = worker.client.SizeReplies(paths); });
            } catch (const ERunInterrupted&) {
                throw;
            } catch (const std::exception& failure) {
                // Then they are uploaded, as files the server does not have.
                if (log_->takes(9)) log_->log(9, "SIZE " + paths.front() + " failed: " + failure.what());
            }
            for (size_t i = 0; i < batch.size() && i < replies.size(); ++i) {
                if (replies[i].code != 213) continue;
                Plan::Step& step = *batch[i];
                TFileInfo& file = files[step.file];
                const std::string text = trimControls(replies[i].lastLine().substr(3));
                char* end = nullptr;
                const long long size = std::strtoll(text.c_str(), &end, 10);
                if (end == text.c_str() || *end != '\0' || size < 0) continue;
                step.answer.onServer = true;
                step.answer.remoteSize = size;
                file.remoteSize = size;
                step.decision = decideFolderFile(file.old, file.localSize, file.localModified, step.answer);
            }
        });
    }
    serveUntilIdle();
}

void FolderSync::askTimes(Plan& plan, std::vector<TFileInfo>& files) {
    // The questions go in batches, each sent in one go: one round trip per
    // batch rather than per file.
    std::vector<std::vector<Plan::Step*>> batches =
        stepBatches(plan, [](const Plan::Step& step) { return step.decision.action == SyncAction::AskTime; });
    for (std::vector<Plan::Step*>& batch : batches) {
        pool_->add([this, &batch, &files](Worker& worker) {
            throwIfInterrupted();
            const std::vector<std::string> paths = remotePathsOf(batch, files);
            std::vector<Reply> replies;
            if (timesAskable_) {
                try {
                    retrying(worker, "MDTM " + paths.front(),
                             [&] { replies = worker.client.ModifiedTimeReplies(paths); });
                } catch (const ERunInterrupted&) {
                    throw;
                } catch (const std::exception& failure) {
                    if (log_->takes(9)) log_->log(9, "MDTM " + paths.front() + " failed: " + failure.what());
                }
            }
            for (size_t i = 0; i < batch.size(); ++i) {
                Plan::Step& step = *batch[i];
                const TFileInfo& file = files[step.file];
                if (i < replies.size()) {
                    const Reply& reply = replies[i];
                    if (reply.code == 213) step.answer.exactTime = parseFtpTime(trimControls(reply.lastLine().substr(3)));
                    // A server that knows no MDTM is not asked again.
                    if (reply.code == 500 || reply.code == 502 || reply.code == 504) timesAskable_ = false;
                    if (reply.code != 213 && log_->takes(9))
                        log_->log(9, "MDTM " + file.remotePath + ": " + reply.lastLine());
                }
                if (!step.answer.exactTime) step.answer.timeRefused = true;
                step.decision = decideFolderFile(file.old, file.localSize, file.localModified, step.answer);
            }
        });
    }
    serveUntilIdle();
}

// ---- acting ---------------------------------------------------------------

void FolderSync::act(Plan& plan, std::vector<TFileInfo>& files) {
    // An old file below a folder the walk could not read completely stays.
    for (Plan::Step& step : plan.steps) {
        if (step.decision.action != SyncAction::Delete || !files[step.file].inUnreadFolder) continue;
        step.decision.action = SyncAction::Leave;
        step.decision.counts.deleted = 0;
        log_->log(1, keptUnreadWords(files[step.file]));
    }
    // This run's uploads: their temporary names are theirs, not leftovers,
    // and what they became on the server is never deleted as missing.
    std::unordered_set<std::string> uploadTemporaries;
    std::unordered_map<std::string, std::vector<const TFileInfo*>> uploadsByFolder;
    for (const Plan::Step& step : plan.steps) {
        if (!uploads(step.decision.action)) continue;
        const TFileInfo& file = files[step.file];
        const std::string folder = folderOf(file.remotePath);
        uploadTemporaries.insert(childPath(folder, temporaryUploadName(file.fileName)));
        uploadsByFolder[folder].push_back(&file);
    }

    // An upload of this run writes its own temporary name anew.
    if (policy_.tempUpload)
        std::erase_if(plan.leftovers, [&](const std::string& path) { return uploadTemporaries.count(path) > 0; });
    size_t oldFiles = 0;
    for (const Plan::Step& step : plan.steps)
        if (step.decision.action == SyncAction::Delete) ++oldFiles;
    const size_t planned = oldFiles + plan.missingFiles.size() + plan.missingFolders.size();
    const bool capped = policy_.maxDelete && planned > static_cast<size_t>(*policy_.maxDelete);
    // A plan that would empty most of the server (an empty mount, a wrong
    // path) is held whole: no single check could foresee every such case.
    const int64_t fileDeletions = static_cast<int64_t>(oldFiles + plan.missingFiles.size() + plan.leftovers.size());
    const bool tooLarge = !capped && policy_.maxDeletePercent < 100 &&
                          fileDeletions * 100 > static_cast<int64_t>(policy_.maxDeletePercent) * plan.serverFiles;
    if (capped)
        log_->logCritical(std::to_string(planned) + " deletions planned, more than max_delete allows (" +
                          std::to_string(*policy_.maxDelete) + "): none was made");
    if (tooLarge)
        log_->logCritical(std::to_string(fileDeletions) + " deletions planned, more than max_delete_percent allows (" +
                          std::to_string(policy_.maxDeletePercent) + "% of " + std::to_string(plan.serverFiles) +
                          "): none was made");
    if (capped || tooLarge) {
        plan.missingFiles.clear();
        plan.missingFolders.clear();
    }
    if (tooLarge) plan.leftovers.clear();

    for (const std::string& folder : plan.createFolders) {
        throwIfInterrupted();
        createFolder(folder);
    }

    WorkerPool<Worker>& pool = *pool_;
    for (const std::string& path : plan.leftovers)
        pool.add([this, path](Worker& worker) { removeFile(worker, path, leftoverWords(path)); });
    for (size_t i = 0; i < plan.leftAlone; ++i) progress_.fileSettled();
    for (Plan::Step& step : plan.steps) {
        SyncDecision& decision = step.decision;
        if ((capped || tooLarge) && decision.action == SyncAction::Delete) {
            decision.action = SyncAction::Leave;
            decision.counts.deleted = 0;
            if (capped) log_->log(1, heldBackWords(files[step.file]));
        }
        counters_.found += decision.counts.found;
        const TFileInfo& file = files[step.file];
        const SyncAction action = decision.action;
        const CounterIncrements counts = decision.counts;
        if (uploads(action)) {
            progress_.uploadDecided(file.localSize);
            const bool onServer = step.answer.onServer;
            pool.add([this, &file, action, onServer, counts](Worker& worker) {
                const bool done = upload(worker, file, action, onServer);
                post([this, &file, counts, done] {
                    counters_.settle(counts, true, done);
                    if (done && !policy_.dryRun) storedNow_.insert(&file);
                    progress_.fileSettled();
                });
            });
        } else if (action == SyncAction::Delete) {
            pool.add([this, &file, counts](Worker& worker) {
                const bool done = removeFile(worker, file.remotePath, deletingWords(file));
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
    serveUntilIdle();

    keepWhatUploadsBecame(plan, uploadsByFolder);
    for (const std::string& path : plan.missingFiles)
        pool.add([this, path](Worker& worker) {
            const bool done = removeFile(worker, path, missingFileWords(path));
            post([this, done] {
                if (done) ++counters_.deletedMissing;
                else ++counters_.failed;
            });
        });
    serveUntilIdle();

    for (const std::string& folder : plan.missingFolders) {
        throwIfInterrupted();
        removeFolder(folder);
    }
}

void FolderSync::keepWhatUploadsBecame(
    Plan& plan, const std::unordered_map<std::string, std::vector<const TFileInfo*>>& uploadsByFolder) {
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
        pool_->add([this, folder](Worker& worker) { listFolder(worker, *folder); });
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

bool FolderSync::upload(Worker& worker, const TFileInfo& entry, SyncAction action, bool onServer) {
    throwIfInterrupted();
    const std::string words = uploadingWords(entry, action);
    if (policy_.dryRun) {
        post([this, words, path = entry.localPath] { announceDryUpload(progress_, runLog_, words, path); });
        return true;
    }
    post([this, words, path = entry.remotePath] {
        progress_.Add("file does not exist! Uploading");
        progress_.Add(path);
        runLog_.log(1, words);
    });
    std::optional<ReadableFile> file = ReadableFile::openForUpload(entry.localPath);
    if (!file) {
        log_->logCritical("Can't open file for reading: " + entry.localPath);
        return false;
    }
    const std::string target = entry.remotePath;
    const std::string sent = policy_.tempUpload ? childPath(folderOf(target), temporaryUploadName(entry.fileName))
                                                : target;
    int64_t sentThisTry = 0;
    worker.client.OnWork = [&](size_t bytes) {
        sentThisTry += static_cast<int64_t>(bytes);
        post([this, bytes] { progress_.bytesUploaded(static_cast<int64_t>(bytes)); });
    };
    struct WorkReset {
        TIdFTP& client;
        ~WorkReset() { client.OnWork = nullptr; }
    } reset{worker.client};
    bool stored = false;
    bool targetDeleted = false;  // then the temporary file is the only complete copy
    try {
        retrying(worker, "STOR " + sent, [&] {
            if (sentThisTry != 0) post([this, taken = sentThisTry] { progress_.bytesUploaded(-taken); });
            sentThisTry = 0;
            file->rewind();
            worker.client.Put(*file, sent);
        });
        stored = true;
        setTime(worker, sent, entry.localModified);
        if (sent != target) {
            try {
                retrying(worker, "RNTO " + target, [&] { worker.client.Rename(sent, target); });
            } catch (const std::exception& refusal) {
                // Some servers do not rename over an existing file.
                if (!onServer || !isPermanentRefusal(refusal)) throw;
                retrying(worker, "DELE " + target, [&] { worker.client.Delete(target); });
                targetDeleted = true;
                retrying(worker, "RNTO " + target, [&] { worker.client.Rename(sent, target); });
            }
        }
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception& failure) {
        log_->logCritical("Problem while uploading file " + entry.localPath);
        log_->logCritical("The reason: " + std::string(failure.what()));
        if (targetDeleted) {
            log_->logCritical("The new copy of " + entry.localPath + " stays on FTP as " + sent + ": " + target +
                              " was deleted to make room for it and the rename failed");
            return false;
        }
        if (sent != target && (stored || worker.client.Connected())) {
            try {
                worker.connection.connect();
                worker.client.Delete(sent);
            } catch (const ERunInterrupted&) {
                throw;
            } catch (const std::exception&) {
                // The next run removes it.
            }
        }
        return false;
    }
    return true;
}

void FolderSync::setTime(Worker& worker, const std::string& path, int64_t modified) {
    if (!timesSettable_) return;
    try {
        worker.client.SetModifiedTime(path, ftpTimeText(modified), mfmt_);
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception& failure) {
        if (!isPermanentRefusal(failure)) throw;
        if (timesSettable_.exchange(false))
            log_->log(1, "The FTP server does not set file times (" + std::string(failure.what()) +
                             "); copies keep the time of their upload");
    }
}

bool FolderSync::removeFile(Worker& worker, const std::string& path, const std::string& words) {
    throwIfInterrupted();
    if (policy_.dryRun) {
        post([this, words] { announceDryRun(progress_, runLog_, words); });
        return true;
    }
    post([this, words, path] {
        progress_.Add("file is old but does exist on FTP! Deleting");
        progress_.Add(path);
        runLog_.log(1, words);
    });
    try {
        retrying(worker, "DELE " + path, [&] { worker.client.Delete(path); });
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception& failure) {
        log_->logCritical("Problem while deleting file " + path);
        log_->logCritical("The reason: " + std::string(failure.what()));
        return false;
    }
    return true;
}

void FolderSync::removeFolder(const std::string& ftpDir) {
    Worker& worker = *workers_.front();
    const std::string words = missingFolderWords(ftpDir);
    if (policy_.dryRun) {
        announceDryRun(progress_, runLog_, words);
        return;
    }
    log_->log(1, words);
    try {
        retrying(worker, "RMD " + ftpDir, [&] { worker.client.RemoveDir(ftpDir); });
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception& failure) {
        log_->logCritical("Problem while removing ftp directory " + ftpDir);
        log_->logCritical("The reason: " + std::string(failure.what()));
    }
}

void FolderSync::createFolder(const std::string& ftpDir) { workers_.front()->connection.createDirectory(ftpDir); }
