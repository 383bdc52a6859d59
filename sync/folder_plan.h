// The folder mode plan: a pure function from the local folders, what the
// server's listings showed and the policy, to what the run does: folders to
// create, a decision for every local file, leftovers of earlier runs,
// missing files and folders to remove (deepest first). The guard then holds
// back what must not be deleted, once every question the listings left
// open has been answered.
#pragma once

#include "sync/listed_entries.h"
#include "sync/local_folders.h"
#include "sync/sync_decision.h"
#include "sync/sync_policy.h"
#include "tree/file_info.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// No server folder deeper than this below the configured one is listed.
constexpr int maxServerDepth = 256;

// The hidden name an upload goes to before it is renamed over its target:
// the stem, which records a hash of the file's name and its local size and
// time (so a partial upload left by a broken run is continued only onto the
// very file it was begun from), then a random tag, so nobody can foresee the
// name and plant a link there before the upload creates it.
std::string temporaryUploadStem(const TFileInfo& file);
std::string temporaryUploadName(const TFileInfo& file, uint64_t tag);
// Whether a server name has the form of a temporary name: the stem with a
// tag, or one of the shorter forms earlier versions wrote.
bool isTemporaryUploadName(std::string_view name);
// The hash of the file name a temporary name was made for ("" when the name
// has no temporary form): only the local file of that name owns it.
std::string_view temporaryUploadOwner(std::string_view name);
std::string temporaryUploadOwnerOf(const std::string& fileName);

// One server folder as its listing showed it.
struct ServerFolder {
    // Linked: the server shows it as a link; it is never listed or changed.
    enum class State { Unlisted, Missing, Listed, Failed, Linked };
    std::string ftpDir;
    std::string relative;         // below the server root, for the exclude patterns
    std::optional<size_t> local;  // the local folder it mirrors; none for a server-only folder
    State state = State::Unlisted;
    // Sorted by name (the listing's order among equal names kept), so
    // lookups need no index beside them.
    ListedEntries entries;
    std::vector<ServerFolder*> serverOnly;  // its subfolders with no local counterpart
    bool holdsUnlisted = false;  // a subfolder of it is not listed (a link, too deep): it never empties
    bool truncated = false;      // the server cut its listing short: what lies beyond is unknown
    int depth = 0;               // below the configured folder
};

struct FolderPlan {
    struct Step {
        size_t file;  // into the run's file list
        SyncDecision decision;
        FolderAnswer answer;
        bool beyondListing = false;  // not shown by a listing the server cut short: to be looked up
        bool keptUnread = false;     // old, but below a folder the walk could not read completely: kept
        bool heldBack = false;       // a deletion max_delete held back
        // The bytes of the file an earlier upload left under its temporary
        // name, to go on from (resume); 0 when there is none to go on with.
        int64_t resumeFrom = 0;
        std::string resumeName;  // that temporary name, in the file's folder
    };
    std::vector<std::string> createFolders;  // parents first
    std::vector<Step> steps;                 // in the order of the local folders and their files
    std::vector<std::string> leftovers;      // temporary uploads of earlier runs
    std::vector<std::string> missingFiles;
    std::vector<std::string> missingFolders;  // deepest first
    int64_t serverFiles = 0;  // the files the listings showed but temporary uploads, for max_delete_percent
    size_t leftAlone = 0;                     // files in folders that are links on the server
    std::vector<std::string> linkedFolders;   // the first linked folder of each branch
    std::vector<std::string> criticalLines;   // the guard's: why no deletion was made
    int64_t heldBack = 0;                     // the deletions the guard held back
};

// serverFolders[i] is the server side of folders[i]; server-only folders hang
// below them (serverOnly). The decisions of files beyond a cut listing, and
// of those whose listed time is too coarse (AskTime), wait for answers.
FolderPlan planFolders(const std::vector<TFileInfo>& files, const std::vector<LocalFolder>& folders,
                       const std::vector<const ServerFolder*>& serverFolders, const SyncPolicy& policy);

// The guard, once every decision is final: an old file below a folder the
// walk could not read stays; a partial this run goes on from is no leftover; a plan over max_delete, or one that would delete more than
// max_delete_percent of the server's files, makes no deletion (the latter
// not even of leftovers), and says so in criticalLines.
void guardPlan(FolderPlan& plan, const std::vector<TFileInfo>& files, const SyncPolicy& policy);
