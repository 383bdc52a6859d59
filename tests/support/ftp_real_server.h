// A real FTP server for tests: the system's pyftpdlib, run by
// support/ftp_server.py on 127.0.0.1 with one user who may do everything
// in one root folder. Stopped when the object goes away; it also ends by
// itself should the test process die.
#pragma once

#include "common_child_process.h"

#include <cstdint>
#include <string>

class RealFtpServer {
public:
    RealFtpServer(const std::string& root, const std::string& user, const std::string& password);

    static constexpr const char* host = "127.0.0.1";
    uint16_t port() const { return port_; }

private:
    ChildProcess process_;
    uint16_t port_ = 0;
};
