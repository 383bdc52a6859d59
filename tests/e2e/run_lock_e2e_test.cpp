// One run per configuration, also when the configuration is saved while a
// run holds it: an editor's save (sed -i, most editors) writes a new file
// and renames it over the old one, and a second start must still end with 3.
#include "config_builder.h"
#include "ftp_scripted_server.h"
#include "orbpush_process.h"

#include <cstdio>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

ConfigBuilder mirrorOf(uint16_t ftpPort, const std::string& localPath) {
    return std::move(ConfigBuilder()
                         .ftp(ftpPort)
                         .set("ftp_host", "username", "u")
                         .set("ftp_host", "password", "pw")
                         .set("ftp_host", "path", "/site")
                         .set("ftp_host", "passive", "1")
                         .set("ftp_host", "ftp_type", "1")
                         .set("local", "path", localPath)
                         .set("local", "log", "orbpush.log"));
}

TEST(RunLockAcrossSaves, AConfigurationReplacedByRenameStillKeepsASecondRunOut) {
    TempDir scratch;
    const std::string work = scratch / "work";
    makeDirs(work + "/site");
    writeFile(work + "/site/a.txt", "a\n");
    ScriptedFtpServer ftp(60s);
    ftp.holdAt("LIST", 1);
    writeFile(work + "/orbPush.ini", mirrorOf(ftp.port(), "site"));

    OrbpushProcess first(work);
    ASSERT_TRUE(ftp.waitUntilHeld(60s));
    // What sed -i does: a new file beside it, renamed over the configuration.
    writeFile(work + "/sed12345", std::string(mirrorOf(ftp.port(), "site").set("local", "debug", "1")));
    ASSERT_EQ(std::rename((work + "/sed12345").c_str(), (work + "/orbPush.ini").c_str()), 0);

    OrbpushProcess second(work);
    EXPECT_EQ(second.wait(), 3);
    EXPECT_EQ(second.err(), (std::vector<std::string>{"Another run with this configuration is in progress (process " +
                                                      std::to_string(first.pid()) + ")"}));
    EXPECT_EQ(ftp.sessionCount(), 1);

    ftp.release();
    EXPECT_EQ(first.wait(), 0);
    OrbpushProcess third(work);
    EXPECT_EQ(third.wait(), 0) << "the lock went with the first run";
}

}  // namespace
