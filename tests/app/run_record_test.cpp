// The run record's text, and the file it replaces whole.
#include "app/run_metrics.h"
#include "app/run_record.h"
#include "platform/system/atomic_file.h"
#include "tree_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Whatever bytes the critical lines hold, runRecordJson must give text that parses as JSON. Start
// and end are UTC times to the second, taken from the millisecond facts, while the duration keeps
// its fraction.
TEST(RunRecordText, HoldsTheOutcomeAndStaysJsonWhateverTheBytes) {
    RunOutcome outcome;
    outcome.foundCount = 5;
    outcome.replacedCount = 1;
    outcome.deletedCount = 1;
    outcome.failedCount = 1;
    outcome.failedFoundCount = 1;
    outcome.heldBack = 2;
    outcome.criticalLines = {"Problem while uploading file caf\xe9.txt", "The reason: \"quoted\"\n"};
    RunFacts facts;
    facts.version = "1.2.3";
    facts.configPath = "/etc/orbpush/site.ini";
    facts.startedAtMs = 86'400'000;  // 1970-01-02
    // This ends the run 1500 ms after it started. The end is shown as 00:00:01 because the time
    // drops the milliseconds, but duration_seconds is 1.5.
    facts.endedAtMs = 86'401'500;
    facts.exitStatus = 2;
    facts.localFiles = 7;
    facts.uploadedBytes = 1234;

    const nlohmann::json r = nlohmann::json::parse(runRecordJson(outcome, facts));
    EXPECT_EQ(r["start"], "1970-01-02T00:00:00Z");
    EXPECT_EQ(r["end"], "1970-01-02T00:00:01Z");
    EXPECT_DOUBLE_EQ(r["duration_seconds"].get<double>(), 1.5);
    EXPECT_EQ(r["exit_status"], 2);
    // Worked numbers: 5 found - 1 deleted - 1 replaced - 1 failed = 2.
    EXPECT_EQ(r["counters"]["kept"], 2) << "found less deleted, replaced and failed";
    EXPECT_EQ(r["counters"]["held_back"], 2);
    EXPECT_EQ(r["counters"]["local_files"], 7);
    EXPECT_EQ(r["critical"][0], "Problem while uploading file caf\xef\xbf\xbd.txt") << "a stray byte is U+FFFD";
    // The quotes and the newline come back intact after parsing, so the text escaped them rather
    // than dropping or cutting them.
    EXPECT_EQ(r["critical"][1], "The reason: \"quoted\"\n");
}

// replaceFileAtomically returns an empty string on success and the system's error text on failure.
// A write that fails leaves the earlier content of the target as it was.
TEST(AtomicFile, ReplacesWholeOrLeavesTheOldFile) {
    TempDir dir;
    const std::string path = dir / "record.json";
    EXPECT_EQ(replaceFileAtomically(path, "first\n"), "");
    EXPECT_EQ(replaceFileAtomically(path, "second\n"), "");
    EXPECT_EQ(readFile(path), "second\n");
    EXPECT_EQ(namesInReadOrder(dir.path()).size(), 3u) << "., .. and the record: no hidden file left beside it";

    EXPECT_EQ(replaceFileAtomically(dir / "missing/record.json", "x"), "No such file or directory");
    EXPECT_EQ(readFile(path), "second\n");
}

// In the config label, a quote and a backslash are each escaped with a backslash. When the exit
// status is not 0, the last success is carried over from the value passed in. When the status is
// 0, the run's end becomes the last success. With neither, the value is 0.
TEST(RunMetricsText, LabelsEverySeriesAndCarriesTheLastSuccessOver) {
    RunOutcome outcome;
    outcome.newCount = 3;
    outcome.deletedCount = 1;
    outcome.deletedMissing = 2;
    RunFacts facts;
    // 1'000'000'000'000 ms is 1e9 s. Ending 2.5 s later gives a timestamp of 1000000002.500 and a
    // duration of 2.500, both printed with three decimals.
    facts.startedAtMs = 1'000'000'000'000;
    facts.endedAtMs = 1'000'000'002'500;
    facts.exitStatus = 2;
    facts.uploadedBytes = 42;
    const std::string text = runMetricsText(outcome, facts, "we\"ird\\name.ini", 999'999'000.0);
    const std::string label = "{config=\"we\\\"ird\\\\name.ini\"}";
    EXPECT_NE(text.find("orbpush_last_run_timestamp_seconds" + label + " 1000000002.500\n"), std::string::npos) << text;
    EXPECT_NE(text.find("orbpush_last_success_timestamp_seconds" + label + " 999999000.000\n"), std::string::npos);
    EXPECT_NE(text.find("orbpush_run_duration_seconds" + label + " 2.500\n"), std::string::npos);
    EXPECT_NE(text.find("orbpush_exit_status" + label + " 2\n"), std::string::npos);
    // Worked numbers: deletedCount 1 + deletedMissing 2 = 3.
    EXPECT_NE(text.find("orbpush_files{config=\"we\\\"ird\\\\name.ini\",action=\"deleted\"} 3\n"), std::string::npos)
        << "old and missing files together";
    EXPECT_NE(text.find("# TYPE orbpush_uploaded_bytes gauge\n"), std::string::npos);

    // The next text finds the success this one carried.
    EXPECT_EQ(lastSuccessIn(text), 999'999'000.0);
    // Text that does not hold the last-success series gives nullopt.
    EXPECT_EQ(lastSuccessIn("garbage\n"), std::nullopt);
    facts.exitStatus = 0;
    EXPECT_EQ(lastSuccessIn(runMetricsText(outcome, facts, "site.ini", std::nullopt)), 1'000'000'002.5);
    facts.exitStatus = 1;
    EXPECT_EQ(lastSuccessIn(runMetricsText(outcome, facts, "site.ini", std::nullopt)), 0.0) << "none yet";
}

}  // namespace
