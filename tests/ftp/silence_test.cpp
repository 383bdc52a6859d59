// A server that stops talking, at every step of a run in turn, with
// timeout=1: each wait ends after a second with "Connection timed out after
// 1 s waiting for ...", and the run goes on as the failing operation says.
// A silent login ends the run (status 1, critical line, report mail, error
// box); a silent listing is a problem of that file, a silent upload or
// delete a critical error of it, and the next file logs in anew; a silent
// directory creation passes. No case hangs.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_scripted_server.h"
#include "program_fixture.h"
#include "smtp_scripted_server.h"
#include "tree_fixture.h"

#include <array>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

const DateTimeParts now{2026, 6, 1, 12, 0, 0, 0};
const DateTimeParts recent{2026, 5, 1, 10, 15, 30, 0};
const DateTimeParts longAgo{2020, 1, 1, 8, 0, 0, 0};

// Far more than the socket buffers on the way hold, so an upload the server
// stops reading stalls the client.
std::string bigContent() {
    std::string content(16 * 1024 * 1024, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    return content;
}

// One run over a tree of three files, settled in this order: tree/old.txt
// (old, on the server: deleted), tree/sub/new.txt (recent, not on the
// server: uploaded), tree/sub/deeper/last.txt (recent, on the server with
// its size: left). A friendly server gives deleted 1, new 1, replaced 0,
// already 1.
class SilentServerRun {
public:
    explicit SilentServerRun(bool passive) {
        Clock::setFixed(now);
        const std::string tree = program.dir / "tree";
        makeDirs(tree + "/sub/deeper");
        writeFileAt(tree + "/old.txt", "old", longAgo);
        writeFileAt(tree + "/sub/new.txt", newContent, recent);
        writeFileAt(tree + "/sub/deeper/last.txt", "last", recent);
        ftp.listing("/site/old.txt", "-rw-r--r-- 1 o s 3 Jan 1 2020 old.txt\r\n");
        ftp.listing("/site/sub/deeper/last.txt", "-rw-r--r-- 1 o s 4 May 1 10:15 last.txt\r\n");
        program.writeConfig(ConfigBuilder::treeOnSite(ftp.port())
                                .set("ftp_host", "ftp_type", "1")
                                .set("ftp_host", "passive", passive ? "1" : "0")
                                .set("ftp_host", "timeout", "1")
                                .set("local", "debug", "1")
                                .mail(smtp.port()));
    }

    void run() {
        program.createForms();
        const auto start = SteadyClock::now();
        status = program.runOnce();
        took = SteadyClock::now() - start;
        mailed = smtp.waitForMessages(1);
        for (const std::string& line : splitLines(MailDialog->body)) {
            if (line.empty()) break;  // the report's closing text begins here
            reportLines.push_back(line);
        }
        criticalText = MailDialog->criticalText;
        program.exitProgram();
        log = program.logMessages();
    }

    // The four counter lines of the report, in order.
    std::vector<std::string> summary() const {
        for (size_t i = 0; i + 4 <= reportLines.size(); ++i) {
            if (reportLines[i].rfind("deleted from FTP: ", 0) != 0) continue;
            // The failures' line, where there is one, follows in the report too.
            const bool failures = i + 4 < reportLines.size() && reportLines[i + 4].rfind("failed on FTP: ", 0) == 0;
            return {reportLines.begin() + i, reportLines.begin() + i + (failures ? 5 : 4)};
        }
        return {};
    }

    const std::string newContent = bigContent();
    ScriptedFtpServer ftp{std::chrono::seconds(10)};
    SmtpScriptedServer smtp;
    ProgramFixture program;
    std::optional<int> status;
    SteadyClock::duration took{};
    bool mailed = false;
    std::vector<std::string> reportLines;  // the level 0 lines, as the report carries them
    std::string criticalText;
    std::vector<std::string> log;
};

std::vector<std::string> summaryOf(const std::array<int, 5>& counts) {
    std::vector<std::string> lines{"deleted from FTP: " + std::to_string(counts[0]),
                                   "new files uploaded to FTP: " + std::to_string(counts[1]),
                                   "replaced files on FTP: " + std::to_string(counts[2]),
                                   "already on FTP: " + std::to_string(counts[3])};
    if (counts[4] > 0) lines.push_back("failed on FTP: " + std::to_string(counts[4]));
    return lines;
}

// ---- silence during the login: the run ends ----

struct LoginSilence {
    const char* label;
    std::function<void(ScriptedFtpServer&)> script;
    std::string reason;
};

class SilenceAtLogin : public ::testing::TestWithParam<LoginSilence> {};

TEST_P(SilenceAtLogin, EndsTheRunAsAFailedLoginThatIsLoggedAndMailed) {
    SilentServerRun run(true);
    GetParam().script(run.ftp);
    run.run();

    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.program.frontEnd.errorBoxes.size(), 1u);
    EXPECT_EQ(run.program.frontEnd.errorBoxes[0].second, GetParam().reason);
    EXPECT_EQ(run.reportLines, (std::vector<std::string>{"Processing directory tree", GetParam().reason}));
    EXPECT_EQ(run.criticalText, "Critical error: " + GetParam().reason + "\n");
    ASSERT_TRUE(run.mailed);
    EXPECT_NE(run.smtp.lastMessage().content.find("Critical error: " + GetParam().reason), std::string::npos);
    // No second try: nothing asks for one.
    EXPECT_EQ(run.ftp.sessionCount(), 1);
    EXPECT_TRUE(run.ftp.problems().empty());
    EXPECT_LT(run.took, std::chrono::seconds(20)) << "the run hung";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SilenceAtLogin,
    ::testing::Values(
        LoginSilence{"no greeting", [](ScriptedFtpServer& s) { s.silentAt("CONNECT", 1); },
                     "Connection timed out after 1 s waiting for the greeting"},
        LoginSilence{"no reply to USER", [](ScriptedFtpServer& s) { s.silentAt("USER", 1); },
                     "Connection timed out after 1 s waiting for the reply to USER"},
        LoginSilence{"no reply to PASS", [](ScriptedFtpServer& s) { s.silentAt("PASS", 1); },
                     "Connection timed out after 1 s waiting for the reply to PASS"}),
    ByLabel());

