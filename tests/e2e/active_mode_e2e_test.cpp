// Active mode ("[ftp_host] passive=0", the default) with four connections
// in folder mode, end to end against the real pyftpdlib server: each
// listing and upload gets a data connection that the server makes to the
// address of its own connection's PORT, while the other three connections
// make theirs. Every file must arrive, every data connection must come, and
// no connection may be dropped or left waiting.
#include "config_builder.h"
#include "ftp_real_server.h"
#include "orbpush_run.h"
#include "site_run.h"
#include "tree_fixture.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

size_t countStarting(const std::vector<std::string>& lines, const std::string& start) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(start, 0) == 0;
    }));
}

std::string madeDir(const std::string& path) {
    makeDirs(path);
    return path;
}

bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

class ActiveMode : public ::testing::Test {
protected:
    void SetUp() override {
        const DateTimeParts recent = yesterdayMorning();
        for (const char* folder : {"a", "b", "c", "d"}) {
            makeDirs(local + "/" + folder);
            for (int i = 0; i < 8; ++i)
                writeFileAt(local + "/" + folder + "/f" + std::to_string(i) + ".txt",
                            std::string(folder) + " file " + std::to_string(i) + "\n", recent);
        }
    }

    TempDir scratch;
    std::string work = scratch / "work";
    std::string local = work + "/tree";
    std::string serverRoot = madeDir(scratch / "server");
    std::string site = madeDir(serverRoot + "/site");
    RealFtpServer ftp{serverRoot, "u", "p", [] {
                          RealFtpServerOptions options;
                          options.logCommands = true;
                          options.logSessions = true;
                          return options;
                      }()};
    ConfigBuilder config = ConfigBuilder::treeOnSite(ftp.port())
                               .set("ftp_host", "passive", "0")
                               .set("sync", "listing", "folder")
                               .set("sync", "connections", "4");
    SiteRun runs{work, ftp};
};

TEST_F(ActiveMode, FourConnectionsUploadEveryFileThenFindEveryFileInPlace) {
    const RunResult first = runs.run(config);
    ASSERT_EQ(first.status, 0) << testing::PrintToString(runs.log());
    EXPECT_EQ(treeContent(site), treeContent(local));
    std::vector<std::string> log = runs.log();
    EXPECT_TRUE(contains(log, "new files uploaded to FTP: 32"));
    EXPECT_EQ(countStarting(log, "failed on FTP"), 0u) << testing::PrintToString(log);
    EXPECT_EQ(countStarting(log, "Problem while"), 0u) << testing::PrintToString(log);
    std::vector<std::string> commands = runs.lastCommands();
    EXPECT_EQ(countStarting(commands, "USER "), 4u) << "four connections";
    EXPECT_EQ(countStarting(commands, "PASV"), 0u);
    // Every listing and every upload had its own PORT, answered with a connection.
    EXPECT_EQ(countStarting(commands, "PORT "), countStarting(commands, "MLSD ") + countStarting(commands, "LIST") +
                                                    countStarting(commands, "STOR "));
    EXPECT_EQ(countStarting(commands, "STOR "), 32u);

    // The second run lists every folder again, over data connections too,
    // and finds nothing to do.
    const RunResult second = runs.run(config);
    ASSERT_EQ(second.status, 0) << testing::PrintToString(runs.log());
    log = runs.log();
    EXPECT_TRUE(contains(log, "already on FTP: 32"));
    EXPECT_EQ(countStarting(log, "failed on FTP"), 0u) << testing::PrintToString(log);
    commands = runs.lastCommands();
    EXPECT_EQ(countStarting(commands, "STOR "), 0u);
    EXPECT_EQ(countStarting(commands, "MLSD "), 5u) << "the site folder and its four folders";
    // MLSD may show a link to a folder as a folder: the site folder's LIST tells.
    EXPECT_EQ(countStarting(commands, "LIST"), 1u);
    EXPECT_EQ(countStarting(commands, "PORT "), 6u);
}

}  // namespace
