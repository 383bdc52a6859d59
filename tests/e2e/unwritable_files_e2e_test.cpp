// A log or a directory list that cannot be written (a missing folder, a full
// disk) is said on standard error and in the report, and the run ends with
// status 2 instead of passing as a success.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_real_server.h"
#include "orbpush_process.h"
#include "smtp_real_server.h"
#include "tree_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

struct UnwritableCase {
    std::string label;
    std::string key;    // [local] key
    std::string value;  // its file
    std::string said;   // on standard error and as a critical line
};

class UnwritableFile : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableFile, IsSaidAndEndsTheRunWithStatus2) {
    const UnwritableCase& c = GetParam();
    TempDir scratch;
    const std::string work = scratch / "work";
    makeDirs(work + "/tree");
    makeDirs(scratch / "server");
    writeFileAt(work + "/tree/a.txt", "a\n", yesterdayMorning());
    RealFtpServer ftp(scratch / "server", "u", "p");
    SmtpRealServer mail(scratch / "mail");
    ConfigBuilder config = ConfigBuilder::treeOnSite(ftp.port()).set("ftp_host", "passive", "1").mail(mail.port());
    config.set("local", c.key, c.value);
    writeFile(work + "/orbPush.ini", config.text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);

    OrbpushProcess run(work, {"-q"});
    EXPECT_EQ(run.wait(), 2);
    EXPECT_EQ(run.err(), std::vector<std::string>{c.said});
    ASSERT_TRUE(mail.waitForMessages(1));
    EXPECT_NE(mailBody(mail.message(0)).find("Critical error: " + c.said), std::string::npos);
    EXPECT_EQ(readFile(scratch / "server/site/a.txt"), "a\n") << "the run itself goes on";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnwritableFile,
    ::testing::Values(
        UnwritableCase{"LogInAMissingFolder", "log", "gone/run.log",
                       "Can't write the log file gone/run.log: No such file or directory"},
        UnwritableCase{"LogOnAFullDisk", "log", "/dev/full", "Can't write the log file /dev/full: No space left on device"},
        UnwritableCase{"ListInAMissingFolder", "dir", "gone/list.txt",
                       "Can't write the directory list gone/list.txt: No such file or directory"},
        UnwritableCase{"ListOnAFullDisk", "dir", "/dev/full",
                       "Can't write the directory list /dev/full: No space left on device"}),
    ByLabel());

}  // namespace
