// The remote-folder seam: everything the sync engine needs from a server,
// and nothing about a protocol. A transport (FTP today) implements it and
// keeps all its own knowledge behind it: commands, reply codes, listing
// forms, batching. One object is one connection; further() makes another
// to the same server for the folder mode's further connections.
//
// Every operation may throw: a failure the engine reports (with the text
// the exception carries), an interruption (ERunInterrupted), or a lost
// server. Whether a failure is worth another try is the retry policy's
// question; whether it is the server's refusal for good is refusedForGood().
#pragma once

#include "sync/listed_entries.h"
#include "sync/remote_entry.h"
#include "sync/sync_decision.h"
#include "report/run_log.h"
#include "tree/file_info.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

class ReadableFile;

// What the server can do, known once the first connection is up.
struct RemoteAbilities {
    bool exactTimes = false;            // folder listings give times to the second
    bool listingMayHideLinks = false;   // a listing may show a link to a folder as a folder
    bool renameReplaces = false;        // a rename over an existing file replaces it in one step
    bool resumes = false;               // an upload can go on from the bytes the server holds
    bool timeWithUpload = false;        // an upload can give its copy a time in the same exchange
    // Many folders are listed in one go on one connection (listMany), and a
    // further connection costs much more than a request: it is worth opening
    // only for work that keeps it busy.
    bool listsInBatches = false;
};

// One folder's listing.
struct FolderListing {
    ListedEntries entries;   // sorted by name
    bool missing = false;    // the server has no such folder (nor, so, anything below it)
    bool truncated = false;  // the server cut the listing short: what lies beyond is unknown
};

// What a lookup of one file found (the one-lookup-per-file mode).
struct FileLookup {
    ServerAnswer answer;
    std::string shown;    // the server's own words about the file, for the progress view
    std::string problem;  // why those words could not be read ("" when they could)
    bool isLink = false;  // the name is a link: an upload takes its place, never writes through it
};

// The operations, as the log names them in its retry lines.
enum class RemoteOperation { List, ListLinks, Sizes, Times, Upload, Rename, SetTime, DeleteFile, RemoveFolder };

class RemoteFolder {
public:
    virtual ~RemoteFolder() = default;

    // Connected and logged in unless it is; a failure passes on: nothing
    // below the run handles it.
    virtual void connect() = 0;
    // Begins connecting where the transport can go on with it alone while
    // the run does other work (the local walk); connect() completes it.
    // Never raises: a failure is connect()'s to tell.
    virtual void connectSoon() {}
    // Connects again before another try: a connection the failure broke is
    // made anew (a transport whose lanes share one may keep one still good).
    virtual void reconnect() = 0;
    virtual bool connected() const = 0;
    // Leaves the server, when connected.
    virtual void disconnect() = 0;
    // Where the connection's own lines (a new login, passed-over listing
    // lines) go from now on: a worker's thread needs a log it may write to.
    virtual void setLog(RunLog& log) = 0;
    // Another connection to the same server, not yet connected; made on the
    // run's thread, used on a worker's. Its first connect() says nothing and
    // is not tried again: the run's own connection said who the server is.
    virtual std::unique_ptr<RemoteFolder> further() = 0;
    // How many workers one connection serves at once, their requests in
    // flight together; 1: one at a time.
    virtual int lanes() const { return 1; }
    // Another worker's way to this same connection (where lanes() > 1),
    // made on the run's thread. Its connect() waits for this one's first;
    // its disconnect() leaves the connection to this one.
    virtual std::unique_ptr<RemoteFolder> lane() { return nullptr; }
    // Valid once connected.
    virtual RemoteAbilities abilities() = 0;

    // The operation on path as the log's retry lines name it.
    virtual std::string nameOf(RemoteOperation operation, const std::string& path) const = 0;
    // Whether the failure is the server's refusal for good: another way may
    // be tried, the same one again is no use.
    virtual bool refusedForGood(const std::exception& failure) const = 0;
    // The line, said once, when the server turns out not to set file times
    // (reason: its refusal), and the level it is logged at.
    struct Note {
        int level;
        std::string text;
    };
    virtual Note timesNotSet(const std::string& reason) const = 0;

    // One folder's entries; what the listing cannot hold (a line that is no
    // entry) is passed over.
    virtual FolderListing list(const std::string& folder) = 0;
    // Many folders' listings, for a transport that takes them in one go
    // (abilities().listsInBatches): one folder's failure is its own, in its
    // place; a lost connection raises. Else each is listed in turn, and a
    // failure raises.
    struct Listed {
        FolderListing listing;
        std::exception_ptr failure;
    };
    virtual std::vector<Listed> listMany(const std::vector<std::string>& folders) {
        std::vector<Listed> listed(folders.size());
        for (size_t i = 0; i < folders.size(); ++i) listed[i].listing = list(folders[i]);
        return listed;
    }
    // The names the folder shows as links, for servers whose listing may hide them.
    virtual std::unordered_set<std::string> linksIn(const std::string& folder) = 0;
    // Sizes and exact times of files a listing did not tell, in one go each;
    // an unknown one (refused, unreadable) is none.
    virtual std::vector<std::optional<int64_t>> sizesOf(const std::vector<std::string>& paths) = 0;
    virtual std::vector<std::optional<int64_t>> timesOf(const std::vector<std::string>& paths) = 0;

    // One file in the one-lookup-per-file mode: fills its remote size and
    // time where the server tells them. retrying runs one question with the
    // engine's retries.
    using Retrying = std::function<void(const std::string& operation, const std::function<void()>& attempt)>;
    virtual FileLookup lookUp(TFileInfo& entry, const Retrying& retrying) = 0;

    virtual void makeFolder(const std::string& path) = 0;

    // How an upload writes its copy.
    struct UploadRequest {
        // A continued upload: the server holds the bytes before it, and the
        // file is sent from there; 0 writes the copy anew.
        int64_t offset = 0;
        // Where the transport can (abilities().timeWithUpload), the copy
        // also gets this time without a round trip of its own.
        std::optional<int64_t> modified;
        // The copy is to replace a file the server has: its bytes reach the
        // server's disk before the upload ends, where the transport can ask
        // that (a crash after the rename then never leaves an empty file
        // where the old one was).
        bool durable = false;
        // The name must not exist yet: the copy is created new, where the
        // transport can ask that, so an upload never writes through a link
        // somebody placed at its name.
        bool exclusive = false;
    };
    // The open file to name, as request says; progress hears of every block
    // sent. The failure of setting the time alone is returned, not raised
    // (the bytes are stored), and none when the time was set or not asked.
    virtual std::exception_ptr upload(ReadableFile& file, const std::string& name, const UploadRequest& request,
                                      const std::function<void(size_t)>& progress) = 0;
    // Whether the server's copy at path holds the file's first length bytes
    // and no more, by a hash the server computes; none when the server
    // offers no hash it can be asked.
    virtual std::optional<bool> sameContent(ReadableFile& file, const std::string& path, int64_t length) = 0;
    // The bytes of the server's copy at path, from its first on, to sink.
    using Sink = std::function<void(const char* bytes, size_t size)>;
    virtual void readBack(const std::string& path, const Sink& sink) = 0;
    virtual void rename(const std::string& from, const std::string& to) = 0;
    // Gives the file its modification time (seconds since the epoch, UTC).
    virtual void setTime(const std::string& path, int64_t modified) = 0;
    virtual void deleteFile(const std::string& path) = 0;
    virtual void removeFolder(const std::string& path) = 0;
};
