/*
 * Keeps an in-memory remote file tree that tests fill and inspect, and serves it through
 * FakeRemoteFolder connections that the code under test uses as its remote folder. FakeServer
 * holds the entries keyed by full path in a sorted map, plus a log of calls, injected faults and
 * connection counts, all behind one mutex. Each FakeRemoteFolder operation takes that lock, calls
 * begin() to log the call and apply matching faults, then resolves paths with keyOf() or placeOf()
 * and changes the map. Lanes share their owner's Connection record and wait for its first connect
 * to settle, then take its outcome. A Refuse fault raises FakeRefusal; a Drop fault marks the
 * connection dropped and raises FakeDropped, after which every call but connect on it raises
 * FakeDropped again.
 */
#include "fake_remote_folder.h"

#include "platform/system/files.h"
#include "platform/system/text.h"

#include <algorithm>
#include <thread>

namespace {

using Kind = RemoteEntry::Kind;

// The folder part of a path: "/a/b" gives "/a", "/a" gives "/", and a name with no slash also
// gives "/".
std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// With no slash, npos + 1 wraps to 0 and the whole string is the name.
std::string nameIn(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Avoids a double slash under the root: "/" and "x" give "/x".
std::string childOf(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Splits at slashes and drops empty parts, so "//a/b/" gives {"a", "b"} and "/" gives none; from
// may reach size, which lets the last part be taken when no slash follows it.
std::vector<std::string> partsOf(const std::string& path) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= path.size()) {
        const size_t slash = std::min(path.find('/', from), path.size());
        if (slash > from) parts.push_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    return parts;
}

// With the trailing slash, the prefix of "/a" does not also match "/ab".
std::string prefixOf(const std::string& folder) { return folder == "/" ? "/" : folder + "/"; }

// The file's bytes from offset on, at most limit of them.
std::string contentOf(ReadableFile& file, int64_t offset, int64_t limit = INT64_MAX) {
    // Reads in pieces of at most 4096 bytes until limit or a read of 0: a limit of 5000 asks for
    // 4096, then 904.
    file.seek(offset);
    std::string bytes;
    char buffer[4096];
    while (static_cast<int64_t>(bytes.size()) < limit) {
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(sizeof buffer, limit - static_cast<int64_t>(bytes.size())));
        const size_t got = file.read(buffer, wanted);
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

[[noreturn]] void refuse(const std::string& what) { throw FakeRefusal(what); }

FakeServer::Entry entryOf(Kind kind, int64_t modified, std::string bytes = {}, std::string target = {}) {
    FakeServer::Entry entry;
    entry.kind = kind;
    entry.bytes = std::move(bytes);
    entry.modified = modified;
    // 0644 for files, 0755 for folders, 0777 for links.
    entry.mode = kind == Kind::File ? 0644 : kind == Kind::Folder ? 0755 : 0777;
    entry.target = std::move(target);
    return entry;
}

}  // namespace

// ---- the server -------------------------------------------------------------

FakeServer::FakeServer() { entries_["/"] = entryOf(Kind::Folder, settings.now); }

// Callers hold mutex_. Creates each missing folder above path, stopping below the root;
// try_emplace leaves any entry already at that key, whatever its kind.
void FakeServer::addParents(const std::string& path) {
    for (std::string folder = parentOf(path); folder != "/"; folder = parentOf(folder))
        entries_.try_emplace(folder, entryOf(Kind::Folder, settings.now));
}

void FakeServer::addFolder(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    addParents(path);
    entries_[path] = entryOf(Kind::Folder, settings.now);
}

void FakeServer::addFile(const std::string& path, const std::string& bytes, int64_t modified) {
    std::lock_guard<std::mutex> lock(mutex_);
    addParents(path);
    entries_[path] = entryOf(Kind::File, modified, bytes);
}

void FakeServer::addLink(const std::string& path, const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    addParents(path);
    entries_[path] = entryOf(Kind::Link, settings.now, {}, target);
}

// Returns a copy, so the test can read it after the lock is released while connections keep
// changing the tree.
std::optional<FakeServer::Entry> FakeServer::entry(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

std::map<std::string, std::string> FakeServer::filesBelow(const std::string& folder) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> files;
    const std::string prefix = prefixOf(folder);
    // In the sorted map every key under the prefix follows lower_bound in one run; keys come back
    // relative to folder, so "/site" and "/site/a/b.txt" give "a/b.txt", and only files are kept.
    for (auto at = entries_.lower_bound(prefix); at != entries_.end() && at->first.starts_with(prefix); ++at)
        if (at->second.kind == Kind::File) files[at->first.substr(prefix.size())] = at->second.bytes;
    return files;
}

std::vector<std::string> FakeServer::pathsBelow(const std::string& folder) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> paths;
    const std::string prefix = prefixOf(folder);
    for (auto at = entries_.lower_bound(prefix); at != entries_.end() && at->first.starts_with(prefix); ++at)
        if (at->first != prefix) paths.push_back(at->first);
    return paths;
}

// Faults are kept in the order given; an empty path matches every path of the operation.
void FakeServer::inject(const std::string& operation, const std::string& path, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back({operation, path, fault});
}

std::vector<FakeServer::Operation> FakeServer::operations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return operations_;
}

