#include "sync/acting.h"

#include "sync/server_paths.h"
#include "platform/system/files.h"
#include "platform/system/interruption.h"
#include "sync/dry_run.h"
#include "sync/folder_plan.h"
#include "sync/sync_words.h"

#include <cstring>
#include <optional>
#include <random>
#include <vector>

std::exception_ptr failureOf(const std::function<void()>& attempt) {
    try {
        attempt();
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception&) {
        return std::current_exception();
    }
    return nullptr;
}

std::string reasonOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

namespace {


bool refusedForGood(const RemoteFolder& remote, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return remote.refusedForGood(e);
    }
}

// The bytes a broken try left at sent, when they are a beginning to go on from.
int64_t partialOnServer(RemoteFolder& remote, const std::string& sent, int64_t localSize) {
    std::optional<int64_t> size;
    failureOf([&] {
        const std::vector<std::optional<int64_t>> sizes = remote.sizesOf({sent});
        if (!sizes.empty()) size = sizes[0];
    });
    return size && *size > 0 && *size < localSize ? *size : 0;
}

// A tag for a temporary name: nobody can foresee it.
uint64_t randomTag() {
    static thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }()};
    return generator();
}

// Whether the server's copy at path is the file's first length bytes: by
// the server's hash where it offers one, else read back and compared.
bool copyHoldsHeadOf(RemoteFolder& remote, ReadableFile& file, const std::string& path, int64_t length) {
    if (const std::optional<bool> same = remote.sameContent(file, path, length)) return *same;
    file.rewind();
    std::vector<char> own(64 * 1024);
    int64_t compared = 0;
    bool same = true;
    remote.readBack(path, [&](const char* bytes, size_t size) {
        while (same && size > 0) {
            const size_t piece = std::min(size, own.size());
            if (compared + static_cast<int64_t>(piece) > length) {
                same = false;
                return;
            }
            size_t got = 0;
            while (got < piece) {
                const size_t read = file.read(own.data() + got, piece - got);
                if (read == 0) break;
                got += read;
            }
            if (got != piece || std::memcmp(own.data(), bytes, piece) != 0) same = false;
            bytes += piece;
            size -= piece;
            compared += static_cast<int64_t>(piece);
        }
    });
    return same && compared == length;
}

}  // namespace

Acting::Acting(const SyncPolicy& policy, RetryPolicy retry, RunLog& runLog, RunLog& log, TMemo& progress, Post post)
    : policy_(policy), retry_(retry), runLog_(runLog), log_(log), progress_(progress), post_(std::move(post)),
      folderMode_(policy.listing == ListingMode::Folder) {}

void Acting::retrying(RemoteFolder& remote, const std::string& operation, const std::function<void()>& attempt,
                      bool listingOfOneFile) {
    withRetries(
        retry_, [this](const std::string& line) { log_.log(1, line); }, operation,
        [&] {
            remote.connect();
            attempt();
        },
        [&] { remote.reconnect(); }, listingOfOneFile);
}

