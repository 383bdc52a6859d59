/*
 * FtpConnection keeps client_ logged in. connect reuses a live connection or logs in with retries;
 * reconnect drops the connection and logs in once, without retries.
 */
#include "ftp/connection.h"

#include "platform/system/interruption.h"


void FtpConnection::connect() {
    // A connection that is connected but out of step is abandoned first, so the check below falls
    // through to a fresh login.
    if (client_.Connected() && client_.OutOfStep()) {
        log_->log(9, "The FTP server closed the connection; connecting again");
        client_.Abandon();
    }
    if (client_.Connected()) return;
    withRetries(
        retry_, [this](const std::string& line) { log_->log(1, line); }, "the login to " + client_.Host,
        [this] { logIn(); }, [] {});
}

void FtpConnection::reconnect() {
    client_.Abandon();
    logIn();
}

void FtpConnection::logIn() {
    client_.Connect();
    log_->log(1, "Connected to the FTP server: " + client_.SystemDesc() + "; Client version: " + TIdFTP::VersionText);
}

bool FtpConnection::disconnect(TIdFTP& client) {
    if (client.Connected()) client.Quit();
    return true;
}