std::vector<FakeServer::Operation> FakeServer::operations(const std::string& name) const {
    // Copies under the lock through operations(), then filters the copy without it.
    std::vector<Operation> named = operations();
    std::erase_if(named, [&](const Operation& operation) { return operation.name != name; });
    return named;
}

std::vector<FakeServer::Operation> FakeServer::writes() const {
    // The operations that change the tree; reads, lookups and connects are left out.
    static const std::vector<std::string> changing = {"makeFolder", "upload",     "rename",
                                                      "setTime",    "deleteFile", "removeFolder"};
    std::vector<Operation> all = operations();
    std::erase_if(all, [](const Operation& operation) {
        return std::find(changing.begin(), changing.end(), operation.name) == changing.end();
    });
    return all;
}

void FakeServer::clearOperations() {
    std::lock_guard<std::mutex> lock(mutex_);
    operations_.clear();
}

int FakeServer::connectionsMade() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionsMade_;
}

// Callers hold mutex_. Exact key first; on a case-folding server, the first stored key equal
// ignoring case in map order, so of two keys differing only in case the lesser wins.
std::optional<std::string> FakeServer::match(const std::string& key) const {
    if (entries_.count(key) > 0) return key;
    if (!settings.foldsCase) return std::nullopt;
    for (const auto& [stored, entry] : entries_)
        if (equalsIgnoringCase(stored, key)) return stored;
    return std::nullopt;
}

// Callers hold mutex_. Walks from the root one part at a time; a link met before the last part, or
// at it when followLast, is replaced by its target resolved from the root, so with "/a/l" linked
// to "/b", "/a/l/f" gives "/b/f". An empty path gives "/".
std::optional<std::string> FakeServer::keyOf(const std::string& path, bool followLast, int hops) const {
    // Each link followed adds a hop; past 16 the path counts as not found.
    if (hops > 16) return std::nullopt;  // a loop of links
    const std::vector<std::string> parts = partsOf(path);
    std::string at = "/";
    for (size_t i = 0; i < parts.size(); ++i) {
        std::optional<std::string> found = match(childOf(at, parts[i]));
        if (!found) return std::nullopt;
        const Entry& entry = entries_.at(*found);
        if (entry.kind == Kind::Link && (i + 1 < parts.size() || followLast)) {
            found = keyOf(entry.target, true, hops + 1);
            if (!found) return std::nullopt;
        }
        at = *found;
    }
    return at;
}

// Where a new entry named by path goes: the parent, resolved through links, must be a folder or
// the call is refused; the name then takes an existing key it matches, ignoring case on a folding
// server, or stays as given.
std::string FakeServer::placeOf(const std::string& path) const {
    const std::optional<std::string> parent = keyOf(parentOf(path), true);
    if (!parent || entries_.at(*parent).kind != Kind::Folder) refuse(parentOf(path) + ": no such folder");
    const std::string key = childOf(*parent, nameIn(path));
    return match(key).value_or(key);
}

