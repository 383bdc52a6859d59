// One LIST per file against vsftpd, which expands *, ? and [...] in LIST's
// argument: a listing line counts as the answer about a file only when it
// names that file, so a local "report*" is not taken for the server's
// "report-2025.pdf" of the same size, and an old "old[1].txt" is not
// "deleted" when only "old1.txt" is there.
#include "config_builder.h"
#include "ftp_vsftpd_server.h"
#include "orbpush_run.h"
#include "tree_fixture.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A file with its folders, owned like the folder the server serves.
void put(const std::string& path, const std::string& content, const DateTimeParts& when, const struct stat& owner) {
    makeDirs(path.substr(0, path.find_last_of('/')));
    writeFileAt(path, content, when);
    if (::chown(path.c_str(), owner.st_uid, owner.st_gid) != 0) throw std::runtime_error("chown failed");
}

bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(ListingNames, WildcardNamesAreNotTakenForTheFilesTheyMatch) {
    if (const std::string why = VsftpdServer::whyItCannotRun(); !why.empty()) GTEST_SKIP() << why;
    VsftpdServer server("lister", "lister-pw");
    struct stat owner {};
    ASSERT_EQ(::stat(server.root().c_str(), &owner), 0);
    const std::string site = server.root() + "/site";
    makeDirs(site);
    ASSERT_EQ(::chown(site.c_str(), owner.st_uid, owner.st_gid), 0);
    const DateTimeParts recent = yesterdayMorning();
    const DateTimeParts longAgo{2021, 3, 4, 5, 6, 8, 0};
    put(site + "/report-2025.pdf", "twelve bytes", recent, owner);
    put(site + "/abc.txt", "seven b", recent, owner);
    put(site + "/old1.txt", "an old file", longAgo, owner);

    TempDir scratch;
    const std::string work = scratch.path();
    makeDirs(work + "/tree");
    writeFileAt(work + "/tree/report*", "twelve bytes", recent);
    writeFileAt(work + "/tree/a?c.txt", "seven b", recent);
    writeFileAt(work + "/tree/old[1].txt", "an old file", longAgo);
    writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(server.port())
                                         .set("ftp_host", "username", "lister")
                                         .set("ftp_host", "password", "lister-pw")
                                         .set("ftp_host", "passive", "1")
                                         .set("ftp_host", "ftp_type", "1")
                                         .set("ftp_host", "days_to_keep", "365")
                                         .text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);

    const RunResult first = runOrbpush(work);
    EXPECT_EQ(first.status, 0) << server.log();
    EXPECT_EQ(readFile(site + "/report*"), "twelve bytes");
    EXPECT_EQ(readFile(site + "/a?c.txt"), "seven b");
    EXPECT_TRUE(fs::exists(site + "/old1.txt"));
    const std::vector<std::string> log = logMessages(work + "/run.log");
    EXPECT_TRUE(contains(log, "new files uploaded to FTP: 2"));
    EXPECT_TRUE(contains(log, "deleted from FTP: 0")) << "no DELE of a name the server does not have";
    EXPECT_EQ(server.log().find("DELE"), std::string::npos);

    // Now each name is there next to the files it matches: its own line is found.
    ::unlink((work + "/run.log").c_str());
    const RunResult second = runOrbpush(work);
    EXPECT_EQ(second.status, 0);
    const std::vector<std::string> secondLog = logMessages(work + "/run.log");
    EXPECT_TRUE(contains(secondLog, "new files uploaded to FTP: 0"));
    EXPECT_TRUE(contains(secondLog, "replaced files on FTP: 0"));
    EXPECT_TRUE(contains(secondLog, "already on FTP: 2"));
}

}  // namespace
