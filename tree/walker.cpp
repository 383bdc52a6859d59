/*
 * Walks a local tree depth first: each folder's server path goes to the sink before the folder is
 * read, its regular files are recorded as they are read, and its subfolders are walked only once
 * that reading is done. The device and inode pairs of the folders being walked stay on a stack,
 * pushed by StackEntry, so a link back to one of them is skipped. A folder or entry that cannot be
 * read is logged as critical and reported through folderUnread, and the walk goes on.
 */
#include "tree/walker.h"

#include "platform/system/dir_search.h"
#include "platform/system/interruption.h"
#include "platform/system/locale_format.h"
#include "platform/system/text.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

struct Subdirectory {
    std::string name;
    std::pair<dev_t, ino_t> identity;
};

bool holdsLineBreak(const std::string& name) { return name.find_first_of("\r\n") != std::string::npos; }

// For example "bad", a newline and "name.txt" become "bad\nname.txt", with a visible backslash and
// n, so the log line stays one line.
std::string showLineBreaks(const std::string& name) {
    std::string shown;
    for (char c : name) {
        if (c == '\r')
            shown += "\\r";
        else if (c == '\n')
            shown += "\\n";
        else
            shown += c;
    }
    return shown;
}

// Keeps the walk stack in step with the recursion, also when a failure unwinds it.
class StackEntry {
public:
    // Pushes on construction and pops in the destructor, so a throw out of the recursion still
    // leaves the stack as it was.
    StackEntry(std::vector<std::pair<dev_t, ino_t>>& stack, std::pair<dev_t, ino_t> identity) : stack_(stack) {
        stack_.push_back(identity);
    }
    ~StackEntry() { stack_.pop_back(); }
    StackEntry(const StackEntry&) = delete;
    StackEntry& operator=(const StackEntry&) = delete;

private:
    std::vector<std::pair<dev_t, ino_t>>& stack_;
};

}  // namespace