// Direct children only: keys under the prefix with no further slash after it.
std::vector<std::string> FakeServer::childrenOf(const std::string& key) const {
    std::vector<std::string> children;
    const std::string prefix = prefixOf(key);
    for (auto at = entries_.lower_bound(prefix); at != entries_.end() && at->first.starts_with(prefix); ++at)
        if (at->first.size() > prefix.size() && at->first.find('/', prefix.size()) == std::string::npos)
            children.push_back(at->first);
    return children;
}

// All matching Slow delays add up, only the first other fault with times left is struck, and each
// fault used loses one from times when times is positive, so a negative times never runs out and 0
// is spent.
std::optional<FakeServer::Fault> FakeServer::strike(std::unique_lock<std::mutex>& lock, const std::string& operation,
                                                   const std::string& path) {
    std::chrono::milliseconds delay{0};
    std::optional<Fault> struck;
    for (Injected& injected : faults_) {
        if (injected.operation != operation || (!injected.path.empty() && injected.path != path)) continue;
        if (injected.fault.times == 0) continue;
        if (injected.fault.kind == Fault::Kind::Slow) {
            delay += injected.fault.delay;
        } else if (!struck) {
            struck = injected.fault;
        } else {
            continue;
        }
        if (injected.fault.times > 0) --injected.fault.times;
    }
    if (delay.count() > 0) {
        // The caller's lock is released for the sleep so other connections and the test can
        // proceed; the tree may change meanwhile.
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    return struck;
}

void FakeServer::dropConnection(Connection& connection) {
    // A second drop of the same connection leaves connected_ as it is.
    if (!connection.connected) return;
    connection.connected = false;
    --connected_;
}

// ---- one connection ---------------------------------------------------------

FakeRemoteFolder::FakeRemoteFolder(FakeServer& server)
    : server_(server), connection_(std::make_shared<FakeServer::Connection>()), lane_(0) {
    // Connection numbers come from the server's counter and start at 1; the connection stays
    // unconnected until connect().
    std::lock_guard<std::mutex> lock(server_.mutex_);
    connection_->number = ++server_.connectionsMade_;
}

// A lane shares its owner's Connection record, so a drop through one is seen by the owner and
// every lane.
FakeRemoteFolder::FakeRemoteFolder(FakeServer& server, std::shared_ptr<FakeServer::Connection> connection, int lane)
    : server_(server), connection_(std::move(connection)), lane_(lane) {}

void FakeRemoteFolder::record(const std::string& operation, std::vector<std::string> paths, int64_t offset,
                              bool exclusive) {
    // Logged before any fault, so a refused or dropped call still shows in operations().
    server_.operations_.push_back({operation, std::move(paths), connection_->number, lane_, offset, exclusive});
    if (operation != "connect" && !connection_->connected) throw FakeDropped();
}

std::optional<FakeServer::Fault> FakeRemoteFolder::strike(std::unique_lock<std::mutex>& lock,
                                                         const std::string& operation, const std::string& path,
                                                         bool dropsLate) {
    // dropsLate: a Drop fault with after > 0 is returned rather than raised, so upload can store
    // after bytes first; begin passes true only for upload.
    std::optional<FakeServer::Fault> fault = server_.strike(lock, operation, path);
    if (!fault) return fault;
    using FaultKind = FakeServer::Fault::Kind;
    if (fault->kind == FaultKind::Refuse) throw FakeRefusal(operation + " " + path + ": refused");
    if (fault->kind == FaultKind::Drop && !(dropsLate && fault->after > 0)) {
        server_.dropConnection(*connection_);
        throw FakeDropped();
    }
    return fault;
}

std::optional<FakeServer::Fault> FakeRemoteFolder::begin(std::unique_lock<std::mutex>& lock,
                                                        const std::string& operation, std::vector<std::string> paths,
                                                        int64_t offset, bool exclusive) {
    record(operation, paths, offset, exclusive);
    std::optional<FakeServer::Fault> found;
    // Faults are struck once per path; rename strikes both from and to, and when several paths
    // strike, the last fault found is returned.
    for (const std::string& path : paths)
        if (std::optional<FakeServer::Fault> fault = strike(lock, operation, path, operation == "upload")) found = fault;
    return found;
}

void FakeRemoteFolder::connect() {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    FakeServer::Connection& connection = *connection_;
    if (lane_ != 0) {
        // A lane goes with its connection's first login, whatever came of it.
        server_.firstConnects_.wait(lock, [&] { return connection.firstTried; });
        if (connection.firstFailure) std::rethrow_exception(connection.firstFailure);
    }
    // Already connected: nothing is logged and no fault is struck.
    if (connection.connected) return;
    // Only the owner's first attempt settles what lanes wait for.
    const bool first = lane_ == 0 && !connection.firstTried;
    try {
        begin(lock, "connect", {""});
        const int most = server_.settings.maxConnections;
        // connected_ counts every connected connection on the server, lanes sharing a record
        // counting as one.
        if (most > 0 && server_.connected_ >= most)
            throw FakeRefusal("Too many connections: the server takes " + std::to_string(most), false);
    } catch (...) {
        if (first) {
            connection.firstTried = true;
            // Stored before waking the lanes, so each lane rethrows this same exception.
            connection.firstFailure = std::current_exception();
            server_.firstConnects_.notify_all();
        }
        throw;
    }
    connection.connected = true;
    ++server_.connected_;
    if (first) {
        connection.firstTried = true;
        server_.firstConnects_.notify_all();
    }
}

void FakeRemoteFolder::reconnect() {
    {
        std::lock_guard<std::mutex> lock(server_.mutex_);
        // Dropped in its own scope because connect() takes the lock itself; a lane reconnecting
        // drops the record it shares with the owner and the other lanes.
        server_.dropConnection(*connection_);
    }
    connect();
    if (log_ != nullptr) log_->log(5, "Connection " + std::to_string(connection_->number) + " made anew");
}

bool FakeRemoteFolder::connected() const {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    return connection_->connected;
}

void FakeRemoteFolder::disconnect() {
    // A lane leaves nothing, so the owner and other lanes keep working.
    if (lane_ != 0) return;  // the connection is its owner's to leave
    std::lock_guard<std::mutex> lock(server_.mutex_);
    server_.dropConnection(*connection_);
}

// A new connection with its own number, not a lane of this one.
std::unique_ptr<RemoteFolder> FakeRemoteFolder::further() { return std::make_unique<FakeRemoteFolder>(server_); }

int FakeRemoteFolder::lanes() const {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    return server_.settings.lanes;
}

std::unique_ptr<RemoteFolder> FakeRemoteFolder::lane() {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    // Lane numbers count from 1 for each connection; 0 is the owner.
    const int number = ++connection_->lanes;
    return std::unique_ptr<RemoteFolder>(new FakeRemoteFolder(server_, connection_, number));
}

RemoteAbilities FakeRemoteFolder::abilities() {
    std::lock_guard<std::mutex> lock(server_.mutex_);
    return server_.settings.abilities;
}

// The operation word before the path: Upload of "/site/a" gives "upload /site/a".
std::string FakeRemoteFolder::nameOf(RemoteOperation operation, const std::string& path) const {
    switch (operation) {
        case RemoteOperation::List: return "list " + path;
        case RemoteOperation::ListLinks: return "linksIn " + path;
        case RemoteOperation::Sizes: return "sizesOf " + path;
        case RemoteOperation::Times: return "timesOf " + path;
        case RemoteOperation::Upload: return "upload " + path;
        case RemoteOperation::Rename: return "rename " + path;
        case RemoteOperation::SetTime: return "setTime " + path;
        case RemoteOperation::DeleteFile: return "deleteFile " + path;
        case RemoteOperation::RemoveFolder: return "removeFolder " + path;
    }
    return path;
}

bool FakeRemoteFolder::refusedForGood(const std::exception& failure) const {
    const auto* refusal = dynamic_cast<const FakeRefusal*>(&failure);
    // Only a FakeRefusal that says so counts as final; every other failure does not.
    return refusal != nullptr && refusal->forGood();
}

RemoteFolder::Note FakeRemoteFolder::timesNotSet(const std::string& reason) const {
    return {1, "The fake server does not set file times (" + reason + ")"};
}

// Callers hold mutex_. A folder that does not resolve is reported missing rather than refused,
// while a path to a file or unresolved target is refused.
FolderListing FakeRemoteFolder::listLocked(const std::string& folder, const std::optional<FakeServer::Fault>& fault) {
    FolderListing listing;
    const std::optional<std::string> key = server_.keyOf(folder, true);
    if (!key) {
        listing.missing = true;
        return listing;
    }
    if (server_.entries_.at(*key).kind != Kind::Folder) refuse(folder + ": no folder");
    const bool exact = server_.settings.abilities.exactTimes;
    int64_t shown = 0;
    for (const std::string& child : server_.childrenOf(*key)) {
        // Children come in key order, so a Cut fault with after 2 lists the first two keys and
        // marks the listing truncated.
        if (fault && fault->kind == FakeServer::Fault::Kind::Cut && shown >= fault->after) {
            listing.truncated = true;
            break;
        }
        const FakeServer::Entry& entry = server_.entries_.at(child);
        RemoteEntry listed;
        listed.name = nameIn(child);
        listed.kind = entry.kind;
        // A link becomes a folder in the listing only when the server is set to show it so and its
        // target resolves to a folder; its size stays the length of the target text.
        if (entry.kind == Kind::Link && server_.settings.linksShownAsFolders) {
            const std::optional<std::string> target = server_.keyOf(child, true);
            if (target && server_.entries_.at(*target).kind == Kind::Folder) listed.kind = Kind::Folder;
        }
        listed.size = entry.kind == Kind::File   ? static_cast<int64_t>(entry.bytes.size())
                      : entry.kind == Kind::Link ? static_cast<int64_t>(entry.target.size())
                                                 : -1;
        listed.hasTime = true;
        // A coarse listing shows the minute.
        listed.modified = exact ? entry.modified : entry.modified - entry.modified % 60;
        listed.precision = exact ? 1 : 60;
        listing.entries.add(listed);
        ++shown;
    }
    listing.entries.sortByName();
    return listing;
}

FolderListing FakeRemoteFolder::list(const std::string& folder) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    const std::optional<FakeServer::Fault> fault = begin(lock, "list", {folder});
    return listLocked(folder, fault);
}

