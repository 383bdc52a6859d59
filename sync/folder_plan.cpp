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

// The bytes a partial upload of file holds, when there is one to go on with:
// a file under the temporary name of this very size and time, shorter than it.
int64_t partialSize(const ListedEntries& entries, const TFileInfo& file) {
    const std::optional<ListedEntries::Entry> partial = entries.find(temporaryUploadName(file));
    if (!partial || partial->kind != RemoteEntry::Kind::File) return 0;
    return partial->size > 0 && partial->size < file.localSize ? partial->size : 0;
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
        const std::string path = childPath(folder.ftpDir, name);
        if (isTemporaryUploadName(name))
            plan.leftovers.push_back(path);
        else if (!folder.truncated)
            plan.missingFiles.push_back(path);
    }
    for (const ServerFolder* sub : folder.serverOnly) empties = planServerOnly(*sub, policy, plan) && empties;
    if (empties) plan.missingFolders.push_back(folder.ftpDir);
    return empties;
}

}  // namespace

std::string temporaryUploadName(const TFileInfo& file) {
    // A hash keeps the name short whatever the length of the file's own name.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : file.fileName) hash = (hash ^ c) * 1099511628211ull;
    char digits[64];
    std::snprintf(digits, sizeof digits, "%016llx-%llx-%llx", static_cast<unsigned long long>(hash),
                  static_cast<unsigned long long>(file.localSize), static_cast<unsigned long long>(file.localModified));
    return std::string(temporaryPrefix) + digits;
}

bool isTemporaryUploadName(const std::string& name) {
    // Only the program's own forms: the prefix, sixteen lowercase hex digits,
    // and then nothing (earlier versions) or the size and time in hex.
    if (name.rfind(temporaryPrefix, 0) != 0) return false;
    const std::string_view rest = std::string_view(name).substr(temporaryPrefix.size());
    const auto hexDigits = [](std::string_view digits) {
        return !digits.empty() && digits.size() <= 16 && std::all_of(digits.begin(), digits.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
    };
    if (rest.size() < 16 || !hexDigits(rest.substr(0, 16))) return false;
    if (rest.size() == 16) return true;
    if (rest[16] != '-') return false;
    const std::string_view figures = rest.substr(17);
    const size_t dash = figures.find('-');
    return dash != std::string_view::npos && hexDigits(figures.substr(0, dash)) && hexDigits(figures.substr(dash + 1));
}

FolderPlan planFolders(const std::vector<TFileInfo>& files, const std::vector<LocalFolder>& folders,
                       const std::vector<const ServerFolder*>& serverFolders, const SyncPolicy& policy) {
    FolderPlan plan;
    const auto countFiles = [&](auto& self, const ServerFolder& folder) -> void {
        if (folder.state == ServerFolder::State::Listed)
            for (const ListedEntries::Entry entry : folder.entries)
                // The program's own temporary uploads are no files of the site.
                if (entry.kind != RemoteEntry::Kind::Folder && !isTemporaryUploadName(std::string(entry.name)))
                    ++plan.serverFiles;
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
            FolderPlan::Step step{index, decideFolderFile(file.old, file.localSize, file.localModified, answer),
                                  answer, server.truncated && !answer.onServer};
            if (listed && policy.tempUpload && policy.resume) step.resumeFrom = partialSize(server.entries, file);
            plan.steps.push_back(step);
        }
        for (size_t child : local.children) localNames.insert(folders[child].name);
        if (!listed || unread[f]) continue;
        for (const ListedEntries::Entry entry : server.entries) {
            if (entry.kind == RemoteEntry::Kind::Folder) continue;
            const std::string name(entry.name);
            const std::string path = childPath(local.ftpDir, name);
            const std::string relative = local.relative.empty() ? name : local.relative + "/" + name;
            // An excluded name is never touched, whatever it looks like.
            if (policy.exclude.excludes(relative, false)) continue;
            if (isTemporaryUploadName(name)) {
                plan.leftovers.push_back(path);
                continue;
            }
            if (policy.deleteMissing && !server.truncated && localNames.count(entry.name) == 0)
                plan.missingFiles.push_back(path);
        }
        for (const ServerFolder* sub : server.serverOnly) planServerOnly(*sub, policy, plan);
    }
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
    // An upload of this run writes its own temporary name anew.
    if (policy.tempUpload) {
        std::unordered_set<std::string> uploadTemporaries;
        for (const FolderPlan::Step& step : plan.steps) {
            if (!uploads(step.decision.action)) continue;
            const TFileInfo& file = files[step.file];
            uploadTemporaries.insert(childPath(folderOf(file.remotePath), temporaryUploadName(file)));
        }
        std::erase_if(plan.leftovers, [&](const std::string& path) { return uploadTemporaries.count(path) > 0; });
    }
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
