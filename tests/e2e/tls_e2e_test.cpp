// The orbpush program end to end over TLS, against pyftpdlib's FTPS handler
// (which refuses logins and data connections in plain text and, here, any
// data connection that does not resume the control connection's session)
// and aiosmtpd with STARTTLS and a login: a mirror kept over several runs,
// explicit and implicit, passive and active; certificates pinned by their
// fingerprint; and every way the secure connection can be refused, each
// ending the run as the configuration promises, with nothing sent after the
// refusal and never a fall back to plain text.
#include "case_names.h"
#include "common_test_certificates.h"
#include "config_builder.h"
#include "ftp_real_server.h"
#include "platform/net/reply_reader.h"
#include "smtp_real_server.h"
#include "tree_fixture.h"
#include "run_summary.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <tuple>

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
using FtpServerTls = RealFtpServerOptions::Tls;
using MailServerTls = SmtpRealServerOptions::Tls;

const std::string ftpUser = "mirror";
const std::string ftpPassword = "s3cret-pw";
const std::string mailUser = "reports@example.org";
const std::string mailPassword = "m4il-Secret!";

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs orbpush in folder through the shell with the console front end and
// the C locale, the mail password in the environment (as a scheduler would
// keep it out of the file); standard output and standard error are caught
// in files.
Outcome runOrbpush(const std::string& folder, const std::string& mailPasswordGiven = mailPassword) {
    TempDir caught;
    const std::string out = caught / "out", err = caught / "err";
    ChildProcess process({"/bin/sh", "-c",
                          "cd '" + folder +
                              "' && env -u DISPLAY -u WAYLAND_DISPLAY -u ORBPUSH_FTP_PASSWORD LC_ALL=C "
                              "ORBPUSH_MAIL_PASSWORD='" + mailPasswordGiven + "' '" + ORBPUSH_BINARY + "' >'" + out +
                              "' 2>'" + err + "' </dev/null"});
    Outcome outcome;
    outcome.status = process.wait(std::chrono::seconds(120));
    outcome.out = readFile(out);
    outcome.err = readFile(err);
    return outcome;
}

Lines logMessages(const std::string& path) {
    Lines messages;
    if (!fs::exists(path)) return messages;
    for (const std::string& line : splitLines(readFile(path))) messages.push_back(line.substr(std::min<size_t>(20, line.size())));
    return messages;
}

// The configuration holds the FTP password: for its owner's eyes only.
void writeConfig(const std::string& path, const std::string& text) {
    writeFile(path, text);
    ::chmod(path.c_str(), 0600);
}


// The FTP server's commands with the blank after argument-less ones dropped.
Lines commandsOf(const RealFtpServer& server) {
    Lines commands = server.commands();
    for (std::string& line : commands) line = trimControls(line);
    return commands;
}

// The commands of the given verbs.
Lines withVerbs(const Lines& commands, const std::set<std::string>& verbs) {
    Lines found;
    for (const std::string& line : commands)
        if (verbs.count(line.substr(0, line.find(' '))) != 0) found.push_back(line);
    return found;
}

// The mail server's commands, "EHLO" standing for "EHLO " and the host
// name. The client does not wait for the answer to QUIT but closes at once,
// and the server may drop that line with the connection before it reads it:
// a final QUIT is left out.
Lines mailCommandsOf(const SmtpRealServer& server) {
    Lines commands = server.commands();
    if (!commands.empty() && commands.back() == "QUIT") commands.pop_back();
    for (std::string& line : commands)
        if (line.rfind("EHLO ", 0) == 0) line = "EHLO";
    return commands;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A certificate the test authority issued for another host, elsewhere.example.
const TestCertificate& misnamedCertificate() {
    static const TempDir folder;
    static const TestCertificate made = [] {
        TestCertificate files{folder / "misnamed.pem", folder / "misnamed.key", ""};
        writeFile(folder / "misnamed.cnf",
                  "[req]\ndistinguished_name=name\nx509_extensions=server\nprompt=no\n"
                  "[name]\nCN=elsewhere.example\n"
                  "[server]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:elsewhere.example\n"
                  "authorityKeyIdentifier=keyid:always\n");
        ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-config", folder / "misnamed.cnf", "-newkey", "ec",
                              "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", files.keyFile, "-out",
                              files.certificateFile, "-days", "7", "-CA", testCertificates().authority.certificateFile,
                              "-CAkey", testCertificates().authority.keyFile});
        if (openssl.wait() != 0) throw std::runtime_error("openssl could not make the misnamed certificate");
        return files;
    }();
    return made;
}