std::vector<RemoteFolder::Listed> FakeRemoteFolder::listMany(const std::vector<std::string>& folders) {
    // Without batch listing the base class version is used instead.
    if (!abilities().listsInBatches) return RemoteFolder::listMany(folders);
    std::unique_lock<std::mutex> lock(server_.mutex_);
    // Logged once as listMany, but each folder's faults are struck as "list", so a fault injected
    // for list also hits batches.
    record("listMany", folders);
    std::vector<Listed> listed(folders.size());
    // One folder's refusal is its own; a drop breaks the whole batch.
    for (size_t i = 0; i < folders.size(); ++i) {
        try {
            const std::optional<FakeServer::Fault> fault = strike(lock, "list", folders[i]);
            listed[i].listing = listLocked(folders[i], fault);
        } catch (const FakeRefusal&) {
            listed[i].failure = std::current_exception();
        }
    }
    return listed;
}

std::unordered_set<std::string> FakeRemoteFolder::linksIn(const std::string& folder) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    begin(lock, "linksIn", {folder});
    const std::optional<std::string> key = server_.keyOf(folder, true);
    // Unlike list(), a folder that does not resolve is refused.
    if (!key) refuse(folder + ": no such folder");
    std::unordered_set<std::string> links;
    for (const std::string& child : server_.childrenOf(*key))
        if (server_.entries_.at(child).kind == Kind::Link) links.insert(nameIn(child));
    return links;
}

