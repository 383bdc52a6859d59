#include "sftp/sftp_remote_folder.h"

#include "platform/net/errors.h"
#include "platform/net/rate_limiter.h"
#include "platform/sftpclient/sftp_errors.h"
#include "platform/system/files.h"
#include "platform/system/line_splitter.h"
#include "platform/system/text.h"
#include "sftp/askpass.h"

#include <algorithm>
#include <mutex>

const char* const SftpRemoteFolder::VersionText = "orbPush SFTP client 1.0";

struct SftpRemoteFolder::Shared {
    std::atomic<bool> posixRename{false};
    std::once_flag renameNoted;  // a rename that cannot replace is said once
};

namespace {

constexpr uint32_t noSuchFile = 2;  // SSH_FX_NO_SUCH_FILE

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

// ssh's last words on its standard error, on one line.
std::string lastWordsOf(const std::string& errorText) {
    std::vector<std::string> lines;
    for (std::string line : splitLines(errorText)) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.push_back(printableLine(line));
    }
    if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
    std::string words;
    for (const std::string& line : lines) words += (words.empty() ? "" : " ") + line;
    return words;
}

}  // namespace

SftpRemoteFolder::SftpRemoteFolder(SftpSettings settings, RunLog& log, RateLimiter* limiter)
    : SftpRemoteFolder(std::move(settings), log, limiter, std::make_shared<Shared>()) {
    quietFirstConnect_ = false;
}

SftpRemoteFolder::SftpRemoteFolder(SftpSettings settings, RunLog& log, RateLimiter* limiter,
                                   std::shared_ptr<Shared> shared)
    : settings_(std::move(settings)), log_(&log), limiter_(limiter), shared_(std::move(shared)),
      quietFirstConnect_(true) {}

SftpRemoteFolder::~SftpRemoteFolder() { disconnect(); }

void SftpRemoteFolder::connect() {
    if (connected()) return;
    disconnect();
    ProcessLaunch launch;
    launch.argv = sshCommandLine(settings_.ssh);
    // Each ssh asks once: a hand-over of its own.
    if (settings_.ssh.withPassword) handOver_ = std::make_unique<PasswordHandOver>(settings_.password);
    const EnvironmentChanges environment = sshEnvironment(handOver_.get(), ownProgramPath());
    launch.setEnvironment = environment.set;
    launch.unsetEnvironment = environment.unset;
    stream_ = std::make_unique<ProcessStream>(launch);
    stream_->setTimeout(settings_.replyTimeout);
    SftpClientSettings clientSettings;
    clientSettings.replyTimeout = settings_.replyTimeout;
    client_ = std::make_unique<SftpClient>(*stream_, clientSettings);
    try {
        client_->start();
    } catch (const std::exception& failure) {
        // A refused host key or login ends ssh before any SFTP: its own
        // words say why.
        const std::string why = whySshEnded(failure);
        disconnect();
        throw EIdException(why);
    }
    shared_->posixRename = client_->hasExtension("posix-rename@openssh.com");
    if (quietFirstConnect_) {
        quietFirstConnect_ = false;
        return;
    }
    log_->log(1, "Connected to the SFTP server " + settings_.ssh.host + " (SFTP version " +
                     std::to_string(client_->serverVersion()) + "); Client version: " + VersionText);
}

std::string SftpRemoteFolder::whySshEnded(const std::exception& failure) {
    if (!stream_) return failure.what();
    stream_->close();
    const std::string words = lastWordsOf(stream_->errorText());
    return words.empty() ? std::string(failure.what()) : "ssh: " + words;
}

void SftpRemoteFolder::reconnect() {
    disconnect();
    connect();
}

bool SftpRemoteFolder::connected() const { return client_ != nullptr && stream_ != nullptr && stream_->isOpen(); }

void SftpRemoteFolder::disconnect() {
    client_.reset();
    if (stream_) stream_->close();
    stream_.reset();
    handOver_.reset();
}

