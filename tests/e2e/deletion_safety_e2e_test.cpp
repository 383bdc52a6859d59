// Deletion only from what both sides truly showed, end to end against the
// real pyftpdlib server: a local folder the walk could not read, a plan that
// would empty most of the server, links on the server, a server that keeps
// an upload under another name, names that only look like the program's
// own temporary uploads, and settings that would map two folders onto one.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_real_server.h"
#include "orbpush_process.h"
#include "orbpush_run.h"
#include "site_run.h"
#include "tree_fixture.h"
#include "sync/folder_plan.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A fixed time that the runs here treat as past days_to_keep, which SetUp sets to 365.
const DateTimeParts longAgo{2021, 3, 4, 5, 6, 8, 0};

// Exact match of a whole line.
bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// True when any line has part somewhere inside it.
bool holds(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// Counts commands whose verb is exactly verb, either with arguments or bare. The added blank keeps
// 'RMD' from counting a longer verb that starts with those letters.
int countOf(const std::vector<std::string>& commands, const std::string& verb) {
    return static_cast<int>(std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
        return c.rfind(verb + " ", 0) == 0 || c == verb;
    }));
}

// Makes the parent folders first, taking everything before the last '/' as the folder, then writes
// the file with its time.
void put(const std::string& path, const std::string& content, const DateTimeParts& when) {
    makeDirs(path.substr(0, path.find_last_of('/')));
    writeFileAt(path, content, when);
}

// Each test gets its own real server rooted in scratch/server. It also gets a configuration that
// deletes missing files with max_delete_percent at 100, which a test can change before calling
// run.
class DeletionSafety : public ::testing::Test {
protected:
    // The default argument makes this the default constructor the test framework uses. The options
    // are built in a lambda called at once so that ftp can take them in the initializer list.
    // serverRoot is ready here because it is declared before ftp.
    explicit DeletionSafety(bool foldCase = false)
        : ftp(serverRoot, "u", "p", [foldCase] {
              RealFtpServerOptions options;
              options.logCommands = true;
              options.logSessions = true;
              options.foldCase = foldCase;
              return options;
          }()) {}

    // recent is taken once per test, so all of that test's recent files share one time.
    void SetUp() override {
        recent = yesterdayMorning();
        makeDirs(local);
        config = ConfigBuilder::treeOnSite(ftp.port())
                     .set("ftp_host", "passive", "1")
                     .set("ftp_host", "ftp_type", "1")
                     .set("ftp_host", "days_to_keep", "365")
                     .set("local", "debug", "1")
                     .set("sync", "listing", "folder")
                     .set("sync", "delete_missing", "1")
                     .set("sync", "max_delete_percent", "100");
    }

    // Each run uses config as it stands at the call, so a test can change settings between runs.
    RunResult run(const std::vector<std::string>& options = {}) { return site_.run(config, options); }
    std::vector<std::string> lastCommands() const { return site_.lastCommands(); }
    std::vector<std::string> log() const { return site_.log(); }

    TempDir scratch;
    // The lambda makes the folder before it yields the path, so work exists before any later
    // member uses it.
    std::string work = [this] {
        makeDirs(scratch / "work");
        return scratch / "work";
    }();
    std::string local = work + "/tree";
    std::string serverRoot = [this] {
        makeDirs(scratch / "server");
        return scratch / "server";
    }();
    std::string site = serverRoot + "/site";
    RealFtpServer ftp;
    ConfigBuilder config;
    DateTimeParts recent;
    // Declared last, so that work and ftp are built before it.
    SiteRun site_{work, ftp};
};

// ---- a local folder the walk could not read --------------------------------

struct UnreadCase {
    std::string label;
    std::string mode;                                            // listing=
    std::function<void(const std::string& local)> spoil;         // makes part of the local tree unreadable
    std::string critical;                                        // the line that says so
};

// Joins the fixture with the case table, so each row gets a fresh server and a fresh tree.
class UnreadLocalFolder : public DeletionSafety, public ::testing::WithParamInterface<UnreadCase> {};