std::vector<std::optional<int64_t>> FakeRemoteFolder::sizesOf(const std::vector<std::string>& paths) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    begin(lock, "sizesOf", paths);
    std::vector<std::optional<int64_t>> sizes;
    for (const std::string& path : paths) {
        // The last part is not followed, so a link or a folder gives no size, like a missing path.
        const std::optional<std::string> key = server_.keyOf(path, false);
        const FakeServer::Entry* entry = key ? &server_.entries_.at(*key) : nullptr;
        sizes.push_back(entry && entry->kind == Kind::File ? std::optional<int64_t>(entry->bytes.size())
                                                           : std::nullopt);
    }
    return sizes;
}

std::vector<std::optional<int64_t>> FakeRemoteFolder::timesOf(const std::vector<std::string>& paths) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    begin(lock, "timesOf", paths);
    std::vector<std::optional<int64_t>> times;
    for (const std::string& path : paths) {
        // A link at the end is not followed, so its own time is given.
        const std::optional<std::string> key = server_.keyOf(path, false);
        times.push_back(key ? std::optional<int64_t>(server_.entries_.at(*key).modified) : std::nullopt);
    }
    return times;
}

FileLookup FakeRemoteFolder::lookUp(TFileInfo& entry, const Retrying& retrying) {
    FileLookup found;
    retrying("lookUp " + entry.remotePath, [&] {
        // found is cleared at each run of the body, so what one run left is not carried into the
        // next; a missing path leaves it empty.
        found = {};
        std::unique_lock<std::mutex> lock(server_.mutex_);
        begin(lock, "lookUp", {entry.remotePath});
        const std::optional<std::string> key = server_.keyOf(entry.remotePath, false);
        if (!key) return;
        const FakeServer::Entry& stored = server_.entries_.at(*key);
        found.answer.listing = ServerAnswer::Listing::HasLine;
        found.answer.lineRead = true;
        found.isLink = stored.kind == Kind::Link;
        const int64_t size = stored.kind == Kind::File ? static_cast<int64_t>(stored.bytes.size()) : -1;
        // A folder or link shows size -1, as in "-1 name".
        found.shown = std::to_string(size) + " " + entry.fileName;
        if (server_.settings.lookUpGivesSizes && size >= 0) {
            found.answer.sizeKnown = true;
            found.answer.remoteSize = size;
            // The caller's entry also takes the size, besides the answer.
            entry.remoteSize = size;
        }
    });
    return found;
}

