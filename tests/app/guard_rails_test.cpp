// Guard rails, each through the program's own start-up (lock, forms, run,
// exit status): settings that would do harm are refused before anything is
// sent; the run's own files never leave the machine; a folder that cannot
// be read is a critical error; a server that hangs up while idle, sends an
// endless listing or a line without end costs one file at most and no
// unbounded memory; a refused login is logged and mailed; the password mask
// hides a password, not the server's words; doubtful settings are warned
// about and the run goes on.
#include "app/program.h"
#include "case_names.h"
#include "config_builder.h"
#include "ftp_scripted_server.h"
#include "program_fixture.h"
#include "smtp_scripted_server.h"
#include "tree_fixture.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set as the run's clock in GuardRun, so which files count as old does not depend on the day the
// test runs.
const DateTimeParts now{2026, 6, 1, 12, 0, 0, 0};
// Matches the May 1 10:15 in last.txt's listing line, to the minute that line shows.
const DateTimeParts recent{2026, 5, 1, 10, 15, 30, 0};
const DateTimeParts longAgo{2020, 1, 1, 8, 0, 0, 0};

// ru_maxrss is the peak resident size so far, in kilobytes on Linux. Being a peak, it only grows:
// the difference of two readings is how far a run pushed it above what the process had already
// reached, and 0 when the run stayed below.
long peakResidentKb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A chain of folders below base whose path, as the run names it (base is
// named shownAs), grows past what the system takes (PATH_MAX). Made and
// removed one level at a time through descriptors, as no call takes the
// whole path. The path of the first folder the system refuses is kept.
class OverlongChain {
public:
    // Each level is made with mkdirat and entered with openat from its parent's descriptor, so no
    // call is ever given more than one 200-character name. With a PATH_MAX of 4096 and shownAs
    // tree/deep (9 characters), each level adds 201. firstRefused is set at level 21 (length
    // 4230), and the loop stops after level 23 (4632), once the length reaches PATH_MAX plus 400.
    OverlongChain(const std::string& base, const std::string& shownAs) : base_(base) {
        const std::string name(200, 'd');
        int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string path = shownAs;
        while (fd >= 0 && path.size() < PATH_MAX + 2 * name.size()) {
            // If a level cannot be made, the chain stays shorter, and firstRefused may stay empty;
            // the row asserts against that.
            if (::mkdirat(fd, name.c_str(), 0755) != 0) break;
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
            path += "/" + name;
            ++depth_;
            if (firstRefused.empty() && path.size() >= PATH_MAX) firstRefused = path;
        }
        if (fd >= 0) ::close(fd);
    }
    // Copies are refused because the destructor removes the folders, and two owners would remove
    // them twice.
    OverlongChain(const OverlongChain&) = delete;
    OverlongChain& operator=(const OverlongChain&) = delete;
    // No single path reaches the deepest folder. Each removal therefore walks down again from base
    // through level − 1 descriptors and removes the folder at that level, deepest first, as a
    // folder must be empty to be removed. If a walk fails, the folders still left stay in place.
    ~OverlongChain() {
        const std::string name(200, 'd');
        // Deepest first: open down to the parent of the deepest, remove, repeat.
        for (int level = depth_; level > 0; --level) {
            int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            for (int i = 1; i < level && fd >= 0; ++i) {
                const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ::close(fd);
                fd = next;
            }
            if (fd < 0) return;
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
            ::close(fd);
        }
    }

    // Holds the first path, as the run names it, whose length reaches PATH_MAX; it stays empty if
    // the chain never got that long.
    std::string firstRefused;

private:
    std::string base_;
    int depth_ = 0;
};

// One run of the program over a tree of three files, settled in this order:
// tree/old.txt (old, on the server: deleted), tree/sub/new.txt (recent, not
// on the server: uploaded), tree/sub/deeper/last.txt (recent, on the server
// with its size: left). A row changes what it needs before the run.
struct GuardRun {
    // The clock is fixed before the files are written with their dates. Only old.txt and last.txt
    // are listed on the server, with sizes 3 and 4 matching their contents, so new.txt is the one
    // upload. The settings from treeOnSite are extended here, and a row may set more keys before
    // run() writes them.
    GuardRun() {
        Clock::setFixed(now);
        makeDirs(tree + "/sub/deeper");
        writeFileAt(tree + "/old.txt", "old", longAgo);
        writeFileAt(tree + "/sub/new.txt", "new content", recent);
        writeFileAt(tree + "/sub/deeper/last.txt", "last", recent);
        ftp.listing("/site/old.txt", "-rw-r--r-- 1 o s 3 Jan 1 2020 old.txt\r\n");
        ftp.listing("/site/sub/deeper/last.txt", "-rw-r--r-- 1 o s 4 May 1 10:15 last.txt\r\n");
        config = ConfigBuilder::treeOnSite(ftp.port())
                     .set("ftp_host", "ftp_type", "1")
                     .set("ftp_host", "passive", "1")
                     .set("ftp_host", "timeout", "10")
                     .set("local", "debug", "9")
                     .set("local", "dir", "list.txt")
                     .mail(smtp.port());
    }

    // The configuration is written only now, after the row's arrange has changed it. status is
    // whatever runProgram returns.
    void run() {
        program.writeConfig(config);
        // The peak is read just before and after runProgram, so the growth counts only the run.
        const long before = peakResidentKb();
        status = runProgram(program.frontEnd);
        peakGrowthKb = peakResidentKb() - before;
        log = program.logMessages();
        // mail stays empty when no message arrived, so criticals() then finds nothing.
        if (!smtp.messages().empty()) mail = smtp.lastMessage().content;
    }

    // logged needs a whole log line to match; logHolds needs only part of any line.
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
    bool logHolds(const std::string& text) const {
        return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    std::vector<std::string> criticals() const {
        std::vector<std::string> found;
        for (const std::string& line : splitLines(mail))
            if (line.rfind("Critical error: ", 0) == 0) found.push_back(line.substr(16));
        return found;
    }
    // Keeps the four counter lines in log order, so a row compares them as one list.
    std::vector<std::string> summary() const {
        std::vector<std::string> found;
        for (const std::string& line : log)
            if (line.rfind("deleted from FTP: ", 0) == 0 || line.rfind("new files uploaded to FTP: ", 0) == 0 ||
                line.rfind("replaced files on FTP: ", 0) == 0 || line.rfind("already on FTP: ", 0) == 0)
                found.push_back(line);
        return found;
    }

    ScriptedFtpServer ftp{std::chrono::seconds(20)};
    SmtpScriptedServer smtp;
    ProgramFixture program;
    // Members are built in the order they are declared, and program comes before tree, which is
    // made from program.dir.
    const std::string tree = program.dir / "tree";
    ConfigBuilder config;
    // Held here so the long chain outlives the run and the checks, and is removed with the
    // GuardRun.
    std::unique_ptr<OverlongChain> overlong;
    // Stays -1 until run() stores the program's status.
    int status = -1;
    long peakGrowthKb = 0;
    std::vector<std::string> log;
    std::string mail;
};

// One per file: old.txt deleted, new.txt uploaded, last.txt already there.
const std::vector<std::string> everyFileSettled = {"deleted from FTP: 1", "new files uploaded to FTP: 1",
                                                   "replaced files on FTP: 0", "already on FTP: 1"};
// old.txt's listing failed, so nothing is deleted, while the other two files are settled as usual.
const std::vector<std::string> oldFileUnlisted = {"deleted from FTP: 0", "new files uploaded to FTP: 1",
                                                  "replaced files on FTP: 0", "already on FTP: 1"};

struct GuardCase {
    const char* label;
    // arrange changes the run before it starts; check judges it afterwards.
    std::function<void(GuardRun&)> arrange;
    std::function<void(const GuardRun&)> check;
};

class GuardRails : public ::testing::TestWithParam<GuardCase> {};

// GTEST_SKIP and ASSERT inside arrange return only from the lambda, so the body checks for both
// itself and stops before the run. Every row that runs must leave the scripted FTP server
// reporting no problems.
TEST_P(GuardRails, HoldAndTheRunEndsAsItMust) {
    GuardRun run;
    GetParam().arrange(run);
    if (IsSkipped() || HasFatalFailure()) return;
    run.run();
    GetParam().check(run);
    EXPECT_TRUE(run.ftp.problems().empty());
}

// Status 1, a single Error box with the days_to_keep message, and neither server contacted.
void refusedBeforeAnythingIsSent(const GuardRun& run) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.program.frontEnd.messageBoxes,
              (std::vector<std::pair<std::string, std::string>>{{"Error", "days_to_keep must be at least 1"}}));
    EXPECT_EQ(run.ftp.sessionCount(), 0);
    EXPECT_EQ(run.smtp.sessionsStarted(), 0u);
}

