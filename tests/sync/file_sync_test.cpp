// The sync pass against the scripted FTP server: every row of the decision
// table, and the passes with spaces, busy files and a lost connection.
#include "ftp_scripted_server.h"
#include "config_builder.h"
#include "case_names.h"
#include "program_fixture.h"
#include "tree_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

// The clock is fixed at `now` in SetUp, so `recent`, one month earlier, and `longAgo`, years
// earlier, sit on either side of the program's idea of old; rows with Row::old use longAgo and
// expect the old-file actions (delete or absent).
const DateTimeParts now{2026, 6, 1, 12, 0, 0, 0};
// Same day and minute as the "May 1 10:15" lines in the scripted listings below, so those listings
// describe this file as of this time.
const DateTimeParts recent{2026, 5, 1, 10, 15, 30, 0};
const DateTimeParts longAgo{2020, 1, 1, 8, 0, 0, 0};

// Whole-line match: log and progress checks compare full lines, not substrings.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with position 0 only looks at the start, so this counts the lines that begin with the
// prefix.
size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Each test builds a local tree, scripts the server, runs walkAndSync and then inspects only what
// the sync pass added, because the line and log counts are recorded between the walk and the pass.
class SyncPass : public ::testing::Test {
protected:
    // Fixed before any form is created, so every age decision in the walk and the pass is made
    // against `now`.
    void SetUp() override { Clock::setFixed(now); }

    // Every file holds "hello", 5 bytes; that is why sameSize lists 5, otherSize lists 9, and the
    // second progress line is "5".
    void makeTree(const std::vector<std::pair<std::string, DateTimeParts>>& files) {
        makeDirs(program.dir / "tree");
        for (const auto& [name, when] : files) writeFileAt(program.dir / ("tree/" + name), "hello", when);
    }

    // The walk, then the pass, as the run does them.
    void walkAndSync(const std::string& ftpType = "1") {
        // The site tree points at the scripted server's port; ftp_type is passed through so
        // WithoutSizeComparisonAFoundFileIsReplaced can set "0" while the other tests keep "1".
        program.writeConfig(ConfigBuilder::treeOnSite(server.port())
                                .set("ftp_host", "ftp_type", ftpType)
                                .set("local", "debug", "9"));
        program.createForms();
        // The walk and the closing of the list come before the pass, in the same order as the run.
        MainForm->processDirectory(MainForm->localRoot, MainForm->ftpRoot);
        DirectoryList->closeList();
        // Taken after the walk, so syncProgress and syncLog start at the pass's first line; if the
        // walk left 7 front-end lines, progress[0] is the 8th.
        linesBeforeSync = program.frontEnd.lines.size();
        logBeforeSync = program.logMessages().size();
        MainForm->syncWithFtp();
    }

    std::vector<std::string> syncProgress() const {
        // Iterator arithmetic takes a signed offset, hence the cast from size_t.
        return {program.frontEnd.lines.begin() + static_cast<long>(linesBeforeSync), program.frontEnd.lines.end()};
    }
    std::vector<std::string> syncLog() const {
        std::vector<std::string> all = program.logMessages();
        return {all.begin() + static_cast<long>(logBeforeSync), all.end()};
    }
    // The prefix test is case-sensitive and needs a space after the verb; for a command "list
    // /site/f.txt" and verb "list" it returns "/site/f.txt".
    std::vector<std::string> verbs(const std::string& verb) const {
        std::vector<std::string> out;
        for (const std::string& c : server.commands())
            if (c.rfind(verb + " ", 0) == 0) out.push_back(c.substr(verb.size() + 1));
        return out;
    }

    ScriptedFtpServer server;
    ProgramFixture program;
    size_t linesBeforeSync = 0;
    size_t logBeforeSync = 0;
};