enum class Certificate { Signed, SelfSigned, Misnamed };

const TestCertificate& certificateFile(Certificate which) {
    switch (which) {
    case Certificate::SelfSigned:
        return testCertificates().selfSigned;
    case Certificate::Misnamed:
        return misnamedCertificate();
    case Certificate::Signed:
        break;
    }
    return testCertificates().signedServer;
}

RealFtpServerOptions ftpServerOptions(FtpServerTls tls, Certificate certificate, bool cut = false) {
    RealFtpServerOptions options;
    options.tls = tls;
    options.tlsCertificateFile = certificateFile(certificate).certificateFile;
    options.tlsKeyFile = certificateFile(certificate).keyFile;
    options.requireSessionReuse = true;
    options.cutTlsHandshake = cut;
    options.logCommands = true;
    options.logSessions = true;
    return options;
}

SmtpRealServerOptions mailServerOptions(MailServerTls tls, Certificate certificate, bool cut = false) {
    SmtpRealServerOptions options;
    options.tls = tls;
    options.tlsCertificateFile = certificateFile(certificate).certificateFile;
    options.tlsKeyFile = certificateFile(certificate).keyFile;
    options.authUser = mailUser;
    options.authPassword = mailPassword;
    options.cutTlsHandshake = cut;
    return options;
}

// Every connection the FTP server saw was TLS, and every data connection
// resumed its control connection's session.
void expectEverythingSecured(const RealFtpServer& server) {
    ASSERT_TRUE(server.waitUntilClientsLeft());
    const Lines events = server.sessionEvents();
    const auto count = [&events](const std::string& event) { return std::count(events.begin(), events.end(), event); };
    EXPECT_GT(count("connect"), 0);
    EXPECT_EQ(count("control TLSv1.3"), count("connect")) << testing::PrintToString(events);
    const auto data = std::count_if(events.begin(), events.end(),
                                    [](const std::string& event) { return event.rfind("data ", 0) == 0; });
    EXPECT_GT(data, 0);
    EXPECT_EQ(count("data TLSv1.3 resumed"), data) << testing::PrintToString(events);
}

// ---------------------------------------------------------------------------
// A mirror kept over several runs, every byte over TLS.

struct FtpsMode {
    const char* label;
    FtpServerTls server;
    const char* key;  // [ftp_host] tls
};
const FtpsMode ftpsModes[] = {{"explicit", FtpServerTls::Explicit, "explicit"},
                              {"implicit", FtpServerTls::Implicit, "implicit"}};

class FtpsMirror : public testing::TestWithParam<std::tuple<FtpsMode, bool>> {
protected:
    const FtpsMode& mode() const { return std::get<0>(GetParam()); }
    bool passive() const { return std::get<1>(GetParam()); }

