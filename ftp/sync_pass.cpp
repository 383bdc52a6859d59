/*
 * Runs the sync pass over the recorded files in list order. For each file, ask lists its path on
 * the server, decideSync turns the answer into an action and increments, act carries the action
 * out, and settle books the increments by outcome. Deletions are skipped in unread folders and
 * capped by max_delete. Server commands go through retrying, which hands withRetries a reconnect
 * callback. An interruption is passed on by ask, upload and remove rather than logged as a
 * failure.
 */
#include "ftp/sync_pass.h"

#include "ftp/dry_run.h"
#include "ftp/folder_listing.h"
#include "ftp/listing_parser.h"
#include "ftp/sync_words.h"
#include "platform/net/errors.h"
#include "platform/net/retry.h"
#include "platform/system/files.h"
#include "platform/system/interruption.h"

#include <exception>

void SyncPass::run(std::vector<TFileInfo>& files) {
    // Also when there are no files: the pass starts on an open connection.
    connection_.connect();
    for (size_t index = 0; index < files.size(); ++index) {
        TFileInfo& entry = files[index];
        // An earlier file may have lost the connection; this logs in anew.
        if (index > 0) connection_.connect();
        throwIfInterrupted();
        const ServerAnswer answer = ask(entry);
        const SyncDecision decision = decideSync(entry.old, entry.localSize, answer);
        if (uploads(decision.action)) progress_.uploadDecided(entry.localSize);
        // Found is counted at once, whatever the outcome; the other increments wait for settle.
        counters_.found += decision.counts.found;

        progress_.Add(entry.remotePath);
        progress_.Add(std::to_string(entry.localSize));
        progress_.Add(std::to_string(entry.remoteSize));
        // A deletion in an unread folder is logged and skipped: it is neither counted as deleted
        // nor among the deletions max_delete limits.
        if (decision.action == SyncAction::Delete && entry.inUnreadFolder) {
            log_.log(1, keptUnreadWords(entry));
            progress_.fileSettled();
            continue;
        }
        // With max_delete 2, the third and later deletions are held back; held-back ones do not
        // raise deletions_, so the cap counts only tried deletions.
        if (decision.action == SyncAction::Delete && capReached()) {
            holdBack(entry);
            progress_.fileSettled();
            continue;
        }
        const bool done = act(entry, decision.action);
        progress_.fileSettled();
        // Fresh, replaced and deleted are booked only when the action was done; a failed replace
        // instead gives failed +1 and failedFound +1.
        counters_.settle(decision.counts, uploads(decision.action) || decision.action == SyncAction::Delete, done);
        // Raised for each tried deletion, whether it succeeded, failed or was only announced in a
        // dry run.
        if (decision.action == SyncAction::Delete) ++deletions_;
    }
    if (heldBack_ > 0)
        log_.logCritical(std::to_string(heldBack_) + " deletions held back: max_delete allows " +
                         std::to_string(*policy_.maxDelete));
}

// Without a max_delete value there is no cap.
bool SyncPass::capReached() const { return policy_.maxDelete && deletions_ >= *policy_.maxDelete; }

void SyncPass::holdBack(const TFileInfo& entry) {
    ++heldBack_;
    log_.log(1, heldBackWords(entry));
}

ServerAnswer SyncPass::ask(TFileInfo& entry) {
    ServerAnswer answer;
    try {
        // Only the first line that names the file is kept: a server that
        // expands *, ? and [...] in the path answers about other files too.
        size_t lines = 0;
        const auto namesTheFile = [&](const std::string& line) {
            ++lines;
            // Once listing_ holds a line every later line is refused, so at most one is kept;
            // lines counts each line the filter is shown.
            return listing_.empty() && lineNamesFile(line, entry.fileName);
        };
        const auto list = [&](const std::string& path) {
            retrying("LIST " + path, [&] {
                // Reset per try, so a retried LIST counts only its own lines.
                lines = 0;
                client_.List(listing_, path, namesTheFile);
            }, true);
        };
        // Servers that take the backslash before a blank literally find
        // nothing under the escaped path: they are asked once more with the
        // name as it is. Every other file's wire stays as it was.
        std::exception_ptr refusal;
        try {
            list(entry.listPath);
        } catch (const EIdProtocolReplyError&) {
            // An unescaped path has no other form to try, so its refusal fails the question at
            // once.
            if (entry.listPath == entry.remotePath) throw;
            refusal = std::current_exception();
        }
        if (listing_.empty() && entry.listPath != entry.remotePath) {
            try {
                list(entry.remotePath);
            } catch (const EIdProtocolReplyError&) {
                // the escaped question's outcome stands
            }
            // A line found under the plain name outweighs the escaped path's refusal.
            if (!listing_.empty()) refusal = nullptr;
        }
        if (refusal) std::rethrow_exception(refusal);
        if (listing_.empty()) {
            // Lines that name only other files make the file count as missing.
            if (lines > 0 && log_.takes(9))
                log_.log(9, "The listing of " + entry.listPath + " names other files only: " + entry.localPath +
                                " is taken to be missing on FTP");
            return answer;
        }
        answer.listing = ServerAnswer::Listing::HasLine;
        // Without a readable listing format the line only shows that the file exists; sizeKnown
        // stays false, so decideSync uploads it again.
        if (policy_.readsListing()) {
            applyListingLine(listing_[0], entry, currentYear_, log_);
            answer.sizeKnown = true;
            answer.remoteSize = entry.remoteSize;
        }
        // Set last: if applyListingLine throws, the answer keeps HasLine with lineRead false, and
        // decideSync then counts the file found and uploads a recent one as new.
        answer.lineRead = true;
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception& e) {
        // A failure after a line was kept keeps HasLine; a failure before it makes the answer
        // Failed.
        if (answer.listing != ServerAnswer::Listing::HasLine) answer.listing = ServerAnswer::Listing::Failed;
        log_.log(1, "Problem while comparing file " + entry.localPath + ": " + e.what());
    }
    return answer;
}

