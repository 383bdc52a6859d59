#include "sftp/sftp_remote_folder.h"

#include "platform/net/errors.h"
#include "platform/net/rate_limiter.h"
#include "platform/sftpclient/sftp_errors.h"
#include "platform/system/files.h"
#include "platform/system/text.h"
#include "sftp/askpass.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

const char* const SftpRemoteFolder::VersionText = "orbPush SFTP client 1.0";

struct SftpRemoteFolder::Shared {
    std::atomic<bool> posixRename{false};
    std::once_flag renameNoted;  // a rename that cannot replace is said once
};

namespace {


RemoteEntry entryOf(const SftpDirectoryEntry& listed) {
    RemoteEntry entry;
    entry.name = listed.name;
    switch (listed.type) {
        case SftpFileType::Regular: entry.kind = RemoteEntry::Kind::File; break;
        case SftpFileType::Directory: entry.kind = RemoteEntry::Kind::Folder; break;
        case SftpFileType::Symlink: entry.kind = RemoteEntry::Kind::Link; break;
        default: entry.kind = RemoteEntry::Kind::Other; break;
    }
    if (listed.size) entry.size = static_cast<int64_t>(*listed.size);
    if (listed.modifiedTime) {
        entry.hasTime = true;
        entry.modified = *listed.modifiedTime;
        entry.precision = 1;  // SFTP times are exact to the second
    }
    return entry;
}

}  // namespace

// One ssh process and the SFTP session over it. Lanes in the middle of a
// request keep it alive, so one that is replaced goes only once all let go.
struct SftpRemoteFolder::Session {
    std::unique_ptr<PasswordHandOver> handOver;
    std::unique_ptr<ProcessStream> stream;
    std::unique_ptr<SftpClient> client;
    bool started = false;  // the server's VERSION is in

    bool usable() const { return started && client->usable(); }
    ~Session() {
        if (client && started) client->settle();
        client.reset();
        if (stream) stream->close();
    }
};

// What the lanes of one connection share: the session, replaced when it
// breaks by whichever lane first needs it again.
struct SftpRemoteFolder::Connection {
    std::mutex mutex;
    std::condition_variable begun;  // the owner's first connect is over
    bool ownerTried = false;
    bool everStarted = false;
    std::shared_ptr<Session> session;
};

SftpRemoteFolder::SftpRemoteFolder(SftpSettings settings, RunLog& log, RateLimiter* limiter)
    : SftpRemoteFolder(std::move(settings), log, limiter, std::make_shared<Shared>(), std::make_shared<Connection>(),
                       true) {
    quietFirstConnect_ = false;
}

SftpRemoteFolder::SftpRemoteFolder(SftpSettings settings, RunLog& log, RateLimiter* limiter,
                                   std::shared_ptr<Shared> shared, std::shared_ptr<Connection> connection, bool owner)
    : settings_(std::move(settings)), log_(&log), limiter_(limiter), shared_(std::move(shared)),
      connection_(std::move(connection)), owner_(owner), quietFirstConnect_(true) {}

SftpRemoteFolder::~SftpRemoteFolder() { disconnect(); }

std::shared_ptr<SftpRemoteFolder::Session> SftpRemoteFolder::launch() const {
    auto session = std::make_shared<Session>();
    ProcessLaunch launch;
    launch.argv = sshCommandLine(settings_.ssh);
    launch.name = "ssh";  // whatever runs it: "ssh ended with status 255: ..."
    // Each ssh asks once: a hand-over of its own.
    if (settings_.ssh.withPassword) session->handOver = std::make_unique<PasswordHandOver>(settings_.password);
    const EnvironmentChanges environment = sshEnvironment(session->handOver.get(), ownProgramPath());
    launch.setEnvironment = environment.set;
    launch.unsetEnvironment = environment.unset;
    session->stream = std::make_unique<ProcessStream>(launch);
    session->stream->setTimeout(settings_.replyTimeout);
    SftpClientSettings clientSettings;
    clientSettings.replyTimeout = settings_.replyTimeout;
    session->client = std::make_unique<SftpClient>(*session->stream, clientSettings);
    session->client->sendInit();
    return session;
}

void SftpRemoteFolder::connectSoon() {
    std::lock_guard<std::mutex> lock(connection_->mutex);
    if (connection_->session) return;
    try {
        connection_->session = launch();
    } catch (const std::exception&) {
        // connect() starts again, and tells why it fails.
        connection_->session.reset();
    }
}

