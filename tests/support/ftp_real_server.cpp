#include "ftp_real_server.h"

#include <stdexcept>

RealFtpServer::RealFtpServer(const std::string& root, const std::string& user, const std::string& password)
    : process_({ORBPUSH_PYTHON, std::string(ORBPUSH_TEST_SUPPORT_DIR) + "/ftp_server.py", "--root", root, "--user",
                user, "--password", password,
                // The test's own standard input may be anything; the server
                // watches for the end of this process instead.
                "--stdin-watch", "off", "--max-seconds", "900"}) {
    const std::string line = process_.readLine();
    try {
        const int number = std::stoi(line);
        if (number <= 0 || number > 65535) throw std::out_of_range(line);
        port_ = static_cast<uint16_t>(number);
    } catch (const std::logic_error&) {
        throw std::runtime_error("ftp_server.py did not report its port but: " + line);
    }
}
