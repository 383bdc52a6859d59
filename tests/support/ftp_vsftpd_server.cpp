#include "ftp_vsftpd_server.h"

#include "ftp_server_host.h"

#include "platform/net/tcp_stream.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace fs = std::filesystem;

namespace {

const char* const vsftpdBinary = "/usr/sbin/vsftpd";
const char* const unshareBinary = "/usr/bin/unshare";
const char* const setprivBinary = "/usr/bin/setpriv";
const char* const opensslBinary = "/usr/bin/openssl";
// How many passive data ports the server has: connections in TIME_WAIT do
// not block them (vsftpd binds with address reuse), so a few are plenty.
constexpr uint16_t passivePortCount = 16;

// A user id that /etc/passwd does not name.
unsigned unusedUserId(const std::vector<std::string>& passwdLines) {
    std::set<unsigned> taken;
    for (const std::string& line : passwdLines) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        try {
            taken.insert(static_cast<unsigned>(std::stoul(line.substr(second + 1))));
        } catch (const std::exception&) {
        }
    }
    unsigned id = 64123;
    while (taken.count(id) != 0) ++id;
    return id;
}

// The lines of a colon-separated user file without those of user, with line added.
std::string withUser(const std::vector<std::string>& lines, const std::string& user, const std::string& line) {
    std::string text;
    for (const std::string& existing : lines)
        if (existing.rfind(user + ":", 0) != 0) text += existing + "\n";
    return text + line + "\n";
}

std::string passwordHash(const std::string& password) {
    ChildProcess hasher({opensslBinary, "passwd", "-6", "-salt", "orbpushtests", password});
    const std::string hash = hasher.readLine();
    if (hasher.wait() != 0 || hash.rfind("$6$", 0) != 0) throw std::runtime_error("vsftpd: cannot hash the password");
    return hash;
}

}  // namespace

std::string VsftpdServer::whyItCannotRun() {
    if (::geteuid() != 0) return "vsftpd needs root here (it switches to the test user and binds the user files)";
    for (const char* tool : {vsftpdBinary, unshareBinary, setprivBinary, opensslBinary})
        if (!fs::exists(tool)) return std::string(tool) + " is not installed";
    // A mount namespace of its own holds the test user.
    ChildProcess probe({unshareBinary, "--mount", "--propagation", "private", "/bin/true"});
    if (probe.wait() != 0) return "no mount namespace can be made here (unshare --mount failed)";
    return {};
}

VsftpdServer::VsftpdServer(const std::string& user, const std::string& password, const TestCertificate& certificate)
    : VsftpdServer(user, password, &certificate) {}

VsftpdServer::VsftpdServer(const std::string& user, const std::string& password)
    : VsftpdServer(user, password, nullptr) {}

