// The FTP connection as the walk and the sync pass use it: connected and
// logged in at first use and again after a lost connection, and the
// creation of server directories.
#pragma once

#include "platform/ftpclient/ftp_client.h"
#include "report/run_log.h"

#include <string>

class FtpConnection {
public:
    FtpConnection(TIdFTP& client, RunLog& log) : client_(client), log_(log) {}

    // Connects and logs in unless the control connection is open, and logs
    // the server's system text. A failure passes on: nothing below the run
    // handles it.
    void connect();
    // "MKD"; whatever the failure, the directory is taken to be there already.
    // A failed connect passes on.
    bool createDirectory(const std::string& ftpDir);
    // Quit when the control connection is open.
    static bool disconnect(TIdFTP& client);

private:
    TIdFTP& client_;
    RunLog& log_;
};