void SftpRemoteFolder::connect() {
    std::unique_lock<std::mutex> lock(connection_->mutex);
    if (!owner_) {
        // A lane waits for its connection's own first login: one ssh per connection.
        connection_->begun.wait(lock, [&] { return connection_->ownerTried; });
        if (!connection_->everStarted) throw EIdException("The connection this lane shares was refused");
    }
    std::shared_ptr<Session>& session = connection_->session;
    if (session && session->usable()) return;
    // However the owner's first try ends, the lanes waiting for it go on.
    struct OwnerTried {
        SftpRemoteFolder::Connection& connection;
        bool owner;
        ~OwnerTried() {
            if (!owner || connection.ownerTried) return;
            connection.ownerTried = true;
            connection.begun.notify_all();
        }
    } ownerTried{*connection_, owner_};
    // A session begun by connectSoon() is completed; any other is begun anew.
    if (!session || session->started || !session->stream->isOpen()) {
        session.reset();
        session = launch();
    }
    try {
        session->client->start();
    } catch (const std::exception& failure) {
        // A refused host key or login ends ssh before any SFTP: its own
        // words say why.
        const std::string why = whySshEnded(*session, failure);
        session.reset();
        throw EIdException(why);
    }
    session->started = true;
    connection_->everStarted = true;
    shared_->posixRename = session->client->hasExtension("posix-rename@openssh.com");
    if (quietFirstConnect_ || !owner_) {
        quietFirstConnect_ = false;
        return;
    }
    log_->log(1, "Connected to the SFTP server " + settings_.ssh.host + " (SFTP version " +
                     std::to_string(session->client->serverVersion()) + "); Client version: " + VersionText);
}

std::string SftpRemoteFolder::whySshEnded(Session& session, const std::exception& failure) {
    session.stream->close();
    // A refused host key takes ssh more than its last line to explain.
    const std::string words = lastLinesOf(session.stream->errorText(), 3);
    if (const auto* ended = dynamic_cast<const EIdChildEnded*>(&failure))
        return words.empty() ? ended->ending() : ended->ending() + ": " + words;
    return words.empty() ? std::string(failure.what()) : "ssh: " + words;
}

void SftpRemoteFolder::reconnect() {
    // A failure that is worth another try has broken the session, and
    // another lane may have begun a new one already: it is kept.
    connect();
}

bool SftpRemoteFolder::connected() const {
    std::lock_guard<std::mutex> lock(connection_->mutex);
    return connection_->session && connection_->session->usable();
}

void SftpRemoteFolder::disconnect() {
    // The connection is its owner's to end; a lane only lets go of it.
    if (!owner_) return;
    // Ended outside the lock: closing waits for ssh to exit.
    std::shared_ptr<Session> ending;
    {
        std::lock_guard<std::mutex> lock(connection_->mutex);
        ending.swap(connection_->session);
    }
}

std::unique_ptr<RemoteFolder> SftpRemoteFolder::further() {
    return std::unique_ptr<RemoteFolder>(
        new SftpRemoteFolder(settings_, *log_, limiter_, shared_, std::make_shared<Connection>(), true));
}

std::unique_ptr<RemoteFolder> SftpRemoteFolder::lane() {
    return std::unique_ptr<RemoteFolder>(new SftpRemoteFolder(settings_, *log_, limiter_, shared_, connection_, false));
}

RemoteAbilities SftpRemoteFolder::abilities() {
    RemoteAbilities abilities;
    abilities.exactTimes = true;
    abilities.listingMayHideLinks = false;  // a directory read shows links as links
    abilities.renameReplaces = shared_->posixRename;
    abilities.resumes = true;  // writes at an offset
    abilities.timeWithUpload = true;  // FSETSTAT before the CLOSE
    abilities.listsInBatches = true;  // and each further connection is an ssh handshake
    return abilities;
}

std::string SftpRemoteFolder::nameOf(RemoteOperation operation, const std::string& path) const {
    switch (operation) {
        case RemoteOperation::List: return "the listing of " + path;
        case RemoteOperation::ListLinks: return "the listing of " + path;
        case RemoteOperation::Sizes: return "LSTAT " + path;
        case RemoteOperation::Times: return "LSTAT " + path;
        case RemoteOperation::Upload: return "WRITE " + path;
        case RemoteOperation::Rename: return "RENAME " + path;
        case RemoteOperation::SetTime: return "SETSTAT " + path;
        case RemoteOperation::DeleteFile: return "REMOVE " + path;
        case RemoteOperation::RemoveFolder: return "RMDIR " + path;
    }
    return path;
}

bool SftpRemoteFolder::refusedForGood(const std::exception& failure) const {
    // A status is the server's answer; the same request gets it again.
    return dynamic_cast<const ESftpStatus*>(&failure) != nullptr;
}

RemoteFolder::Note SftpRemoteFolder::timesNotSet(const std::string& reason) const {
    return {0, "The SFTP server does not set file times (" + reason + "); copies keep the time of their upload"};
}

std::shared_ptr<SftpRemoteFolder::Session> SftpRemoteFolder::session() const {
    std::lock_guard<std::mutex> lock(connection_->mutex);
    if (!connection_->session || !connection_->session->usable()) throw EIdConnClosedGracefully();
    return connection_->session;
}

FolderListing SftpRemoteFolder::list(const std::string& folder) {
    Listed listed = std::move(listMany({folder}).front());
    if (listed.failure) std::rethrow_exception(listed.failure);
    return std::move(listed.listing);
}