VsftpdServer::VsftpdServer(const std::string& user, const std::string& password, const TestCertificate* certificate)
    : root_(folder_ / "root"), logFile_(folder_ / "vsftpd.log") {
    // The user reaches its folder through this one.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    makeDirs(root_);
    makeDirs(folder_ / "empty");  // where vsftpd confines its unprivileged part

    const std::vector<std::string> passwd = splitLines(readFile("/etc/passwd"));
    const unsigned id = unusedUserId(passwd);
    const std::string ids = std::to_string(id) + ":" + std::to_string(id);
    writeFile(folder_ / "passwd", withUser(passwd, user, user + ":x:" + ids + "::" + root_ + ":/bin/sh"));
    // Only the test user needs a password here: no copy of the machine's is made.
    writeFile(folder_ / "shadow", user + ":" + passwordHash(password) + ":19000:0:99999:7:::\n");
    fs::permissions(folder_ / "shadow", fs::perms::owner_read | fs::perms::owner_write);
    if (::chown(root_.c_str(), id, id) != 0) throw std::runtime_error("vsftpd: cannot give the folder to the user");

    port_ = freePort();
    const uint16_t passive = freePassiveRange(passivePortCount);
    const std::string config = folder_ / "vsftpd.conf";
    writeFile(config,
              "listen=YES\n"
              "listen_ipv6=NO\n"
              "listen_address=127.0.0.1\n"
              "listen_port=" + std::to_string(port_) + "\n"
              "background=NO\n"
              "anonymous_enable=NO\n"
              "local_enable=YES\n"
              "write_enable=YES\n"
              "local_umask=022\n"
              "chroot_local_user=YES\n"
              "allow_writeable_chroot=YES\n"
              "local_root=" + root_ + "\n"
              "pasv_enable=YES\n"
              "pasv_min_port=" + std::to_string(passive) + "\n"
              "pasv_max_port=" + std::to_string(passive + passivePortCount - 1) + "\n"
              "port_enable=YES\n"
              "connect_from_port_20=NO\n" +
              (certificate == nullptr ? std::string("ssl_enable=NO\n") :
              "ssl_enable=YES\n"
              "ssl_sslv2=NO\n"
              "ssl_sslv3=NO\n"
              "ssl_tlsv1=YES\n"
              // The old default names a cipher that neither an EC key nor
              // today's OpenSSL allows.
              "ssl_ciphers=HIGH\n"
              "ssl_request_cert=NO\n"
              "require_ssl_reuse=YES\n"
              "force_local_data_ssl=YES\n"
              "force_local_logins_ssl=YES\n"
              "rsa_cert_file=" + certificate->certificateFile + "\n"
              "rsa_private_key_file=" + certificate->keyFile + "\n"
              "debug_ssl=YES\n") +
              "secure_chroot_dir=" + (folder_ / "empty") + "\n"
              "pam_service_name=vsftpd\n"
              // Sandboxes of its own that a container may not allow.
              "seccomp_sandbox=NO\n"
              "isolate=NO\n"
              "isolate_network=NO\n"
              "vsftpd_log_file=" + logFile_ + "\n"
              "log_ftp_protocol=YES\n"
              "xferlog_enable=YES\n"
              "xferlog_std_format=NO\n"
              // A session whose client went away without a word ends soon.
              "accept_timeout=20\n"
              "connect_timeout=20\n"
              "data_connection_timeout=30\n"
              "idle_session_timeout=60\n");

    // setpriv: killed when the test process dies; unshare and the shell
    // hand their process over to vsftpd, so stopping it stops the server.
    const std::string start = "mount --bind '" + (folder_ / "passwd") + "' /etc/passwd && mount --bind '" +
                              (folder_ / "shadow") + "' /etc/shadow && exec " + vsftpdBinary + " '" + config + "'";
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        setprivBinary, "--pdeathsig", "KILL", unshareBinary, "--mount", "--propagation", "private", "/bin/sh", "-c",
        start});

    waitUntilServing(*process_, port_, "vsftpd", [] { return std::string(" (its reason is on standard error)"); });
}

VsftpdServer::~VsftpdServer() { stopWithSessions(process_); }

std::vector<std::string> VsftpdServer::handshakes() const {
    // DEBUG: Client "127.0.0.1", "SSL version: TLSv1.3, SSL cipher: TLS_AES_256_GCM_SHA384, reused, no cert"
    std::vector<std::string> found;
    const std::string version = "\"SSL version: ";
    for (const std::string& line : splitLines(log())) {
        const size_t at = line.find(version);
        if (at == std::string::npos) continue;
        const size_t versionEnd = line.find(',', at);
        const size_t cipherEnd = versionEnd == std::string::npos ? versionEnd : line.find(", ", versionEnd + 1);
        const size_t reuseEnd = cipherEnd == std::string::npos ? cipherEnd : line.find(',', cipherEnd + 2);
        if (reuseEnd == std::string::npos) continue;
        found.push_back(line.substr(at + version.size(), versionEnd - at - version.size()) + ", " +
                        line.substr(cipherEnd + 2, reuseEnd - cipherEnd - 2));
    }
    return found;
}

std::string VsftpdServer::log() const { return fs::exists(logFile_) ? readFile(logFile_) : std::string(); }
