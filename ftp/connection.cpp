#include "ftp/connection.h"

#include "ftp/dry_run.h"
#include "platform/system/interruption.h"

#include <exception>

void FtpConnection::connect() {
    if (client_.Connected() && client_.OutOfStep()) {
        log_.log(9, "The FTP server closed the connection; connecting again");
        client_.Abandon();
    }
    if (client_.Connected()) return;
    withRetries(
        retry_, [this](const std::string& line) { log_.log(1, line); }, "the login to " + client_.Host,
        [this] { logIn(); }, [] {});
}

void FtpConnection::reconnect() {
    client_.Abandon();
    logIn();
}

void FtpConnection::logIn() {
    client_.Connect();
    log_.log(1, "Connected to the FTP server: " + client_.SystemDesc() + "; Client version: " + TIdFTP::VersionText);
}

bool FtpConnection::disconnect(TIdFTP& client) {
    if (client.Connected()) client.Quit();
    return true;
}

bool FtpConnection::createDirectory(const std::string& ftpDir) {
    connect();
    if (announceTo_ != nullptr) {
        announceDryRun(*announceTo_, log_, "Created ftp directory: " + ftpDir);
        return true;
    }
    try {
        client_.MakeDir(ftpDir);
        log_.log(1, "Created ftp directory: " + ftpDir);
    } catch (const ERunInterrupted&) {
        throw;
    } catch (const std::exception&) {
        log_.log(10, "Ftp directory aready exist: " + ftpDir);
    }
    return true;
}
