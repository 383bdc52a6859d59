// A large tree against the real FTP server: exact counters on the first run,
// nothing changed by the second, and the peak memory of each run reported.
// ORBPUSH_LOAD_FILES and ORBPUSH_LOAD_FOLDERS change the size (default
// 20,000 files in 500 folders).
#include "ftp_real_server.h"
#include "config_builder.h"
#include "tree_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

// Returns the variable as a number only when it parses to a positive integer, so an unset, zero,
// negative or non-numeric value such as "abc" (atoi gives 0) falls back; ORBPUSH_LOAD_FILES=500
// gives 500.
int fromEnvironment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

struct RunOutcome {
    int status = -1;
    long peakKb = 0;
    std::vector<std::string> log;
};

// RUSAGE_CHILDREN reports the largest resident set of any child already waited for, in kilobytes
// on Linux, so a later call covers every earlier run too and the value never goes down between
// runs.
long childrenPeakKb() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

// Display variables are cleared and LC_ALL is set to C so the child runs the same in any
// environment; the run may take up to 20 minutes before wait gives up.
RunOutcome runOrbpush(const std::string& folder) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("LC_ALL", "C", 1);
    // The progress lines go to /dev/null; the log keeps what the test reads.
    ChildProcess process({"/bin/sh", "-c", std::string("exec \"") + ORBPUSH_BINARY + "\" >/dev/null"}, folder);
    RunOutcome run;
    run.status = process.wait(std::chrono::minutes(20));
    run.peakKb = childrenPeakKb();
    const std::string text = readFile(folder + "/orbpush.log");
    // Each log line loses its first 20 characters, leaving only the message text that the
    // expectations below compare.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        run.log.push_back(text.substr(start + 20, end - start - 20));
        start = end + 1;
    }
    return run;
}

// Keeps the last n entries, or the whole log when it is shorter: a log of 9 lines with n = 7 gives
// entries 2 to 8.
std::vector<std::string> tail(const std::vector<std::string>& log, size_t n) {
    return {log.end() - static_cast<long>(std::min(n, log.size())), log.end()};
}

TEST(Load, ALargeTreeMirrorsWithExactCountersAndASecondRunChangesNothing) {
    const int files = fromEnvironment("ORBPUSH_LOAD_FILES", 20000);
    const int folders = fromEnvironment("ORBPUSH_LOAD_FOLDERS", 500);
    TempDir scratch;
    makeDirs(scratch / "server");
    RealFtpServer ftp(scratch / "server", "load", "load-pw");
    const std::string site = scratch / "work/site";
    for (int f = 0; f < folders; ++f) makeDirs(site + "/folder-" + std::to_string(f));
    // File i goes to folder i % folders and holds i % 97 bytes, so sizes run from 0 to 96 and
    // empty files are included; the defaults give 40 files per folder.
    for (int i = 0; i < files; ++i)
        writeFile(site + "/folder-" + std::to_string(i % folders) + "/file-" + std::to_string(i) + ".txt",
                  std::string(static_cast<size_t>(i % 97), 'x'));
    writeFile(scratch / "work/orbPush.ini",
              ConfigBuilder()
                  .set("local", "path", "site")
                  .set("local", "log", "orbpush.log")
                  .ftp(ftp.port())
                  .set("ftp_host", "username", "load")
                  .set("ftp_host", "password", "load-pw")
                  .set("ftp_host", "path", "/site")
                  .set("ftp_host", "passive", "1")
                  .set("ftp_host", "ftp_type", "1"));

    const RunOutcome first = runOrbpush(scratch / "work");
    ASSERT_EQ(first.status, 0);
    const std::string count = std::to_string(files);
    // Entry 1 is the count line that follows the opening line of the log.
    EXPECT_EQ(first.log[1], count + " files found");
    EXPECT_EQ(tail(first.log, 7),
              (std::vector<std::string>{"sync with ftp directory /site", "deleted from FTP: 0",
                                        "new files uploaded to FTP: " + count, "replaced files on FTP: 0",
                                        "already on FTP: 0", "No report was mailed: [mail] host is not set", "done, exiting"}));
    size_t onServer = 0;
    // Only regular files on the server are counted, so the folders themselves do not add to the
    // total.
    for (const auto& entry : fs::recursive_directory_iterator(scratch / "server/site")) onServer += entry.is_regular_file();
    EXPECT_EQ(onServer, static_cast<size_t>(files));

    const RunOutcome second = runOrbpush(scratch / "work");
    ASSERT_EQ(second.status, 0);
    // Nothing was changed locally, so every file must be counted as already on the server and none
    // sent again.
    EXPECT_EQ(tail(second.log, 7),
              (std::vector<std::string>{"sync with ftp directory /site", "deleted from FTP: 0", "new files uploaded to FTP: 0",
                                        "replaced files on FTP: 0", "already on FTP: " + count,
                                        "No report was mailed: [mail] host is not set", "done, exiting"}));
    std::printf("load: %d files in %d folders; peak resident memory of a run: %ld KiB\n", files, folders,
                std::max(first.peakKb, second.peakKb));
    // The peak also goes into the test's XML report as a property, where a CI job can read it.
    RecordProperty("peak_rss_kib", std::to_string(std::max(first.peakKb, second.peakKb)));
}

}  // namespace
