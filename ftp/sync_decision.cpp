/*
 * Maps a file's age, local size and the server's answer to one action plus counter increments,
 * with no side effects.
 */
#include "ftp/sync_decision.h"

SyncDecision decideSync(bool old, int64_t localSize, const ServerAnswer& answer) {
    SyncDecision decision;
    const bool hasLine = answer.listing == ServerAnswer::Listing::HasLine;
    if (hasLine) decision.counts.found = 1;
    if (hasLine && answer.lineRead) {
        if (old) {
            decision.action = SyncAction::Delete;
            decision.counts.deleted = 1;
        } else if (!answer.sizeKnown || answer.remoteSize != localSize) {
            decision.action = SyncAction::UploadReplace;
            decision.counts.replaced = 1;
        }
        return decision;
    }
    // No line, a failed LIST, or a line that could not be read.
    if (old) {
        decision.action = SyncAction::AlreadyRemoved;
    } else {
        decision.action = SyncAction::UploadNew;
        decision.counts.fresh = 1;
    }
    return decision;
}
