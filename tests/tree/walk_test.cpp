// The walk over one fixture tree, against the scripted FTP server.
#include "ftp_scripted_server.h"
#include "config_builder.h"
#include "program_fixture.h"
#include "tree_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

namespace {

// SetUp fixes the clock to now, so the age limit is the same on every run. The tests expect
// longAgo to fall outside the kept days, and recent and midnight inside them.
const DateTimeParts now{2026, 6, 1, 12, 0, 0, 0};
const DateTimeParts recent{2026, 5, 1, 10, 15, 30, 0};
// A time of day of zero: the directory list shows such a file with its date alone.
const DateTimeParts midnight{2026, 5, 2, 0, 0, 0, 0};
const DateTimeParts longAgo{2020, 1, 1, 8, 0, 0, 0};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class Walk : public ::testing::Test {
protected:
    void SetUp() override {
        Clock::setFixed(now);
        const std::string tree = program.dir / "tree";
        // Creates both nested folders in one call. "empty" holds nothing but must still be created
        // on the server.
        makeDirs(tree + "/my docs/Docs");
        makeDirs(tree + "/empty");
        // Each file gets its content and modification time; its size is the content's length, so
        // a.txt has 5 bytes.
        writeFileAt(tree + "/a.txt", "alpha", recent);
        writeFileAt(tree + "/old.txt", "old", longAgo);
        writeFileAt(tree + "/with space.txt", "spaced", recent);
        writeFileAt(tree + "/.hidden", "h", recent);
        // Made read-only just below, so the log expects a different attribute number for it than
        // for a.txt.
        writeFileAt(tree + "/ro.txt", "read only", recent);
        ::chmod((tree + "/ro.txt").c_str(), 0444);
        writeFileAt(tree + "/mid.txt", "m", midnight);
        writeFileAt(tree + "/my docs/inner.txt", "inner", recent);
        writeFileAt(tree + "/my docs/Docs/deep.txt", "deep", recent);
        // A name the walker must skip. The links below point at the tree itself, at a.txt and at
        // nothing.
        writeFileAt(tree + "/bad\nname.txt", "bad", recent);
        ::symlink(".", (tree + "/loop").c_str());
        ::symlink("a.txt", (tree + "/link.txt").c_str());
        ::symlink("missing-target", (tree + "/dangling").c_str());
        // Level 10 lets the level-9 entry messages through, and "my docs" goes to the server as
        // "mydocs".
        program.writeConfig(ConfigBuilder::treeOnSite(server.port())
                                .set("local", "dir", "list.txt")
                                .set("local", "debug", "10")
                                .set("ftp_directory_exceptions", "my docs", "mydocs")
                                .set("ftp_directory_exceptions", "docs", "lower"));
        program.createForms();
        MainForm->processDirectory(MainForm->localRoot, MainForm->ftpRoot);
        // Writes the entries still gathered below 64 KiB and closes list.txt, so the list test
        // sees every line.
        DirectoryList->closeList();
    }

    const TFileInfo* record(const std::string& name) const {
        for (const TFileInfo& r : MainForm->fileList) {
            if (r.fileName == name) return &r;
        }
        return nullptr;
    }

    ScriptedFtpServer server;
    ProgramFixture program;
};

// Nine records: every regular file, the link to a file included. The bad name, the loop, the
// dangling link and the empty folder give none. The paths are sorted because the walk follows the
// file system's order.
TEST_F(Walk, RecordsEveryRegularFileWithItsPaths) {
    std::vector<std::string> names;
    for (const TFileInfo& r : MainForm->fileList) names.push_back(r.localPath);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tree/.hidden", "tree/a.txt", "tree/link.txt", "tree/mid.txt",
                                               "tree/my docs/Docs/deep.txt", "tree/my docs/inner.txt", "tree/old.txt",
                                               "tree/ro.txt", "tree/with space.txt"}));
    const TFileInfo* spaced = record("with space.txt");
    ASSERT_NE(spaced, nullptr);
    EXPECT_EQ(spaced->remotePath, "/site/with space.txt");
    // The listing path writes each space as backslash-space.
    EXPECT_EQ(spaced->listPath, "/site/with\\ space.txt");
    EXPECT_EQ(spaced->localSize, 6);
    EXPECT_EQ(spaced->localTime, packFileTime(recent));
    // The local path keeps the original folder names, space included; only the remote path is
    // renamed.
    const TFileInfo* deep = record("deep.txt");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->remotePath, "/site/mydocs/Docs/deep.txt");  // "docs" does not match "Docs"
    EXPECT_EQ(deep->localPath, "tree/my docs/Docs/deep.txt");
    EXPECT_EQ(record("link.txt")->localSize, 5);  // a link to a file is the file it points to
}

