/*
 * Runs the file-by-file pass. Each local entry is looked up on the server through ask, decideSync
 * picks an action from the answer, and act hands uploads and deletions to one Acting whose post
 * runs every note at once on this thread. Deletions are capped: once maxDelete have been tried,
 * later ones are held back, and their total is reported after the loop. A failed lookup does not
 * stop the pass, and an interruption passes out of every step.
 */
#include "sync/file_sync.h"

#include "sync/dry_run.h"
#include "sync/sync_words.h"
#include "platform/system/interruption.h"

#include <exception>

FileSync::FileSync(RemoteFolder& remote, const SyncPolicy& policy, const RetryPolicy& retry, RunLog& log,
                   TMemo& progress, SyncCounters counters)
    : remote_(remote), policy_(policy), log_(log), progress_(progress), counters_(counters),
      // One thread: every line goes straight to the log and the view.
      acting_(policy, retry, log, log, progress, [](std::function<void()> note) { note(); }) {}

void FileSync::run(std::vector<TFileInfo>& files) {
    // Also when there are no files: the pass starts on an open connection.
    remote_.connect();
    for (size_t index = 0; index < files.size(); ++index) {
        TFileInfo& entry = files[index];
        // An earlier file may have lost the connection; this logs in anew.
        if (index > 0) remote_.connect();
        throwIfInterrupted();
        const FileLookup found = ask(entry);
        const SyncDecision decision = decideSync(entry.old, entry.localSize, found.answer);
        if (uploads(decision.action)) progress_.uploadDecided(entry.localSize);
        counters_.found += decision.counts.found;

        progress_.Add(entry.remotePath);
        progress_.Add(std::to_string(entry.localSize));
        progress_.Add(std::to_string(entry.remoteSize));
        // A file in a folder that could not be read is kept and not deleted. It skips
        // counters_.settle and the deletion cap.
        if (decision.action == SyncAction::Delete && entry.inUnreadFolder) {
            log_.log(1, keptUnreadWords(entry));
            progress_.fileSettled();
            continue;
        }
        // The cap counts deletions that were tried, including failed and dry-run ones. With
        // maxDelete 2, the third Delete and every later one are held back.
        if (decision.action == SyncAction::Delete && capReached()) {
            holdBack(entry);
            progress_.fileSettled();
            continue;
        }
        const bool done = act(entry, decision.action, found);
        progress_.fileSettled();
        // Only uploads and deletions count as acted on. A false done from Acting is a failure it
        // has already logged.
        counters_.settle(decision.counts, uploads(decision.action) || decision.action == SyncAction::Delete, done);
        if (decision.action == SyncAction::Delete) ++deletions_;
    }
    if (heldBack_ > 0)
        log_.logCritical(std::to_string(heldBack_) + " deletions held back: max_delete allows " +
                         std::to_string(*policy_.maxDelete));
}

bool FileSync::capReached() const { return policy_.maxDelete && deletions_ >= *policy_.maxDelete; }

void FileSync::holdBack(const TFileInfo& entry) {
    ++heldBack_;
    ++counters_.heldBack;
    log_.log(1, heldBackWords(entry));
}

FileLookup FileSync::ask(TFileInfo& entry) {
    FileLookup found;
    const RemoteFolder::Retrying retrying = [this](const std::string& operation, const std::function<void()>& attempt) {
        // A question about one file: a refusal of it is final.
        acting_.retrying(remote_, operation, attempt, true);
    };
    // failureOf lets an interruption pass. Any other failure of the lookup becomes a Failed
    // listing with its text, so decideSync still gets an answer to judge.
    if (const std::exception_ptr failure = failureOf([&] { found = remote_.lookUp(entry, retrying); })) {
        found.answer.listing = ServerAnswer::Listing::Failed;
        found.problem = reasonOf(failure);
    }
    if (!found.problem.empty()) log_.log(1, "Problem while comparing file " + entry.localPath + ": " + found.problem);
    return found;
}

bool FileSync::act(const TFileInfo& entry, SyncAction action, const FileLookup& found) {
    // A listing that failed may have lost the connection: log in anew first
    // (not in a dry run, which changes nothing on the server).
    if (!policy_.dryRun && (uploads(action) || action == SyncAction::Delete)) remote_.connect();
    switch (action) {
        case SyncAction::UploadNew:
        case SyncAction::UploadReplace:
        case SyncAction::UploadChanged: {
            UploadTarget target;
            // A line in the listing means the server holds a copy, which Acting may have to delete
            // when a rename over it is refused for good.
            target.onServer = found.answer.listing == ServerAnswer::Listing::HasLine;
            target.isLink = found.isLink;
            return acting_.upload(remote_, entry, action, target);
        }
        case SyncAction::Delete:
            return acting_.removeFile(remote_, entry.remotePath, deletingWords(entry));
        case SyncAction::AlreadyRemoved:
            progress_.Add(entry.localPath);
            if (log_.takes(9)) log_.log(9, "File " + entry.localPath + " already removed from FTP");
            break;
        case SyncAction::AskTime:        // folder mode only
        case SyncAction::DeleteMissing:  // folder mode only
            break;
        case SyncAction::Leave:
            progress_.Add(found.shown);
            if (log_.takes(9)) log_.log(9, "File " + entry.localPath + " already exist on FTP");
            break;
    }
    // Actions that need no server work, and those only folder mode uses, count as done.
    return true;
}
