// The orbpush program end to end, on the real stack: Debian's FTP server
// and mail sink on loopback, in active and in passive mode.
#include "ftp_real_server.h"
#include "orbpush_run.h"
#include "config_builder.h"
#include "case_names.h"
#include "smtp_real_server.h"
#include "tree_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;

namespace {

// Today's local date as mm/dd/yy, the form the report mail's subject carries.
std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%y", &local);
    return text;
}

// Creating the folder inside a member initializer makes it exist before the ftp member, declared
// after serverRoot, starts its server there.
std::string madeDir(const std::string& path) {
    makeDirs(path);
    return path;
}

// The parameter picks the FTP mode: false writes passive=0 (active), true writes passive=1.
class Mirror : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const std::string site = work + "/site";
        makeDirs(site + "/docs/img");
        makeDirs(site + "/my docs");
        makeDirs(site + "/archive");
        recent = yesterdayMorning();
        const std::string binary = patternedBytes(300 * 1024);
        writeFileAt(site + "/index.html", "<html>home</html>\n", recent);
        writeFileAt(site + "/report 2026.txt", "annual report\n", recent);
        writeFileAt(site + "/docs/guide.txt", "read me first\n", recent);
        writeFileAt(site + "/docs/img/logo.bin", binary, recent);
        writeFileAt(site + "/my docs/note.txt", "a note\n", recent);
        // Dated 2021, this file is older than days_to_keep=365 and is expected to stay off the
        // server; the other five files are recent.
        writeFileAt(site + "/archive/ancient.txt", "from long ago\n", DateTimeParts{2021, 3, 4, 5, 6, 8, 0});
        // Two recipients, one with a display name, check address parsing; the exception maps the
        // local folder "my docs" to "mydocs" on the server.
        writeFile(work + "/orbPush.ini", ConfigBuilder()
                                             .set("local", "path", "site")
                                             .set("local", "log", "orbpush.log")
                                             .set("local", "dir", "dirlist.txt")
                                             .ftp(ftp.port())
                                             .set("ftp_host", "username", "mirror")
                                             .set("ftp_host", "password", "s3cret-pw")
                                             .set("ftp_host", "path", "/site")
                                             .set("ftp_host", "passive", GetParam() ? "1" : "0")
                                             .set("ftp_host", "ftp_type", "1")
                                             .set("ftp_host", "days_to_keep", "365")
                                             .mail(mail.port(), "Ops Team <ops@example.org>, web@example.org")
                                             .set("mail", "from", "orbPush <orbpush@example.org>")
                                             .set("ftp_directory_exceptions", "my docs", "mydocs"));
    }

    TempDir scratch;
    std::string serverRoot = madeDir(scratch / "server");
    std::string work = scratch / "work";
    RealFtpServer ftp{serverRoot, "mirror", "s3cret-pw"};
    SmtpRealServer mail{scratch / "mail"};
    DateTimeParts recent;
};

