// Folder mode end to end: the orbpush program against the real pyftpdlib
// server (MLSD, MFMT) with a tree of names with blanks, non-ASCII names and
// deep folders; against the scripted server for the order of a temporary
// upload and for replies a real server will not give.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_real_server.h"
#include "ftp_scripted_server.h"
#include "orbpush_run.h"
#include "site_run.h"
#include "tree_fixture.h"
#include "sync/folder_plan.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// A fixed time that every run here treats as past days_to_keep, which SetUp sets to 365.
const DateTimeParts longAgo{2021, 3, 4, 5, 6, 8, 0};

// The modification time in whole seconds, or -1 when stat fails, so a missing file never matches
// an existing one.
int64_t modifiedSeconds(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtime);
}

// Moves a file's modification time by the given seconds.
void shiftModified(const std::string& path, int seconds) {
    // Reads the current time and writes it back moved by seconds; a positive count makes the file
    // newer.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

// Exact match of a whole line.
bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// The commands that change the server.
std::vector<std::string> changes(const std::vector<std::string>& commands) {
    // Keeps whole commands whose verb, taken as written up to the first blank, makes, deletes or
    // renames something on the server. MFMT and all other verbs are left out, and the test is
    // case-sensitive.
    std::vector<std::string> changing;
    for (const std::string& command : commands) {
        const std::string verb = command.substr(0, command.find(' '));
        if (verb == "STOR" || verb == "DELE" || verb == "MKD" || verb == "RMD" || verb == "RNFR" || verb == "RNTO")
            changing.push_back(command);
    }
    return changing;
}

// Makes the folder and returns its path, so members can be initialised with a folder that already
// exists.
std::string madeDir(const std::string& path) {
    makeDirs(path);
    return path;
}

// A file with its folders.
void put(const std::string& path, const std::string& content, const DateTimeParts& when) {
    // Makes the folders first, from everything before the last '/', then writes the file with its
    // time.
    makeDirs(path.substr(0, path.find_last_of('/')));
    writeFileAt(path, content, when);
}

// A temporary upload of index.html that a broken run left.
const std::string leftover = ".orbpush-upload-" + temporaryUploadOwnerOf("index.html") + "-9-1a-00000000000000ff";

// Each test starts from the same pair of trees on a real server rooted in scratch/server. A test
// changes config and then calls run, which starts orbpush through SiteRun.
class FolderMode : public ::testing::Test {
protected:
    // The local side has a file with a blank in its name, one with a non-ASCII name, one three
    // folders down, an old file and an excluded .tmp file.
    void SetUp() override {
        recent = yesterdayMorning();
        put(local + "/index.html", "<html>2025</html>\n", recent);
        put(local + "/my page.html", "a page with a blank in its name\n", recent);
        put(local + "/\xc3\xbcn\xc3\xaf.txt", "non-ASCII name\n", recent);
        put(local + "/a/b/c/deep.txt", "three folders down\n", recent);
        put(local + "/old.txt", "too old to keep\n", longAgo);
        put(local + "/scratch.tmp", "never uploaded\n", recent);
        // What the server holds before the first run.
        put(site + "/old.txt", "too old to keep\n", longAgo);
        put(site + "/gone.txt", "no local copy\n", recent);
        put(site + "/gone dir/x.txt", "no local copy\n", recent);
        put(site + "/gone dir/sub/y.txt", "no local copy\n", recent);
        put(site + "/keep.tmp", "excluded, so never deleted\n", recent);
        put(site + "/.git/config", "excluded folder\n", recent);
        put(site + "/" + leftover, "left by a broken run\n", recent);
        // Two connections, and the exclude patterns *.tmp and .git/. delete_missing is not set
        // here, so server-only files stay until a test turns it on.
        config = ConfigBuilder::treeOnSite(ftp.port())
                     .set("ftp_host", "passive", "1")
                     .set("ftp_host", "days_to_keep", "365")
                     .set("local", "debug", "1")
                     .set("sync", "listing", "folder")
                     .set("sync", "connections", "2")
                     .set("sync", "exclude", "*.tmp, .git/");
    }

    RunResult run(const std::vector<std::string>& options = {}) { return site_.run(config, options); }
    std::vector<std::string> lastCommands() const { return site_.lastCommands(); }
    std::vector<std::string> log() const { return site_.log(); }

    // Built in this order: scratch, then work and serverRoot through madeDir, then ftp on
    // serverRoot, and site_ last, once work and ftp exist.
    TempDir scratch;
    std::string work = madeDir(scratch / "work");
    std::string local = work + "/tree";
    std::string serverRoot = madeDir(scratch / "server");
    std::string site = serverRoot + "/site";
    RealFtpServer ftp{serverRoot, "u", "p", [] {
                          RealFtpServerOptions options;
                          options.logCommands = true;
                          options.logSessions = true;
                          return options;
                      }()};
    ConfigBuilder config;
    DateTimeParts recent;
    SiteRun site_{work, ftp};
};

TEST_F(FolderMode, FirstRunNoChangeRunAndChangesOfContent) {
    const RunResult first = run();
    ASSERT_EQ(first.status, 0);
    // expected is the local tree without the old file, which is deleted as old, and without the
    // excluded .tmp file. It also holds every server-only and excluded entry, which stay because
    // delete_missing is off.
    std::map<std::string, std::string> expected = treeContent(local);
    expected.erase("old.txt");
    expected.erase("scratch.tmp");
    expected["gone.txt"] = "no local copy\n";
    expected["gone dir/x.txt"] = "no local copy\n";
    expected["gone dir/sub/y.txt"] = "no local copy\n";
    expected["keep.tmp"] = "excluded, so never deleted\n";
    expected[".git/config"] = "excluded folder\n";
    EXPECT_EQ(treeContent(site), expected) << "the old file and the leftover are gone, the rest uploaded";
    // Uploads carry the local modification time: to the second, the server copy matches for a
    // plain name, a name with a blank and a deep path.
    for (const char* name : {"index.html", "my page.html", "a/b/c/deep.txt"})
        EXPECT_EQ(modifiedSeconds(site + "/" + name), modifiedSeconds(local + "/" + name)) << name;
    const std::vector<std::string> firstLog = log();
    EXPECT_TRUE(contains(firstLog, "deleted from FTP: 1"));
    // The four new uploads are index.html, my page.html, the non-ASCII file and a/b/c/deep.txt.
    // The one deletion is old.txt, and the leftover's removal is logged on a line of its own.
    EXPECT_TRUE(contains(firstLog, "new files uploaded to FTP: 4"));
    EXPECT_TRUE(contains(firstLog, "Removing /site/" + leftover + ", a temporary upload left by an earlier run"));
    const std::vector<std::string> firstCommands = lastCommands();
    // connections is 2 in SetUp, so two logins appear.
    EXPECT_EQ(std::count_if(firstCommands.begin(), firstCommands.end(),
                            [](const std::string& c) { return c.rfind("USER ", 0) == 0; }),
              2)
        << "two connections";

    // Nothing changed: nothing is sent, nothing is deleted, no folder is made.
    const RunResult second = run();
    // changes ignores LIST, CWD and the like, so an empty result means nothing on the server was
    // made, deleted or renamed.
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(changes(lastCommands()), std::vector<std::string>{});
    EXPECT_TRUE(contains(log(), "new files uploaded to FTP: 0"));
    EXPECT_TRUE(contains(log(), "replaced files on FTP: 0"));
    EXPECT_TRUE(contains(log(), "already on FTP: 4"));

    // The same size, new content, a later time: uploaded again.
    writeFile(local + "/index.html", "<html>2026</html>\n");
    // Both texts of index.html are 18 bytes long, so only the time, moved 10 seconds forward, can
    // show the change. deep.txt differs in size instead.
    shiftModified(local + "/index.html", 10);
    // Another size.
    writeFile(local + "/a/b/c/deep.txt", "three folders down, and longer\n");
    const RunResult third = run();
    ASSERT_EQ(third.status, 0);
    EXPECT_EQ(readFile(site + "/index.html"), "<html>2026</html>\n");
    EXPECT_EQ(readFile(site + "/a/b/c/deep.txt"), "three folders down, and longer\n");
    // index.html is reported as changed after its server copy was made: with equal sizes, the case
    // is chosen by time.
    EXPECT_TRUE(contains(log(), "File tree/index.html was changed after its copy on FTP was made! Uploading to /site/index.html"));
    // Two files are replaced, and the other two of the four count as already on FTP.
    EXPECT_TRUE(contains(log(), "replaced files on FTP: 2"));
    EXPECT_TRUE(contains(log(), "already on FTP: 2"));
}

// delete_missing is on with the percentage limit off. The local folder 'local name' is mapped to
// the server folder 'mapped', so mapped/in.txt has a local counterpart.
TEST_F(FolderMode, DeleteMissingLeavesExcludedAndMappedEntries) {
    put(local + "/local name/in.txt", "mapped folder\n", recent);
    put(site + "/mapped/in.txt", "mapped folder\n", recent);
    // The plan deletes most of this small server: the share guard is off here.
    config.set("sync", "delete_missing", "1").set("sync", "max_delete_percent", "100")
        .set("ftp_directory_exceptions", "local name", "mapped");
    const RunResult result = run();
    ASSERT_EQ(result.status, 0);
    const std::map<std::string, std::string> onServer = treeContent(site);
    // The three server-only files go, and so does gone dir once it is empty; sub goes first, as
    // the log shows.
    for (const char* gone : {"gone.txt", "gone dir/x.txt", "gone dir/sub/y.txt"}) EXPECT_EQ(onServer.count(gone), 0u) << gone;
    EXPECT_FALSE(fs::exists(site + "/gone dir")) << "emptied server-only folders are removed";
    for (const char* kept : {"keep.tmp", ".git/config", "mapped/in.txt"}) EXPECT_EQ(onServer.count(kept), 1u) << kept;
    EXPECT_TRUE(contains(log(), "File /site/gone.txt is not in the local tree! Deleting it from FTP"));
    EXPECT_TRUE(contains(log(), "Folder /site/gone dir/sub is not in the local tree! Removing it from FTP"));
    // The missing-locally count covers the three files, while the old file is counted on its own
    // under deleted from FTP.
    EXPECT_TRUE(contains(log(), "deleted from FTP as missing locally: 3"));
    EXPECT_TRUE(contains(log(), "deleted from FTP: 1"));
}

// max_delete 5 against a plan of six: the whole plan is held, not five of it, so the old file and
// every server-only entry stay.
TEST_F(FolderMode, MaxDeleteHoldsBackEveryDeletionOfALargerPlan) {
    config.set("sync", "delete_missing", "1").set("sync", "max_delete", "5");
    const RunResult result = run();
    // A held plan still ends the run with status 2.
    EXPECT_EQ(result.status, 2) << "the held-back plan is a critical line";
    EXPECT_TRUE(fs::exists(site + "/gone.txt"));
    EXPECT_TRUE(fs::exists(site + "/old.txt"));
    EXPECT_TRUE(fs::exists(site + "/gone dir/sub/y.txt"));
    // The old file, three server-only files and two server-only folders.
    EXPECT_TRUE(contains(log(), "6 deletions planned, more than max_delete allows (5): none was made"));
    EXPECT_TRUE(contains(log(), "deleted from FTP: 0"));
    // The hold covers deletions only; new files are still uploaded.
    EXPECT_TRUE(fs::exists(site + "/index.html")) << "uploads go on";
}

// A dry run with deletions on. The server tree stays as it was and no changing command is sent,
// while the log announces the uploads, the deletion of a server-only file and the folder the run
// would make.
TEST_F(FolderMode, DryRunAnnouncesAndChangesNothing) {
    config.set("sync", "delete_missing", "1").set("sync", "max_delete_percent", "100");
    const std::map<std::string, std::string> before = treeContent(site);
    const RunResult result = run({"--dry-run"});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(treeContent(site), before);
    EXPECT_EQ(changes(lastCommands()), std::vector<std::string>{});
    EXPECT_TRUE(contains(log(), "Dry run: File tree/index.html does not exist on FTP! Uploading to /site/index.html"));
    EXPECT_TRUE(contains(log(), "Dry run: File /site/gone.txt is not in the local tree! Deleting it from FTP"));
    EXPECT_TRUE(contains(log(), "Dry run: Created ftp directory: /site/a"));
}

// A second real server on the same root that takes only two connections. The configuration is
// pointed at its port and asks for four.
TEST_F(FolderMode, AServerThatTakesFewerConnectionsIsUsedWithThoseItTakes) {
    RealFtpServerOptions options;
    options.maxConnections = 2;
    options.logCommands = true;
    RealFtpServer limited(serverRoot, "u", "p", options);
    for (int i = 0; i < 30; ++i) put(local + "/many/f" + std::to_string(i) + ".txt", std::to_string(i), recent);
    // The port changes, so orbPush.ini is written here and orbpush is run directly rather than
    // through site_, which was built for ftp.
    config.set("ftp_host", "port", std::to_string(limited.port())).set("sync", "connections", "4");
    writeFile(work + "/orbPush.ini", config.text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);
    const RunResult result = runOrbpush(work);
    ASSERT_EQ(result.status, 0);
    // All 30 files arrive over the two connections the server took.
    EXPECT_EQ(treeContent(site + "/many").size(), 30u);
    const std::vector<std::string> lines = log();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        // A prefix match, so the line only has to begin with the number of connections taken and
        // asked for.
        return line.rfind("The FTP server took 2 of 4 connections; going on with 2", 0) == 0;
    }));
}

