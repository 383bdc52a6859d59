// TMainForm: the sync pass, which settles every recorded file with the server.
#include "app/Unit1.h"

#include "platform/files.h"
#include "report/LogFileForm.h"

#include <exception>

namespace {

enum class Action { None, Upload, Delete, OldAndAbsent };

}  // namespace

void TMainForm::syncWithFtp() {
    std::vector<std::string> listing;
    // Without a parsed listing line the remote size is unknown: a found file
    // is then uploaded again, so that a changed file is never left stale.
    const bool sizesCompared = ftpType == 1 || ftpType == 2;
    connectFtp();
    for (size_t index = 0; index < fileList.size(); ++index) {
        TFileInfo& entry = fileList[index];
        connectFtp();
        const bool old = isOld(entry, daysToKeep);
        // An old file starts as OldAndAbsent and a recent one as None; only a listed line or a
        // failure below changes that.
        Action action = old ? Action::OldAndAbsent : Action::None;
        try {
            IdFTP1.List(listing, entry.listPath);
            if (!listing.empty()) {
                ++foundCount;
                // Only the first listed line is parsed; parseFileInfo fills the entry, whose
                // remoteSize is compared next.
                parseFileInfo(listing[0], entry);
                if (old) {
                    action = Action::Delete;
                } else if (!sizesCompared || entry.remoteSize != entry.localSize) {
                    action = Action::Upload;
                    // Replaced counts a found recent file sent again: with sizes compared, for
                    // instance local 120 against remote 100; without them, every found recent
                    // file.
                    ++replacedCount;
                }
            } else if (!old) {
                action = Action::Upload;
                ++newCount;
            }
        } catch (const std::exception& e) {
            // A failed LIST or parse makes a recent file count as new and leaves an old one as
            // already absent.
            if (!old) {
                action = Action::Upload;
                ++newCount;
            }
            LogFile->log(1, "Problem while comparing file " + entry.localPath + ": " + e.what());
        }

        Memo1.Add(entry.remotePath);
        Memo1.Add(std::to_string(entry.localSize));
        Memo1.Add(std::to_string(entry.remoteSize));

        switch (action) {
            case Action::Upload:
                Memo1.Add("file does not exist! Uploading");
                Memo1.Add(entry.remotePath);
                LogFile->log(1, "File " + entry.localPath + " does not exist on FTP! Uploading to " + entry.remotePath);
                // The new or replaced count was raised above already; a file that cannot be opened
                // is only logged here.
                if (!canOpenForUpload(entry.localPath)) {
                    LogFile->logCritical("Can't open file for reading: " + entry.localPath);
                    break;
                }
                try {
                    IdFTP1.Put(entry.localPath, entry.remotePath);
                } catch (const std::exception&) {
                    LogFile->logCritical("Problem while uploading file " + entry.localPath);
                }
                break;
            case Action::Delete:
                Memo1.Add("file is old but does exist on FTP! Deleting");
                Memo1.Add(entry.remotePath);
                LogFile->log(1, "File " + entry.localPath + " is old but does exist on FTP! Deleting " + entry.remotePath);
                try {
                    IdFTP1.Delete(entry.remotePath);
                } catch (const std::exception&) {
                    LogFile->logCritical("Problem while deleting file " + entry.remotePath);
                }
                // Raised after the try block, so a deletion that failed is counted as well.
                ++deletedCount;
                break;
            case Action::OldAndAbsent:
                Memo1.Add(entry.localPath);
                if (LogFile->takes(9)) LogFile->log(9, "File " + entry.localPath + " already removed from FTP");
                break;
            case Action::None:
                // None is reached only after a listed line with equal sizes, so listing[0] exists
                // here.
                Memo1.Add(listing[0]);
                if (LogFile->takes(9)) LogFile->log(9, "File " + entry.localPath + " already exist on FTP");
                break;
        }
    }
}
