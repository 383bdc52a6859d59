// The local tree as folder mode compares it: one record per local folder,
// by its server path, with the indexes of its files in the run's file list
// and of its subfolders. Built from what the walk reports, in walk order
// (every folder before its subfolders).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct LocalFolder {
    std::string ftpDir;                // the server path
    std::string relative;              // the path below the server root, "" for the root
    std::string name;                  // the last part of the server path
    std::optional<size_t> parent;      // none for the root
    std::vector<size_t> files;         // into the run's file list
    std::vector<size_t> children;      // into the folder list
    // The walk could not read it completely: what the server holds here and
    // below is not compared for deletion.
    bool unread = false;
};

class LocalFolderList {
public:
    // A folder the walk enters; files added after it belong to it until the next.
    void enter(const std::string& ftpDir);
    // The file at this index of the file list lies in the folder entered last.
    void addFile(size_t fileIndex);
    // The folder of this server path, entered already, could not be read completely.
    void markUnread(const std::string& ftpDir);

    const std::vector<LocalFolder>& folders() const { return folders_; }
    bool empty() const { return folders_.empty(); }

private:
    std::vector<LocalFolder> folders_;
    // The folders from the root to the one entered last: the walk is depth first.
    std::vector<size_t> path_;
};
