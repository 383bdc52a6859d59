#include "ftp/connection.h"

#include <exception>

void FtpConnection::connect() {
    if (client_.Connected()) return;
    client_.Connect();
    log_.log(1, "Connected to the FTP server: " + client_.SystemDesc() + "; Client version: " + TIdFTP::VersionText);
}

bool FtpConnection::disconnect(TIdFTP& client) {
    if (client.Connected()) client.Quit();
    return true;
}

bool FtpConnection::createDirectory(const std::string& ftpDir) {
    connect();
    try {
        client_.MakeDir(ftpDir);
        log_.log(1, "Created ftp directory: " + ftpDir);
    } catch (const std::exception&) {
        log_.log(10, "Ftp directory aready exist: " + ftpDir);
    }
    return true;
}
