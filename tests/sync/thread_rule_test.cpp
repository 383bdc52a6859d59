// The run's one thread: with several connections working at once, the
// window (progress lines, figures, report lines) is still spoken to by the
// thread that runs the loop only, and the counters add up as with one.
#include "config_builder.h"
#include "ftp_real_server.h"
#include "program_fixture.h"
#include "tree_fixture.h"

#include <gtest/gtest.h>

namespace {

// Six recent files exist only on the server, under site/gone. A file old.txt dated 2020 sits both
// on the server and in the local tree. Locally, four folders hold twelve recent files each.
TEST(ThreadRule, SeveralConnectionsReachTheWindowThroughTheRunThreadOnly) {
    ProgramFixture program;
    const DateTimeParts recent = yesterdayMorning();
    TempDir serverRoot;
    makeDirs(serverRoot / "site/gone");
    for (int i = 0; i < 6; ++i) writeFileAt(serverRoot / ("site/gone/g" + std::to_string(i) + ".txt"), "x", recent);
    writeFileAt(serverRoot / "site/old.txt", "old", DateTimeParts{2020, 1, 1, 8, 0, 0, 0});
    for (int f = 0; f < 4; ++f) {
        makeDirs(program.dir / ("tree/d" + std::to_string(f)));
        // The file sizes run from 40000 to 40011 bytes, so each upload carries tens of kilobytes.
        for (int i = 0; i < 12; ++i)
            writeFileAt(program.dir / ("tree/d" + std::to_string(f) + "/f" + std::to_string(i) + ".txt"),
                        patternedBytes(40000 + static_cast<size_t>(i)), recent);
    }
    writeFileAt(program.dir / "tree/old.txt", "old", DateTimeParts{2020, 1, 1, 8, 0, 0, 0});
    RealFtpServer server(serverRoot.path(), "u", "p");
    // This sets four connections and folder listing. days_to_keep 365 makes the 2020 old.txt old,
    // and delete_missing with a 100 percent cap lets all six server-only files be deleted.
    program.writeConfig(ConfigBuilder::treeOnSite(server.port())
                            .set("ftp_host", "passive", "1")
                            .set("ftp_host", "ftp_type", "1")
                            .set("ftp_host", "days_to_keep", "365")
                            .set("local", "debug", "1")
                            .set("sync", "listing", "folder")
                            .set("sync", "connections", "4")
                            .set("sync", "delete_missing", "1")
                            .set("sync", "max_delete_percent", "100"));
    program.createForms();

    const std::optional<int> status = program.runOnce();

    // No front-end call may come from any thread other than the one that ran runOnce.
    EXPECT_EQ(program.frontEnd.callsFromOtherThreads(), 0u);
    const std::vector<std::string> log = program.logMessages();
    std::string joined;
    for (const std::string& line : log) joined += line + "\n";
    // The whole log goes into the failure message, so a nonzero status shows its cause.
    EXPECT_EQ(status, 0) << joined;
    const auto logged = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
    // The 49 files found are the 48 recent local files plus old.txt. The 48 are uploaded, old.txt
    // is deleted as old, and the six files under gone are deleted as missing locally, which leaves
    // 48 files in site.
    EXPECT_TRUE(logged("49 files found"));
    EXPECT_TRUE(logged("new files uploaded to FTP: 48"));
    EXPECT_TRUE(logged("deleted from FTP: 1"));
    EXPECT_TRUE(logged("deleted from FTP as missing locally: 6"));
    EXPECT_EQ(treeContent(serverRoot / "site").size(), 48u);
}

}  // namespace
