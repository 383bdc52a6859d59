#include "sync/acting.h"

#include "sync/server_paths.h"
#include "platform/system/files.h"
#include "platform/system/interruption.h"
#include "sync/dry_run.h"
#include "sync/folder_plan.h"
#include "sync/sync_words.h"

#include <optional>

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

bool Acting::upload(RemoteFolder& remote, const TFileInfo& entry, SyncAction action, bool onServer,
                    int64_t resumeFrom) {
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
    // The open test and the transfer share one descriptor.
    std::optional<ReadableFile> file = ReadableFile::openForUpload(entry.localPath);
    if (!file) {
        log_.logCritical("Can't open file for reading: " + entry.localPath);
        return false;
    }
    const std::string target = entry.remotePath;
    const bool viaTemporary = folderMode_ && policy_.tempUpload;
    const std::string sent = viaTemporary ? childPath(folderOf(target), temporaryUploadName(entry)) : target;
    const bool resumable = viaTemporary && policy_.resume;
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
    // A copy that will replace the server's own is on its disk before the rename.
    const bool durable = viaTemporary && onServer;
    const std::exception_ptr failure = failureOf([&] {
        retrying(remote, remote.nameOf(RemoteOperation::Upload, sent), [&] {
            // A retry goes on from what the broken try left, where it can.
            int64_t from = 0;
            if (resumable && !tried) from = resumeFrom;
            if (resumable && tried) from = partialOnServer(remote, sent, entry.localSize);
            tried = true;
            // A try that broke off counts for nothing, but for the bytes kept.
            if (from == 0 && sentThisTry != 0) post_([this, taken = sentThisTry] { progress_.bytesUploaded(-taken); });
            sentThisTry = 0;
            timeFailure = send(remote, *file, entry, sent, from, progress, sentThisTry,
                               timeWithUpload ? std::optional<int64_t>(entry.localModified) : std::nullopt, durable);
        });
        stored = true;
        if (timeWithUpload)
            timeNotSet(remote, timeFailure);
        else if (folderMode_)
            setTime(remote, sent, entry.localModified);
        if (sent == target) return;
        const std::exception_ptr refused = failureOf([&] {
            retrying(remote, remote.nameOf(RemoteOperation::Rename, target), [&] { remote.rename(sent, target); });
        });
        if (!refused) return;
        // Some servers do not rename over an existing file.
        if (!onServer || !refusedForGood(remote, refused)) std::rethrow_exception(refused);
        retrying(remote, remote.nameOf(RemoteOperation::DeleteFile, target), [&] { remote.deleteFile(target); });
        targetDeleted = true;
        retrying(remote, remote.nameOf(RemoteOperation::Rename, target), [&] { remote.rename(sent, target); });
    });
    if (!failure) return true;
    log_.logCritical("Problem while uploading file " + entry.localPath);
    log_.logCritical("The reason: " + reasonOf(failure));
    if (targetDeleted) {
        log_.logCritical("The new copy of " + entry.localPath + " stays on FTP as " + sent + ": " + target +
                         " was deleted to make room for it and the rename failed");
        return false;
    }
    // An upload that broke off leaves its bytes for the next run to go on
    // with; else the next run removes what is left, should this fail too.
    if (resumable && !stored && !refusedForGood(remote, failure)) return false;
    if (sent != target && (stored || remote.connected())) failureOf([&] {
            remote.connect();
            remote.deleteFile(sent);
        });
    return false;
}

std::exception_ptr Acting::send(RemoteFolder& remote, ReadableFile& file, const TFileInfo& entry,
                                const std::string& sent, int64_t resumeFrom,
                                const std::function<void(size_t)>& progress, int64_t& sentThisTry,
                                std::optional<int64_t> modified, bool durable) {
    if (resumeFrom > 0 && remote.abilities().resumes) {
        post_([this, path = entry.localPath, resumeFrom] {
            runLog_.log(1, "Resuming upload of " + path + " at " + std::to_string(resumeFrom) + " bytes");
        });
        std::exception_ptr timeFailure;
        const std::exception_ptr failure =
            failureOf([&] { timeFailure = remote.upload(file, sent, resumeFrom, progress, modified, durable); });
        // A server that refuses to go on gets the whole file; a broken
        // connection is the retries' to handle.
        if (failure && !refusedForGood(remote, failure)) std::rethrow_exception(failure);
        if (!failure && sentWhole(remote, file, entry, sent)) return timeFailure;
        log_.log(1, "The continued upload of " + entry.localPath + " did not give the file (" +
                        (failure ? reasonOf(failure) : std::string("its size or hash differs")) +
                        "); it is sent again from the start");
        post_([this, taken = sentThisTry] { progress_.bytesUploaded(-taken); });
        sentThisTry = 0;
    }
    file.rewind();
    return remote.upload(file, sent, 0, progress, modified, durable);
}

bool Acting::sentWhole(RemoteFolder& remote, ReadableFile& file, const TFileInfo& entry, const std::string& sent) {
    const std::vector<std::optional<int64_t>> sizes = remote.sizesOf({sent});
    if (sizes.empty() || !sizes[0] || *sizes[0] != entry.localSize) return false;
    const std::optional<bool> same = remote.sameContent(file, sent);
    return same.value_or(true);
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