    void SetUp() override {
        const std::string site = work + "/tree";
        makeDirs(site + "/docs/img");
        makeDirs(site + "/archive");
        recent = yesterdayMorning();
        const std::string binary = patternedBytes(300 * 1024);
        writeFileAt(site + "/index.html", "<html>home</html>\n", recent);
        writeFileAt(site + "/notes.txt", "notes\n", recent);
        writeFileAt(site + "/docs/guide.txt", "read me first\n", recent);
        writeFileAt(site + "/docs/img/logo.bin", binary, recent);
        writeFileAt(site + "/archive/ancient.txt", "from long ago\n", DateTimeParts{2021, 3, 4, 5, 6, 8, 0});
        const std::string authority = testCertificates().authority.certificateFile;
        writeConfig(work + "/orbPush.ini", ConfigBuilder::treeOnSite(ftp.port())
                                               .set("ftp_host", "username", ftpUser)
                                               .set("ftp_host", "password", ftpPassword)
                                               .set("ftp_host", "passive", passive() ? "1" : "0")
                                               .set("ftp_host", "ftp_type", "1")
                                               .set("ftp_host", "days_to_keep", "365")
                                               .set("ftp_host", "tls", mode().key)
                                               .set("ftp_host", "tls_ca_file", authority)
                                               .mail(mail.port())
                                               .set("mail", "from", "orbpush@example.org")
                                               .set("mail", "tls", "starttls")
                                               .set("mail", "tls_ca_file", authority)
                                               .set("mail", "username", mailUser));
    }

    TempDir scratch;
    std::string serverRoot = [this] {
        makeDirs(scratch / "server");
        return scratch / "server";
    }();
    std::string work = scratch / "work";
    RealFtpServer ftp{serverRoot, ftpUser, ftpPassword, ftpServerOptions(mode().server, Certificate::Signed)};
    SmtpRealServer mail{scratch / "mail", mailServerOptions(MailServerTls::StartTls, Certificate::Signed)};
    DateTimeParts recent;
};

INSTANTIATE_TEST_SUITE_P(Modes, FtpsMirror, testing::Combine(testing::ValuesIn(ftpsModes), testing::Bool()),
                         ByLabel());

TEST_P(FtpsMirror, MirrorsThenKeepsStillThenUploadsAChangeAndDeletesAnOldFile) {
    // The first run mirrors everything recent.
    const Outcome first = runOrbpush(work);
    ASSERT_EQ(first.status, 0) << first.err;
    std::map<std::string, std::string> expected = treeContent(work + "/tree");
    expected.erase("archive/ancient.txt");
    EXPECT_EQ(treeContent(serverRoot + "/site"), expected);
    EXPECT_EQ(latestCounts(logMessages(work + "/run.log")), counts(0, 4, 0, 0));
    EXPECT_FALSE(holds(first.err, "not checked")) << first.err;
    expectEverythingSecured(ftp);
    const Lines firstCommands = commandsOf(ftp);
    // The login never crossed in plain text: with explicit TLS it follows AUTH TLS.
    ASSERT_FALSE(firstCommands.empty());
    EXPECT_EQ(firstCommands.front(), mode().server == FtpServerTls::Explicit ? "AUTH TLS" : "USER " + ftpUser);
    EXPECT_EQ(withVerbs(firstCommands, {"STOR"}).size(), 4u);

    // The second run finds everything in place and changes nothing.
    const auto before = treeContent(serverRoot);
    const Outcome second = runOrbpush(work);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(treeContent(serverRoot), before);
    EXPECT_EQ(latestCounts(logMessages(work + "/run.log")), counts(0, 0, 0, 4));
    expectEverythingSecured(ftp);
    const Lines afterSecond = commandsOf(ftp);
    const Lines secondCommands(afterSecond.begin() + static_cast<long>(firstCommands.size()), afterSecond.end());
    EXPECT_EQ(withVerbs(secondCommands, {"STOR", "DELE"}), Lines{});
    EXPECT_EQ(withVerbs(secondCommands, {"LIST"}).size(), 5u);  // each file looked up once

    // The third run uploads a changed file and a new one, and deletes a file
    // on the server that is too old to keep.
    writeFileAt(work + "/tree/docs/guide.txt", "read me first, then the rest\n", recent);
    writeFileAt(work + "/tree/docs/new.txt", "new\n", recent);
    makeDirs(serverRoot + "/site/archive");
    writeFile(serverRoot + "/site/archive/ancient.txt", "from long ago\n");
    const size_t beforeThird = commandsOf(ftp).size();
    const Outcome third = runOrbpush(work);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(readFile(serverRoot + "/site/docs/guide.txt"), "read me first, then the rest\n");
    EXPECT_EQ(readFile(serverRoot + "/site/docs/new.txt"), "new\n");
    EXPECT_FALSE(fs::exists(serverRoot + "/site/archive/ancient.txt"));
    EXPECT_EQ(latestCounts(logMessages(work + "/run.log")), counts(1, 1, 1, 3));
    expectEverythingSecured(ftp);
    const Lines all = commandsOf(ftp);
    const Lines thirdCommands(all.begin() + static_cast<long>(beforeThird), all.end());
    Lines changes = withVerbs(thirdCommands, {"STOR", "DELE"});
    std::sort(changes.begin(), changes.end());
    EXPECT_EQ(changes, (Lines{"DELE /site/archive/ancient.txt", "STOR /site/docs/guide.txt", "STOR /site/docs/new.txt"}));

    // Each run's report came over STARTTLS after the login.
    ASSERT_TRUE(mail.waitForMessages(3));
    for (size_t i = 0; i < 3; ++i) {
        const SinkMessage report = mail.message(i);
        EXPECT_EQ(report.authLogin, mailUser) << "report " << i;
        EXPECT_EQ(report.tlsVersion, "TLSv1.3") << "report " << i;
        EXPECT_TRUE(holds(mailBody(report), "Update successful.")) << mailBody(report);
    }
}

