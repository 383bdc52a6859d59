#include "sync/sync_decision.h"

namespace {

// A file the server does not have: an old one is gone already, a recent one goes up.
SyncDecision notOnServer(bool old, SyncDecision decision) {
    if (old) {
        decision.action = SyncAction::AlreadyRemoved;
    } else {
        decision.action = SyncAction::UploadNew;
        decision.counts.fresh = 1;
    }
    return decision;
}

}  // namespace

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
    return notOnServer(old, decision);
}

SyncDecision decideFolderFile(bool old, int64_t localSize, int64_t localModified, const FolderAnswer& answer) {
    SyncDecision decision;
    // A folder of that name is no copy of the file: the upload will say why it fails.
    if (!answer.onServer || answer.isFolder) return notOnServer(old, decision);
    decision.counts.found = 1;
    if (old) {
        decision.action = SyncAction::Delete;
        decision.counts.deleted = 1;
        return decision;
    }
    const auto replace = [&](SyncAction action) {
        decision.action = action;
        decision.counts.replaced = 1;
        return decision;
    };
    // A link's size and time are its own, not a file's: the file takes its place.
    if (answer.isLink) return replace(SyncAction::UploadReplace);
    if (answer.remoteSize >= 0 && answer.remoteSize != localSize) return replace(SyncAction::UploadReplace);
    if (answer.exactTime) return *answer.exactTime < localModified ? replace(SyncAction::UploadChanged) : decision;
    if (answer.hasTime && answer.precision <= 1)
        return answer.remoteTime < localModified ? replace(SyncAction::UploadChanged) : decision;
    if (!answer.hasTime) {
        if (!answer.timeRefused) decision.action = SyncAction::AskTime;
        return decision;
    }
    // A coarse time: the true time lies in [listed, listed + precision), give
    // or take the server's time zone.
    const int64_t earliest = answer.remoteTime - listingZoneSlack;
    const int64_t latest = answer.remoteTime + answer.precision + listingZoneSlack;
    if (localModified < earliest) return decision;
    if (localModified >= latest) return replace(SyncAction::UploadChanged);
    if (!answer.timeRefused) {
        decision.action = SyncAction::AskTime;
        return decision;
    }
    // No exact time to be had: the listed one, read as UTC, decides.
    return localModified >= answer.remoteTime + answer.precision ? replace(SyncAction::UploadChanged) : decision;
}