// Refused with status 1 before anything is sent or written: the
// configuration is as it was.
void sameFileRefused(const GuardRun& run, const std::string& named) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.program.frontEnd.messageBoxes, (std::vector<std::pair<std::string, std::string>>{
                                                     {"Error", named + ": each must be a file of its own"}}));
    EXPECT_EQ(run.ftp.sessionCount(), 0);
    EXPECT_EQ(run.smtp.sessionsStarted(), 0u);
    // The configuration still holds [ftp_host], so it was not written over.
    EXPECT_NE(readFile(run.program.dir / "orbPush.ini").find("[ftp_host]"), std::string::npos);
}

// A failed listing costs its own file only: the connection is dropped and
// the next file is settled over a new one, within bounded memory.
void listingFailedWithBoundedMemory(const GuardRun& run, const std::string& reason) {
    // Status 0 with two FTP sessions: the one dropped with the failed listing, and the one that
    // settles the rest, new.txt included.
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.logged("Problem while comparing file tree/old.txt: " + reason));
    EXPECT_EQ(run.summary(), oldFileUnlisted);
    EXPECT_EQ(run.ftp.storedFile("/site/sub/new.txt"), "new content");
    EXPECT_EQ(run.ftp.sessionCount(), 2);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back (its quarantine, 256 MiB), and the
    // scripted server shares this process: resident memory says nothing here.
    (void)run.peakGrowthKb;