// Folder listing over TLS: every connection of the run is TLS, every data
// connection resumes its control connection's session, and an unchanged
// tree is left alone.
TEST(FtpsFolderMode, SeveralConnectionsAllSecuredAndAnUnchangedTreeLeftAlone) {
    TempDir scratch;
    makeDirs(scratch / "server");
    const std::string serverRoot = scratch / "server";
    const std::string work = scratch / "work";
    makeDirs(work + "/tree/docs");
    makeDirs(work + "/tree/my pages");
    const DateTimeParts recent = yesterdayMorning();
    writeFileAt(work + "/tree/index.html", "<html>home</html>\n", recent);
    writeFileAt(work + "/tree/docs/guide.txt", "read me first\n", recent);
    writeFileAt(work + "/tree/my pages/a b.txt", "a page\n", recent);
    RealFtpServer ftp{serverRoot, ftpUser, ftpPassword, ftpServerOptions(FtpServerTls::Explicit, Certificate::Signed)};
    writeConfig(work + "/orbPush.ini", ConfigBuilder::treeOnSite(ftp.port())
                                           .set("ftp_host", "username", ftpUser)
                                           .set("ftp_host", "password", ftpPassword)
                                           .set("ftp_host", "passive", "1")
                                           .set("ftp_host", "tls", "explicit")
                                           .set("ftp_host", "tls_ca_file", testCertificates().authority.certificateFile)
                                           .set("sync", "listing", "folder")
                                           .set("sync", "connections", "3"));
    const Outcome first = runOrbpush(work);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(treeContent(serverRoot + "/site"), treeContent(work + "/tree"));
    EXPECT_EQ(latestCounts(logMessages(work + "/run.log")), counts(0, 3, 0, 0));
    expectEverythingSecured(ftp);

    const size_t beforeSecond = commandsOf(ftp).size();
    const Outcome second = runOrbpush(work);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(latestCounts(logMessages(work + "/run.log")), counts(0, 0, 0, 3));
    expectEverythingSecured(ftp);
    const Lines all = commandsOf(ftp);
    const Lines secondCommands(all.begin() + static_cast<long>(beforeSecond), all.end());
    EXPECT_EQ(withVerbs(secondCommands, {"STOR", "DELE", "MKD", "RNFR"}), Lines{});
    EXPECT_EQ(withVerbs(secondCommands, {"MLSD"}).size(), 3u) << "one listing per folder";
}

