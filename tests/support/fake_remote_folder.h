// An in-memory server behind the remote-folder seam, for running the sync
// engine alone: no protocol, no socket. FakeServer is the server's state (a
// map of absolute paths to files, folders and links) with a record of every
// operation and the faults a test sets; each FakeRemoteFolder is one
// connection to it (further() another, lane() a lane sharing it). The
// engine calls it from several worker threads: everything shared sits
// behind one mutex.
#pragma once

#include "platform/net/errors.h"
#include "sync/remote_folder.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The server's refusal: it answered, and forGood says whether the same
// request would get the same answer (refusedForGood()). withRetries never
// tries a refusal again.
class FakeRefusal : public EIdException {
public:
    explicit FakeRefusal(const std::string& message, bool forGood = true) : EIdException(message), forGood_(forGood) {}
    bool forGood() const { return forGood_; }

private:
    bool forGood_;
};

// A connection that broke: transient, as a closed connection is to withRetries.
class FakeDropped : public EIdConnClosedGracefully {};

class FakeServer {
public:
    struct Entry {
        RemoteEntry::Kind kind = RemoteEntry::Kind::File;
        std::string bytes;
        int64_t modified = 0;
        uint32_t mode = 0644;
        std::string target;  // a link's
    };

    // One operation as a connection was asked it, whatever came of it.
    struct Operation {
        std::string name;  // the method's: "upload", "rename", "list", ...
        std::vector<std::string> paths;
        int connection = 0;  // 1 for the first connection made, 2 for the next, ...
        int lane = 0;        // 0: the connection's own object
        int64_t offset = 0;  // upload: where it went on from
        bool exclusive = false;
        const std::string& path() const { return paths.front(); }
    };

    struct Fault {
        // Refuse: a FakeRefusal for good. Drop: the connection breaks before
        // the operation (an upload's: after `after` bytes are stored). Cut:
        // a listing shows its first `after` entries and says it was cut.
        // Slow: the operation waits `delay` first (and may meet another fault).
        enum class Kind { Refuse, Drop, Cut, Slow };
        Kind kind;
        int64_t after = 0;
        std::chrono::milliseconds delay{0};  // Slow
        int times = -1;                      // how often it strikes; -1: every time

        static Fault refuse() { return {Kind::Refuse}; }
        static Fault drop(int64_t afterBytes = 0) { return {Kind::Drop, afterBytes}; }
        static Fault cut(int64_t shown) { return {Kind::Cut, shown}; }
        static Fault slow(std::chrono::milliseconds delay) { return {Kind::Slow, 0, delay}; }
        Fault once() const {
            Fault fault = *this;
            fault.times = 1;
            return fault;
        }
    };

    // What the server does; set before a run.
    struct Settings {
        RemoteAbilities abilities;
        int lanes = 1;                      // per connection
        int maxConnections = 0;             // 0: no limit
        bool foldsCase = false;             // names compare without letter case; a stored name keeps its case
        bool linksShownAsFolders = false;   // a listing shows a link to a folder as a folder (linksIn tells)
        bool refusesRenameOverExisting = false;
        bool hashes = false;                // sameContent answers; else the engine reads back
        bool lookUpGivesSizes = true;       // lookUp tells sizes (a parsed listing line)
        int64_t now = 1'800'000'000;        // the time a copy gets when none is given
        size_t readBackPiece = 4096;        // readBack hands the bytes on in pieces this large
    };
    Settings settings;

    FakeServer();

    // The tree; the parents of a path are made as folders.
    void addFolder(const std::string& path);
    void addFile(const std::string& path, const std::string& bytes, int64_t modified);
    void addLink(const std::string& path, const std::string& target);

    // The entry stored under exactly this path (no letter case folded, no link followed).
    std::optional<Entry> entry(const std::string& path) const;
    // Every file's bytes below folder, by path relative to it; links and
    // folders are not followed or shown.
    std::map<std::string, std::string> filesBelow(const std::string& folder) const;
    // Every path stored below folder, folders and links too.
    std::vector<std::string> pathsBelow(const std::string& folder) const;

    // The operation (its method's name) on path meets the fault; "" matches
    // any path, "connect" is the login.
    void inject(const std::string& operation, const std::string& path, Fault fault);

    std::vector<Operation> operations() const;
    std::vector<Operation> operations(const std::string& name) const;
    // The operations that change the server: makeFolder, upload, rename,
    // setTime, deleteFile, removeFolder.
    std::vector<Operation> writes() const;
    void clearOperations();
    int connectionsMade() const;

private:
    friend class FakeRemoteFolder;
    struct Connection {
        int number = 0;
        bool connected = false;
        int lanes = 0;  // lanes made so far
        // The owner's first connect(), which its lanes wait for, and how it failed.
        bool firstTried = false;
        std::exception_ptr firstFailure;
    };

