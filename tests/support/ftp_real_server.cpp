/*
 * Starts support/ftp_server.py under the configured Python as a child process, turning each set
 * option into command-line flags, and takes the port the script reports on its first line of
 * output. When command or session logging is asked for, one temporary folder holds the log files,
 * and commands() and sessionEvents() read them back whole on every call. waitUntilClientsLeft
 * polls sessionEvents() through a shared helper, so it only has something to watch when
 * logSessions was set.
 */
#include "ftp_real_server.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

RealFtpServer::RealFtpServer(const std::string& root, const std::string& user, const std::string& password,
                             const RealFtpServerOptions& options)
    : address_(options.address) {
    std::vector<std::string> argv = {ORBPUSH_PYTHON, std::string(ORBPUSH_TEST_SUPPORT_DIR) + "/ftp_server.py",
                                     "--root", root, "--user", user, "--password", password, "--address", address_,
                                     // The test's own standard input may be anything; the server
                                     // watches for the end of this process instead.
                                     "--stdin-watch", "off", "--max-seconds", "900"};
    if (options.maxConnections > 0) {
        argv.push_back("--max-connections");
        argv.push_back(std::to_string(options.maxConnections));
    }
    if (options.foldCase) argv.push_back("--fold-case");
    if (options.uploadBytesPerSecond > 0) {
        argv.push_back("--upload-rate");
        argv.push_back(std::to_string(options.uploadBytesPerSecond));
    }
    // The folder is created only when at least one log is wanted; otherwise logFolder_ stays null
    // and both paths stay empty, which is what commands() and sessionEvents() test for.
    if (options.logCommands || options.logSessions) logFolder_ = std::make_unique<TempDir>();
    if (options.logCommands) {
        commandLog_ = *logFolder_ / "commands.txt";
        argv.push_back("--command-log");
        argv.push_back(commandLog_);
    }
    if (options.logSessions) {
        sessionLog_ = *logFolder_ / "sessions.txt";
        argv.insert(argv.end(), {"--session-log", sessionLog_});
    }
    // The certificate and key paths are passed exactly as given; requireSessionReuse and
    // cutTlsHandshake only reach the script together with a TLS mode, so with Tls::None they are
    // dropped.
    if (options.tls != RealFtpServerOptions::Tls::None) {
        argv.insert(argv.end(), {"--tls", options.tls == RealFtpServerOptions::Tls::Explicit ? "explicit" : "implicit",
                                 "--tls-cert", options.tlsCertificateFile, "--tls-key", options.tlsKeyFile});
        if (options.requireSessionReuse) argv.push_back("--require-session-reuse");
        if (options.cutTlsHandshake) argv.push_back("--cut-tls-handshake");
    }
    process_ = std::make_unique<ChildProcess>(argv);
    // The first line read from the child is taken as the port; whatever else the script prints
    // later is not read here.
    const std::string line = process_->readLine();
    try {
        // std::stoi throws invalid_argument or out_of_range, both logic_error subclasses, and the
        // range check throws out_of_range too, so a non-numeric line, "0" or "70000" all end in
        // the one runtime_error below. stoi stops at the first non-digit, so "2121 ready" gives
        // 2121.
        const int number = std::stoi(line);
        if (number <= 0 || number > 65535) throw std::out_of_range(line);
        port_ = static_cast<uint16_t>(number);
    } catch (const std::logic_error&) {
        throw std::runtime_error("ftp_server.py did not report its port but: " + line);
    }
}

std::vector<std::string> RealFtpServer::commands() const {
    // A log file that does not exist yet reads as no lines, the same as logging being off.
    if (commandLog_.empty() || !std::filesystem::exists(commandLog_)) return {};
    return splitLines(readFile(commandLog_));
}

std::vector<std::string> RealFtpServer::sessionEvents() const {
    if (sessionLog_.empty() || !std::filesystem::exists(sessionLog_)) return {};
    return splitLines(readFile(sessionLog_));
}

bool RealFtpServer::waitUntilClientsLeft(std::chrono::milliseconds timeout) const {
    return waitUntilEveryConnectionEnded([this] { return sessionEvents(); }, timeout);
}
