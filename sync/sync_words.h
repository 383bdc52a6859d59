// The log's words for what a sync pass does to a file, the same in both
// listing modes and in a dry run.
#pragma once

#include "sync/sync_decision.h"
#include "tree/file_info.h"

#include <string>

inline std::string uploadingWords(const TFileInfo& entry, SyncAction action = SyncAction::UploadNew) {
    if (action == SyncAction::UploadChanged)
        return "File " + entry.localPath + " was changed after its copy on FTP was made! Uploading to " +
               entry.remotePath;
    return "File " + entry.localPath + " does not exist on FTP! Uploading to " + entry.remotePath;
}

inline std::string deletingWords(const TFileInfo& entry) {
    return "File " + entry.localPath + " is old but does exist on FTP! Deleting " + entry.remotePath;
}

// A deletion max_delete did not allow.
inline std::string heldBackWords(const TFileInfo& entry) { return deletingWords(entry) + " is held back by max_delete"; }

// An old file whose folder, or one above it, the walk could not read completely.
inline std::string keptUnreadWords(const TFileInfo& entry) {
    return "File " + entry.localPath + " is old, but its folder could not be read completely: " + entry.remotePath +
           " is kept on FTP";
}

// A server copy that is a link: the upload takes its place.
inline std::string linkReplacedWords(const std::string& remotePath) {
    return "The server's " + remotePath + " is a link: the upload replaces the link, never what it leads to";
}
