// The walk of the local tree: every folder depth first, in the order the
// file system gives the names; each folder is announced before its entries,
// each regular file is recorded, and each recent file goes to the directory list.
#pragma once

#include "platform/system/dir_search.h"
#include "platform/ui/forms.h"
#include "report/run_log.h"
#include "tree/DirectoryList.h"
#include "tree/age_rule.h"
#include "tree/exclude_rule.h"
#include "tree/file_info.h"

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Where the walk hands what it finds.
class WalkSink {
public:
    virtual ~WalkSink() = default;
    // A folder the walk enters, by its server path (the FTP side creates it).
    // A failure here is not the walk's to handle: it ends the walk.
    virtual void enterDirectory(const std::string& ftpDir) = 0;
    // The name a local folder of this name gets on the server.
    virtual std::string serverName(const std::string& localName) const = 0;
    // A file found, its record filled.
    virtual void addFile(TFileInfo record) = 0;
    // The folder of this server path could not be read completely (it could
    // not be opened, an entry could not be examined, or reading broke off):
    // what the server holds at or below it is unknown here, not gone.
    virtual void folderUnread(const std::string& ftpDir) = 0;
};

class TreeWalker {
public:
    TreeWalker(WalkSink& sink, const AgeRule& ageRule, RunLog& log, TMemo& progress, TDirectoryList& list)
        : sink_(sink), ageRule_(ageRule), log_(log), progress_(progress), list_(list) {}

    // Files that are never recorded, by device and inode: the run's own
    // configuration, log and directory list, wherever they lie in the tree
    // (the configuration holds the password).
    void passOver(std::vector<std::pair<dev_t, ino_t>> ownFiles) { ownFiles_ = std::move(ownFiles); }
    // Entries the patterns exclude are neither recorded nor walked into.
    void leaveOut(ExcludeRule exclude) { exclude_ = std::move(exclude); }

    // Walks localDir, mirrored by ftpDir, and everything below it.
    void walk(const std::string& localDir, const std::string& ftpDir);

private:
    // The entry's path below the walk's root, as the exclude patterns see it.
    std::string relativePath(const std::string& localDir, const std::string& name) const;
    void recordFile(const std::string& localDir, const std::string& ftpDir, const std::string& name,
                    const DirEntry& entry);

    WalkSink& sink_;
    const AgeRule& ageRule_;
    RunLog& log_;
    TMemo& progress_;
    TDirectoryList& list_;
    // Directories being walked, from the root down, by device and inode:
    // a link back to one of them would make the walk endless.
    std::vector<std::pair<dev_t, ino_t>> walkStack_;
    std::vector<std::pair<dev_t, ino_t>> ownFiles_;
    ExcludeRule exclude_;
    std::string rootDir_;  // the folder the walk began in, for relative paths
};