bool Acting::upload(RemoteFolder& remote, const TFileInfo& entry, SyncAction action, const UploadTarget& target) {
    throwIfInterrupted();
    const std::string words = uploadingWords(entry, action);
    if (policy_.dryRun) {
        post_([this, words, path = entry.localPath] { announceDryUpload(progress_, runLog_, words, path); });
        return true;
    }
    post_([this, words, path = entry.remotePath] {
        progress_.Add("file does not exist! Uploading");
        progress_.Add(path);
        runLog_.log(1, words);
    });
    if (target.isLink) log_.log(1, linkReplacedWords(entry.remotePath));
    // The open test and the transfer share one descriptor.
    std::optional<ReadableFile> file = ReadableFile::openForUpload(entry.localPath);
    if (!file) {
        log_.logCritical("Can't open file for reading: " + entry.localPath);
        return false;
    }
    const std::string destination = entry.remotePath;
    const std::string folder = folderOf(destination);
    const bool viaTemporary = folderMode_ && policy_.tempUpload;
    const bool resumable = viaTemporary && policy_.resume;
    // A new temporary name nobody could foresee, or the partial to go on from.
    const bool continuing = resumable && target.resumeFrom > 0 && !target.resumeName.empty();
    std::string sent = !viaTemporary ? destination
                       : continuing  ? childPath(folder, target.resumeName)
                                     : childPath(folder, temporaryUploadName(entry, randomTag()));
    int64_t sentThisTry = 0;
    const auto progress = [&](size_t bytes) {
        sentThisTry += static_cast<int64_t>(bytes);
        // Blocks sent while the run's thread is busy are told in one go.
        if (unsentBytes_.fetch_add(static_cast<int64_t>(bytes)) == 0)
            post_([this] { progress_.bytesUploaded(unsentBytes_.exchange(0)); });
    };
    bool stored = false;
    bool targetDeleted = false;  // then the temporary file is the only complete copy
    bool tried = false;
    // Where the transport can, the copy gets its time with its bytes.
    const bool timeWithUpload = folderMode_ && timesSettable_ && remote.abilities().timeWithUpload;
    std::exception_ptr timeFailure;
    RemoteFolder::UploadRequest request;
    if (timeWithUpload) request.modified = entry.localModified;
    // A copy that will replace the server's own is on its disk before the rename.
    request.durable = viaTemporary && target.onServer;
    std::exception_ptr failure;
    try {
        failure = failureOf([&] {
            retrying(remote, remote.nameOf(RemoteOperation::Upload, sent), [&] {
                // A retry goes on from what the broken try left, where it can.
                int64_t from = 0;
                if (!tried && continuing) from = target.resumeFrom;
                if (tried && resumable) from = partialOnServer(remote, sent, entry.localSize);
                // Only bytes shown to be the file's own beginning are gone on from.
                if (from > 0 && !holdsHeadOf(remote, *file, sent, from)) {
                    log_.log(1, "The partial upload " + sent + " does not hold the first " + std::to_string(from) +
                                    " bytes of " + entry.localPath + "; it is sent again from the start");
                    from = 0;
                }
                const bool mayExist = tried || continuing;
                tried = true;
                if (from == 0 && viaTemporary && mayExist) {
                    // What an earlier try left goes; the copy starts anew under a name of its own.
                    const std::string stale = sent;
                    sent = childPath(folder, temporaryUploadName(entry, randomTag()));
                    failureOf([&] { remote.deleteFile(stale); });
                }
                if (from == 0 && !viaTemporary && target.isLink && !mayExist)
                    // A link at the name goes first: the upload never writes through it.
                    remote.deleteFile(destination);
                // A try that broke off counts for nothing, but for the bytes kept.
                if (from == 0 && sentThisTry != 0)
                    post_([this, taken = sentThisTry] { progress_.bytesUploaded(-taken); });
                sentThisTry = 0;
                request.offset = from;
                // A new copy is created as such: an existing name (a link) makes it fail.
                request.exclusive = from == 0 && (viaTemporary || (target.isLink && !mayExist));
                timeFailure = send(remote, *file, entry, sent, request, progress, sentThisTry);
            });
            stored = true;
            if (timeWithUpload)
                timeNotSet(remote, timeFailure);
            else if (folderMode_)
                setTime(remote, sent, entry.localModified);
            if (sent == destination) return;
            const std::exception_ptr refused = failureOf([&] {
                retrying(remote, remote.nameOf(RemoteOperation::Rename, destination),
                         [&] { remote.rename(sent, destination); });
            });
            if (!refused) return;
            // Some servers do not rename over an existing file.
            if (!target.onServer || !refusedForGood(remote, refused)) std::rethrow_exception(refused);
            retrying(remote, remote.nameOf(RemoteOperation::DeleteFile, destination),
                     [&] { remote.deleteFile(destination); });
            targetDeleted = true;
            retrying(remote, remote.nameOf(RemoteOperation::Rename, destination),
                     [&] { remote.rename(sent, destination); });
        });
    } catch (const ERunInterrupted&) {
        // A copy cut off by the signal was not uploaded: its bytes do not count.
        if (!stored && sentThisTry != 0) post_([this, taken = sentThisTry] { progress_.bytesUploaded(-taken); });
        throw;
    }
    if (!failure) return true;
    log_.logCritical("Problem while uploading file " + entry.localPath);
    log_.logCritical("The reason: " + reasonOf(failure));
    if (targetDeleted) {
        log_.logCritical("The new copy of " + entry.localPath + " stays on FTP as " + sent + ": " + destination +
                         " was deleted to make room for it and the rename failed");
        return false;
    }
    // An upload that broke off leaves its bytes for the next run to go on
    // with; else the next run removes what is left, should this fail too.
    if (resumable && !stored && !refusedForGood(remote, failure)) return false;
    if (sent != destination && (stored || remote.connected())) failureOf([&] {
            remote.connect();
            remote.deleteFile(sent);
        });
    return false;
}

