/*
 * Builds a folder tree from a depth-first walk. Each enter() places a folder under the innermost
 * open folder that holds it, and path_ keeps the indices from the root down; addFile() and
 * markUnread() act on that path, so calls must follow the walk's order.
 */
#include "sync/local_folders.h"

void LocalFolderList::enter(const std::string& ftpDir) {
    LocalFolder folder;
    folder.ftpDir = ftpDir;
    // Climb back to the folder that holds this one.
    while (!path_.empty()) {
        const std::string& above = folders_[path_.back()].ftpDir;
        // A prefix alone is not enough: "/ab" is not held by "/a" because the next character is
        // 'b', while "/a/b" is; an "above" ending in '/', like "/", holds anything longer.
        const bool holds = ftpDir.size() > above.size() && ftpDir.compare(0, above.size(), above) == 0 &&
                           (ftpDir[above.size()] == '/' || above.back() == '/');
        if (holds) break;
        path_.pop_back();
    }
    const size_t index = folders_.size();
    if (!path_.empty()) {
        LocalFolder& parent = folders_[path_.back()];
        folder.parent = path_.back();
        folder.name = ftpDir.substr(ftpDir.find_last_of('/') + 1);
        // Children of the root get their bare name, with no leading slash.
        folder.relative = parent.relative.empty() ? folder.name : parent.relative + "/" + folder.name;
        parent.children.push_back(index);
    }
    folders_.push_back(std::move(folder));
    path_.push_back(index);
}

void LocalFolderList::addFile(size_t fileIndex) {
    // A file given before any enter() belongs to no folder and is dropped.
    if (!path_.empty()) folders_[path_.back()].files.push_back(fileIndex);
}

void LocalFolderList::markUnread(const std::string& ftpDir) {
    // The walk is depth first: the folder is on the path from the root.
    for (auto index = path_.rbegin(); index != path_.rend(); ++index) {
        if (folders_[*index].ftpDir != ftpDir) continue;
        folders_[*index].unread = true;
        return;
    }
}