std::vector<RemoteFolder::Listed> SftpRemoteFolder::listMany(const std::vector<std::string>& folders) {
    std::vector<SftpClient::DirectoryReading> readings = session()->client->readDirectories(folders);
    std::vector<Listed> listed(folders.size());
    for (size_t i = 0; i < folders.size(); ++i) {
        SftpClient::DirectoryReading& reading = readings[i];
        FolderListing& listing = listed[i].listing;
        if (reading.missing) {
            listing.missing = true;
        } else if (reading.refusal) {
            listed[i].failure = std::make_exception_ptr(*reading.refusal);
        } else {
            for (const SftpDirectoryEntry& entry : reading.entries) listing.entries.add(entryOf(entry));
            listing.entries.sortByName();
        }
        reading = {};  // each folder's entries go as soon as they are listed
    }
    return listed;
}

std::vector<std::optional<int64_t>> SftpRemoteFolder::sizesOf(const std::vector<std::string>& paths) {
    std::vector<std::optional<int64_t>> sizes;
    // A link's size is its own, not a file's: a link (or a folder) has none.
    const auto fileSize = [](const SftpAttributes& attributes) -> std::optional<int64_t> {
        const SftpFileType type = sftpFileTypeOf(attributes);
        if (!attributes.size || (type != SftpFileType::Regular && type != SftpFileType::Unknown)) return std::nullopt;
        return static_cast<int64_t>(*attributes.size);
    };
    for (const std::optional<SftpAttributes>& attributes : session()->client->lstatMany(paths))
        sizes.push_back(attributes ? fileSize(*attributes) : std::nullopt);
    return sizes;
}

std::vector<std::optional<int64_t>> SftpRemoteFolder::timesOf(const std::vector<std::string>& paths) {
    std::vector<std::optional<int64_t>> times;
    for (const std::optional<SftpAttributes>& attributes : session()->client->lstatMany(paths))
        times.push_back(attributes && attributes->modifiedTime ? std::optional<int64_t>(*attributes->modifiedTime)
                                                               : std::nullopt);
    return times;
}

FileLookup SftpRemoteFolder::lookUp(TFileInfo& entry, const Retrying& retrying) {
    FileLookup found;
    std::optional<SftpAttributes> attributes;
    retrying("LSTAT " + entry.remotePath, [&] { attributes = session()->client->lstat(entry.remotePath); });
    if (!attributes) return found;
    found.answer.listing = ServerAnswer::Listing::HasLine;
    found.answer.lineRead = true;
    found.isLink = sftpFileTypeOf(*attributes) == SftpFileType::Symlink;
    const int64_t size = attributes->size ? static_cast<int64_t>(*attributes->size) : -1;
    found.shown = std::to_string(size) + " " + entry.fileName;
    if (settings_.readsSizes && size >= 0) {
        found.answer.sizeKnown = true;
        found.answer.remoteSize = size;
        entry.remoteSize = size;
    }
    return found;
}

void SftpRemoteFolder::makeFolder(const std::string& path) { session()->client->makeDirectory(path); }

std::exception_ptr SftpRemoteFolder::upload(ReadableFile& file, const std::string& name, const UploadRequest& request,
                                            const std::function<void(size_t)>& progress) {
    std::optional<uint32_t> time;
    std::exception_ptr timeFailure;
    if (request.modified) {
        try {
            time = SftpClient::carriedTime(*request.modified);
        } catch (const EIdException&) {
            timeFailure = std::current_exception();
        }
    }
    file.seek(request.offset);
    const SftpClient::Source source = [&](char* buffer, size_t size) {
        if (limiter_ != nullptr) size = std::min(size, limiter_->pieceSize());
        const size_t got = file.read(buffer, size);
        if (limiter_ != nullptr && got > 0) limiter_->take(got);
        return got;
    };
    const std::optional<ESftpStatus> refused = session()->client->upload(
        source, name, static_cast<uint64_t>(request.offset), progress, time, request.durable, request.exclusive);
    if (refused) timeFailure = std::make_exception_ptr(*refused);
    return timeFailure;
}

void SftpRemoteFolder::readBack(const std::string& path, const Sink& sink) { session()->client->download(path, sink); }

void SftpRemoteFolder::rename(const std::string& from, const std::string& to) {
    if (shared_->posixRename) return session()->client->posixRename(from, to);
    std::call_once(shared_->renameNoted, [this] {
        log_->log(0, "The SFTP server offers no rename that replaces a file (posix-rename@openssh.com): a changed "
                     "file's old copy is removed before the new one takes its name, which is not atomic");
    });
    session()->client->rename(from, to);
}

void SftpRemoteFolder::setTime(const std::string& path, int64_t modified) {
    session()->client->setModifiedTime(path, modified);
}

void SftpRemoteFolder::deleteFile(const std::string& path) { session()->client->remove(path); }

void SftpRemoteFolder::removeFolder(const std::string& path) { session()->client->removeDirectory(path); }