// One row of the decision table: a single local file tree/f.txt, how the server answers the LIST
// for it, and what the pass must do, count and log.
struct Row {
    const char* what;
    bool old;
    const char* listing;  // LIST data for the file; null with a refusal
    const char* refusal;  // reply to the LIST, or null
    const char* action;   // "none", "upload", "delete", "absent"
    // Expected values of foundCount, newCount, replacedCount and deletedCount after the pass.
    int found, fresh, replaced, deleted;
    const char* problem;  // text after "Problem while comparing file tree/f.txt: ", or null
};

class DecisionTable : public SyncPass, public ::testing::WithParamInterface<Row> {};

TEST_P(DecisionTable, DecidesCountsAndReports) {
    const Row row = GetParam();
    makeTree({{"f.txt", row.old ? longAgo : recent}});
    // A refusal takes precedence over a listing; "" as the listing scripts an empty answer, which
    // the missing rows use.
    if (row.refusal != nullptr)
        server.replyFor("list", "/site/f.txt", row.refusal);
    else if (row.listing != nullptr)
        server.listing("/site/f.txt", row.listing);
    walkAndSync();

    EXPECT_EQ(MainForm->foundCount, row.found) << row.what;
    EXPECT_EQ(MainForm->newCount, row.fresh) << row.what;
    EXPECT_EQ(MainForm->replacedCount, row.replaced) << row.what;
    EXPECT_EQ(MainForm->deletedCount, row.deleted) << row.what;
    // Each row needs exactly one LIST, sent for the file's remote path.
    EXPECT_EQ(verbs("list"), std::vector<std::string>{"/site/f.txt"}) << row.what;

    const std::string action = row.action;
    const std::vector<std::string> progress = syncProgress();
    // Indexes 0 to 3 are read below, so at least four lines are needed before any of them is
    // touched.
    ASSERT_GE(progress.size(), 4u) << row.what;
    EXPECT_EQ(progress[0], "/site/f.txt");
    EXPECT_EQ(progress[1], "5");
    const std::vector<std::string> log = syncLog();
    if (row.problem != nullptr)
        EXPECT_TRUE(contains(log, std::string("Problem while comparing file tree/f.txt: ") + row.problem)) << row.what;
    else
        EXPECT_EQ(countPrefix(log, "Problem while comparing file"), 0u) << row.what;

    // From the fourth progress line on, an upload writes its message and then the remote path.
    if (action == "upload") {
        EXPECT_EQ(std::vector<std::string>(progress.begin() + 3, progress.end()),
                  (std::vector<std::string>{"file does not exist! Uploading", "/site/f.txt"}));
        EXPECT_TRUE(contains(log, "File tree/f.txt does not exist on FTP! Uploading to /site/f.txt")) << row.what;
        EXPECT_EQ(server.storedFile("/site/f.txt"), std::optional<std::string>("hello")) << row.what;
    } else {
        // Any action other than upload must leave nothing stored at the remote path.
        EXPECT_FALSE(server.storedFile("/site/f.txt").has_value()) << row.what;
    }
    if (action == "delete") {
        EXPECT_EQ(progress[3], "file is old but does exist on FTP! Deleting");
        EXPECT_TRUE(contains(log, "File tree/f.txt is old but does exist on FTP! Deleting /site/f.txt")) << row.what;
        EXPECT_EQ(verbs("DELE"), std::vector<std::string>{"/site/f.txt"});
    } else {
        EXPECT_TRUE(verbs("DELE").empty()) << row.what;
    }
    if (action == "absent") {
        EXPECT_EQ(progress.back(), "tree/f.txt");
        EXPECT_TRUE(contains(log, "File tree/f.txt already removed from FTP")) << row.what;
    }
    if (action == "none") {
        // The last progress line is the listing line without its CRLF; for sameSize that is
        // "-rw-r--r-- 1 o s 5 May 1 10:15 f.txt".
        EXPECT_EQ(progress.back(), std::string(row.listing).substr(0, std::string(row.listing).find('\r')));
        EXPECT_TRUE(contains(log, "File tree/f.txt already exist on FTP")) << row.what;
    }
}

