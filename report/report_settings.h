// The parts of the configuration that the log and the report mail use.
#pragma once

#include "platform/smtpclient/smtp_client.h"

#include <cstdint>
#include <string>

struct LogSettings {
    std::string fileName;    // appended to; none means no log file
    int32_t debugLevel = 0;  // highest level written
};

struct MailSettings {
    std::string host;  // none means no report mail
    int32_t port = 25;
    std::string to;    // recipients, comma-separated
    std::string from;  // the sender
    int32_t timeoutSeconds = 120;  // the longest wait for the server; 0 waits forever
    int32_t retries = 0;           // further tries after a transient failure
    SmtpTls tls = SmtpTls::None;
    TlsSettings tlsOptions;
    std::string username;  // none: no authentication
    std::string password;
};