// ---- silence on one file or folder: the run goes on ----

struct FileSilence {
    const char* label;
    bool passive;
    std::function<void(ScriptedFtpServer&)> script;
    // The log's problem and critical lines, all of them, in order.
    std::vector<std::string> lines;
    int status;
    std::array<int, 5> counts;  // deleted, new, replaced, already, failed
    bool newFileWhole;          // the server received tree/sub/new.txt whole
};

class SilenceOnAFile : public ::testing::TestWithParam<FileSilence> {};

TEST_P(SilenceOnAFile, IsThatFilesFailureAndTheNextFileConnectsAgain) {
    const FileSilence& c = GetParam();
    SilentServerRun run(c.passive);
    c.script(run.ftp);
    run.run();

    EXPECT_EQ(run.status, c.status);
    std::vector<std::string> notable;
    for (const std::string& line : run.log) {
        const bool critical = run.criticalText.find("Critical error: " + line + "\n") != std::string::npos;
        if (critical || line.rfind("Problem while ", 0) == 0) notable.push_back(line);
    }
    EXPECT_EQ(notable, c.lines);
    EXPECT_EQ(run.summary(), summaryOf(c.counts));
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.back(), "done, exiting");
    EXPECT_TRUE(run.mailed);
    // The silent connection was dropped and the rest went over a new one.
    EXPECT_EQ(run.ftp.sessionCount(), 2);
    EXPECT_EQ(run.ftp.storedFile("/site/sub/new.txt") == run.newContent, c.newFileWhole);
    EXPECT_TRUE(run.ftp.problems().empty());
    EXPECT_LT(run.took, std::chrono::seconds(20)) << "the run hung";
}