// File mode with max_delete 1 and three files that are old on both sides. Unlike folder mode,
// which holds the whole plan, one deletion is made and the other two are held back and reported.
TEST_F(FolderMode, FileModeStopsDeletingAtTheCapAndLeavesExcludedFiles) {
    put(local + "/old2.txt", "too old to keep\n", longAgo);
    put(local + "/old3.txt", "too old to keep\n", longAgo);
    put(site + "/old2.txt", "too old to keep\n", longAgo);
    put(site + "/old3.txt", "too old to keep\n", longAgo);
    config.set("sync", "listing", "file").set("sync", "connections", "").set("sync", "max_delete", "1");
    config.set("ftp_host", "ftp_type", "1");
    const RunResult result = run();
    EXPECT_EQ(result.status, 2) << "the held-back deletions are a critical line";
    int left = 0;
    for (const char* name : {"old.txt", "old2.txt", "old3.txt"}) left += fs::exists(site + "/" + name) ? 1 : 0;
    EXPECT_EQ(left, 2) << "one deletion, then the cap";
    EXPECT_TRUE(contains(log(), "2 deletions held back: max_delete allows 1"));
    EXPECT_TRUE(contains(log(), "deleted from FTP: 1"));
    // scratch.tmp is never uploaded, so the exclude list applies in file mode as well.
    EXPECT_FALSE(fs::exists(site + "/scratch.tmp")) << "excluded in file mode too";
    EXPECT_TRUE(fs::exists(site + "/index.html"));
}