// The server holds files under data/ that the local tree lacks, and an old.txt that is old on both
// sides. After the tree is spoiled, the run must end with 2, log the case's line and send no DELE
// or RMD, so even the old file stays.
TEST_P(UnreadLocalFolder, DeletesNothingOnTheServerBelowIt) {
    const UnreadCase& c = GetParam();
    config.set("sync", "listing", c.mode);
    put(site + "/keep.txt", "server copy\n", recent);
    put(site + "/old.txt", "old\n", longAgo);
    for (int i = 0; i < 6; ++i) put(site + "/data/f" + std::to_string(i) + ".txt", "file\n", recent);
    put(site + "/data/deeper/g.txt", "file\n", recent);
    put(local + "/keep.txt", "server copy\n", recent);
    put(local + "/old.txt", "old\n", longAgo);
    c.spoil(local);
    // A snapshot of every server file and its content, compared after the run.
    const std::map<std::string, std::string> before = treeContent(site);

    const RunResult result = run();
    EXPECT_EQ(result.status, 2) << "a folder that could not be read is a critical error";
    EXPECT_TRUE(holds(log(), c.critical)) << c.critical;
    EXPECT_EQ(countOf(lastCommands(), "DELE"), 0);
    EXPECT_EQ(countOf(lastCommands(), "RMD"), 0);
    EXPECT_EQ(treeContent(site), before) << "nothing below an unread folder is deleted";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadLocalFolder,
    ::testing::Values(
        UnreadCase{"FolderModeMissingRoot", "folder", [](const std::string& l) { fs::remove_all(l); },
                   "Can't read directory tree: No such file or directory"},
        UnreadCase{"FolderModeRootIsAFile", "folder",
                   [](const std::string& l) {
                       // The root is replaced by a plain file, so reading it as a folder fails
                       // with Not a directory.
                       fs::remove_all(l);
                       writeFile(l, "not a folder");
                   },
                   "Can't read directory tree: Not a directory"},
        UnreadCase{"FolderModeDanglingRoot", "folder",
                   [](const std::string& l) {
                       // The root is replaced by a link to a path that does not exist.
                       fs::remove_all(l);
                       fs::create_symlink("/nonexistent/disk", l);
                   },
                   "Can't read directory tree: No such file or directory"},
        // A folder on a disk that is not mounted: the link leads nowhere.
        UnreadCase{"FolderModeSubfolderOnAnUnmountedDisk", "folder",
                   [](const std::string& l) { fs::create_symlink("/nonexistent/disk/data", l + "/data"); },
                   "Can't read directory tree/data: No such file or directory"},
        UnreadCase{"FileModeMissingRoot", "file", [](const std::string& l) { fs::remove_all(l); },
                   "Can't read directory tree: No such file or directory"},
        // The old file beside the dangling link is old, but its folder was not read completely.
        UnreadCase{"FileModeDanglingEntryKeepsTheOldFileBesideIt", "file",
                   [](const std::string& l) { fs::create_symlink("/nonexistent/disk/data", l + "/data"); },
                   "Can't read directory tree/data: No such file or directory"}),
    ByLabel());

// ---- a plan that would delete most of the server ---------------------------