std::exception_ptr Acting::send(RemoteFolder& remote, ReadableFile& file, const TFileInfo& entry,
                                const std::string& sent, RemoteFolder::UploadRequest request,
                                const std::function<void(size_t)>& progress, int64_t& sentThisTry) {
    if (request.offset > 0 && remote.abilities().resumes) {
        post_([this, path = entry.localPath, from = request.offset] {
            runLog_.log(1, "Resuming upload of " + path + " at " + std::to_string(from) + " bytes");
        });
        std::exception_ptr timeFailure;
        const std::exception_ptr failure = failureOf([&] { timeFailure = remote.upload(file, sent, request, progress); });
        // A server that refuses to go on gets the whole file; a broken
        // connection is the retries' to handle.
        if (failure && !refusedForGood(remote, failure)) std::rethrow_exception(failure);
        if (!failure && sentWhole(remote, file, entry, sent)) return timeFailure;
        log_.log(1, "The continued upload of " + entry.localPath + " did not give the file (" +
                        (failure ? reasonOf(failure) : std::string("its size or hash differs")) +
                        "); it is sent again from the start");
        post_([this, taken = sentThisTry] { progress_.bytesUploaded(-taken); });
        sentThisTry = 0;
        // The copy is written anew, and created as such.
        failureOf([&] { remote.deleteFile(sent); });
        request.exclusive = true;
    }
    request.offset = 0;
    file.rewind();
    return remote.upload(file, sent, request, progress);
}

bool Acting::sentWhole(RemoteFolder& remote, ReadableFile& file, const TFileInfo& entry, const std::string& sent) {
    const std::vector<std::optional<int64_t>> sizes = remote.sizesOf({sent});
    if (sizes.empty() || !sizes[0] || *sizes[0] != entry.localSize) return false;
    const std::optional<bool> same = remote.sameContent(file, sent, entry.localSize);
    return same.value_or(true);
}

bool Acting::holdsHeadOf(RemoteFolder& remote, ReadableFile& file, const std::string& path, int64_t length) {
    bool same = false;
    const std::exception_ptr failure = failureOf([&] { same = copyHoldsHeadOf(remote, file, path, length); });
    // A copy that cannot be read back is not gone on from; a lost server is the retries' to handle.
    if (failure && !refusedForGood(remote, failure)) std::rethrow_exception(failure);
    return !failure && same;
}

void Acting::setTime(RemoteFolder& remote, const std::string& path, int64_t modified) {
    if (!timesSettable_) return;
    timeNotSet(remote, failureOf([&] { remote.setTime(path, modified); }));
}

void Acting::timeNotSet(RemoteFolder& remote, const std::exception_ptr& failure) {
    if (!failure) return;
    if (!refusedForGood(remote, failure)) std::rethrow_exception(failure);
    if (timesSettable_.exchange(false)) {
        const RemoteFolder::Note note = remote.timesNotSet(reasonOf(failure));
        log_.log(note.level, note.text);
    }
}

bool Acting::removeFile(RemoteFolder& remote, const std::string& path, const std::string& words) {
    throwIfInterrupted();
    if (policy_.dryRun) {
        post_([this, words] { announceDryRun(progress_, runLog_, words); });
        return true;
    }
    post_([this, words, path] {
        progress_.Add("file is old but does exist on FTP! Deleting");
        progress_.Add(path);
        runLog_.log(1, words);
    });
    const std::exception_ptr failure = failureOf(
        [&] { retrying(remote, remote.nameOf(RemoteOperation::DeleteFile, path), [&] { remote.deleteFile(path); }); });
    if (!failure) return true;
    log_.logCritical("Problem while deleting file " + path);
    log_.logCritical("The reason: " + reasonOf(failure));
    return false;
}

void Acting::createFolder(RemoteFolder& remote, const std::string& path) {
    remote.connect();
    const std::string words = "Created ftp directory: " + path;
    if (policy_.dryRun) {
        post_([this, words] { announceDryRun(progress_, runLog_, words); });
        return;
    }
    // Whatever the failure, the folder is taken to be there already.
    if (failureOf([&] { remote.makeFolder(path); }))
        log_.log(10, "Ftp directory aready exist: " + path);
    else
        log_.log(1, words);
}

void Acting::removeFolder(RemoteFolder& remote, const std::string& path) {
    const std::string words = "Folder " + path + " is not in the local tree! Removing it from FTP";
    if (policy_.dryRun) {
        post_([this, words] { announceDryRun(progress_, runLog_, words); });
        return;
    }
    log_.log(1, words);
    const std::exception_ptr failure = failureOf([&] {
        retrying(remote, remote.nameOf(RemoteOperation::RemoveFolder, path), [&] { remote.removeFolder(path); });
    });
    if (!failure) return;
    log_.logCritical("Problem while removing ftp directory " + path);
    log_.logCritical("The reason: " + reasonOf(failure));
}