std::unique_ptr<RemoteFolder> SftpRemoteFolder::further() {
    return std::unique_ptr<RemoteFolder>(new SftpRemoteFolder(settings_, *log_, limiter_, shared_));
}

RemoteAbilities SftpRemoteFolder::abilities() {
    RemoteAbilities abilities;
    abilities.exactTimes = true;
    abilities.listingMayHideLinks = false;  // a directory read shows links as links
    abilities.renameReplaces = shared_->posixRename;
    abilities.resumes = true;  // writes at an offset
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

SftpClient& SftpRemoteFolder::client() {
    if (!connected()) throw EIdConnClosedGracefully();
    return *client_;
}

FolderListing SftpRemoteFolder::list(const std::string& folder) {
    FolderListing listing;
    std::vector<SftpDirectoryEntry> entries;
    try {
        entries = client().readDirectory(folder);
    } catch (const ESftpStatus& status) {
        if (status.code() != noSuchFile) throw;
        listing.missing = true;
        return listing;
    }
    for (const SftpDirectoryEntry& listed : entries) listing.entries.add(entryOf(listed));
    listing.entries.sortByName();
    return listing;
}

std::vector<std::optional<int64_t>> SftpRemoteFolder::sizesOf(const std::vector<std::string>& paths) {
    std::vector<std::optional<int64_t>> sizes;
    for (const std::optional<SftpAttributes>& attributes : client().lstatMany(paths))
        sizes.push_back(attributes && attributes->size ? std::optional<int64_t>(*attributes->size) : std::nullopt);
    return sizes;
}

std::vector<std::optional<int64_t>> SftpRemoteFolder::timesOf(const std::vector<std::string>& paths) {
    std::vector<std::optional<int64_t>> times;
    for (const std::optional<SftpAttributes>& attributes : client().lstatMany(paths))
        times.push_back(attributes && attributes->modifiedTime ? std::optional<int64_t>(*attributes->modifiedTime)
                                                               : std::nullopt);
    return times;
}

FileLookup SftpRemoteFolder::lookUp(TFileInfo& entry, const Retrying& retrying) {
    FileLookup found;
    std::optional<SftpAttributes> attributes;
    retrying("LSTAT " + entry.remotePath, [&] { attributes = client().lstat(entry.remotePath); });
    if (!attributes) return found;
    found.answer.listing = ServerAnswer::Listing::HasLine;
    found.answer.lineRead = true;
    const int64_t size = attributes->size ? static_cast<int64_t>(*attributes->size) : -1;
    found.shown = std::to_string(size) + " " + entry.fileName;
    if (settings_.readsSizes && size >= 0) {
        found.answer.sizeKnown = true;
        found.answer.remoteSize = size;
        entry.remoteSize = size;
    }
    return found;
}

void SftpRemoteFolder::makeFolder(const std::string& path) { client().makeDirectory(path); }

void SftpRemoteFolder::upload(ReadableFile& file, const std::string& name, int64_t offset,
                              const std::function<void(size_t)>& progress) {
    file.seek(offset);
    const SftpClient::Source source = [&](char* buffer, size_t size) {
        if (limiter_ != nullptr) size = std::min(size, limiter_->pieceSize());
        const size_t got = file.read(buffer, size);
        if (limiter_ != nullptr && got > 0) limiter_->take(got);
        return got;
    };
    client().upload(source, name, static_cast<uint64_t>(offset), progress);
}

void SftpRemoteFolder::rename(const std::string& from, const std::string& to) {
    if (shared_->posixRename) return client().posixRename(from, to);
    std::call_once(shared_->renameNoted, [this] {
        log_->log(0, "The SFTP server offers no rename that replaces a file (posix-rename@openssh.com): a changed "
                     "file's old copy is removed before the new one takes its name, which is not atomic");
    });
    client().rename(from, to);
}

void SftpRemoteFolder::setTime(const std::string& path, int64_t modified) { client().setModifiedTime(path, modified); }

void SftpRemoteFolder::deleteFile(const std::string& path) { client().remove(path); }

void SftpRemoteFolder::removeFolder(const std::string& path) { client().removeDirectory(path); }