#else
    // A 64 MiB bound against a listing of 300 MiB shows the listing was not kept whole.
    EXPECT_LT(run.peakGrowthKb, 64 * 1024) << "the listing was kept in memory";
#endif
}

// Returns the first line announcing the connection, or an empty string, which a failed find then
// prints.
std::string connectedLine(const GuardRun& run) {
    for (const std::string& line : run.log)
        if (line.rfind("Connected to the FTP server:", 0) == 0) return line;
    return {};
}

// Each row pairs an arrange with a check. The start-up refusals use the shared helpers above, and
// the other rows check their own log, mail and counters.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuardRails,
    ::testing::Values(
        GuardCase{"days_to_keep 0 is refused", [](GuardRun& r) { r.config.set("ftp_host", "days_to_keep", "0"); },
                  refusedBeforeAnythingIsSent},
        GuardCase{"days_to_keep -1 is refused", [](GuardRun& r) { r.config.set("ftp_host", "days_to_keep", "-1"); },
                  refusedBeforeAnythingIsSent},
        GuardCase{"the run's own files inside the tree are never uploaded",
                  [](GuardRun& r) {
                      // The tree is the working folder itself, with the
                      // configuration, the log, the directory list, and a
                      // second name of the configuration further down.
                      r.config.set("local", "path", ".");
                      // record and metrics name files in the working folder, which is now the
                      // tree, and both are created first so the walk meets them.
                      r.config.set("local", "record", "state.json");
                      r.config.set("local", "metrics", "orbpush.prom");
                      writeFile(r.program.dir / "state.json", "{}");
                      writeFile(r.program.dir / "orbpush.prom", "");
                      writeFile(r.program.dir / "data.txt", "data");
                      // The configuration is written here already so the hard link has a file to
                      // name. backup.ini is the same file under another name further down the
                      // tree, so it cannot be recognized by its name.
                      r.program.writeConfig(r.config);
                      ASSERT_EQ(::link((r.program.dir / "orbPush.ini").c_str(), (r.tree + "/sub/backup.ini").c_str()), 0);
                  },
                  [](const GuardRun& r) {
                      EXPECT_EQ(r.status, 0);
                      // data.txt, an ordinary file in the working folder, still goes up. new.txt
                      // lands under /site/tree/sub, as the tree now starts one level higher.
                      EXPECT_EQ(r.ftp.storedFile("/site/data.txt"), "data");
                      EXPECT_EQ(r.ftp.storedFile("/site/tree/sub/new.txt"), "new content");
                      for (const char* own : {"/site/orbPush.ini", "/site/run.log", "/site/list.txt", "/site/tree/sub/backup.ini",
                                              "/site/state.json", "/site/orbpush.prom"})
                          EXPECT_FALSE(r.ftp.storedFile(own).has_value()) << own;
                      for (const char* own : {"orbPush.ini", "run.log", "list.txt", "backup.ini", "state.json", "orbpush.prom"})
                          EXPECT_TRUE(r.logged(std::string("Passed over entry ") + own + ": the run's own file")) << own;
                      // Not even asked about: the password file stays off the wire.
                      EXPECT_EQ(r.ftp.transcript().find("orbPush.ini"), std::string::npos);
                      EXPECT_EQ(r.ftp.transcript().find("backup.ini"), std::string::npos);
                  }},
        // The record or the log written over the configuration (password and
        // all), or two outputs in one file, would destroy what the next run needs.
        GuardCase{"a record named like the configuration is refused",
                  [](GuardRun& r) { r.config.set("local", "record", "orbPush.ini"); },
                  [](const GuardRun& r) {
                      // The record's path is the configuration itself.
                      sameFileRefused(r, "the configuration and [local] record name the same file " +
                                             (r.program.dir / "orbPush.ini"));
                  }},
        GuardCase{"a log named like the directory list is refused",
                  [](GuardRun& r) { r.config.set("local", "log", "./sub/../list.txt"); },
                  [](const GuardRun& r) {
                      // ./sub/../list.txt resolves to list.txt in the working folder, the same
                      // file as dir=list.txt, and the message names the resolved path.
                      sameFileRefused(r, "[local] log and [local] dir name the same file " +
                                             (r.program.dir / "list.txt"));
                  }},
        GuardCase{"metrics reached through a link to the configuration are refused",
                  [](GuardRun& r) {
                      // The link is relative, so orbpush.prom points at orbPush.ini beside it. The
                      // message names the link's path, not its target.
                      ASSERT_EQ(::symlink("orbPush.ini", (r.program.dir / "orbpush.prom").c_str()), 0);
                      r.config.set("local", "metrics", "orbpush.prom");
                  },
                  [](const GuardRun& r) {
                      sameFileRefused(r, "the configuration and [local] metrics name the same file " +
                                             (r.program.dir / "orbpush.prom"));
                  }},
        GuardCase{"a folder without read permission is a critical error",
                  [](GuardRun& r) {
                      // As root the folder stays readable after chmod to 0, so the row is skipped.
                      if (::geteuid() == 0)
                          GTEST_SKIP() << "running as root, which reads every folder whatever its mode; the row "
                                          "\"a folder whose path is too long for the system\" covers an unreadable "
                                          "folder here";
                      makeDirs(r.tree + "/locked");
                      writeFileAt(r.tree + "/locked/hidden.txt", "hidden", recent);
                      ::chmod((r.tree + "/locked").c_str(), 0);
                  },
                  [](const GuardRun& r) {
                      // Status 2 marks a critical error. The folder is named relative to the
                      // working folder with the system's reason, and the three other files are
                      // still settled.
                      EXPECT_EQ(r.status, 2);
                      EXPECT_EQ(r.criticals(), (std::vector<std::string>{"Can't read directory tree/locked: Permission denied"}));
                      EXPECT_EQ(r.summary(), everyFileSettled);
                  }},
        GuardCase{"a folder whose path is too long for the system is a critical error",
                  [](GuardRun& r) {
                      makeDirs(r.tree + "/deep");
                      // Named from tree/deep, as the run shows it. The ASSERT stops the row when
                      // the chain never reached the limit.
                      r.overlong = std::make_unique<OverlongChain>(r.tree + "/deep", "tree/deep");
                      ASSERT_FALSE(r.overlong->firstRefused.empty());
                  },
                  [](const GuardRun& r) {
                      EXPECT_EQ(r.status, 2);
                      // The critical error names the first folder whose path is too long, with the
                      // system's reason, while the rest of the tree is settled.
                      EXPECT_EQ(r.criticals(), (std::vector<std::string>{"Can't read directory " +
                                                                         r.overlong->firstRefused + ": File name too long"}));
                      EXPECT_EQ(r.summary(), everyFileSettled);
                  }},
        GuardCase{"a server that hangs up after a MKD costs no file",
                  [](GuardRun& r) {
                      // The last MKD of the walk, then the farewell servers send on an idle connection.
                      r.ftp.closeAt("MKD", 3, "257 \"/site/sub/deeper\" created.\n421 Idle time-out, closing control connection.");
                  },
                  [](const GuardRun& r) {
                      // The hang-up costs no file: the reconnect is logged, no problem line
                      // appears, the counters match, and a second session settles what was left.
                      EXPECT_EQ(r.status, 0);
                      EXPECT_TRUE(r.logged("The FTP server closed the connection; connecting again"));
                      EXPECT_FALSE(r.logHolds("Problem while"));
                      EXPECT_EQ(r.summary(), everyFileSettled);
                      EXPECT_EQ(r.ftp.storedFile("/site/sub/new.txt"), "new content");
                      EXPECT_EQ(r.ftp.sessionCount(), 2);
                  }},
        GuardCase{"an endless listing fails with bounded memory",
                  [](GuardRun& r) {
                      // 300 MiB of listing passes the 256 MiB limit the reason names.
                      r.ftp.generatedListing("/site/old.txt", "-rw-r--r-- 1 o s 3 Jan 1 2020 old.txt\r\n",
                                             size_t{300} * 1024 * 1024);
                  },
                  [](const GuardRun& r) { listingFailedWithBoundedMemory(r, "The listing is longer than 256 MiB"); }},
        GuardCase{"a listing line without end fails with bounded memory",
                  [](GuardRun& r) {
                      // The pattern has no line end, so the first line passes 64 KiB long before
                      // the listing reaches 256 MiB.
                      r.ftp.generatedListing("/site/old.txt", std::string(4096, 'x'), size_t{300} * 1024 * 1024);
                  },
                  [](const GuardRun& r) { listingFailedWithBoundedMemory(r, "A listing line is longer than 64 KiB"); }},
        GuardCase{"a refused login is logged and mailed",
                  [](GuardRun& r) { r.ftp.reply("PASS", "530 Login incorrect."); },
                  [](const GuardRun& r) {
                      // A refused login ends with status 1. The reply is logged, mailed as the one
                      // critical error in a mail marked Critical Error, and shown in one error
                      // box, and done, exiting is never logged.
                      EXPECT_EQ(r.status, 1);
                      EXPECT_TRUE(r.logged("530 Login incorrect."));
                      EXPECT_EQ(r.criticals(), (std::vector<std::string>{"530 Login incorrect."}));
                      EXPECT_NE(r.mail.find(", Critical Error\r\n"), std::string::npos);
                      ASSERT_EQ(r.program.frontEnd.errorBoxes.size(), 1u);
                      EXPECT_EQ(r.program.frontEnd.errorBoxes[0].second, "530 Login incorrect.");
                      EXPECT_FALSE(r.logged("done, exiting"));
                  }},
        GuardCase{"a one-letter password is not masked in the server's words",
                  [](GuardRun& r) { r.config.set("ftp_host", "password", "L"); },
                  [](const GuardRun& r) {
                      EXPECT_EQ(r.status, 0);
                      // The connection line quotes the server, whose words hold both L and Type. A
                      // one-letter password leaves those words untouched and puts no *** anywhere.
                      EXPECT_NE(connectedLine(r).find(" UNIX Type: L8;"), std::string::npos) << connectedLine(r);
                      EXPECT_FALSE(r.logHolds("***"));
                  }},
        GuardCase{"a four-letter password is masked in the server's words",
                  [](GuardRun& r) { r.config.set("ftp_host", "password", "Type"); },
                  [](const GuardRun& r) {
                      EXPECT_EQ(r.status, 0);
                      // A four-letter password is hidden wherever it occurs, even inside the
                      // server's words, so Type appears in no log line.
                      EXPECT_NE(connectedLine(r).find(" UNIX ***: L8;"), std::string::npos) << connectedLine(r);
                      EXPECT_FALSE(r.logHolds("Type"));
                  }},
        GuardCase{"a value that is not a number is warned about and the run goes on",
                  [](GuardRun& r) { r.config.set("ftp_host", "timeout", "soon"); },
                  [](const GuardRun& r) {
                      // The warning goes to the front end's lines, and the run still settles every
                      // file.
                      const auto& lines = r.program.frontEnd.lines;
                      EXPECT_NE(std::find(lines.begin(), lines.end(), "Warning: [ftp_host] timeout=soon is not a number; 120 is used."),
                                lines.end());
                      EXPECT_EQ(r.status, 0);
                      EXPECT_EQ(r.summary(), everyFileSettled);
                  }},
        GuardCase{"an unknown key is warned about and the run goes on",
                  [](GuardRun& r) { r.config.set("mail", "hots", "mail.example.org"); },
                  [](const GuardRun& r) {
                      // The misspelt key is named with its value, and the run settles every file.
                      const auto& lines = r.program.frontEnd.lines;
                      EXPECT_NE(std::find(lines.begin(), lines.end(),
                                          "Warning: [mail] hots=mail.example.org is not a known key; it is ignored."),
                                lines.end());
                      EXPECT_EQ(r.status, 0);
                      EXPECT_EQ(r.summary(), everyFileSettled);
                  }},
        GuardCase{"the window ends with status 0 after a critical error",
                  [](GuardRun& r) {
                      // With the front end set to wait and STOR refused, a critical error is
                      // mailed in two lines, yet the status is 0.
                      r.program.frontEnd.waits = true;
                      r.ftp.reply("STOR", "553 Could not create file.");
                  },
                  [](const GuardRun& r) {
                      EXPECT_EQ(r.status, 0);
                      EXPECT_EQ(r.criticals(), (std::vector<std::string>{"Problem while uploading file tree/sub/new.txt",
                                                                         "The reason: 553 Could not create file."}));
                  }}),
    ByLabel());

}  // namespace