TEST_F(DeletionSafety, APlanThatDeletesMostOfTheServerIsHeldWhole) {
    // Ten pages and a logo on the server against an empty local tree: 11 of 11 files are planned
    // for deletion, which is more than 50 percent.
    config.set("sync", "max_delete_percent", "50");
    // An empty local folder (a mount that did not come up) against a full site.
    for (int i = 0; i < 10; ++i) put(site + "/page" + std::to_string(i) + ".html", "page\n", recent);
    put(site + "/img/logo.png", "png\n", recent);
    const std::map<std::string, std::string> before = treeContent(site);
    const RunResult held = run();
    EXPECT_EQ(held.status, 2);
    // The whole plan is held, the status is 2, and the server tree is unchanged.
    EXPECT_TRUE(contains(log(), "11 deletions planned, more than max_delete_percent allows (50% of 11): none was made"));
    EXPECT_EQ(countOf(lastCommands(), "DELE"), 0);
    EXPECT_EQ(countOf(lastCommands(), "RMD"), 0);
    EXPECT_EQ(treeContent(site), before);

    // Half the server, or less, goes through; 100 turns the check off.
    for (int i = 0; i < 6; ++i) put(local + "/page" + std::to_string(i) + ".html", "page\n", recent);
    // With page0 to page5 present locally, the plan is page6 to page9 plus img/logo.png. That is 5
    // of 11, within 50 percent, so it runs.
    const RunResult half = run();
    EXPECT_EQ(half.status, 0);
    EXPECT_TRUE(contains(log(), "deleted from FTP as missing locally: 5"));
    // An empty local tree again, now with the limit at 100, so every file on the site goes.
    fs::remove_all(local);
    makeDirs(local);
    config.set("sync", "max_delete_percent", "100");
    EXPECT_EQ(run().status, 0);
    EXPECT_EQ(treeContent(site), (std::map<std::string, std::string>{}));
}

// ---- links on the server ----------------------------------------------------

TEST_F(DeletionSafety, AServerFolderThatIsALinkIsNeverListedOrEmptied) {
    // Outside the configured folder, reached through a link in it; and a loop.
    for (int i = 0; i < 5; ++i) put(serverRoot + "/shared/s" + std::to_string(i) + ".txt", "shared\n", recent);
    // uploads links from site/www to serverRoot/shared, which is outside the configured folder,
    // and loop links back to site. gone.txt is a real file with no local copy.
    makeDirs(site + "/www");
    fs::create_symlink("../../shared", site + "/www/uploads");
    fs::create_symlink("..", site + "/www/loop");
    put(site + "/www/gone.txt", "no local copy\n", recent);
    put(local + "/www/index.html", "index\n", recent);

    const RunResult result = run();
    EXPECT_EQ(result.status, 0);
    // The five shared files remain, and both links are still links.
    EXPECT_EQ(treeContent(serverRoot + "/shared").size(), 5u) << "nothing outside the configured folder is deleted";
    EXPECT_TRUE(fs::is_symlink(site + "/www/uploads"));
    EXPECT_TRUE(fs::is_symlink(site + "/www/loop"));
    EXPECT_FALSE(fs::exists(site + "/www/gone.txt")) << "a real server-only file still goes";
    // No command names either link, so neither one was listed, entered or deleted.
    const std::vector<std::string> commands = lastCommands();
    for (const std::string& command : commands) {
        EXPECT_EQ(command.find("uploads"), std::string::npos) << command;
        EXPECT_EQ(command.find("loop"), std::string::npos) << command;
    }
}

// ---- a server that keeps an upload under another name -----------------------

class CaseFoldingServer : public DeletionSafety {
protected:
    // A server built with foldCase. In the test below, the uploaded README.txt ends up in
    // readme.txt.
    CaseFoldingServer() : DeletionSafety(true) {}
};

// Both rounds give the same outcome. The upload replaces the content of readme.txt, the run
// reports that the name was not kept and ends with 2, and no DELE is sent. So readme.txt stays,
// although no local file has that exact name.
TEST_F(CaseFoldingServer, AnUploadIsNeverDeletedByItsOwnRun) {
    put(site + "/readme.txt", "old content\n", recent);
    put(local + "/README.txt", "new content, longer\n", recent);
    for (int run_ = 0; run_ < 2; ++run_) {
        const RunResult result = run();
        EXPECT_EQ(result.status, 2) << "the name the server did not keep is a critical line";
        EXPECT_TRUE(contains(log(), "The FTP server did not keep the name /site/README.txt of tree/README.txt; "
                                    "nothing in /site is deleted as missing locally"));
        EXPECT_EQ(countOf(lastCommands(), "DELE"), 0);
        EXPECT_EQ(treeContent(site), (std::map<std::string, std::string>{{"readme.txt", "new content, longer\n"}}));
    }
}

