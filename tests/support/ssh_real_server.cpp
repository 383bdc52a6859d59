/*
 * Builds a temporary folder with a served root, a state directory holding a fresh host key and an
 * authorized user key, and a spare host key, then starts sshd through the ssh-server launcher
 * under setpriv, retrying on a new port while the log reports the port taken. Known-hosts files
 * are written only after start because they name the port: one with the real host key and one with
 * the spare key for the same host and port. whyItCannotRun checks root, the tool paths and the
 * launcher's "check" mode, using the same line-collecting runToEnd as key generation.
 */
#include "ssh_real_server.h"

#include "ftp_server_host.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const bashBinary = "/bin/bash";
const char* const setprivBinary = "/usr/bin/setpriv";
const char* const sshKeygenBinary = "/usr/bin/ssh-keygen";
// Retries happen only on a port collision; any other start failure is raised on the first attempt.
constexpr int startAttempts = 5;

std::string launcher() {
    // The launcher is found two levels above ORBPUSH_TEST_SUPPORT_DIR; weakly_canonical resolves
    // the "..".
    return fs::weakly_canonical(fs::path(ORBPUSH_TEST_SUPPORT_DIR) / "../../scripts/ssh-server").string();
}

// A missing file gives an empty string, so log() works before sshd has written anything.
std::string fileTextOrNothing(const std::string& path) { return fs::exists(path) ? readFile(path) : std::string(); }

// Every line the child prints until its output ends, then its exit status.
int runToEnd(const std::vector<std::string>& argv, std::string& output) {
    ChildProcess child(argv);
    try {
        // Any std::runtime_error from readLine, with a 30 s limit per line, ends the collection;
        // each line keeps a trailing "\n".
        for (;;) output += child.readLine(std::chrono::seconds(30)) + "\n";
    } catch (const std::runtime_error&) {
        // the output ended
    }
    return child.wait(std::chrono::seconds(30));
}

void makeKey(const std::string& path) {
    std::string output;
    // -N "" gives an empty passphrase, and -f writes both path and path.pub; the failure message
    // carries ssh-keygen's output.
    if (runToEnd({sshKeygenBinary, "-q", "-t", "ed25519", "-N", "", "-C", "orbpush-test", "-f", path}, output) != 0)
        throw std::runtime_error("ssh-keygen failed for " + path + ": " + output);
}

// "ssh-ed25519 AAAA..." of a public key file, without its comment.
std::string keyTypeAndData(const std::string& publicKeyFile) {
    // Keeps the first two whitespace-separated words, type and base64 data, dropping the comment.
    std::istringstream words(readFile(publicKeyFile));
    std::string type, data;
    words >> type >> data;
    return type + " " + data;
}

}  // namespace

std::string RealSshServer::whyItCannotRun() {
    if (::geteuid() != 0) return "the test sshd needs root here (it runs as a user of its own)";
    for (const std::string tool : {bashBinary, setprivBinary, sshKeygenBinary, "/usr/bin/ssh"})
        if (!fs::exists(tool)) return tool + " is missing";
    std::string reason;
    // Exit status 0 means the server can run; otherwise the launcher's output becomes the reason.
    if (runToEnd({bashBinary, launcher(), "check"}, reason) == 0) return {};
    return reason.empty() ? "sshd cannot run here (scripts/ssh-server check)" : reason;
}

RealSshServer::RealSshServer(const std::string& password)
    : root_(folder_ / "root"), state_(folder_ / "state"), userKey_(folder_ / "user_key"),
      knownHosts_(folder_ / "known_hosts"), wrongKnownHosts_(folder_ / "wrong_known_hosts") {
    // The server's user reaches its home and configuration through here.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    makeDirs(root_);
    makeDirs(state_);
    makeKey(state_ + "/host_key");
    makeKey(userKey_);
    makeKey(folder_ / "other_host_key");
    // The user's public key becomes the only authorized key, so key login works with
    // privateKeyFile().
    writeFile(state_ + "/authorized_keys", readFile(userKey_ + ".pub"));
    start(password);
    writeFile(knownHosts_, hostKeyLine() + "\n");
    // Same "[host]:port" as the real line but the spare key, so a client checking it sees a host
    // key mismatch.
    writeFile(wrongKnownHosts_, "[" + std::string(host) + "]:" + std::to_string(port_) + " " +
                                    keyTypeAndData(folder_ / "other_host_key.pub") + "\n");
}

void RealSshServer::start(const std::string& password) {
    // The port is free when picked but may be taken before sshd binds it.
    for (int attempt = 1;; ++attempt) {
        // Truncated on each attempt so the "Address already in use" check sees only this attempt's
        // output.
        writeFile(state_ + "/sshd.log", "");
        port_ = freePort();
        // setpriv: killed when the test process dies; the launcher's shell
        // hands its process over to sshd, so stopping it stops the server.
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            setprivBinary, "--pdeathsig", "KILL", bashBinary, launcher(), "serve", state_, root_, user_, password,
            std::to_string(port_)});
        try {
            waitUntilServing(*process_, port_, "sshd", [this] { return ": " + log(); });
            return;
        } catch (const std::runtime_error&) {
            const bool portTaken = log().find("Address already in use") != std::string::npos;
            stopWithSessions(process_);
            // Attempts 1 to 4 retry on a fresh port after a collision; the fifth, or any other
            // failure, rethrows.
            if (!portTaken || attempt == startAttempts) throw;
        }
    }
}

RealSshServer::~RealSshServer() {
    if (process_) stopWithSessions(process_);
}

std::string RealSshServer::hostKeyLine() const {
    return "[" + std::string(host) + "]:" + std::to_string(port_) + " " + keyTypeAndData(state_ + "/host_key.pub");
}

std::string RealSshServer::log() const { return fileTextOrNothing(state_ + "/sshd.log"); }