// ---- the order of a temporary upload, on the scripted server --------------

struct TemporaryUploadCase {
    std::string label;
    std::vector<std::pair<std::string, std::string>> replies;  // verb, reply
    std::vector<std::tuple<std::string, int, std::string>> repliesAt;  // verb, its nth arrival, reply
    std::vector<std::string> expected;  // the commands from the first STOR on
    int status;
};

// Each row runs with its own scripted server and work folder.
class TemporaryUpload : public ::testing::TestWithParam<TemporaryUploadCase> {};

// The prefix of every temporary upload path under /site; the rest differs per file.
const std::string temporary = "/site/.orbpush-upload-";

// The server lists a.txt at 3 bytes while the local file has 12, so the run uploads it. The rows
// change how the server answers STOR and RNTO.
TEST_P(TemporaryUpload, NoPartialFileIsEverVisibleUnderTheTargetName) {
    const TemporaryUploadCase& c = GetParam();
    TempDir scratch;
    const std::string work = madeDir(scratch / "work");
    put(work + "/tree/a.txt", "new content\n", yesterdayMorning());
    ScriptedFtpServer server;
    // Default answers: FEAT offers MDTM and SIZE, and CWD, the renames and MDTM all succeed.
    server.reply("FEAT", "211-Features:\n MDTM\n SIZE\n211 End")
        .reply("CWD", "250 OK")
        .reply("RNFR", "350 Ready")
        .reply("RNTO", "250 Renamed")
        .reply("MDTM", "213 Modification time set")
        .listing("-a", "-rw-r--r--    1 0        0               3 Jan 01  2020 a.txt\r\n");
    // A row's replies are set after the defaults, and replyAt answers only one numbered arrival of
    // a verb.
    for (const auto& [verb, text] : c.replies) server.reply(verb, text);
    for (const auto& [verb, nth, text] : c.repliesAt) server.replyAt(verb, nth, text);
    writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(server.port())
                                         .set("ftp_host", "passive", "1")
                                         .set("sync", "listing", "folder")
                                         .text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);
    const RunResult result = runOrbpush(work);
    EXPECT_EQ(result.status, c.status);
    const std::vector<std::string> commands = server.commands();
    auto firstStore = std::find_if(commands.begin(), commands.end(),
                                   [](const std::string& command) { return command.rfind("STOR", 0) == 0; });
    // Every row expects at least one STOR, and the comparison below starts there.
    ASSERT_NE(firstStore, commands.end());
    std::vector<std::string> seen;
    for (auto it = firstStore; it != commands.end(); ++it) {
        // Data-connection setup and the end of the session are left out, so only the upload's own
        // steps are compared.
        if (*it == "PASV" || *it == "QUIT" || it->rfind("Quit", 0) == 0) continue;
        // Rewrites each command for comparison. The temporary path, up to the next blank or the
        // end, becomes TEMP, and an MDTM's time argument becomes <time>. For example, 'MDTM
        // <digits> /site/.orbpush-upload-x' turns into 'MDTM <time> TEMP'.
        std::string shown = *it;
        // The temporary name ends in a hash of the file's name, its size and time.
        if (const size_t at = shown.find(temporary); at != std::string::npos)
            shown.replace(at, shown.find(' ', at) == std::string::npos ? std::string::npos : shown.find(' ', at) - at,
                          "TEMP");
        // The time argument is the file's own.
        if (shown.rfind("MDTM ", 0) == 0) shown = "MDTM <time> " + shown.substr(shown.find(' ', 5) + 1);
        seen.push_back(shown);
    }
    EXPECT_EQ(seen, c.expected);
    // Across the whole session, including before the first STOR, nothing is stored directly under
    // the target name.
    for (const std::string& command : commands) EXPECT_NE(command, "STOR /site/a.txt") << "never sent to the target name";
}

