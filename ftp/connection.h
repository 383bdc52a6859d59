// The FTP connection as the run uses it: connected and logged in at first
// use and again after a lost connection.
#pragma once

#include "platform/net/retry.h"
#include "platform/ftpclient/ftp_client.h"
#include "report/run_log.h"

#include <string>

class FtpConnection {
public:
    FtpConnection(TIdFTP& client, RunLog& log, RetryPolicy retry = {}) : client_(client), log_(&log), retry_(retry) {}

    // Where the connection's own lines go from now on.
    void setLog(RunLog& log) { log_ = &log; }

    // Connects and logs in unless the control connection is open, and logs
    // the server's system text. A connection the server closed (or spoke on)
    // while nothing was asked is dropped first. A transient failure of the
    // login is tried again as the retry policy says; the last failure passes
    // on: nothing below the run handles it.
    void connect();
    // Drops the control connection and connects again (before another try).
    void reconnect();
    const RetryPolicy& retry() const { return retry_; }
    // Quit when the control connection is open.
    static bool disconnect(TIdFTP& client);

private:
    void logIn();

    TIdFTP& client_;
    RunLog* log_;
    RetryPolicy retry_;
};