// Only the size differs between these two lines: 5 matches the local "hello", 9 does not.
const char* sameSize = "-rw-r--r-- 1 o s 5 May 1 10:15 f.txt\r\n";
const char* otherSize = "-rw-r--r-- 1 o s 9 May 1 10:15 f.txt\r\n";
// A line that names the file but cannot be read.
const char* unreadable = "garbled f.txt\r\n";
// A server that expands wildcards answers with another file's line.
const char* otherFile = "-rw-r--r-- 1 o s 5 May 1 10:15 f-2025.txt\r\n";

// The counters are not one per action: for "unreadable line" the file counts as found and as new,
// found 1 and fresh 1, while "another file's line" counts only as new.
INSTANTIATE_TEST_SUITE_P(
    Rows, DecisionTable,
    ::testing::Values(Row{"same size", false, sameSize, nullptr, "none", 1, 0, 0, 0, nullptr},
                      Row{"other size", false, otherSize, nullptr, "upload", 1, 0, 1, 0, nullptr},
                      Row{"old and there", true, sameSize, nullptr, "delete", 1, 0, 0, 1, nullptr},
                      Row{"missing", false, "", nullptr, "upload", 0, 1, 0, 0, nullptr},
                      Row{"old and missing", true, "", nullptr, "absent", 0, 0, 0, 0, nullptr},
                      Row{"another file's line", false, otherFile, nullptr, "upload", 0, 1, 0, 0, nullptr},
                      Row{"old, another file's line", true, otherFile, nullptr, "absent", 0, 0, 0, 0, nullptr},
                      Row{"list refused", false, nullptr, "450 No such file", "upload", 0, 1, 0, 0,
                          "450 No such file"},
                      Row{"old, list refused", true, nullptr, "450 No such file", "absent", 0, 0, 0, 0,
                          "450 No such file"},
                      Row{"unreadable line", false, unreadable, nullptr, "upload", 1, 1, 0, 0,
                          "List index out of bounds (5)"},
                      Row{"old, unreadable line", true, unreadable, nullptr, "absent", 1, 0, 0, 0,
                          "List index out of bounds (5)"}), ByLabel());

TEST_F(SyncPass, WithoutSizeComparisonAFoundFileIsReplaced) {
    makeTree({{"f.txt", recent}});
    server.listing("/site/f.txt", sameSize);
    walkAndSync("0");
    EXPECT_EQ(MainForm->foundCount, 1);
    EXPECT_EQ(MainForm->replacedCount, 1);
    // With size comparison off, the third progress line is "-1" and a file found with the same
    // size is still sent again.
    EXPECT_EQ(syncProgress()[2], "-1");
    EXPECT_EQ(server.storedFile("/site/f.txt"), std::optional<std::string>("hello"));
}

// Only the LIST argument escapes spaces with a backslash; the STOR and DELE checks below use the
// plain path.
TEST_F(SyncPass, SpacesAreEscapedForListOnly) {
    makeTree({{"a b.txt", recent}, {"old one.txt", longAgo}});
    server.listing("/site/old\\ one.txt", "-rw-r--r-- 1 o s 5 May 1 10:15 old one.txt\r\n");
    walkAndSync();
    std::vector<std::string> lists = verbs("list");
    std::sort(lists.begin(), lists.end());
    // The new file is not found under its escaped path: asked once more by its plain name.
    EXPECT_EQ(lists, (std::vector<std::string>{"/site/a b.txt", "/site/a\\ b.txt", "/site/old\\ one.txt"}));
    EXPECT_TRUE(server.storedFile("/site/a b.txt").has_value());
    // The old file is deleted under its plain name, even though it was listed under the escaped
    // one.
    EXPECT_EQ(verbs("DELE"), std::vector<std::string>{"/site/old one.txt"});
}