    // Under mutex_: the stored key of path's entry, links on the way
    // followed (the last one too where followLast); none when absent.
    std::optional<std::string> keyOf(const std::string& path, bool followLast, int hops = 0) const;
    // An exact or, on a case-folding server, a folded match of a stored key.
    std::optional<std::string> match(const std::string& key) const;
    // Where a new entry at path goes: its parent resolved, or the folded
    // name an existing entry already has; a refusal when the parent is no folder.
    std::string placeOf(const std::string& path) const;
    std::vector<std::string> childrenOf(const std::string& key) const;
    void addParents(const std::string& path);

    // The fault that strikes the operation on path, if any; slow ones are
    // waited out here, outside the lock.
    std::optional<Fault> strike(std::unique_lock<std::mutex>& lock, const std::string& operation,
                                const std::string& path);
    void dropConnection(Connection& connection);

    mutable std::mutex mutex_;
    std::condition_variable firstConnects_;  // a connection's owner tried its first connect
    std::map<std::string, Entry> entries_;
    struct Injected {
        std::string operation;
        std::string path;
        Fault fault;
    };
    std::vector<Injected> faults_;
    std::vector<Operation> operations_;
    int connectionsMade_ = 0;
    int connected_ = 0;
};

// One connection to the fake server. A lane shares its connection: its
// connect() waits for the connection's first and fails as that did; a drop
// on any lane breaks the connection for all.
class FakeRemoteFolder : public RemoteFolder {
public:
    explicit FakeRemoteFolder(FakeServer& server);

    void connect() override;
    void reconnect() override;
    bool connected() const override;
    void disconnect() override;
    void setLog(RunLog& log) override { log_ = &log; }
    std::unique_ptr<RemoteFolder> further() override;
    int lanes() const override;
    std::unique_ptr<RemoteFolder> lane() override;
    RemoteAbilities abilities() override;

    std::string nameOf(RemoteOperation operation, const std::string& path) const override;
    bool refusedForGood(const std::exception& failure) const override;
    Note timesNotSet(const std::string& reason) const override;

    FolderListing list(const std::string& folder) override;
    std::vector<Listed> listMany(const std::vector<std::string>& folders) override;
    std::unordered_set<std::string> linksIn(const std::string& folder) override;
    std::vector<std::optional<int64_t>> sizesOf(const std::vector<std::string>& paths) override;
    std::vector<std::optional<int64_t>> timesOf(const std::vector<std::string>& paths) override;
    FileLookup lookUp(TFileInfo& entry, const Retrying& retrying) override;

    void makeFolder(const std::string& path) override;
    std::exception_ptr upload(ReadableFile& file, const std::string& name, const UploadRequest& request,
                              const std::function<void(size_t)>& progress) override;
    std::optional<bool> sameContent(ReadableFile& file, const std::string& path, int64_t length) override;
    void readBack(const std::string& path, const Sink& sink) override;
    void rename(const std::string& from, const std::string& to) override;
    void setTime(const std::string& path, int64_t modified) override;
    void deleteFile(const std::string& path) override;
    void removeFolder(const std::string& path) override;

private:
    FakeRemoteFolder(FakeServer& server, std::shared_ptr<FakeServer::Connection> connection, int lane);
    // Under the lock. Records the operation on this connection; one on a
    // connection that is not up fails as dropped.
    void record(const std::string& operation, std::vector<std::string> paths, int64_t offset = 0,
                bool exclusive = false);
    // Applies the fault that strikes the operation on path: a refusal or a
    // drop raises; a cut, or (dropsLate) a drop after some bytes, is returned.
    std::optional<FakeServer::Fault> strike(std::unique_lock<std::mutex>& lock, const std::string& operation,
                                            const std::string& path, bool dropsLate = false);
    // record, then strike for each path.
    std::optional<FakeServer::Fault> begin(std::unique_lock<std::mutex>& lock, const std::string& operation,
                                           std::vector<std::string> paths, int64_t offset = 0,
                                           bool exclusive = false);
    FolderListing listLocked(const std::string& folder, const std::optional<FakeServer::Fault>& fault);

    FakeServer& server_;
    std::shared_ptr<FakeServer::Connection> connection_;
    int lane_;
    RunLog* log_ = nullptr;
};