// The rows: a plain upload stores, sets the time and renames. A refused first rename deletes the
// target, then renames again. If that rename also fails, the status is 2 and the temporary copy is
// not deleted. A refused STOR (552) deletes the temporary file, and an aborted one (426) leaves it
// in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemporaryUpload,
    ::testing::Values(
        TemporaryUploadCase{"StoredTimedThenRenamed", {}, {}, {"STOR TEMP", "MDTM <time> TEMP", "RNFR TEMP", "RNTO /site/a.txt"}, 0},
        TemporaryUploadCase{"RenameOverExistingRefusedDeletesTargetFirst",
                            {},
                            {{"RNTO", 1, "553 Will not rename over an existing file"}},
                            {"STOR TEMP", "MDTM <time> TEMP", "RNFR TEMP", "RNTO /site/a.txt", "DELE /site/a.txt",
                             "RNFR TEMP", "RNTO /site/a.txt"},
                            0},
        // The target is gone and the second rename fails: the new copy under
        // its hidden name is then the only complete one, and stays.
        TemporaryUploadCase{"SecondRenameRefusedKeepsTheOnlyCompleteCopy",
                            {},
                            {{"RNTO", 1, "553 Will not rename over an existing file"},
                             {"RNTO", 2, "553 Could not rename"}},
                            {"STOR TEMP", "MDTM <time> TEMP", "RNFR TEMP", "RNTO /site/a.txt", "DELE /site/a.txt",
                             "RNFR TEMP", "RNTO /site/a.txt"},
                            2},
        TemporaryUploadCase{"FailedUploadRemovesItsTemporaryFile",
                            {{"STOR", "552 Quota exceeded"}},
                            {},
                            {"STOR TEMP", "DELE TEMP"},
                            2},
        // Broken off, not refused: its bytes stay for the next run to go on from.
        TemporaryUploadCase{"BrokenUploadKeepsItsBytesForTheNextRun",
                            {{"STOR", "426 Connection closed; transfer aborted"}},
                            {},
                            {"STOR TEMP"},
                            2}),
    ByLabel());

}  // namespace