void FakeRemoteFolder::makeFolder(const std::string& path) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    begin(lock, "makeFolder", {path});
    const std::string key = server_.placeOf(path);
    if (server_.entries_.count(key) > 0) refuse(path + ": exists");
    server_.entries_[key] = entryOf(Kind::Folder, server_.settings.now);
}

std::exception_ptr FakeRemoteFolder::upload(ReadableFile& file, const std::string& name, const UploadRequest& request,
                                            const std::function<void(size_t)>& progress) {
    // The local bytes are read before the lock is taken, so a slow file does not hold up other
    // connections.
    const std::string bytes = contentOf(file, request.offset);
    std::unique_lock<std::mutex> lock(server_.mutex_);
    const std::optional<FakeServer::Fault> fault = begin(lock, "upload", {name}, request.offset, request.exclusive);
    std::string key;
    if (server_.keyOf(name, false)) {
        if (request.exclusive) refuse(name + ": exists");
        // Written through a link, as a server does unless told otherwise.
        const std::optional<std::string> through = server_.keyOf(name, true);
        if (!through || server_.entries_.at(*through).kind != Kind::File) refuse(name + ": no file");
        key = *through;
    } else {
        // A new file cannot start past byte 0.
        if (request.offset > 0) refuse(name + ": nothing to go on from");
        key = server_.placeOf(name);
        server_.entries_[key] = entryOf(Kind::File, server_.settings.now);
    }
    FakeServer::Entry& stored = server_.entries_.at(key);
    // Resuming needs the stored file to be at least offset bytes long.
    if (request.offset > static_cast<int64_t>(stored.bytes.size())) refuse(name + ": shorter than the offset");
    const bool drops = fault && fault->kind == FakeServer::Fault::Kind::Drop;
    // A Drop fault with after 10 on 25 bytes stores offset plus 10 bytes, reports 10 and raises
    // FakeDropped; a Drop with after 0 was raised in begin, before any write.
    const size_t kept = drops ? std::min(bytes.size(), static_cast<size_t>(fault->after)) : bytes.size();
    // Cuts anything stored past the offset before the new bytes are appended.
    stored.bytes.resize(static_cast<size_t>(request.offset));
    stored.bytes.append(bytes, 0, kept);
    stored.modified = server_.settings.now;
    std::exception_ptr timeFailure;
    // The time is set only when the server sets times with uploads; a refused setTime fault is
    // returned rather than raised, and the file then keeps the server's now.
    if (!drops && request.modified && server_.settings.abilities.timeWithUpload) {
        try {
            strike(lock, "setTime", name);
            stored.modified = *request.modified;
        } catch (const FakeRefusal&) {
            timeFailure = std::current_exception();
        }
    }
    if (drops) server_.dropConnection(*connection_);
    // Released before progress, so the callback may call into the server again.
    lock.unlock();
    if (kept > 0) progress(kept);
    if (drops) throw FakeDropped();
    return timeFailure;
}

