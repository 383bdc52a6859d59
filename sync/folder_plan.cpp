#include "sync/folder_plan.h"

#include "sync/server_paths.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_set>

namespace {

// A constant, not a string object: usable whatever the order of start-up.
constexpr std::string_view temporaryPrefix = ".orbpush-upload-";


FolderAnswer answerFrom(const std::optional<ListedEntries::Entry>& entry) {
    FolderAnswer answer;
    if (!entry) return answer;
    answer.onServer = true;
    answer.isFolder = entry->kind == RemoteEntry::Kind::Folder;
    answer.isLink = entry->kind == RemoteEntry::Kind::Link;
    answer.remoteSize = entry->size;
    answer.hasTime = entry->hasTime;
    answer.remoteTime = entry->modified;
    answer.precision = entry->precision;
    return answer;
}

bool lowerHex(std::string_view digits, size_t most) {
    return !digits.empty() && digits.size() <= most && std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// The partial upload of file to go on from, when there is one: a plain file
// (as the listing shows it: never a link) under a temporary name of this
// very name, size and time, shorter than the file; the longest of them.
std::optional<ListedEntries::Entry> partialOf(const ListedEntries& entries, const TFileInfo& file) {
    const std::string stem = temporaryUploadStem(file);
    std::optional<ListedEntries::Entry> best;
    for (size_t i = entries.lowerBound(stem); i < entries.size(); ++i) {
        const ListedEntries::Entry entry = entries[i];
        if (entry.name.substr(0, stem.size()) != stem) break;
        const std::string_view tag = entry.name.substr(stem.size());
        // The stem alone is what earlier versions wrote.
        if (!tag.empty() && (tag[0] != '-' || tag.size() != 17 || !lowerHex(tag.substr(1), 16))) continue;
        if (entry.kind != RemoteEntry::Kind::File || entry.size <= 0 || entry.size >= file.localSize) continue;
        if (!best || entry.size > best->size) best = entry;
    }
    return best;
}

// The files and folders below a server-only folder; true when the folder
// will be empty once they are gone, and so is removed too.
bool planServerOnly(const ServerFolder& folder, const SyncPolicy& policy, FolderPlan& plan) {
    bool empties = folder.state == ServerFolder::State::Listed && !folder.holdsUnlisted && !folder.truncated;
    for (const ListedEntries::Entry listedEntry : folder.entries) {
        const std::string name(listedEntry.name);
        const std::string relative = folder.relative + "/" + name;
        if (listedEntry.kind == RemoteEntry::Kind::Folder) {
            if (policy.exclude.excludes(relative, true)) empties = false;
            continue;  // the listed subfolders come below
        }
        if (policy.exclude.excludes(relative, false)) {
            empties = false;
            continue;
        }
        // No local file owns a temporary name here: it is a file like any other.
        if (!folder.truncated) plan.missingFiles.push_back(childPath(folder.ftpDir, name));
    }
    for (const ServerFolder* sub : folder.serverOnly) empties = planServerOnly(*sub, policy, plan) && empties;
    if (empties) plan.missingFolders.push_back(folder.ftpDir);
    return empties;
}

}  // namespace

std::string temporaryUploadOwnerOf(const std::string& fileName) {
    // A hash keeps the name short whatever the length of the file's own name.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : fileName) hash = (hash ^ c) * 1099511628211ull;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

std::string temporaryUploadStem(const TFileInfo& file) {
    char figures[40];
    std::snprintf(figures, sizeof figures, "-%llx-%llx", static_cast<unsigned long long>(file.localSize),
                  static_cast<unsigned long long>(file.localModified));
    return std::string(temporaryPrefix) + temporaryUploadOwnerOf(file.fileName) + figures;
}

std::string temporaryUploadName(const TFileInfo& file, uint64_t tag) {
    char digits[18];
    std::snprintf(digits, sizeof digits, "-%016llx", static_cast<unsigned long long>(tag));
    return temporaryUploadStem(file) + digits;
}

std::string_view temporaryUploadOwner(std::string_view name) {
    // Only the program's own forms: the prefix, sixteen lowercase hex digits,
    // and then nothing (the oldest form), the size and time in hex (the
    // next), or those and a tag of sixteen hex digits.
    if (name.substr(0, temporaryPrefix.size()) != temporaryPrefix) return {};
    const std::string_view rest = name.substr(temporaryPrefix.size());
    if (rest.size() < 16 || !lowerHex(rest.substr(0, 16), 16)) return {};
    const std::string_view owner = rest.substr(0, 16);
    if (rest.size() == 16) return owner;
    if (rest[16] != '-') return {};
    std::string_view figures = rest.substr(17);
    for (int field = 0; field < 3; ++field) {
        const size_t dash = figures.find('-');
        const std::string_view digits = figures.substr(0, dash);
        if (!lowerHex(digits, 16) || (field == 2 && digits.size() != 16)) return {};
        if (dash == std::string_view::npos) return field == 0 ? std::string_view() : owner;
        figures = figures.substr(dash + 1);
    }
    return {};
}

bool isTemporaryUploadName(std::string_view name) { return !temporaryUploadOwner(name).empty(); }

FolderPlan planFolders(const std::vector<TFileInfo>& files, const std::vector<LocalFolder>& folders,
                       const std::vector<const ServerFolder*>& serverFolders, const SyncPolicy& policy) {
    FolderPlan plan;
    const auto countFiles = [&](auto& self, const ServerFolder& folder) -> void {
        if (folder.state == ServerFolder::State::Listed)
            for (const ListedEntries::Entry entry : folder.entries)
                if (entry.kind != RemoteEntry::Kind::Folder) ++plan.serverFiles;
        for (const ServerFolder* sub : folder.serverOnly) self(self, *sub);
    };
    for (size_t f = 0; f < folders.size() && f < serverFolders.size(); ++f) countFiles(countFiles, *serverFolders[f]);

    // Below a folder the walk could not read completely, the local side is
    // unknown: nothing there is taken to be missing.
    std::vector<bool> unread(folders.size(), false);
    for (size_t f = 0; f < folders.size(); ++f) {
        const LocalFolder& local = folders[f];
        unread[f] = local.unread || (local.parent && unread[*local.parent]);
        const ServerFolder& server = *serverFolders[f];
        if (server.state == ServerFolder::State::Linked) {
            // The first linked folder of a branch is said once; the files below are left alone.
            if (!local.parent || serverFolders[*local.parent]->state != ServerFolder::State::Linked)
                plan.linkedFolders.push_back(local.ftpDir);
            plan.leftAlone += local.files.size();
            continue;
        }
        if (server.state == ServerFolder::State::Missing || server.state == ServerFolder::State::Failed)
            plan.createFolders.push_back(local.ftpDir);
        const bool listed = server.state == ServerFolder::State::Listed;
        std::unordered_set<std::string_view> localNames;
        for (size_t index : local.files) {
            const TFileInfo& file = files[index];
            localNames.insert(file.fileName);
            const FolderAnswer answer =
                answerFrom(listed ? server.entries.find(file.fileName) : std::optional<ListedEntries::Entry>());
            FolderPlan::Step step{};
            step.file = index;
            step.decision = decideFolderFile(file.old, file.localSize, file.localModified, answer);
            step.answer = answer;
            step.beyondListing = server.truncated && !answer.onServer;
            if (listed && policy.tempUpload && policy.resume)
                if (const std::optional<ListedEntries::Entry> partial = partialOf(server.entries, file)) {
                    step.resumeFrom = partial->size;
                    step.resumeName = std::string(partial->name);
                }
            plan.steps.push_back(step);
        }
        for (size_t child : local.children) localNames.insert(folders[child].name);
        if (!listed || unread[f]) continue;
        // The owners of the temporary names the folder's local files may have
        // left, made only once a name of that form shows.
        std::optional<std::unordered_set<std::string>> owners;
        const auto ownedHere = [&](std::string_view owner) {
            if (!owners) {
                owners.emplace();
                for (size_t index : local.files) owners->insert(temporaryUploadOwnerOf(files[index].fileName));
            }
            return owners->count(std::string(owner)) > 0;
        };
        for (const ListedEntries::Entry entry : server.entries) {
            if (entry.kind == RemoteEntry::Kind::Folder) continue;
            const std::string name(entry.name);
            const std::string path = childPath(local.ftpDir, name);
            const std::string relative = local.relative.empty() ? name : local.relative + "/" + name;
            // An excluded name is never touched, whatever it looks like.
            if (policy.exclude.excludes(relative, false)) continue;
            // A leftover only where this program could have made the name:
            // for a local file of this folder, and no local file's own name.
            const std::string_view owner = temporaryUploadOwner(entry.name);
            if (!owner.empty() && localNames.count(entry.name) == 0 && ownedHere(owner)) {
                plan.leftovers.push_back(path);
                continue;
            }
            if (policy.deleteMissing && !server.truncated && localNames.count(entry.name) == 0)
                plan.missingFiles.push_back(path);
        }
        for (const ServerFolder* sub : server.serverOnly) planServerOnly(*sub, policy, plan);
    }
    // The program's own temporary uploads are no files of the site.
    plan.serverFiles -= static_cast<int64_t>(plan.leftovers.size());
    return plan;
}

void guardPlan(FolderPlan& plan, const std::vector<TFileInfo>& files, const SyncPolicy& policy) {
    // An old file below a folder the walk could not read completely stays.
    for (FolderPlan::Step& step : plan.steps) {
        if (step.decision.action != SyncAction::Delete || !files[step.file].inUnreadFolder) continue;
        step.decision.action = SyncAction::Leave;
        step.decision.counts.deleted = 0;
        step.keptUnread = true;
    }
    // A partial this run goes on from is no leftover.
    std::unordered_set<std::string> continued;
    for (const FolderPlan::Step& step : plan.steps)
        if (uploads(step.decision.action) && step.resumeFrom > 0)
            continued.insert(childPath(folderOf(files[step.file].remotePath), step.resumeName));
    std::erase_if(plan.leftovers, [&](const std::string& path) { return continued.count(path) > 0; });
    size_t oldFiles = 0;
    for (const FolderPlan::Step& step : plan.steps)
        if (step.decision.action == SyncAction::Delete) ++oldFiles;
    const size_t planned = oldFiles + plan.missingFiles.size() + plan.missingFolders.size();
    const bool capped = policy.maxDelete && planned > static_cast<size_t>(*policy.maxDelete);
    // A plan that would empty most of the server (an empty mount, a wrong
    // path) is held whole: no single check could foresee every such case.
    const int64_t fileDeletions = static_cast<int64_t>(oldFiles + plan.missingFiles.size());
    const bool tooLarge = !capped && policy.maxDeletePercent < 100 &&
                          fileDeletions * 100 > static_cast<int64_t>(policy.maxDeletePercent) * plan.serverFiles;
    if (capped)
        plan.criticalLines.push_back(std::to_string(planned) + " deletions planned, more than max_delete allows (" +
                                     std::to_string(*policy.maxDelete) + "): none was made");
    if (tooLarge)
        plan.criticalLines.push_back(std::to_string(fileDeletions) +
                                     " deletions planned, more than max_delete_percent allows (" +
                                     std::to_string(policy.maxDeletePercent) + "% of " +
                                     std::to_string(plan.serverFiles) + "): none was made");
    if (!capped && !tooLarge) return;
    plan.heldBack = capped ? static_cast<int64_t>(planned) : fileDeletions;
    plan.missingFiles.clear();
    plan.missingFolders.clear();
    if (tooLarge) plan.leftovers.clear();
    for (FolderPlan::Step& step : plan.steps) {
        if (step.decision.action != SyncAction::Delete) continue;
        step.decision.action = SyncAction::Leave;
        step.decision.counts.deleted = 0;
        step.heldBack = capped;  // said one by one; the share guard says it once
    }
}