// ---------------------------------------------------------------------------
// A certificate pinned by its fingerprint is accepted whoever issued it.

TEST(PinnedCertificates, SelfSignedServersAreAcceptedByTheirFingerprints) {
    TempDir scratch;
    makeDirs(scratch / "server");
    const std::string work = scratch / "work";
    makeDirs(work + "/tree");
    writeFile(work + "/tree/page.html", "<p>pinned</p>\n");
    RealFtpServer ftp(scratch / "server", ftpUser, ftpPassword,
                      ftpServerOptions(FtpServerTls::Explicit, Certificate::SelfSigned));
    SmtpRealServer mail(scratch / "mail", mailServerOptions(MailServerTls::StartTls, Certificate::SelfSigned));
    // The FTP key as 64 lower-case digits, the mail key as colon-separated pairs.
    std::string bareDigits = testCertificates().selfSigned.sha256;
    bareDigits.erase(std::remove(bareDigits.begin(), bareDigits.end(), ':'), bareDigits.end());
    std::transform(bareDigits.begin(), bareDigits.end(), bareDigits.begin(), ::tolower);
    writeConfig(work + "/orbPush.ini", ConfigBuilder::treeOnSite(ftp.port())
                                           .set("ftp_host", "username", ftpUser)
                                           .set("ftp_host", "password", ftpPassword)
                                           .set("ftp_host", "tls", "explicit")
                                           .set("ftp_host", "tls_fingerprint", bareDigits)
                                           .mail(mail.port())
                                           .set("mail", "tls", "starttls")
                                           .set("mail", "tls_fingerprint", testCertificates().selfSigned.sha256)
                                           .set("mail", "username", mailUser));

    const Outcome run = runOrbpush(work);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(scratch / "server/site/page.html"), "<p>pinned</p>\n");
    expectEverythingSecured(ftp);
    ASSERT_TRUE(mail.waitForMessages(1));
    EXPECT_EQ(mail.message(0).tlsVersion, "TLSv1.3");
    EXPECT_EQ(mail.message(0).authLogin, mailUser);
    EXPECT_FALSE(holds(readFile(work + "/run.log"), "not checked"));
}

// ---------------------------------------------------------------------------
// The FTP server's TLS refused: the run ends as a refused login does (status
// 1, the reason on the console, in the log and in the mail), and the server
// hears nothing after the upgrade failed.

struct FtpRefusal {
    const char* label;
    FtpServerTls server;  // None: a server without TLS
    Certificate certificate;
    bool cut;
    const char* tls;       // [ftp_host] tls
    const char* hostname;  // [ftp_host] hostname
    bool pinOtherCertificate;
    std::string reason;  // the failure text (a fingerprint mismatch goes on with the one presented)
    Lines commands;      // all the server ever got
    Lines events;        // what became of the connection
};

const FtpRefusal ftpRefusals[] = {
    {"untrusted certificate", FtpServerTls::Explicit, Certificate::SelfSigned, false, "explicit", "127.0.0.1", false,
     "certificate verify failed: self-signed certificate", {"AUTH TLS"}, {"connect", "disconnect"}},
    {"untrusted certificate, implicit", FtpServerTls::Implicit, Certificate::SelfSigned, false, "implicit",
     "127.0.0.1", false, "certificate verify failed: self-signed certificate", {}, {"connect", "disconnect"}},
    {"wrong host name", FtpServerTls::Explicit, Certificate::Misnamed, false, "explicit", "localhost", false,
     "certificate verify failed: hostname mismatch", {"AUTH TLS"}, {"connect", "disconnect"}},
    {"fingerprint mismatch", FtpServerTls::Explicit, Certificate::Signed, false, "explicit", "127.0.0.1", true,
     "certificate fingerprint mismatch (the server's certificate has SHA-256 ", {"AUTH TLS"},
     {"connect", "disconnect"}},
    {"server without AUTH TLS", FtpServerTls::None, Certificate::Signed, false, "explicit", "127.0.0.1", false,
     "500 Command \"AUTH\" not understood.", {"AUTH TLS"}, {"connect", "disconnect"}},
    {"handshake cut off", FtpServerTls::Explicit, Certificate::Signed, true, "explicit", "127.0.0.1", false,
     "TLS handshake failed: unexpected eof while reading", {"AUTH TLS"}, {"connect", "hung up in the handshake", "disconnect"}},
    {"handshake cut off, implicit", FtpServerTls::Implicit, Certificate::Signed, true, "implicit", "127.0.0.1",
     false, "TLS handshake failed: unexpected eof while reading", {}, {"connect", "hung up in the handshake", "disconnect"}},
};