void TreeWalker::walk(const std::string& localDir, const std::string& ftpDir) {
    // Collected while reading and walked only afterwards, so each folder's files come before
    // anything below it.
    std::vector<Subdirectory> subdirectories;
    log_.log(1, "Processing directory " + localDir);
    // Called before the folder is opened, so the server folder is created even when the local one
    // cannot be read; a failure here is not caught in this method.
    sink_.enterDirectory(ftpDir);

    // The root is examined here; every directory below it was examined as an entry.
    std::optional<StackEntry> rootEntry;
    // An empty stack means a top-level call, because every recursive call is made with the child's
    // entry already pushed; rootDir_ is set afresh on each such call.
    if (walkStack_.empty()) {
        rootDir_ = localDir;
        // Kept on the stack for the whole call, so a link back to the root is caught as well.
        if (auto identity = identityOf(localDir)) rootEntry.emplace(walkStack_, *identity);
    }

    int openError = 0;
    std::optional<DirectorySearch> search = DirectorySearch::open(localDir, openError);
    // Its files would be neither uploaded nor reported.
    if (!search) {
        log_.logCritical("Can't read directory " + localDir + ": " + std::strerror(openError));
        sink_.folderUnread(ftpDir);
    }
    if (search) {
        try {
            std::string name;
            while (search->next(name)) {
                throwIfInterrupted();
                if (name == "." || name == "..") {
                    log_.log(9, "Found special entry " + name + ": file attribute 16");
                    continue;
                }
                // Such a name cannot be sent safely on an FTP control connection.
                if (holdsLineBreak(name)) {
                    log_.logCritical("Skipped entry with a line break in its name: " + localDir + "/" +
                                     showLineBreaks(name));
                    continue;
                }
                int errorNumber = 0;
                std::optional<DirEntry> entry = search->examine(name, errorNumber);
                if (!entry) {
                    // A dangling link, a folder on a disk that is not mounted, a
                    // folder without search permission: what it is, is unknown.
                    log_.logCritical("Can't read directory " + localDir + "/" + name + ": " + std::strerror(errorNumber));
                    // The parent's server path is reported, because the entry's kind, and so its
                    // own server path, is unknown.
                    sink_.folderUnread(ftpDir);
                    continue;
                }
                // For example root "tree", folder "tree/my docs" and name "inner.txt" give "my
                // docs/inner.txt".
                if (!exclude_.empty() && exclude_.excludes(relativePath(localDir, name), entry->isDirectory)) {
                    log_.log(9, "Passed over entry " + name + ": excluded");
                    continue;
                }
                const std::string attributes = std::to_string(entry->attributes);
                // Asked once per entry, so the detail texts are built only when they will be
                // logged.
                const bool details = log_.takes(9);
                if (entry->isDirectory) {
                    if (details) log_.log(9, "Found directory " + name + ": file attribute " + attributes);
                    subdirectories.push_back(Subdirectory{name, {entry->device, entry->inode}});
                    continue;
                }
                // A FIFO, socket or device has no content to mirror; reading a FIFO would block the run.
                if (!entry->isRegular) {
                    log_.log(9, "Passed over entry " + name + ": not a regular file");
                    continue;
                }
                // Compared by device and inode, so an own file is passed over whatever path or
                // link reaches it.
                if (std::find(ownFiles_.begin(), ownFiles_.end(), std::make_pair(entry->device, entry->inode)) !=
                    ownFiles_.end()) {
                    log_.log(9, "Passed over entry " + name + ": the run's own file");
                    continue;
                }
                if (details) log_.log(9, "Found file " + name + ": file attribute " + attributes);
                recordFile(localDir, ftpDir, name, *entry);
            }
        } catch (const ERunInterrupted&) {
            throw;
        } catch (const std::exception&) {
            log_.logCritical("Exception while reading directory " + localDir);
            sink_.folderUnread(ftpDir);
        }
    }

    for (const Subdirectory& sub : subdirectories) {
        const std::string childLocal = localDir + "/" + sub.name;
        const std::string childFtp = ftpDir + "/" + sink_.serverName(sub.name);
        // Being on the stack means the folder is an ancestor of this one, the root included.
        if (std::find(walkStack_.begin(), walkStack_.end(), sub.identity) != walkStack_.end()) {
            log_.logCritical("Skipped directory that leads back to a directory above it: " + childLocal);
            // Its server copy, if any, has no local counterpart that was read.
            sink_.folderUnread(ftpDir);
            continue;
        }
        progress_.Add("\nDirectory: " + childLocal + "\n");
        // Pushed for the recursive call and popped at the end of this iteration.
        StackEntry entry(walkStack_, sub.identity);
        walk(childLocal, childFtp);
    }
}

std::string TreeWalker::relativePath(const std::string& localDir, const std::string& name) const {
    // At the root, localDir is rootDir_ itself, so the name alone is the relative path; below it,
    // the root and its "/" are cut off.
    if (localDir.size() <= rootDir_.size()) return name;
    return localDir.substr(rootDir_.size() + 1) + "/" + name;
}

void TreeWalker::recordFile(const std::string& localDir, const std::string& ftpDir, const std::string& name,
                            const DirEntry& entry) {
    TFileInfo record;
    record.localSize = entry.size;
    record.localTime = entry.time;
    record.localModified = entry.modified;
    record.localPath = localDir + "/" + name;
    record.remotePath = ftpDir + "/" + name;
    record.fileName = name;
    record.old = ageRule_.isOld(record);
    const bool recent = !record.old;
    std::string listLine;
    // Built before the record is moved into the sink.
    if (recent) {
        listLine.reserve(record.remotePath.size() + 32);
        // A tab or another control in a name would break the list's columns.
        listLine.assign(showControls(record.remotePath)).append("\t");
        listLine.append(formatDateTimeText(unpackFileTime(entry.time))).append("\n");
    }
    // The record is moved out here, so the progress line below uses name and entry instead.
    sink_.addFile(std::move(record));
    std::string line;
    line.reserve(name.size() + 40);
    line.append(name).append(" ").append(std::to_string(static_cast<int32_t>(entry.time)));
    line.append(" ").append(std::to_string(entry.attributes)).append(" ").append(std::to_string(entry.size));
    progress_.Add(line);
    progress_.fileFound();
    if (recent) list_.addEntry(listLine);
}