namespace {

// pure-ftpd caps every listing and says so only in the final reply: what
// lies beyond is unknown, so nothing in that folder is deleted as missing,
// and a local file the listing did not show is looked up by its own path.
TEST(FolderModeListing, AListingTheServerCutShortIsReportedAndNothingInItIsDeletedAsMissing) {
    // The listing shows only b.txt and ends with a 226 reply saying it was truncated. SIZE and
    // MDTM for a.txt are scripted to 8 bytes, the local size, and to a server time later than the
    // local file's.
    TempDir scratch;
    const std::string work = madeDir(scratch / "work");
    put(work + "/tree/a.txt", "content\n", yesterdayMorning());
    ScriptedFtpServer server;
    server.reply("CWD", "250 OK")
        .reply("RNFR", "350 Ready")
        .reply("RNTO", "250 Renamed")
        .listing("-a", "-rw-r--r--    1 0        0               8 Jan 01  2020 b.txt\r\n")
        .finalReply("226 Output truncated to 10000 matches")
        .replyFor("SIZE", "/site/a.txt", "213 8")
        .replyFor("MDTM", "/site/a.txt", "213 20991231000000");
    writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(server.port())
                                         .set("ftp_host", "passive", "1")
                                         .set("sync", "listing", "folder")
                                         .set("sync", "delete_missing", "1")
                                         .set("sync", "max_delete_percent", "100")
                                         .text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);
    // Its status is not checked; the log and the commands carry the result.
    runOrbpush(work);
    EXPECT_TRUE(contains(logMessages(work + "/run.log"),
                         "The FTP server cut the listing of /site short (226 Output truncated to 10000 matches); "
                         "files it could not show are looked up one by one, and nothing in it is deleted as missing"));
    const std::vector<std::string> commands = server.commands();
    // b.txt is not deleted as missing, although delete_missing is on and the percentage limit is
    // at 100.
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "DELE /site/b.txt"), commands.end());
    // a.txt, which the cut listing left out, is asked for by its own path.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "SIZE /site/a.txt"), commands.end());
    for (const std::string& command : commands)
        EXPECT_NE(command.rfind("STOR", 0), 0u) << "the server's copy, found by its path, is the same: " << command;
}

}  // namespace

