// Small helpers shared by the FTP client tests.
#pragma once

#include "platform/ftp_client.h"
#include "platform/tcp_stream.h"

#include <gtest/gtest.h>

#include <regex>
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

// PORT lines name a port the system picked; this puts fixed words in place
// of its two numbers (after checking they are numbers), so whole command
// lists can be compared.
inline std::vector<std::string> withPortNumbersHidden(std::vector<std::string> commands) {
    static const std::regex portLine(R"(PORT 127,0,0,1,(\d{1,3}),(\d{1,3}))");
    for (std::string& line : commands) {
        std::smatch numbers;
        if (std::regex_match(line, numbers, portLine) && std::stoi(numbers[1]) < 256 && std::stoi(numbers[2]) < 256)
            line = "PORT 127,0,0,1,p1,p2";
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
