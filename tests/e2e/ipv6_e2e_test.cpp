// The orbpush program over IPv6: a full mirror against Debian's FTP server
// listening on ::1, in passive and in active mode. On an IPv6 control
// connection the data connections are set up with EPSV and EPRT, never with
// PASV and PORT, whose arguments cannot carry an IPv6 address.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_real_server.h"
#include "tree_fixture.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Binds a stream socket to ::1 (port zero lets the kernel choose one) and reports whether that
// worked, so a host without an IPv6 loopback address answers false; the socket is closed whether
// or not the bind succeeded.
bool hasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The environment changes are made in the test process itself, so they stay in force for every
// later test in it; the binary is handed to the shell as $0 rather than spliced into the command
// text, and only standard output is discarded, leaving standard error visible.
int runOrbpush(const std::string& folder) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("LC_ALL", "C", 1);
    ChildProcess process({"/bin/sh", "-c", "exec \"$0\" >/dev/null", ORBPUSH_BINARY}, folder);
    // Returns the child's exit status, waiting at most 120 seconds for it.
    return process.wait(std::chrono::seconds(120));
}

// Only the verbs: "EPRT |2|::1|40123|" is "EPRT".
std::vector<std::string> verbsOf(const std::vector<std::string>& commands) {
    std::vector<std::string> verbs;
    // When a command has no blank, find gives npos and substr keeps the whole string, so "EPSV"
    // stays "EPSV".
    for (const std::string& command : commands) verbs.push_back(command.substr(0, command.find(' ')));
    return verbs;
}

// The parameter is the passive setting: true expects EPSV on every data connection, false expects
// EPRT.
class Ipv6Mirror : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!hasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1) to listen on";
        RealFtpServerOptions onIpv6;
        onIpv6.address = "::1";
        onIpv6.logCommands = true;
        ftp.emplace(serverRoot, "six", "six-pw", onIpv6);
        const std::string site = work + "/site";
        makeDirs(site + "/docs/img");
        makeDirs(site + "/archive");
        const std::string binary = patternedBytes(200 * 1024);
        writeFile(site + "/index.html", "<html>home</html>\n");
        writeFile(site + "/docs/guide.txt", "read me first\n");
        writeFile(site + "/docs/img/logo.bin", binary);
        // This file gets an old time while days_to_keep is 365, and the test expects it to stay
        // off the server while its folder is still made there.
        writeFileAt(site + "/archive/ancient.txt", "from long ago\n", DateTimeParts{2021, 3, 4, 5, 6, 8, 0});
        writeFile(work + "/orbPush.ini", ConfigBuilder()
                                             .ftp(ftp->port())
                                             .set("ftp_host", "hostname", "::1")
                                             .set("ftp_host", "username", "six")
                                             .set("ftp_host", "password", "six-pw")
                                             .set("ftp_host", "path", "/site")
                                             .set("ftp_host", "passive", GetParam() ? "1" : "0")
                                             .set("ftp_host", "ftp_type", "1")
                                             .set("ftp_host", "days_to_keep", "365")
                                             .set("local", "path", "site")
                                             .set("local", "log", "orbpush.log"));
    }

    TempDir scratch;
    // Members are initialised in declaration order, so scratch must stay declared above serverRoot
    // and work, which take their paths from it.
    std::string serverRoot = [this] {
        makeDirs(scratch / "server");
        return scratch / "server";
    }();
    std::string work = scratch / "work";
    std::optional<RealFtpServer> ftp;
};

TEST_P(Ipv6Mirror, MirrorsTheTreeWithExtendedDataCommands) {
    ASSERT_EQ(runOrbpush(work), 0);
    std::map<std::string, std::string> expected = treeContent(work + "/site");
    expected.erase("archive/ancient.txt");
    EXPECT_EQ(treeContent(serverRoot + "/site"), expected);
    EXPECT_TRUE(fs::is_directory(serverRoot + "/site/archive"));
    const std::vector<std::string> firstLog = logMessages(work + "/orbpush.log");
    // The four counts sit just before the last two log lines, so the slice runs from six lines
    // before the end to two lines before it.
    EXPECT_EQ(std::vector<std::string>(firstLog.end() - 6, firstLog.end() - 2),
              (std::vector<std::string>{"deleted from FTP: 0", "new files uploaded to FTP: 3", "replaced files on FTP: 0",
                                        "already on FTP: 0"}));

    const std::vector<std::string> verbs = verbsOf(ftp->commands());
    const std::string extended = GetParam() ? "EPSV" : "EPRT";
    // One data connection per file: a listing and an upload for each recent
    // file, a listing for the old one.
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), extended), 7) << ::testing::PrintToString(ftp->commands());
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "PASV"), 0);
    EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "PORT"), 0);
    // EPRT names the client's IPv6 address: "|2|::1|port|".
    for (const std::string& command : ftp->commands()) {
        // rfind with position 0 only matches at the start, so this is a prefix test: any EPRT that
        // does not begin with the IPv6 family 2 and address ::1 fails.
        if (command.rfind("EPRT ", 0) == 0) {
            EXPECT_EQ(command.rfind("EPRT |2|::1|", 0), 0u) << command;
        }
    }

    // The listings read over IPv6 settle the second run: nothing to do.
    const auto before = treeContent(serverRoot);
    ASSERT_EQ(runOrbpush(work), 0);
    // The whole served root is compared, so any write, delete or new file during the second run
    // makes this fail.
    EXPECT_EQ(treeContent(serverRoot), before);
    const std::vector<std::string> log = logMessages(work + "/orbpush.log");
    EXPECT_EQ(std::vector<std::string>(log.end() - 6, log.end() - 2),
              (std::vector<std::string>{"deleted from FTP: 0", "new files uploaded to FTP: 0", "replaced files on FTP: 0",
                                        "already on FTP: 3"}));
}

// Runs the test once in active mode (false) and once in passive mode (true).
INSTANTIATE_TEST_SUITE_P(Modes, Ipv6Mirror, ::testing::Values(false, true), ByLabel());

}  // namespace
