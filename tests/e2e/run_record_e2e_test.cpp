// The run record ([local] record=) and the metrics ([local] metrics=):
// after every run that read its configuration, each replaces its file whole,
// telling how the run went: a clean run, a dry run, a refused login, a
// signal. A reader polling the record during a run never sees a part; the
// metrics pass promtool's check and keep the last success across failures.
#include "config_builder.h"
#include "ftp_real_server.h"
#include "orbpush_process.h"
#include "tree_fixture.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Members initialise in declaration order, so scratch comes first, then work, then serverRoot,
// whose lambda also makes work/state before any test starts. SetUp then fills the tree with two
// files dated yesterday morning.
class RunRecord : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirs(work + "/tree");
        // "alpha\n" is 6 bytes and b.bin is 3000, so a full first run uploads 6 + 3000 = 3006
        // bytes.
        writeFileAt(work + "/tree/a.txt", "alpha\n", yesterdayMorning());
        writeFileAt(work + "/tree/b.bin", patternedBytes(3000), yesterdayMorning());
    }
    // Rewrites the whole configuration on each call. The default password "p" matches the one the
    // server is started with, and passing "wrong" makes the server refuse the login.
    void configure(uint16_t port, const std::string& password = "p") {
        writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(port)
                                             .set("ftp_host", "passive", "1")
                                             .set("ftp_host", "ftp_type", "1")  // sizes compared: kept files stay
                                             .set("ftp_host", "password", password)
                                             .set("local", "record", "state/last-run.json")
                                             .set("local", "metrics", "state/orbpush.prom")
                                             .text());
        ::chmod((work + "/orbPush.ini").c_str(), 0600);
    }
    // Throws if the record is missing or is not complete JSON.
    nlohmann::json record() const { return nlohmann::json::parse(readFile(work + "/state/last-run.json")); }

    TempDir scratch;
    std::string work = scratch / "work";
    // Runs while the object is being built, so it depends on scratch being declared above it.
    // Making work/state here gives the record and metrics paths a folder to be written into.
    std::string serverRoot = [this] {
        makeDirs(scratch / "server");
        makeDirs(scratch / "work/state");
        return scratch / "server";
    }();
};

// Nothing is on the server yet, so both tree files count as new and all 3006 bytes are sent.
TEST_F(RunRecord, ACleanRunTellsItsCountersTimesAndStatus) {
    RealFtpServer ftp(serverRoot, "u", "p");
    configure(ftp.port());
    OrbpushProcess run(work);
    ASSERT_EQ(run.wait(), 0);

    const nlohmann::json r = record();
    EXPECT_EQ(r["schema"], 1);
    EXPECT_EQ(r["config"], fs::canonical(work).string() + "/orbPush.ini");
    EXPECT_EQ(r["exit_status"], 0);
    EXPECT_EQ(r["dry_run"], false);
    EXPECT_EQ(r["counters"],
              nlohmann::json::parse(R"({"local_files": 2, "new": 2, "replaced": 0, "kept": 0, "deleted": 0,
                                        "deleted_missing": 0, "held_back": 0, "failed": 0})"));
    EXPECT_EQ(r["uploaded_bytes"], 6 + 3000);
    EXPECT_EQ(r["mail_sent"], false) << "no mail host";
    const std::string start = r["start"], end = r["end"];
    // A UTC time to the second, in the form YYYY-MM-DDThh:mm:ssZ, is 20 characters long, and
    // strings of that form compare in time order.
    EXPECT_EQ(start.size(), 20u) << start;
    EXPECT_EQ(start.back(), 'Z');
    EXPECT_LE(start, end);
    EXPECT_GE(r["duration_seconds"].get<double>(), 0.0);
    EXPECT_EQ(r["version"].get<std::string>().empty(), false);

    // The next run finds everything there; its record replaces the first.
    OrbpushProcess again(work);
    ASSERT_EQ(again.wait(), 0);
    // With ftp_type 1 only sizes are compared, so both files are kept and no bytes go up.
    EXPECT_EQ(record()["counters"]["kept"], 2);
    EXPECT_EQ(record()["counters"]["new"], 0);
    EXPECT_EQ(record()["uploaded_bytes"], 0);
}

// Counts the two files as new, as a real run would, yet sends nothing.
TEST_F(RunRecord, ADryRunTellsWhatItWouldHaveDone) {
    RealFtpServer ftp(serverRoot, "u", "p");
    configure(ftp.port());
    OrbpushProcess run(work, {"--dry-run"});
    ASSERT_EQ(run.wait(), 0);
    EXPECT_EQ(record()["dry_run"], true);
    EXPECT_EQ(record()["counters"]["new"], 2);
    EXPECT_EQ(record()["uploaded_bytes"], 0);
}

// The server answers the wrong password with 530, which must appear in the first critical message.
TEST_F(RunRecord, ARefusedLoginIsStatusOneWithItsReason) {
    RealFtpServer ftp(serverRoot, "u", "p");
    configure(ftp.port(), "wrong");
    OrbpushProcess run(work);
    ASSERT_EQ(run.wait(), 1);
    const nlohmann::json r = record();
    EXPECT_EQ(r["exit_status"], 1);
    ASSERT_FALSE(r["critical"].empty());
    EXPECT_NE(r["critical"][0].get<std::string>().find("530"), std::string::npos) << r["critical"];
}

// Declared here because the signal test uses it before its definition below.
double sampleOf(const std::string& text, const std::string& series);