std::optional<bool> FakeRemoteFolder::sameContent(ReadableFile& file, const std::string& path, int64_t length) {
    // Without hashes, nothing is logged and no fault is struck.
    if (!server_.settings.hashes) return std::nullopt;
    const std::string head = contentOf(file, 0, length);
    std::unique_lock<std::mutex> lock(server_.mutex_);
    begin(lock, "sameContent", {path});
    const std::optional<std::string> key = server_.keyOf(path, true);
    if (!key) refuse(path + ": no such file");
    // True only when the local file has at least length bytes and the stored file is exactly those
    // bytes, so a stored file longer than length never matches.
    return static_cast<int64_t>(head.size()) == length && server_.entries_.at(*key).bytes == head;
}

void FakeRemoteFolder::readBack(const std::string& path, const Sink& sink) {
    std::string bytes;
    size_t piece = 1;
    {
        std::unique_lock<std::mutex> lock(server_.mutex_);
        begin(lock, "readBack", {path});
        const std::optional<std::string> key = server_.keyOf(path, true);
        if (!key || server_.entries_.at(*key).kind != Kind::File) refuse(path + ": no such file");
        bytes = server_.entries_.at(*key).bytes;
        // A piece size of 0 becomes 1.
        piece = std::max<size_t>(1, server_.settings.readBackPiece);
    }
    // The sink runs outside the lock: 10 bytes in pieces of 4 give 4, 4 and 2, and an empty file
    // never calls it.
    for (size_t at = 0; at < bytes.size(); at += piece) sink(bytes.data() + at, std::min(piece, bytes.size() - at));
}

void FakeRemoteFolder::rename(const std::string& from, const std::string& to) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    begin(lock, "rename", {from, to});
    // A link is renamed itself, not its target.
    const std::optional<std::string> source = server_.keyOf(from, false);
    if (!source) refuse(from + ": no such file");
    if (server_.entries_.at(*source).kind == Kind::Folder) refuse(from + ": the fake renames no folders");
    std::string key;
    if (const std::optional<std::string> existing = server_.keyOf(to, false)) {
        // The same entry, as with a change of case on a folding server: nothing moves.
        if (*existing == *source) return;
        if (server_.settings.refusesRenameOverExisting) refuse(to + ": exists");
        if (server_.entries_.at(*existing).kind == Kind::Folder) refuse(to + ": a folder");
        key = *existing;  // a folding server keeps the name it has
    } else {
        key = server_.placeOf(to);
    }
    // Copied before erase, since erasing would end the reference; the entry keeps its time and
    // bytes under the new key.
    FakeServer::Entry moved = server_.entries_.at(*source);
    server_.entries_.erase(*source);
    server_.entries_[key] = std::move(moved);
}

void FakeRemoteFolder::setTime(const std::string& path, int64_t modified) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    begin(lock, "setTime", {path});
    // Follows links, so a link's target gets the time.
    const std::optional<std::string> key = server_.keyOf(path, true);
    if (!key) refuse(path + ": no such file");
    server_.entries_.at(*key).modified = modified;
}

void FakeRemoteFolder::deleteFile(const std::string& path) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    begin(lock, "deleteFile", {path});
    // The last part is not followed, so a link is deleted, not its target.
    const std::optional<std::string> key = server_.keyOf(path, false);
    if (!key) refuse(path + ": no such file");
    if (server_.entries_.at(*key).kind == Kind::Folder) refuse(path + ": a folder");
    server_.entries_.erase(*key);
}

void FakeRemoteFolder::removeFolder(const std::string& path) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    begin(lock, "removeFolder", {path});
    const std::optional<std::string> key = server_.keyOf(path, false);
    if (!key || server_.entries_.at(*key).kind != Kind::Folder) refuse(path + ": no such folder");
    // The root is never removed, and a folder with any entry directly inside it is refused.
    if (*key == "/" || !server_.childrenOf(*key).empty()) refuse(path + ": not empty");
    server_.entries_.erase(*key);
}
