#include "tree/DirectoryList.h"

#include <cerrno>
#include <cstring>

TDirectoryList* DirectoryList = nullptr;

void TDirectoryList::FormCreate() {
    const std::string& name = listFileName;
    // Only a regular file is replaced: a device such as /dev/null is written
    // to as it is. A file that another run holds locked is left alone, and
    // then this run has no list.
    if (isRegularFile(name)) {
        FileHandle probe = FileHandle::openForAppend(name);
        if (!probe.valid()) {
            failure = "Can't write the directory list " + name + ": another program holds it";
            return;
        }
        deleteFile(name);
    }
    errno = 0;
    listHandle = FileHandle::createAlways(name, true);
    if (!listHandle.valid() && !name.empty())
        failure = "Can't write the directory list " + name + ": " + std::strerror(errno != 0 ? errno : EIO);
}

void TDirectoryList::FormDestroy() { closeList(); }

bool TDirectoryList::addEntry(const std::string& text) {
    gathered_ += text;
    if (gathered_.size() >= 64 * 1024) writeGathered();
    return true;
}

void TDirectoryList::writeGathered() {
    errno = 0;
    if (!gathered_.empty() && listHandle.valid() && !listHandle.write(gathered_) && failure.empty())
        failure = "Can't write the directory list " + listFileName + ": " + std::strerror(errno != 0 ? errno : EIO);
    gathered_.clear();
}

bool TDirectoryList::closeList() {
    writeGathered();
    listHandle.close();
    return true;
}
