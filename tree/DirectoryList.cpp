#include "tree/DirectoryList.h"

TDirectoryList* DirectoryList = nullptr;

void TDirectoryList::FormCreate() {
    const std::string& name = listFileName;
    // Only a regular file is replaced: a device such as /dev/null is written
    // to as it is. A file that another run holds locked is left alone, and
    // then this run has no list.
    if (isRegularFile(name)) {
        FileHandle probe = FileHandle::openForAppend(name);
        if (!probe.valid()) return;
        deleteFile(name);
    }
    listHandle = FileHandle::createAlways(name, true);
}

void TDirectoryList::FormDestroy() { closeList(); }

bool TDirectoryList::addEntry(const std::string& text) {
    gathered_ += text;
    if (gathered_.size() >= 64 * 1024) writeGathered();
    return true;
}

void TDirectoryList::writeGathered() {
    if (!gathered_.empty()) listHandle.write(gathered_);
    gathered_.clear();
}

bool TDirectoryList::closeList() {
    writeGathered();
    listHandle.close();
    return true;
}
