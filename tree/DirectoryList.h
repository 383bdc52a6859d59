// The directory list form: holds the open directory list file, which names
// every recent file with its FTP path and modification time.
#pragma once

#include "platform/system/files.h"
#include "platform/ui/forms.h"

#include <string>

class TDirectoryList : public TForm {
public:
    TDirectoryList() : TForm("DirectoryList") {}

    // Takes the file name; called before the create event.
    void configure(const std::string& fileName) { listFileName = fileName; }
    // Replaces the configured file with a new empty one.
    void FormCreate() override;
    // Closes the file if it is still open.
    void FormDestroy() override;

    // Adds the text at the end of the file. Entries are gathered and written
    // 64 KiB at a time, rather than one write each. Always true.
    bool addEntry(const std::string& text);
    // Writes what is gathered and closes the file. Always true.
    bool closeList();

    std::string listFileName;
    // Why the configured list could not be made or written ("" while it could).
    std::string failure;
    FileHandle listHandle;  // invalid when creating the file failed, and once closed

private:
    void writeGathered();

    std::string gathered_;  // entries not yet written
};

extern TDirectoryList* DirectoryList;