TEST_F(RunRecord, ASignalIsItsStatusAndAReaderNeverSeesAPart) {
    // A record of an earlier run is there for the reader from the start.
    writeFile(work + "/state/last-run.json", "{\"schema\": 1}\n");
    // 8 MiB at 1 MiB/s takes about eight seconds, so a signal sent once 256 KiB have arrived lands
    // mid-upload.
    writeFileAt(work + "/tree/big.bin", patternedBytes(8u * 1024 * 1024), yesterdayMorning());
    RealFtpServerOptions slowReader;
    slowReader.uploadBytesPerSecond = 1024 * 1024;
    RealFtpServer ftp(serverRoot, "u", "p", slowReader);
    configure(ftp.port());

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    // Parses the record as fast as it can until the run ends, and counts each failed parse as
    // torn.
    std::thread reader([&] {
        while (!done) {
            try {
                (void)nlohmann::json::parse(readFile(work + "/state/last-run.json"));
            } catch (const std::exception&) {
                ++torn;
            }
            ++reads;
        }
    });
    OrbpushProcess run(work);
    const std::string part = serverRoot + "/site/big.bin";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Gives up waiting after 60 s and sends the signal anyway.
    while (!(fs::exists(part) && fs::file_size(part) >= 256 * 1024) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    run.signal(SIGTERM);
    const int status = run.wait(30s);
    done = true;
    reader.join();

    // SIGTERM is 15, so the expected status is 128 + 15 = 143.
    EXPECT_EQ(status, 128 + SIGTERM);
    const nlohmann::json r = record();
    EXPECT_EQ(r["exit_status"], 128 + SIGTERM);
    EXPECT_NE(std::find(r["critical"].begin(), r["critical"].end(), "Run interrupted by signal 15"), r["critical"].end())
        << r["critical"];
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "a reader saw a part of the record";
    // The upload the signal cut off was not uploaded: at most the small
    // files count, and the metrics say the same.
    EXPECT_LE(r["uploaded_bytes"].get<int64_t>(), 6 + 3000);
    // The metrics must report the same uploaded bytes as the record.
    EXPECT_EQ(sampleOf(readFile(work + "/state/orbpush.prom"), "orbpush_uploaded_bytes{config=\"orbPush.ini\"}"),
              r["uploaded_bytes"].get<double>());
}

// The value of the series of that name (with its labels) in a metrics text.
double sampleOf(const std::string& text, const std::string& series) {
    // Takes the first line that starts with the series and a space, and parses the rest of it. For
    // example, "orbpush_uploaded_bytes{config="orbPush.ini"} 3006" gives 3006.
    for (const std::string& line : splitLines(text))
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    // A missing series fails the test and shows the whole metrics text.
    throw std::runtime_error("no " + series + " in\n" + text);
}

// promtool's verdict on a metrics file: "" when it finds nothing to say.
std::string promtoolOn(const std::string& path) {
    const std::string out = path + ".promtool";
    // ORBPUSH_PROMTOOL is a string literal joined to the command at compile time. Both stdout and
    // stderr go to path.promtool so the output can be read back.
    const int status = std::system(("\"" ORBPUSH_PROMTOOL "\" check metrics <'" + path + "' >'" + out + "' 2>&1").c_str());
    const std::string said = readFile(out);
    // Returns an empty string only when the exit status is 0 and nothing was printed.
    return status == 0 && said.empty() ? "" : "status " + std::to_string(status) + ": " + said;
}

TEST_F(RunRecord, MetricsPassPromtoolAndKeepTheLastSuccessAcrossAFailure) {
    RealFtpServer ftp(serverRoot, "u", "p");
    configure(ftp.port());
    OrbpushProcess run(work);
    ASSERT_EQ(run.wait(), 0);
    const std::string metrics = work + "/state/orbpush.prom";
    EXPECT_EQ(promtoolOn(metrics), "");
    const std::string first = readFile(metrics);
    const std::string config = "{config=\"orbPush.ini\"}";
    EXPECT_EQ(sampleOf(first, "orbpush_exit_status" + config), 0);
    EXPECT_EQ(sampleOf(first, "orbpush_files{config=\"orbPush.ini\",action=\"new\"}"), 2);
    EXPECT_EQ(sampleOf(first, "orbpush_uploaded_bytes" + config), 3006);
    // On a successful run, the last-success time equals the last-run time and lies within a minute
    // of now.
    const double succeeded = sampleOf(first, "orbpush_last_success_timestamp_seconds" + config);
    EXPECT_EQ(succeeded, sampleOf(first, "orbpush_last_run_timestamp_seconds" + config));
    EXPECT_NEAR(succeeded, static_cast<double>(std::time(nullptr)), 60);

    // Timestamps are in whole seconds, so without this wait the failed run could share a second
    // with the successful one.
    std::this_thread::sleep_for(1100ms);  // the next run ends in a later second
    configure(ftp.port(), "wrong");
    OrbpushProcess refused(work);
    ASSERT_EQ(refused.wait(), 1);
    EXPECT_EQ(promtoolOn(metrics), "");
    const std::string second = readFile(metrics);
    EXPECT_EQ(sampleOf(second, "orbpush_exit_status" + config), 1);
    // The refused run does not succeed, so the earlier success time stays as it was.
    EXPECT_EQ(sampleOf(second, "orbpush_last_success_timestamp_seconds" + config), succeeded) << "carried over";
    EXPECT_GT(sampleOf(second, "orbpush_last_run_timestamp_seconds" + config), succeeded);
    // Nothing was sent after the refused login, so the new-file count drops to 0.
    EXPECT_EQ(sampleOf(second, "orbpush_files{config=\"orbPush.ini\",action=\"new\"}"), 0);
}

}  // namespace