const std::array<int, 5> everyFileSettled{1, 1, 0, 1, 0};
// An upload or a deletion that failed is not counted as done: "failed on FTP".
const std::array<int, 5> uploadFailed{1, 0, 0, 1, 1};
const std::array<int, 5> deleteFailed{0, 1, 0, 1, 1};
const std::array<int, 5> oldFileUnlisted{0, 1, 0, 1, 0};  // the old file counts as already removed

FileSilence listingSilence(const char* label, bool passive, std::function<void(ScriptedFtpServer&)> script,
                           const std::string& awaited) {
    return FileSilence{label,
                       passive,
                       std::move(script),
                       {"Problem while comparing file tree/old.txt: Connection timed out after 1 s waiting for " + awaited},
                       0,
                       oldFileUnlisted,
                       true};
}

FileSilence uploadSilence(const char* label, bool passive, Silence where, const std::string& awaited, bool whole) {
    return FileSilence{label,
                       passive,
                       [where](ScriptedFtpServer& s) { s.silentAt("STOR", 1, where); },
                       {"Problem while uploading file tree/sub/new.txt",
                        "The reason: Connection timed out after 1 s waiting for " + awaited},
                       2,
                       uploadFailed,
                       whole};
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SilenceOnAFile,
    ::testing::Values(
        listingSilence("no reply to PASV", true, [](ScriptedFtpServer& s) { s.silentAt("PASV", 1); }, "the reply to PASV"),
        listingSilence("no reply to PORT", false, [](ScriptedFtpServer& s) { s.silentAt("PORT", 1); }, "the reply to PORT"),
        listingSilence("no reply to LIST, passive", true, [](ScriptedFtpServer& s) { s.silentAt("LIST", 1); },
                       "the reply to LIST"),
        // A listing that could not be had means an upload, which logs in
        // anew rather than meeting the connection the time-out dropped.
        FileSilence{"no reply to the LIST of a new file",
                    true,
                    [](ScriptedFtpServer& s) { s.silentAt("LIST", 2); },
                    {"Problem while comparing file tree/sub/new.txt: Connection timed out after 1 s waiting for the reply to LIST"},
                    0,
                    everyFileSettled,
                    true},
        listingSilence("no reply to LIST, active", false, [](ScriptedFtpServer& s) { s.silentAt("LIST", 1); },
                       "the reply to LIST"),
        listingSilence("nothing after the 150 of LIST, passive", true,
                       [](ScriptedFtpServer& s) { s.silentAt("LIST", 1, Silence::AfterPreliminary); }, "data of LIST"),
        listingSilence("nothing after the 150 of LIST, active", false,
                       [](ScriptedFtpServer& s) { s.silentAt("LIST", 1, Silence::AfterPreliminary); }, "data of LIST"),
        listingSilence("a listing that stops midway, passive", true,
                       [](ScriptedFtpServer& s) { s.silentAt("LIST", 1, Silence::MidData); }, "data of LIST"),
        listingSilence("a listing that stops midway, active", false,
                       [](ScriptedFtpServer& s) { s.silentAt("LIST", 1, Silence::MidData); }, "data of LIST"),
        listingSilence("no 226 after a listing", true,
                       [](ScriptedFtpServer& s) { s.silentAt("LIST", 1, Silence::BeforeFinal); }, "the reply to LIST"),
        uploadSilence("an upload the server stops reading, passive", true, Silence::MidData, "data of STOR", false),
        uploadSilence("an upload the server stops reading, active", false, Silence::MidData, "data of STOR", false),
        // The server has every byte; the client cannot know.
        uploadSilence("no 226 after an upload", true, Silence::BeforeFinal, "the reply to STOR", true),
        // A failed directory creation is taken as a directory that exists.
        FileSilence{"no reply to MKD", true, [](ScriptedFtpServer& s) { s.silentAt("MKD", 1); }, {}, 0,
                    everyFileSettled, true},
        FileSilence{"no reply to DELE",
                    true,
                    [](ScriptedFtpServer& s) { s.silentAt("DELE", 1); },
                    {"Problem while deleting file /site/old.txt",
                     "The reason: Connection timed out after 1 s waiting for the reply to DELE"},
                    2,
                    deleteFailed,
                    true}),
    ByLabel());

}  // namespace
