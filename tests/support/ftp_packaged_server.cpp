#include "ftp_packaged_server.h"

#include "ftp_server_host.h"

#include "platform/net/tcp_stream.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace fs = std::filesystem;

namespace {

const char* const bashBinary = "/bin/bash";
const char* const setprivBinary = "/usr/bin/setpriv";
const char* const opensslBinary = "/usr/bin/openssl";
// Passive data ports of one server. A listing or a transfer takes one; a
// test with a few dozen of them stays well inside.
constexpr uint16_t passivePortCount = 32;

// The launcher that knows where the packages were unpacked and how each
// server is configured (the benchmarks start theirs through it too).
std::string launcher() {
    return fs::weakly_canonical(fs::path(ORBPUSH_TEST_SUPPORT_DIR) / "../../scripts/ftp-servers").string();
}

std::string fileTextOrNothing(const std::string& path) { return fs::exists(path) ? readFile(path) : std::string(); }

}  // namespace

const char* PackagedFtpServer::nameOf(Kind kind) { return kind == Kind::PureFtpd ? "pure-ftpd" : "proftpd"; }

std::string PackagedFtpServer::whyItCannotRun(Kind kind) {
    const std::string name = nameOf(kind);
    if (::geteuid() != 0) return name + " needs root here (it confines its user to the served folder)";
    const std::string script = launcher();
    for (const std::string& tool : {std::string(bashBinary), std::string(setprivBinary), std::string(opensslBinary), script})
        if (!fs::exists(tool)) return tool + " is missing";
    // The launcher tells whether the unpacked server loads.
    ChildProcess check({bashBinary, script, "check", name});
    std::string reason;
    try {
        for (;;) reason += (reason.empty() ? "" : " ") + check.readLine(std::chrono::seconds(20));
    } catch (const std::runtime_error&) {
        // the output ended
    }
    if (check.wait(std::chrono::seconds(20)) == 0) return {};
    return reason.empty() ? name + " cannot run here (scripts/ftp-servers check " + name + ")" : reason;
}

PackagedFtpServer::PackagedFtpServer(Kind kind, const std::string& user, const std::string& password)
    : kind_(kind), root_(folder_ / "root"), state_(folder_ / "state") {
    // proftpd looks the served folder up as the user, through this one.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    makeDirs(root_);
    makeDirs(state_);
    port_ = freePort();
    const uint16_t passive = freePassiveRange(passivePortCount);
    // setpriv: killed when the test process dies; the launcher's shell hands
    // its process over to the server, so stopping it stops the server.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        setprivBinary, "--pdeathsig", "KILL", bashBinary, launcher(), "serve", nameOf(kind), state_, root_, user,
        password, std::to_string(port_), std::to_string(passive), std::to_string(passive + passivePortCount - 1)});

    waitUntilServing(*process_, port_, nameOf(kind), [this] { return ": " + log(); });
}

PackagedFtpServer::~PackagedFtpServer() { stopWithSessions(process_); }

std::string PackagedFtpServer::transfers() const { return fileTextOrNothing(state_ + "/transfers.log"); }

std::string PackagedFtpServer::log() const {
    return fileTextOrNothing(state_ + "/server.out") + fileTextOrNothing(state_ + "/proftpd.log") +
           fileTextOrNothing(state_ + "/proftpd.commands.log");
}