TEST_P(Mirror, FirstRunMirrorsSecondRunSettlesChanges) {
    // First run: everything recent goes up.
    RunResult first = runOrbpush(work);
    ASSERT_EQ(first.status, 0);
    // The expected server tree is the local one without the old file and with the 8-character
    // prefix "my docs/" replaced: "my docs/note.txt" becomes "mydocs/note.txt".
    std::map<std::string, std::string> local = treeContent(work + "/site");
    local.erase("archive/ancient.txt");
    std::map<std::string, std::string> expectedOnServer;
    for (const auto& [path, content] : local) {
        std::string serverPath = path;
        if (serverPath.rfind("my docs/", 0) == 0) serverPath = "mydocs/" + serverPath.substr(8);
        expectedOnServer[serverPath] = content;
    }
    EXPECT_EQ(treeContent(serverRoot + "/site"), expectedOnServer);
    // The folder of the skipped old file is still created, though it stays empty.
    EXPECT_TRUE(fs::is_directory(serverRoot + "/site/archive"));

    const std::vector<std::string> firstLog = {"Processing directory site", "6 files found", "sync with ftp directory /site",
                                               "deleted from FTP: 0", "new files uploaded to FTP: 5",
                                               "replaced files on FTP: 0", "already on FTP: 0", "done, exiting"};
    EXPECT_EQ(logMessages(work + "/orbpush.log"), firstLog);

    char stamp[64];
    // The time is fixed at 10:15:30, the time this test expects yesterdayMorning() to set; the
    // year is cut to two digits, so 2026 gives 26.
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d 10:15:30", recent.month, recent.day, recent.year % 100);
    std::vector<std::string> dirList = splitLines(readFile(work + "/dirlist.txt"));
    // Sorting makes the check independent of the order in which the listing was written.
    std::sort(dirList.begin(), dirList.end());
    const std::string s = std::string("\t") + stamp;
    EXPECT_EQ(dirList, (std::vector<std::string>{"/site/docs/guide.txt" + s, "/site/docs/img/logo.bin" + s,
                                                 "/site/index.html" + s, "/site/mydocs/note.txt" + s,
                                                 "/site/report 2026.txt" + s}));

    ASSERT_TRUE(mail.waitForMessages(1));
    SinkMessage report = mail.message(0);
    EXPECT_EQ(report.subject, "orbPush report from " + today());
    EXPECT_EQ(report.mailFrom, "orbpush@example.org");
    EXPECT_EQ(report.rcptTos, (std::vector<std::string>{"ops@example.org", "web@example.org"}));
    // The body uses CRLF line ends and puts two blank lines before the closing status line.
    EXPECT_EQ(mailBody(report),
              "Processing directory site\r\n6 files found\r\nsync with ftp directory /site\r\n"
              "deleted from FTP: 0\r\nnew files uploaded to FTP: 5\r\nreplaced files on FTP: 0\r\n"
              "already on FTP: 0\r\n\r\n\r\nUpdate successful.\r\n");

    // Second run: one file changed size, an old file waits on the server.
    writeFileAt(work + "/site/docs/guide.txt", "read me first, then the rest\n", recent);
    // The old file is placed on the server by hand; the second run is expected to delete it,
    // giving "deleted from FTP: 1".
    makeDirs(serverRoot + "/site/archive");
    writeFile(serverRoot + "/site/archive/ancient.txt", "from long ago\n");
    RunResult second = runOrbpush(work);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(readFile(serverRoot + "/site/docs/guide.txt"), "read me first, then the rest\n");
    EXPECT_FALSE(fs::exists(serverRoot + "/site/archive/ancient.txt"));
    // The escaped listing path of a name with a space finds nothing on this
    // server; the plain name, asked next, does: nothing goes up again.
    const std::vector<std::string> secondLog = {"Processing directory site", "6 files found", "sync with ftp directory /site",
                                                "deleted from FTP: 1", "new files uploaded to FTP: 0",
                                                "replaced files on FTP: 1", "already on FTP: 4", "done, exiting"};
    std::vector<std::string> bothRuns = firstLog;
    bothRuns.insert(bothRuns.end(), secondLog.begin(), secondLog.end());
    // The log is appended to rather than replaced, so it must hold both runs in order.
    EXPECT_EQ(logMessages(work + "/orbpush.log"), bothRuns);
    ASSERT_TRUE(mail.waitForMessages(2));
    EXPECT_NE(mailBody(mail.message(1)).find("already on FTP: 4\r\n\r\n\r\nUpdate successful."), std::string::npos);

    // A third run over an unchanged tree changes nothing on the server.
    const auto before = treeContent(serverRoot);
    ASSERT_EQ(runOrbpush(work).status, 0);
    EXPECT_EQ(treeContent(serverRoot), before);
    const std::vector<std::string> log = logMessages(work + "/orbpush.log");
    // The four counter lines sit just before the last line, "done, exiting", which the end() - 1
    // bound leaves out.
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end() - 1),
              (std::vector<std::string>{"deleted from FTP: 0", "new files uploaded to FTP: 0", "replaced files on FTP: 0",
                                        "already on FTP: 5"}));
}

