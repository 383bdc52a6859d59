// Small helpers shared by the FTP client tests.
#pragma once

#include "platform/ftpclient/ftp_client.h"
#include "platform/net/tcp_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ftp_test {

inline const std::string userName = "alice";
inline const std::string password = "s3cret-Pw!";

// The commands of a plain login with a 331 to user.
inline std::vector<std::string> loginCommands() {
    return {"user " + userName, "pass " + password, "type I", "syst"};
}

// The login commands followed by more.
inline std::vector<std::string> afterLogin(const std::vector<std::string>& more) {
    std::vector<std::string> commands = loginCommands();
    commands.insert(commands.end(), more.begin(), more.end());
    return commands;
}

inline void configure(TIdFTP& client, uint16_t port, bool passive) {
    client.Host = "127.0.0.1";
    client.Port = port;
    client.User = userName;
    client.Password = password;
    client.Passive = passive;
}

// The message of the failure of type E that action raises; a test failure
// (and an empty text) when it raises none.
template <class E, class Action>
std::string failureOf(Action&& action) {
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected a failure, none was raised";
    return {};
}

// True for one to three digits forming a number below 256.
inline bool isByteNumber(const std::string& text) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return std::stoi(text) < 256;
}

// PORT lines name a port the system picked; this puts fixed words in place
// of its two numbers (after checking they are numbers), so whole command
// lists can be compared.
inline std::vector<std::string> withPortNumbersHidden(std::vector<std::string> commands) {
    const std::string prefix = "PORT 127,0,0,1,";
    for (std::string& line : commands) {
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string numbers = line.substr(prefix.size());
        const size_t comma = numbers.find(',');
        if (comma != std::string::npos && isByteNumber(numbers.substr(0, comma)) &&
            isByteNumber(numbers.substr(comma + 1)))
            line = prefix + "p1,p2";
    }
    return commands;
}

// The command that sets up a data connection, as withPortNumbersHidden shows it.
inline std::string dataSetupCommand(bool passive) { return passive ? "PASV" : "PORT 127,0,0,1,p1,p2"; }

// A loopback port with nobody listening on it (it was free a moment ago).
inline uint16_t portNobodyListensOn() {
    TcpListener listener = TcpListener::listenOn("127.0.0.1");
    return listener.endpoint().port;
}

inline std::string modeName(bool passive) { return passive ? "Passive" : "Active"; }

}  // namespace ftp_test