TEST_F(Walk, FollowsTheDirectoryReadingOrderFilesBeforeSubdirectories) {
    // The root's files in reading order, then everything below "my docs", and so on.
    std::vector<std::string> expected;
    std::vector<std::string> rootDirs;
    // Names in the order the file system gives them, so the expected order is the walker's and not
    // alphabetical.
    for (const std::string& n : namesInReadOrder(program.dir / "tree")) {
        // Only the names the walker records at the root; skipped entries and folders add no line.
        if (n == "a.txt" || n == "old.txt" || n == "with space.txt" || n == ".hidden" || n == "ro.txt" ||
            n == "mid.txt" || n == "link.txt")
            expected.push_back("tree/" + n);
        if (n == "my docs") rootDirs.push_back(n);
    }
    for (const std::string& n : namesInReadOrder(program.dir / "tree/my docs"))
        if (n == "inner.txt") expected.push_back("tree/my docs/inner.txt");
    expected.push_back("tree/my docs/Docs/deep.txt");
    std::vector<std::string> actual;
    for (const TFileInfo& r : MainForm->fileList) actual.push_back(r.localPath);
    // Holds only if a folder's files are recorded before any of its subfolders is walked.
    EXPECT_EQ(actual, expected);
}

TEST_F(Walk, CreatesEveryDirectoryOnTheServerParentFirst) {
    std::vector<std::string> mkd;
    for (const std::string& c : server.commands())
        if (c.rfind("MKD ", 0) == 0) mkd.push_back(c.substr(4));
    // The root, "empty", "mydocs" and "mydocs/Docs"; the loop and the dangling link create
    // nothing.
    ASSERT_EQ(mkd.size(), 4u);
    // The root's folder is created before anything below it is read.
    EXPECT_EQ(mkd[0], "/site");
    EXPECT_TRUE(contains(mkd, "/site/mydocs"));
    EXPECT_TRUE(contains(mkd, "/site/empty"));
    // "empty" and "mydocs" come in reading order, so only parent before child is checked.
    EXPECT_LT(std::find(mkd.begin(), mkd.end(), "/site/mydocs"), std::find(mkd.begin(), mkd.end(), "/site/mydocs/Docs"));
}

TEST_F(Walk, LogsEntriesLinksAndUnsafeNames) {
    const std::vector<std::string> log = program.logMessages();
    EXPECT_EQ(log[0], "Processing directory tree");
    EXPECT_TRUE(contains(log, "Found special entry .: file attribute 16"));
    EXPECT_TRUE(contains(log, "Found special entry ..: file attribute 16"));
    EXPECT_TRUE(contains(log, "Found file a.txt: file attribute 32"));
    EXPECT_TRUE(contains(log, "Found file .hidden: file attribute 34"));
    EXPECT_TRUE(contains(log, "Found file ro.txt: file attribute 33"));
    EXPECT_TRUE(contains(log, "Found directory my docs: file attribute 16"));
    EXPECT_TRUE(contains(log, "Created ftp directory: /site/mydocs"));
    EXPECT_TRUE(contains(log, "Processing directory tree/my docs/Docs"));
    // The line break is shown as backslash-n.
    EXPECT_TRUE(contains(log, "Skipped entry with a line break in its name: tree/bad\\nname.txt"));
    // "loop" points at the tree itself, which is on the walk stack. It comes last in criticalText,
    // because subfolders are looked at only after the whole folder is read.
    EXPECT_TRUE(contains(log, "Skipped directory that leads back to a directory above it: tree/loop"));
    // What a dangling link is, is unknown: its folder was not read completely.
    EXPECT_EQ(MailDialog->criticalText,
              "Critical error: Can't read directory tree/dangling: No such file or directory\n"
              "Critical error: Skipped entry with a line break in its name: tree/bad\\nname.txt\n"
              "Critical error: Skipped directory that leads back to a directory above it: tree/loop\n");
}