TEST_F(SyncPass, AFileOpenForWritingElsewhereIsNotUploaded) {
    makeTree({{"busy.txt", recent}});
    const std::string busy = program.dir / "tree/busy.txt";
    // The shell opens the file for appending on descriptor 3 and keeps it open while it sleeps;
    // "ready" is printed only after the open, so the pass runs while the file is held.
    ChildProcess writer({"/bin/sh", "-c", "exec 3>>\"$0\"; echo ready; exec sleep 30", busy});
    ASSERT_EQ(writer.readLine(), "ready");
    walkAndSync();
    // Stopped only after the pass, so the file stays held for the whole upload attempt.
    writer.stop();
    EXPECT_EQ(MainForm->newCount, 0) << "counters count what was done";
    EXPECT_EQ(MainForm->failedCount, 1);
    EXPECT_FALSE(server.storedFile("/site/busy.txt").has_value());
    EXPECT_TRUE(contains(syncLog(), "Can't open file for reading: tree/busy.txt"));
    // The same failure also reaches the mail dialog's critical text, with a trailing newline.
    EXPECT_EQ(MailDialog->criticalText, "Critical error: Can't open file for reading: tree/busy.txt\n");
}

TEST_F(SyncPass, RefusedUploadAndDeleteAreCriticalAndCountedAsFailed) {
    makeTree({{"new.txt", recent}, {"old.txt", longAgo}});
    server.listing("/site/old.txt", "-rw-r--r-- 1 o s 5 May 1 10:15 old.txt\r\n");
    // Both refusals apply to every STOR and DELE, so each upload and each deletion fails.
    server.reply("STOR", "553 Not allowed");
    server.reply("DELE", "550 Permission denied");
    walkAndSync();
    EXPECT_EQ(MainForm->newCount, 0);
    EXPECT_EQ(MainForm->deletedCount, 0);
    EXPECT_EQ(MainForm->failedCount, 2);
    // failedFoundCount counts failures of files the listing had shown, here only the old file.
    EXPECT_EQ(MainForm->failedFoundCount, 1) << "the old file was on the server";
    const std::vector<std::string> log = syncLog();
    EXPECT_TRUE(contains(log, "Problem while uploading file tree/new.txt"));
    EXPECT_TRUE(contains(log, "Problem while deleting file /site/old.txt"));
}

TEST_F(SyncPass, AnEmptyListConnectsOnceAndSendsNoList) {
    makeTree({});
    walkAndSync();
    EXPECT_TRUE(verbs("list").empty());
    // With no files, the pass still opens one session but asks for no listing.
    EXPECT_EQ(server.sessionCount(), 1);
    EXPECT_EQ(MainForm->foundCount + MainForm->newCount + MainForm->replacedCount + MainForm->deletedCount, 0);
}

TEST_F(SyncPass, ALostConnectionFailsTheListingAndTheUploadConnectsAgain) {
    makeTree({{"a.txt", recent}, {"b.txt", recent}, {"c.txt", recent}});
    // The server drops the connection at the second LIST; of three files, exactly one comparison
    // fails.
    server.closeAt("LIST", 2);
    walkAndSync();
    const std::vector<std::string> log = syncLog();
    EXPECT_EQ(countPrefix(log, "Problem while comparing file "), 1u);
    EXPECT_EQ(countPrefix(log, "Problem while uploading file "), 0u) << "the upload logs in anew first";
    // Counted over the whole log: one connection for the listings and one more before the uploads,
    // matching the two sessions.
    EXPECT_EQ(countPrefix(program.logMessages(), "Connected to the FTP server: "), 2u);
    EXPECT_EQ(server.sessionCount(), 2);
    // All three files are uploaded, including the one whose comparison failed.
    EXPECT_EQ(MainForm->newCount, 3);
    // The problem line carries the connection layer's text.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("Problem while comparing file ") == 0 && l.find(": Connection Closed Gracefully.") != std::string::npos;
    }));
}

}  // namespace