class FtpTlsRefused : public testing::TestWithParam<FtpRefusal> {};

INSTANTIATE_TEST_SUITE_P(Rows, FtpTlsRefused, testing::ValuesIn(ftpRefusals), ByLabel());

TEST_P(FtpTlsRefused, EndsTheRunLikeARefusedLoginAndSendsNothingMore) {
    const FtpRefusal& row = GetParam();
    TempDir scratch;
    makeDirs(scratch / "server");
    const std::string work = scratch / "work";
    makeDirs(work + "/tree");
    writeFile(work + "/tree/page.html", "<p>never sent</p>\n");
    RealFtpServer ftp(scratch / "server", ftpUser, ftpPassword,
                      ftpServerOptions(row.server, row.certificate, row.cut));
    SmtpRealServer mail(scratch / "mail");
    ConfigBuilder config = ConfigBuilder::treeOnSite(ftp.port())
                               .set("ftp_host", "hostname", row.hostname)
                               .set("ftp_host", "username", ftpUser)
                               .set("ftp_host", "password", ftpPassword)
                               .set("ftp_host", "tls", row.tls)
                               .set("ftp_host", "tls_ca_file", testCertificates().authority.certificateFile)
                               .mail(mail.port());
    if (row.pinOtherCertificate) config.set("ftp_host", "tls_fingerprint", testCertificates().selfSigned.sha256);
    writeConfig(work + "/orbPush.ini", config);

    const Outcome run = runOrbpush(work);
    EXPECT_EQ(run.status, 1) << run.err;
    std::string reason = row.reason;
    if (row.pinOtherCertificate) reason += testCertificates().signedServer.sha256 + ")";
    const Lines console = splitLines(run.err);
    EXPECT_NE(std::find(console.begin(), console.end(), "orbPush: " + reason), console.end()) << run.err;
    EXPECT_EQ(logMessages(work + "/run.log"), (Lines{"Processing directory tree", reason}));
    ASSERT_TRUE(mail.waitForMessages(1));
    EXPECT_TRUE(holds(mail.message(0).data, "Critical error: " + reason + "\r\n")) << mail.message(0).data;

    ASSERT_TRUE(ftp.waitUntilClientsLeft());
    EXPECT_EQ(commandsOf(ftp), row.commands);
    EXPECT_EQ(ftp.sessionEvents(), row.events);
    EXPECT_EQ(treeContent(scratch / "server"), (std::map<std::string, std::string>{}));
}

// ---------------------------------------------------------------------------
// The mail server's TLS or login refused: the files still go up, the log
// and the console end with the critical line "Error while sending email: "
// and the reason (status 2), and the mail server hears no login or mail
// after the failure.

struct MailRefusal {
    const char* label;
    MailServerTls server;  // None: a server without STARTTLS
    Certificate certificate;
    bool cut;
    const char* tls;       // [mail] tls
    const char* host;      // [mail] host
    bool pinOtherCertificate;
    const char* password;  // the one the program is given
    std::string reason;
    Lines commands;  // all the server got, as mailCommandsOf shows them
};

