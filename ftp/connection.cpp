// TMainForm: opening and closing the FTP connection, and creating directories.
#include "app/Unit1.h"

#include "report/LogFileForm.h"

#include <exception>

void TMainForm::connectFtp() {
    if (IdFTP1.Connected()) return;
    IdFTP1.Connect();
    LogFile->log(1, "Connected to the FTP server: " + IdFTP1.SystemDesc() + "; Client version: " + TIdFTP::VersionText);
}

bool TMainForm::disconnectFtp() {
    if (IdFTP1.Connected()) IdFTP1.Quit();
    return true;
}

bool TMainForm::createFtpDirectory(const std::string& ftpDir) {
    // A failed connect or login is not ours to handle: it ends the walk.
    connectFtp();
    try {
        IdFTP1.MakeDir(ftpDir);
        LogFile->log(1, "Created ftp directory: " + ftpDir);
    } catch (const std::exception&) {
        // Whatever the cause, the directory is taken to be there already.
        LogFile->log(10, "Ftp directory aready exist: " + ftpDir);
    }
    return true;
}