bool SyncPass::act(const TFileInfo& entry, SyncAction action) {
    // A dry run reports success without touching the server, so settle books the action as done.
    if (policy_.dryRun && uploads(action)) {
        announceDryUpload(progress_, log_, uploadingWords(entry), entry.localPath);
        return true;
    }
    if (policy_.dryRun && action == SyncAction::Delete) {
        announceDryRun(progress_, log_, deletingWords(entry));
        return true;
    }
    // A listing that failed may have lost the connection: log in anew first.
    if (uploads(action) || action == SyncAction::Delete) connection_.connect();
    switch (action) {
        case SyncAction::UploadNew:
        case SyncAction::UploadReplace:
        case SyncAction::UploadChanged:
            return upload(entry);
        case SyncAction::Delete:
            return remove(entry);
        case SyncAction::AlreadyRemoved:
            progress_.Add(entry.localPath);
            if (log_.takes(9)) log_.log(9, "File " + entry.localPath + " already removed from FTP");
            break;
        case SyncAction::AskTime:        // folder mode only
        case SyncAction::DeleteMissing:  // folder mode only
            break;
        case SyncAction::Leave:
            // Leave only follows a kept line, so listing_[0] holds it.
            progress_.Add(listing_[0]);
            if (log_.takes(9)) log_.log(9, "File " + entry.localPath + " already exist on FTP");
            break;
    }
    return true;
}

bool SyncPass::upload(const TFileInfo& entry) {
    progress_.Add("file does not exist! Uploading");
    progress_.Add(entry.remotePath);
    log_.log(1, uploadingWords(entry));
    // The open test and the transfer share one descriptor.
    std::optional<ReadableFile> file = ReadableFile::openForUpload(entry.localPath);
    if (!file) {
        log_.logCritical("Can't open file for reading: " + entry.localPath);
        return false;
    }
    int64_t sentThisTry = 0;
    // sentThisTry tracks this try's bytes so that a retry can take them back off the progress.
    client_.OnWork = [&](size_t bytes) {
        sentThisTry += static_cast<int64_t>(bytes);
        progress_.bytesUploaded(static_cast<int64_t>(bytes));
    };
    // The callback refers to this frame: gone with it on every way out.
    struct WorkReset {
        TIdFTP& client;
        ~WorkReset() { client.OnWork = nullptr; }
    } reset{client_};
    try {
        retrying("STOR " + entry.remotePath, [&] {
            // A try that broke off counts for nothing.
            progress_.bytesUploaded(-sentThisTry);
            sentThisTry = 0;
            // Each try sends from the file's start: after 300 KiB sent and a failure, the retry
            // first subtracts 300 KiB, then rewinds.
            file->rewind();
            client_.Put(*file, entry.remotePath);
        });
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception& e) {
        log_.logCritical("Problem while uploading file " + entry.localPath);
        log_.logCritical("The reason: " + std::string(e.what()));
        return false;
    }
    return true;
}

bool SyncPass::remove(const TFileInfo& entry) {
    progress_.Add("file is old but does exist on FTP! Deleting");
    progress_.Add(entry.remotePath);
    log_.log(1, deletingWords(entry));
    try {
        retrying("DELE " + entry.remotePath, [&] { client_.Delete(entry.remotePath); });
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception& e) {
        log_.logCritical("Problem while deleting file " + entry.remotePath);
        log_.logCritical("The reason: " + std::string(e.what()));
        return false;
    }
    return true;
}

// Hands withRetries the connection's retry setting, a level-1 log for its lines and a reconnect
// callback; listingOfOneFile is passed on unchanged.
void SyncPass::retrying(const std::string& operation, const std::function<void()>& attempt, bool listingOfOneFile) {
    withRetries(
        connection_.retry(), [this](const std::string& line) { log_.log(1, line); }, operation, attempt,
        [this] { connection_.reconnect(); }, listingOfOneFile);
}
