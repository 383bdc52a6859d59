// Under systemd, standard output and error are the journal (JOURNAL_STREAM
// names them): every line then carries its syslog priority, so that
// journalctl -p err shows the failures alone. Anywhere else nothing changes.
#include "config_builder.h"
#include "ftp_real_server.h"
#include "orbpush_process.h"
#include "tree_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// One run with standard output and error both in one file, as the journal's
// one stream; journal says whether JOURNAL_STREAM names that file.
struct JournalRun {
    int status;
    std::vector<std::string> lines;
};

JournalRun runInto(const std::string& work, bool journal) {
    const std::string output = work + "/journal.txt";
    writeFile(output, "");
    struct stat status {};
    if (::stat(output.c_str(), &status) != 0) throw std::runtime_error("no output file");
    const std::string stream =
        journal ? std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) : "0:0";
    consoleEnvironment();
    ChildProcess process({"/bin/sh", "-c", "JOURNAL_STREAM=$1 exec \"$0\" --quiet >>\"$2\" 2>&1", ORBPUSH_BINARY,
                          stream, output},
                         work);
    const int exitStatus = process.wait(std::chrono::seconds(120));
    return {exitStatus, splitLines(readFile(output))};
}

class Journal : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirs(work + "/tree");
        writeFileAt(work + "/tree/a.txt", "a\n", yesterdayMorning());
    }
    void configure(const std::string& password) {
        writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(ftp.port())
                                             .set("ftp_host", "passive", "1")
                                             .set("ftp_host", "password", password)
                                             .set("sync", "connections", "4")  // works only in folder mode: a warning
                                             .text());
        ::chmod((work + "/orbPush.ini").c_str(), 0600);
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    TempDir scratch;
    std::string work = scratch / "work";
    std::string serverRoot = [this] {
        makeDirs(scratch / "server");
        return scratch / "server";
    }();
    RealFtpServer ftp{serverRoot, "u", "p"};
};

TEST_F(Journal, EveryLineCarriesItsPriority) {
    configure("p");
    const JournalRun run = runInto(work, true);
    EXPECT_EQ(run.status, 0) << "no mail host is a choice";
    ASSERT_FALSE(run.lines.empty());
    for (const std::string& line : run.lines)
        EXPECT_TRUE(line.rfind("<3>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<6>", 0) == 0) << line;
    EXPECT_TRUE(has(run.lines, "<6>new files uploaded to FTP: 1"));
    // No mail host is no error: a monitor reading the journal sees none.
    EXPECT_TRUE(has(run.lines, "<6>No report was mailed: [mail] host is not set"));
    for (const std::string& line : run.lines) EXPECT_NE(line.rfind("<3>", 0), 0u) << line;
    size_t warnings = 0;
    for (const std::string& line : run.lines)
        if (line.rfind("<4>Warning: ", 0) == 0) ++warnings;
    EXPECT_EQ(warnings, 1u) << "the folder-mode key in file mode";
}

TEST_F(Journal, AFailureThatEndsTheRunIsAnError) {
    configure("wrong");
    const JournalRun run = runInto(work, true);
    EXPECT_EQ(run.status, 1);
    size_t errors = 0;
    bool fatalShown = false;
    for (const std::string& line : run.lines) {
        if (line.rfind("<3>", 0) == 0) ++errors;
        if (line.rfind("<3>orbPush: ", 0) == 0) fatalShown = true;
    }
    EXPECT_TRUE(fatalShown) << "the failure as the console says it, on standard error";
    EXPECT_GE(errors, 2u) << "and as the report's critical line";
}

TEST_F(Journal, AnotherStreamGetsNoPriorities) {
    configure("p");
    const JournalRun run = runInto(work, false);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has(run.lines, "new files uploaded to FTP: 1"));
    for (const std::string& line : run.lines) EXPECT_NE(line.substr(0, 1), "<") << line;
}

}  // namespace