// ---- names like the program's temporary uploads ------------------------------

TEST_F(DeletionSafety, OnlyTheProgramsOwnLeftoversAreRemovedAndNeverExcludedOnes) {
    // Names made for the local file a.txt are the program's own; any other
    // name of that form is a file like the rest, and one in the local tree
    // is mirrored and stays.
    const std::string owner = ".orbpush-upload-" + temporaryUploadOwnerOf("a.txt");
    // A name of the owner's form that the exclude setting lists.
    const std::string excluded = owner + "-3-1b-00000000000000ee";
    // delete_missing is off, so server-only files stay unless they are the program's own
    // leftovers.
    config.set("sync", "delete_missing", "0").set("sync", "max_delete", "0").set("sync", "exclude", excluded);
    put(local + "/a.txt", "a\n", recent);
    // A local file named in the temporary-upload form; it is uploaded like any other.
    put(local + "/.orbpush-upload-0123456789abcdef", "a local file named like one\n", recent);
    // These names share the prefix but differ from the owner of a.txt: no hex, upper-case hex, one
    // character too many, or hex that no local file owns. Every one of them must stay.
    put(site + "/.orbpush-upload-notes.txt", "a user's file\n", recent);
    put(site + "/.orbpush-upload-0123456789ABCDEF", "upper case: not ours\n", recent);
    put(site + "/.orbpush-upload-0123456789abcdef0", "too long: not ours\n", recent);
    put(site + "/.orbpush-upload-fedcba9876543210", "no local file owns it\n", recent);
    put(site + "/" + excluded, "excluded\n", recent);
    // The bare owner name and the owner name with a suffix are the two leftovers the run removes.
    put(site + "/" + owner, "ours, as earlier versions named it\n", recent);
    put(site + "/" + owner + "-3-1a-00000000000000ff", "ours\n", recent);
    // The second run must find the same state, so nothing the first run uploaded is removed as a
    // leftover.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        const RunResult result = run();
        EXPECT_EQ(result.status, 0);
        const std::map<std::string, std::string> onServer = treeContent(site);
        EXPECT_EQ(onServer.count(owner), 0u) << "the program's own leftover goes";
        EXPECT_EQ(onServer.count(owner + "-3-1a-00000000000000ff"), 0u) << "the program's own leftover goes";
        for (const std::string& kept : {std::string(".orbpush-upload-notes.txt"), std::string(".orbpush-upload-0123456789ABCDEF"),
                                        std::string(".orbpush-upload-0123456789abcdef0"),
                                        std::string(".orbpush-upload-fedcba9876543210"), excluded, std::string("a.txt")})
            EXPECT_EQ(onServer.count(kept), 1u) << kept;
        EXPECT_EQ(onServer.count(".orbpush-upload-0123456789abcdef"), 1u) << "the local file is mirrored and stays";
    }
}

// ---- settings that map two folders onto one ----------------------------------

TEST_F(DeletionSafety, TwoFoldersOnOneServerNameRefuseTheRunBeforeAnythingIsSent) {
    // docs and papers map to shared and Shared. The run refuses them as one server name, so letter
    // case does not tell them apart here.
    config.set("ftp_directory_exceptions", "docs", "shared").set("ftp_directory_exceptions", "papers", "Shared");
    writeFile(work + "/orbPush.ini", config.text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);
    // Runs orbpush in work with the orbPush.ini written above. It exits with 1 and names the clash
    // on standard error, and the server sees no command at all.
    OrbpushProcess refused(work);
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_TRUE(holds(refused.err(), "[ftp_directory_exceptions] docs and papers map to the same server name Shared"));
    EXPECT_EQ(ftp.commands(), std::vector<std::string>{}) << "nothing was sent";
}

}  // namespace
