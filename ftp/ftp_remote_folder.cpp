#include "ftp/ftp_remote_folder.h"

#include "ftp/folder_listing.h"
#include "ftp/listing_parser.h"
#include "platform/net/errors.h"
#include "platform/net/file_digest.h"
#include "platform/system/files.h"
#include "platform/system/interruption.h"
#include "platform/system/text.h"
#include "sync/acting.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <malloc.h>
#include <mutex>

struct FtpRemoteFolder::Shared {
    std::once_flag featuresRead;
    bool machineListing = false;  // MLSD
    bool mfmt = false;
    bool restartStream = false;  // FEAT "REST STREAM"
    // The hash command FEAT offers ("HASH", "XSHA256", ...) and its
    // algorithm; none when it offers none.
    std::string hashVerb;
    std::string hashAlgorithm;
    int64_t nowUtc = 0;  // for LIST dates without a year
    std::atomic<int64_t> listingBytesInFlight{0};  // of the listings being read, on every connection
    std::atomic<bool> listAll{true};       // "LIST -a" (dot files too) until the server refuses it
    std::atomic<bool> timesAskable{true};  // until the server refuses MDTM
};

namespace {

bool isRefusal(const EIdProtocolReplyError& reply) { return reply.code() >= 500; }

// The older hash commands, one algorithm each, the strongest first.
constexpr std::pair<const char*, const char*> singleHashCommands[] = {
    {"XSHA256", "SHA256"}, {"XSHA1", "SHA1"}, {"XMD5", "MD5"}};

int strengthOf(const std::string& verb) {
    int strength = static_cast<int>(std::size(singleHashCommands));
    for (const auto& [name, algorithm] : singleHashCommands) {
        if (verb == name) return strength;
        --strength;
    }
    return 0;
}

// A FEAT line that offers a hash command. HASH names its algorithms ("HASH
// SHA-256*;SHA-1;MD5") with the current one starred: that one needs no OPTS
// and is preferred to the older commands.
void noteHashCommand(const std::string& feature, FtpRemoteFolder::Shared& shared) {
    // The verb, then (for HASH) each algorithm: blanks and ';' both separate.
    const std::vector<std::string> words = splitLine(feature, ';');
    if (words.empty()) return;
    std::string verb = words[0];
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
    if (verb == "HASH") {
        for (auto word = words.begin() + 1; word != words.end(); ++word) {
            std::string name = *word;
            if (name.empty() || name.back() != '*') continue;
            name.pop_back();
            if (const std::optional<std::string> algorithm = digestAlgorithmOf(name)) {
                shared.hashVerb = "HASH";
                shared.hashAlgorithm = *algorithm;
            }
        }
        return;
    }
    if (shared.hashVerb == "HASH" || strengthOf(verb) <= strengthOf(shared.hashVerb)) return;
    for (const auto& [name, algorithm] : singleHashCommands)
        if (verb == name) {
            shared.hashVerb = name;
            shared.hashAlgorithm = algorithm;
        }
}

// The digest in a hash reply ("213 SHA-256 0-49 <hex> <name>", "250 <hex>"):
// the first word of hex digits long enough for a digest, in lowercase.
std::string digestInReply(const std::string& line) {
    for (std::string word : splitLine(line.size() > 4 ? line.substr(4) : "", ' ')) {
        if (word.size() < 32 ||
            !std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
            continue;
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        return word;
    }
    return {};
}

}  // namespace

FtpRemoteFolder::FtpRemoteFolder(TIdFTP& client, RunLog& log, RetryPolicy retry, int64_t nowUtc,
                                 FileListingReading reading)
    : client_(client), log_(&log), connection_(client, log, retry), shared_(std::make_shared<Shared>()),
      reading_(reading) {
    shared_->nowUtc = nowUtc;
}

FtpRemoteFolder::FtpRemoteFolder(std::unique_ptr<TIdFTP> owned, RunLog& log, RetryPolicy retry,
                                 std::shared_ptr<Shared> shared, FileListingReading reading)
    : owned_(std::move(owned)), client_(*owned_), log_(&log), connection_(client_, log, retry),
      shared_(std::move(shared)), reading_(reading), quietFirstConnect_(true) {}

FtpRemoteFolder::~FtpRemoteFolder() = default;

void FtpRemoteFolder::connect() {
    if (quietFirstConnect_) {
        quietFirstConnect_ = false;
        client_.Connect();
        return;
    }
    connection_.connect();
}

void FtpRemoteFolder::reconnect() { connection_.reconnect(); }

bool FtpRemoteFolder::connected() const { return client_.Connected(); }

void FtpRemoteFolder::disconnect() { FtpConnection::disconnect(client_); }

void FtpRemoteFolder::setLog(RunLog& log) {
    log_ = &log;
    connection_.setLog(log);
}

std::unique_ptr<RemoteFolder> FtpRemoteFolder::further() {
    return std::unique_ptr<RemoteFolder>(
        new FtpRemoteFolder(client_.sibling(), *log_, connection_.retry(), shared_, reading_));
}

RemoteAbilities FtpRemoteFolder::abilities() {
    std::call_once(shared_->featuresRead, [this] {
        for (const std::string& feature : client_.Features()) {
            const std::string verb = feature.substr(0, feature.find(' '));
            if (verb == "MLST" || verb == "MLSD") shared_->machineListing = true;
            if (verb == "MFMT") shared_->mfmt = true;
            if (equalsIgnoringCase(feature, "REST STREAM")) shared_->restartStream = true;
            noteHashCommand(feature, *shared_);
        }
    });
    RemoteAbilities abilities;
    abilities.exactTimes = shared_->machineListing;
    // MLSD of some servers calls a link to a folder a folder.
    abilities.listingMayHideLinks = shared_->machineListing;
    abilities.renameReplaces = false;  // some servers do not rename over an existing file
    abilities.resumes = true;          // REST + STOR, or APPE, which every server knows
    return abilities;
}

std::string FtpRemoteFolder::nameOf(RemoteOperation operation, const std::string& path) const {
    switch (operation) {
        case RemoteOperation::List: return "the listing of " + path;
        case RemoteOperation::ListLinks: return "the LIST of " + path;
        case RemoteOperation::Sizes: return "SIZE " + path;
        case RemoteOperation::Times: return "MDTM " + path;
        case RemoteOperation::Upload: return "STOR " + path;
        case RemoteOperation::Rename: return "RNTO " + path;
        case RemoteOperation::SetTime: return "MFMT " + path;
        case RemoteOperation::DeleteFile: return "DELE " + path;
        case RemoteOperation::RemoveFolder: return "RMD " + path;
    }
    return path;
}

bool FtpRemoteFolder::refusedForGood(const std::exception& failure) const {
    const auto* reply = dynamic_cast<const EIdProtocolReplyError*>(&failure);
    return reply != nullptr && isRefusal(*reply);
}

RemoteFolder::Note FtpRemoteFolder::timesNotSet(const std::string& reason) const {
    return {1, "The FTP server does not set file times (" + reason + "); copies keep the time of their upload"};
}

FolderListing FtpRemoteFolder::list(const std::string& folder) {
    // Lines are read into entries as they arrive and not kept: memory holds
    // what was listed, not the listing's text.
    FolderListing listing;
    int64_t counted = 0;  // this listing's share of the bytes in flight
    struct Release {
        std::atomic<int64_t>& inFlight;
        int64_t& counted;
        ~Release() { inFlight -= counted; }
    } release{shared_->listingBytesInFlight, counted};
    const auto readLine = [&](const std::string& line) {
        const int64_t bytes = static_cast<int64_t>(line.size()) + 2;
        counted += bytes;
        // Listings of all connections share one cap: sixteen endless ones
        // must not hold sixteen times as much.
        if (shared_->listingBytesInFlight.fetch_add(bytes) + bytes > maxListingBytesInFlight)
            throw EIdException("The listings in flight are longer than 256 MiB together");
        std::optional<RemoteEntry> entry =
            shared_->machineListing ? parseMlsdLine(line) : parseListLine(line, shared_->nowUtc);
        if (entry)
            listing.entries.add(*entry);
        else if (log_->takes(9))
            log_->log(9, "Passed over listing line of " + folder + ": " + line);
        return false;  // nothing of the text is kept
    };
    std::vector<std::string> none;
    const auto list = [&](const std::string& commandLine) {
        listing.entries = ListedEntries();
        shared_->listingBytesInFlight -= counted;
        counted = 0;
        client_.ListWith(none, commandLine, readLine);
    };
    try {
        if (shared_->machineListing) {
            // MLSD takes its path as it is, without patterns: no CWD needed.
            try {
                list("MLSD " + folder);
            } catch (const EIdProtocolReplyError& refusal) {
                if (!isRefusal(refusal)) throw;
                listing.missing = true;  // a folder that is not there is refused (550)
                return listing;
            }
        } else {
            // LIST would read patterns and blanks in a path its own way.
            try {
                client_.ChangeDir(folder);
            } catch (const EIdProtocolReplyError& refusal) {
                if (!isRefusal(refusal)) throw;
                listing.missing = true;
                return listing;
            }
            if (shared_->listAll) {
                try {
                    list("LIST -a");
                } catch (const EIdProtocolReplyError& refusal) {
                    if (!isRefusal(refusal)) throw;
                    shared_->listAll = false;  // a server that takes "-a" for a name
                    list("LIST");
                }
            } else {
                list("LIST");
            }
        }
    } catch (...) {
        // What a huge listing left behind goes back to the system, not only
        // to this thread's heap, where the other connections would not find it.
        if (counted > int64_t{16} * 1024 * 1024) {
            listing.entries = ListedEntries();
            ::malloc_trim(0);
        }
        throw;
    }
    // Some servers cap a listing (pure-ftpd: "226 Output truncated to 10000
    // matches"): what lies beyond is unknown.
    if (containsIgnoringCase(client_.LastFinalReply(), "truncated")) {
        listing.truncated = true;
        log_->log(0, "The FTP server cut the listing of " + folder + " short (" + client_.LastFinalReply() +
                        "); files it could not show are looked up one by one, and nothing in it is deleted as missing");
    }
    listing.entries.sortByName();
    return listing;
}

std::unordered_set<std::string> FtpRemoteFolder::linksIn(const std::string& folder) {
    std::vector<std::string> lines;
    client_.ChangeDir(folder);
    client_.ListWith(lines, shared_->listAll ? "LIST -a" : "LIST");
    std::unordered_set<std::string> links;
    for (const std::string& line : lines) {
        std::optional<RemoteEntry> entry = parseListLine(line, shared_->nowUtc);
        if (entry && entry->kind == RemoteEntry::Kind::Link) links.insert(entry->name);
    }
    return links;
}

std::vector<std::optional<int64_t>> FtpRemoteFolder::sizesOf(const std::vector<std::string>& paths) {
    const std::vector<Reply> replies = client_.SizeReplies(paths);
    std::vector<std::optional<int64_t>> sizes(paths.size());
    for (size_t i = 0; i < paths.size() && i < replies.size(); ++i) {
        if (replies[i].code != 213) continue;
        const std::string text = trimControls(replies[i].lastLine().substr(3));
        char* end = nullptr;
        const long long size = std::strtoll(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != '\0' || size < 0) continue;
        sizes[i] = size;
    }
    return sizes;
}

std::vector<std::optional<int64_t>> FtpRemoteFolder::timesOf(const std::vector<std::string>& paths) {
    std::vector<std::optional<int64_t>> times(paths.size());
    if (!shared_->timesAskable) return times;
    const std::vector<Reply> replies = client_.ModifiedTimeReplies(paths);
    for (size_t i = 0; i < paths.size() && i < replies.size(); ++i) {
        const Reply& reply = replies[i];
        if (reply.code == 213) times[i] = parseFtpTime(trimControls(reply.lastLine().substr(3)));
        // A server that knows no MDTM is not asked again.
        if (reply.code == 500 || reply.code == 502 || reply.code == 504) shared_->timesAskable = false;
        if (reply.code != 213 && log_->takes(9)) log_->log(9, "MDTM " + paths[i] + ": " + reply.lastLine());
    }
    return times;
}

FileLookup FtpRemoteFolder::lookUp(TFileInfo& entry, const Retrying& retrying) {
    FileLookup found;
    std::vector<std::string> listing;  // the line of the LIST answer that names the file
    // Only the first line that names the file is kept: a server that
    // expands *, ? and [...] in the path answers about other files too.
    size_t lines = 0;
    const auto namesTheFile = [&](const std::string& line) {
        ++lines;
        return listing.empty() && lineNamesFile(line, entry.fileName);
    };
    const auto list = [&](const std::string& path) {
        retrying("LIST " + path, [&] {
            lines = 0;
            client_.List(listing, path, namesTheFile);
        });
    };
    // Servers that take the backslash before a blank literally find
    // nothing under the escaped path: they are asked once more with the
    // name as it is. Every other file's wire stays as it was.
    std::exception_ptr refusal;
    try {
        list(entry.listPath);
    } catch (const EIdProtocolReplyError&) {
        if (entry.listPath == entry.remotePath) throw;
        refusal = std::current_exception();
    }
    if (listing.empty() && entry.listPath != entry.remotePath) {
        try {
            list(entry.remotePath);
        } catch (const EIdProtocolReplyError&) {
            // the escaped question's outcome stands
        }
        if (!listing.empty()) refusal = nullptr;
    }
    if (refusal) std::rethrow_exception(refusal);
    if (listing.empty()) {
        if (lines > 0 && log_->takes(9))
            log_->log(9, "The listing of " + entry.listPath + " names other files only: " + entry.localPath +
                            " is taken to be missing on FTP");
        return found;
    }
    found.answer.listing = ServerAnswer::Listing::HasLine;
    found.shown = listing[0];
    found.isLink = !listing[0].empty() && listing[0][0] == 'l';
    if (reading_.readsLine) {
        // A line that cannot be read still says the file is there.
        if (const std::exception_ptr failure =
                failureOf([&] { applyListingLine(listing[0], entry, reading_.currentYear, *log_); })) {
            found.problem = reasonOf(failure);
            return found;
        }
        found.answer.sizeKnown = true;
        found.answer.remoteSize = entry.remoteSize;
    }
    found.answer.lineRead = true;
    return found;
}

void FtpRemoteFolder::makeFolder(const std::string& path) { client_.MakeDir(path); }

std::exception_ptr FtpRemoteFolder::upload(ReadableFile& file, const std::string& name, const UploadRequest& request,
                                           const std::function<void(size_t)>& progress) {
    // The time is the engine's to set with MFMT: no time with the upload;
    // FTP has no command that makes a file durable, nor one that creates a
    // file only if it is new.
    client_.OnWork = progress;
    // The callback refers to the caller's frame: gone with it on every way out.
    struct WorkReset {
        TIdFTP& client;
        ~WorkReset() { client.OnWork = nullptr; }
    } reset{client_};
    if (request.offset > 0)
        client_.PutFrom(file, name, request.offset, shared_->restartStream);
    else
        client_.Put(file, name);
    return nullptr;
}

std::optional<bool> FtpRemoteFolder::sameContent(ReadableFile& file, const std::string& path, int64_t length) {
    abilities();
    if (shared_->hashVerb.empty()) return std::nullopt;
    const std::string theirs = digestInReply(client_.HashReply(shared_->hashVerb, path));
    // A reply without a digest tells nothing.
    if (theirs.empty()) return std::nullopt;
    return theirs == hexDigestOf(file, shared_->hashAlgorithm, length);
}

void FtpRemoteFolder::readBack(const std::string& path, const Sink& sink) { client_.Get(path, sink); }

void FtpRemoteFolder::rename(const std::string& from, const std::string& to) { client_.Rename(from, to); }

void FtpRemoteFolder::setTime(const std::string& path, int64_t modified) {
    client_.SetModifiedTime(path, ftpTimeText(modified), shared_->mfmt);
}

void FtpRemoteFolder::deleteFile(const std::string& path) { client_.Delete(path); }

void FtpRemoteFolder::removeFolder(const std::string& path) { client_.RemoveDir(path); }