namespace {

// An upload the server refused is reported as such; it is no name the
// server failed to keep, and the missing files beside it still go.
TEST(FolderModeUploads, ARefusedUploadIsNoNameTheServerDidNotKeep) {
    // Every STOR is refused with 552, and the listing shows gone.txt, which the local tree lacks.
    TempDir scratch;
    const std::string work = madeDir(scratch / "work");
    put(work + "/tree/a.txt", "content\n", yesterdayMorning());
    ScriptedFtpServer server;
    server.reply("CWD", "250 OK")
        .reply("STOR", "552 Quota exceeded")
        .listing("-a", "-rw-r--r--    1 0        0               8 Jan 01  2020 gone.txt\r\n");
    writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(server.port())
                                         .set("ftp_host", "passive", "1")
                                         .set("sync", "listing", "folder")
                                         .set("sync", "delete_missing", "1")
                                         .set("sync", "max_delete_percent", "100")
                                         .text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);
    // The refused upload makes the status 2.
    EXPECT_EQ(runOrbpush(work).status, 2);
    const std::vector<std::string> log = logMessages(work + "/run.log");
    // No line may speak of a name the server did not keep, the state that elsewhere stops
    // missing-file deletion.
    for (const std::string& line : log) EXPECT_EQ(line.find("did not keep the name"), std::string::npos) << line;
    EXPECT_TRUE(contains(log, "failed on FTP: 1"));
    // The failed upload does not hold back the deletion of gone.txt.
    EXPECT_TRUE(contains(log, "deleted from FTP as missing locally: 1"));
    const std::vector<std::string> commands = server.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "DELE /site/gone.txt"), commands.end());
}

}  // namespace
