// The words of the status line.
#include "platform/ui/run_figures.h"

#include "case_names.h"

#include <gtest/gtest.h>

namespace {

// The four numbers fill RunFigures in order: files in all, files uploaded, bytes in all, bytes
// uploaded, as the expected texts show.
struct FiguresCase {
    const char* label;
    RunFigures figures;
    double secondsUploading;
    std::string text;
};

class StatusText : public ::testing::TestWithParam<FiguresCase> {};

TEST_P(StatusText, SaysWhatIsMeaningful) {
    const auto now = std::chrono::steady_clock::now();
    RunFigures figures = GetParam().figures;
    // A positive secondsUploading sets uploadStarted that long before now; zero leaves it unset,
    // as for "walk only".
    if (GetParam().secondsUploading > 0)
        figures.uploadStarted = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(GetParam().secondsUploading));
    EXPECT_EQ(statusText(figures, now), GetParam().text);
}

constexpr int64_t MiB = 1024 * 1024;

// "rate and time left": 2 MiB in 2 s is 1.0 MiB/s, and 8 MiB remain, so 0:08. "hours left": 1 MiB
// in 4 s is 256 KiB/s, and 4095 MiB remain, or 16380 s, which is 4:33:00. At 1.5 s no rate is
// shown yet, and once everything is uploaded no time left is given.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusText,
    ::testing::Values(
        FiguresCase{"walk only", {120, 0, 0, 0}, 0, "0/120 files, 0.0/0.0 KiB"},
        FiguresCase{"small files in KiB", {10, 4, 2048, 1024}, 1, "4/10 files, 1.0/2.0 KiB"},
        FiguresCase{"too early for a rate", {10, 4, 10 * MiB, 1 * MiB}, 1.5, "4/10 files, 1.0/10.0 MiB"},
        FiguresCase{"rate and time left", {10, 4, 10 * MiB, 2 * MiB}, 2, "4/10 files, 2.0/10.0 MiB, 1.0 MiB/s, 0:08 left"},
        FiguresCase{"all uploaded", {10, 10, 4 * MiB, 4 * MiB}, 4, "10/10 files, 4.0/4.0 MiB, 1.0 MiB/s"},
        FiguresCase{"hours left", {1, 0, 4096LL * MiB, 1 * MiB}, 4, "0/1 files, 0.0/4.0 GiB, 256.0 KiB/s, 4:33:00 left"}),
    ByLabel());

}  // namespace