const MailRefusal mailRefusals[] = {
    {"untrusted certificate", MailServerTls::StartTls, Certificate::SelfSigned, false, "starttls", "127.0.0.1", false,
     "m4il-Secret!", "certificate verify failed: self-signed certificate", {"EHLO", "STARTTLS"}},
    {"untrusted certificate, implicit", MailServerTls::Implicit, Certificate::SelfSigned, false, "implicit",
     "127.0.0.1", false, "m4il-Secret!", "certificate verify failed: self-signed certificate", {}},
    {"wrong host name", MailServerTls::StartTls, Certificate::Misnamed, false, "starttls", "localhost", false,
     "m4il-Secret!", "certificate verify failed: hostname mismatch", {"EHLO", "STARTTLS"}},
    {"fingerprint mismatch", MailServerTls::StartTls, Certificate::Signed, false, "starttls", "127.0.0.1", true,
     "m4il-Secret!", "certificate fingerprint mismatch (the server's certificate has SHA-256 ", {"EHLO", "STARTTLS"}},
    {"server without STARTTLS", MailServerTls::None, Certificate::Signed, false, "starttls", "127.0.0.1", false,
     "m4il-Secret!", "The mail server does not offer STARTTLS", {"EHLO"}},
    {"handshake cut off", MailServerTls::StartTls, Certificate::Signed, true, "starttls", "127.0.0.1", false,
     "m4il-Secret!", "TLS handshake failed: unexpected eof while reading", {"EHLO", "STARTTLS"}},
    {"login refused", MailServerTls::StartTls, Certificate::Signed, false, "starttls", "127.0.0.1", false,
     "not-the-password", "535 5.7.8 Authentication credentials invalid",
     {"EHLO", "STARTTLS", "EHLO", "AUTH PLAIN ********"}},
};

class MailTlsRefused : public testing::TestWithParam<MailRefusal> {};

INSTANTIATE_TEST_SUITE_P(Rows, MailTlsRefused, testing::ValuesIn(mailRefusals), ByLabel());

TEST_P(MailTlsRefused, EndsWithTheCriticalLineAndSendsNothingMore) {
    const MailRefusal& row = GetParam();
    TempDir scratch;
    makeDirs(scratch / "server");
    const std::string work = scratch / "work";
    makeDirs(work + "/tree");
    writeFile(work + "/tree/page.html", "<p>up anyway</p>\n");
    RealFtpServer ftp(scratch / "server", ftpUser, ftpPassword);
    SmtpRealServer mail(scratch / "mail", mailServerOptions(row.server, row.certificate, row.cut));
    ConfigBuilder config = ConfigBuilder::treeOnSite(ftp.port())
                               .set("ftp_host", "username", ftpUser)
                               .set("ftp_host", "password", ftpPassword)
                               .mail(mail.port())
                               .set("mail", "host", row.host)
                               .set("mail", "tls", row.tls)
                               .set("mail", "tls_ca_file", testCertificates().authority.certificateFile)
                               .set("mail", "username", mailUser);
    if (row.pinOtherCertificate) config.set("mail", "tls_fingerprint", testCertificates().selfSigned.sha256);
    writeConfig(work + "/orbPush.ini", config);

    const Outcome run = runOrbpush(work, row.password);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(readFile(scratch / "server/site/page.html"), "<p>up anyway</p>\n");
    std::string reason = row.reason;
    if (row.pinOtherCertificate) reason += testCertificates().signedServer.sha256 + ")";
    const Lines log = logMessages(work + "/run.log");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back(), "done, exiting");
    EXPECT_EQ(log[log.size() - 2], "Error while sending email: " + reason);

    // A connection whose handshake fails from the first byte never reaches
    // the layer that logs commands; the program has ended, so nothing more
    // can come of it.
    if (row.server != MailServerTls::Implicit) {
        ASSERT_TRUE(mail.waitUntilClientsLeft());
    }
    EXPECT_EQ(mailCommandsOf(mail), row.commands);
    EXPECT_EQ(mail.messageCount(), 0u);
}

}  // namespace