TEST_P(Mirror, ARefusedLoginEndsWithStatusOneAndIsLoggedAndMailed) {
    std::string config = readFile(work + "/orbPush.ini");
    // 18 is the length of "password=s3cret-pw", so the whole setting is replaced.
    config.replace(config.find("password=s3cret-pw"), 18, "password=wrong-pw");
    writeFile(work + "/orbPush.ini", config);
    RunResult run = runOrbpush(work);
    EXPECT_EQ(run.status, 1);
    // A cron line throws standard error away: the reason is in the log and the mail.
    EXPECT_EQ(logMessages(work + "/orbpush.log"),
              (std::vector<std::string>{"Processing directory site", "530 Authentication failed."}));
    ASSERT_TRUE(mail.waitForMessages(1));
    EXPECT_NE(mail.message(0).data.find("Critical error: 530 Authentication failed."), std::string::npos);
    // A refused login leaves the server root with no files and no folders.
    EXPECT_TRUE(treeContent(serverRoot).empty());
}

TEST_P(Mirror, ADryRunLeavesTheServerAsItIsAndForetellsTheNextRun) {
    ASSERT_EQ(runOrbpush(work).status, 0);
    ASSERT_TRUE(mail.waitForMessages(1));
    writeFile(work + "/site/fresh.txt", "fresh\n");
    writeFile(work + "/site/docs/guide.txt", "read me first, and then read me again\n");
    const auto before = treeContent(serverRoot + "/site");
    const std::string logBefore = readFile(work + "/orbpush.log");

    ASSERT_EQ(runOrbpush(work, {"--dry-run"}).status, 0);
    EXPECT_EQ(treeContent(serverRoot + "/site"), before);
    const std::vector<std::string> log = logMessages(work + "/orbpush.log");
    std::vector<std::string> planned;
    for (const std::string& line : log)
        if (line.rfind("Dry run: File ", 0) == 0) planned.push_back(line);
    std::sort(planned.begin(), planned.end());
    // Both the new file and the changed one are announced with the same "Uploading" wording; only
    // the counters below tell the new upload from the replacement.
    EXPECT_EQ(planned, (std::vector<std::string>{
                           "Dry run: File site/docs/guide.txt does not exist on FTP! Uploading to /site/docs/guide.txt",
                           "Dry run: File site/fresh.txt does not exist on FTP! Uploading to /site/fresh.txt"}));
    EXPECT_NE(std::find(log.begin(), log.end(), "Dry run: new files uploaded to FTP: 1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Dry run: replaced files on FTP: 1"), log.end());

    // The real run does what was foretold, and only that.
    ASSERT_EQ(runOrbpush(work).status, 0);
    // The two changed entries are removed or set back to their earlier content, so the final
    // equality shows that nothing else changed.
    auto after = treeContent(serverRoot + "/site");
    EXPECT_EQ(after["fresh.txt"], "fresh\n");
    EXPECT_EQ(after["docs/guide.txt"], "read me first, and then read me again\n");
    after.erase("fresh.txt");
    after["docs/guide.txt"] = before.at("docs/guide.txt");
    EXPECT_EQ(after, before);
    // One mail for each real run, none for the dry one.
    ASSERT_TRUE(mail.waitForMessages(2));
    // Exactly two messages must exist after the wait: the dry run sent none.
    EXPECT_EQ(mail.messageCount(), 2u);
}

TEST(Console, WithoutAConfigurationPrintsThePathAndTheErrorAndEndsWithOne) {
    TempDir folder;
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ChildProcess process({"/bin/sh", "-c", std::string("exec \"") + ORBPUSH_BINARY + "\" 2>&1"}, folder.path());
    std::vector<std::string> output;
    try {
        // Lines are read until readLine throws, at end of output or after 30 seconds without a
        // line; the catch only ends the loop.
        for (;;) output.push_back(process.readLine(std::chrono::seconds(30)));
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(process.wait(), 1);
    const std::string message = "Can't open orbPush.ini file. Please, create one in the current directory.";
    EXPECT_EQ(output, (std::vector<std::string>{folder.path() + "/orbPush.ini", message, "Error: " + message}));
    // An empty folder afterwards shows that a run without a configuration creates no file, not
    // even a log.
    EXPECT_EQ(fs::directory_iterator(folder.path()), fs::directory_iterator());
}

// The suite runs twice, once in active mode and once in passive mode, and ByLabel() names the two
// instances.
INSTANTIATE_TEST_SUITE_P(Modes, Mirror, ::testing::Values(false, true), ByLabel());

}  // namespace
