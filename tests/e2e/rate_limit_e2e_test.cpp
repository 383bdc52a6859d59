// The rate limit ([sync] rate_limit=, KiB per second) holds for the run as a
// whole, however many connections share the uploads: 20 MiB at 4096 KiB/s
// over four connections cannot take less than five seconds, less the one
// piece the budget lets go at once. Only this lower bound is what the limit
// promises; how fast the run is otherwise is the benchmarks' business.
#include "config_builder.h"
#include "ftp_real_server.h"
#include "orbpush_run.h"
#include "tree_fixture.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

TEST(RateLimit, FourConnectionsTogetherStayWithinTheLimit) {
    TempDir scratch;
    const std::string work = scratch / "work";
    makeDirs(work + "/tree");
    makeDirs(scratch / "server");
    for (int i = 0; i < 5; ++i)
        writeFileAt(work + "/tree/part" + std::to_string(i) + ".bin", patternedBytes(4 << 20), yesterdayMorning());
    RealFtpServer ftp(scratch / "server", "u", "p");
    writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(ftp.port())
                                         .set("ftp_host", "passive", "1")
                                         .set("sync", "listing", "folder")
                                         .set("sync", "connections", "4")
                                         .set("sync", "rate_limit", "4096")
                                         .text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runOrbpush(work).status, 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took.count(), 4.5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fs::file_size(scratch / ("server/site/part" + std::to_string(i) + ".bin")), 4u << 20);
}

}  // namespace
