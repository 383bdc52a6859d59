// A real SMTP server for tests: Debian's aiosmtpd running smtp_sink.py on
// 127.0.0.1 at a port the system picks. Every message it accepts is kept as
// files in the given folder; message() reads them back, together with what
// Python's mail parser made of the header (an opinion independent of ours).
// The server stops when the object goes away, and by itself when the test
// process dies.
#pragma once

#include "common_child_process.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct SinkMessage {
    std::string mailFrom;
    std::vector<std::string> rcptTos;
    std::string data;  // the message as received, transparency dots removed
    // Read by Python's mail parser from the header:
    std::string subject;  // RFC 2047 words decoded, folding undone
    std::vector<std::string> fromNames, fromAddresses, toNames, toAddresses;
    std::string dateTimestamp;         // seconds since 1970 named by Date; empty when unreadable
    std::vector<std::string> defects;  // what the parser found wrong; empty for a sound header
};

class SmtpRealServer {
public:
    // Starts the sink; messages go to folder (created when missing).
    explicit SmtpRealServer(const std::string& folder);

    uint16_t port() const { return port_; }
    const std::string& folder() const { return folder_; }

    size_t messageCount() const;
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // The index-th message in the order of arrival, from 0.
    SinkMessage message(size_t index) const;

private:
    std::string folder_;
    ChildProcess process_;
    uint16_t port_ = 0;
};

// The sink's .json files: one object of texts and lists of texts.
using FlatJson = std::map<std::string, std::vector<std::string>>;
FlatJson parseFlatJson(const std::string& text);
