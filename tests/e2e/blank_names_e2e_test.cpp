// File mode and names with blanks on a server that takes the backslash
// before a blank literally (pyftpdlib): the file is found by its plain name,
// so an unchanged file is not sent again on every run.
#include "config_builder.h"
#include "ftp_real_server.h"
#include "orbpush_run.h"
#include "run_summary.h"
#include "tree_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

TEST(BlankNames, AFileWithBlanksIsFoundOnAServerThatReadsTheBackslashLiterally) {
    TempDir scratch;
    const std::string work = scratch / "work";
    makeDirs(work + "/tree/my docs");
    makeDirs(scratch / "server");
    writeFileAt(work + "/tree/my docs/Annual Report 2026.txt", "the year\n", yesterdayMorning());
    writeFileAt(work + "/tree/plain.txt", "plain\n", yesterdayMorning());
    RealFtpServerOptions options;
    options.logCommands = true;
    RealFtpServer ftp(scratch / "server", "u", "p", options);
    writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(ftp.port())
                                         .set("ftp_host", "passive", "1")
                                         .set("ftp_host", "ftp_type", "1")
                                         .text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);

    ASSERT_EQ(runOrbpush(work).status, 0);
    EXPECT_EQ(latestCounts(logMessages(work + "/run.log")), counts(0, 2, 0, 0));
    const size_t before = ftp.commands().size();
    ASSERT_EQ(runOrbpush(work).status, 0);
    EXPECT_EQ(latestCounts(logMessages(work + "/run.log")), counts(0, 0, 0, 2)) << "nothing is sent again";
    const std::vector<std::string> all = ftp.commands();
    const std::vector<std::string> second(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const std::string& c) { return c.rfind("STOR", 0) == 0; }), 0);
    // The escaped question first, then the plain name; a name without blanks is asked once.
    EXPECT_NE(std::find(second.begin(), second.end(), "LIST /site/my\\ docs/Annual\\ Report\\ 2026.txt"), second.end());
    EXPECT_NE(std::find(second.begin(), second.end(), "LIST /site/my docs/Annual Report 2026.txt"), second.end());
    EXPECT_EQ(std::count(second.begin(), second.end(), "LIST /site/plain.txt"), 1);
}

}  // namespace