TEST_F(Walk, ShowsProgressLinesForFilesAndDirectories) {
    const auto& lines = program.frontEnd.lines;
    const std::string stamp = std::to_string(static_cast<int32_t>(packFileTime(recent)));
    EXPECT_TRUE(contains(lines, "a.txt " + stamp + " 32 5"));
    // Each subfolder gets a framed line before it is walked; the root gets none.
    EXPECT_TRUE(contains(lines, "\nDirectory: tree/my docs\n"));
    EXPECT_TRUE(contains(lines, "\nDirectory: tree/my docs/Docs\n"));
    EXPECT_FALSE(contains(lines, "\nDirectory: tree/loop\n"));
}

TEST_F(Walk, ListsRecentFilesWithTheirDateTimeText) {
    const std::string list = program.fileText("list.txt");
    // A recent file: remote path, tab, date and time text, line end.
    EXPECT_NE(list.find("/site/a.txt\t05/01/2026 10:15:30\n"), std::string::npos);
    EXPECT_NE(list.find("/site/with space.txt\t05/01/2026 10:15:30\n"), std::string::npos);
    EXPECT_NE(list.find("/site/mid.txt\t05/02/2026\n"), std::string::npos);
    EXPECT_NE(list.find("/site/mydocs/Docs/deep.txt\t"), std::string::npos);
    EXPECT_EQ(list.find("old.txt"), std::string::npos);
    // Eight recent files: a, with space, .hidden, ro, mid, link, inner and deep.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 8);
}

TEST(WalkRoots, DefaultRootsDoubleTheSeparatorAndAMissingRootIsReported) {
    ScriptedFtpServer server;
    ProgramFixture program;
    program.writeConfig(ConfigBuilder().ftp(server.port()).set("local", "log", "run.log").set("local", "debug", "9"));
    // Sits beside the run's configuration and log, which the walk passes over.
    writeFile(program.dir / "page.html", "<p>");
    program.createForms();
    MainForm->processDirectory(MainForm->localRoot, MainForm->ftpRoot);
    // The configuration beside it holds the password: never uploaded.
    ASSERT_EQ(MainForm->fileList.size(), 1u);
    // Each path is root, "/" and name, so a default root that ends in "/" doubles the separator.
    EXPECT_EQ(MainForm->fileList[0].localPath, ".//page.html");
    EXPECT_EQ(MainForm->fileList[0].remotePath, "//page.html");
    const std::vector<std::string> log = program.logMessages();
    // Passed over by device and inode, not by name.
    EXPECT_NE(std::find(log.begin(), log.end(), "Passed over entry orbPush.ini: the run's own file"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Passed over entry run.log: the run's own file"), log.end());

    // A second walk, from a root that does not exist.
    MainForm->processDirectory("no-such-dir", "/gone");
    EXPECT_EQ(MainForm->fileList.size(), 1u);
    // The server folder is created before reading is tried, so it is made even though the local
    // one is missing.
    EXPECT_EQ(server.commands().back(), "MKD /gone");
    EXPECT_EQ(MailDialog->criticalText, "Critical error: Can't read directory no-such-dir: No such file or directory\n");
}

TEST(WalkRoots, AnUnreachableServerStopsTheWalkBeforeReading) {
    ProgramFixture program;
    // A server on port 1 of the local host, where the connection is expected to fail.
    program.writeConfig("[ftp_host]\nhostname=127.0.0.1\nport=1\n");
    program.createForms();
    // The connection failure escapes the walk before any folder is read.
    EXPECT_ANY_THROW(MainForm->processDirectory(MainForm->localRoot, MainForm->ftpRoot));
    EXPECT_TRUE(MainForm->fileList.empty());
}

}  // namespace
