// The directory list form: holds the open directory list file, which names
// every recent file with its FTP path and modification time.
#pragma once

#include "platform/files.h"
#include "platform/forms.h"

#include <string>

class TDirectoryList : public TForm {
public:
    TDirectoryList() : TForm("DirectoryList") {}

    // Replaces the configured file with a new empty one.
    void FormCreate() override;
    // Closes the file if it is still open.
    void FormDestroy() override;

    // Writes the text at the end of the file, in one write. Always true.
    bool addEntry(const std::string& text);
    // Closes the file. Always true.
    bool closeList();

    FileHandle listHandle;  // invalid when creating the file failed, and once closed
};

extern TDirectoryList* DirectoryList;
