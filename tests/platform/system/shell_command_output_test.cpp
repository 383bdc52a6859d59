// The on_done command's output on its way to the log: lines up to a cap of
// bytes (each line's break counted) or lines, whichever comes first; a line
// that crosses the byte cap goes cut, and every byte beyond is counted.
#include "platform/system/shell_command_output.h"

#include "case_names.h"

#include <gtest/gtest.h>

namespace {

struct CapCase {
    std::string label;
    std::vector<std::string> chunks;  // as the pipe gives them
    size_t maxBytes;
    size_t maxLines;
    std::vector<std::string> lines;
    uint64_t leftOut;
};

class OutputCap : public ::testing::TestWithParam<CapCase> {};

TEST_P(OutputCap, HandsOnWhatFitsAndCountsTheRest) {
    const CapCase& c = GetParam();
    std::vector<std::string> lines;
    CappedLines capped(c.maxBytes, c.maxLines, [&](const std::string& line) { lines.push_back(line); });
    for (const std::string& chunk : c.chunks) capped.feed(chunk.data(), chunk.size());
    capped.finish();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(capped.leftOut(), c.leftOut);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputCap,
    ::testing::Values(
        CapCase{"NoOutput", {}, 100, 10, {}, 0},
        CapCase{"UnderBothCaps", {"a\nbb\nccc"}, 100, 10, {"a", "bb", "ccc"}, 0},
        CapCase{"LinesSplitAcrossChunks", {"he", "llo\nwor", "ld\n"}, 100, 10, {"hello", "world"}, 0},
        CapCase{"TheLineCapFirst", {"a\nb\nc\ndd\n"}, 100, 2, {"a", "b"}, 5},
        CapCase{"EmptyLinesCountAsLines", {"\n\n\n"}, 100, 2, {"", ""}, 1},
        CapCase{"ExactlyTheLineCap", {"a\nb\n"}, 100, 2, {"a", "b"}, 0},
        // "aaaa\n" takes 5 of 7 bytes; 2 of "bbbb\n" fit, so "bb" goes and 3 bytes do not.
        CapCase{"TheByteCapFirstCutsTheLineThatCrossesIt", {"aaaa\nbbbb\ncc\n"}, 7, 10, {"aaaa", "bb"}, 6},
        CapCase{"ExactlyTheByteCap", {"ab\ncd\n"}, 6, 10, {"ab", "cd"}, 0},
        CapCase{"OneByteBeyondTheByteCap", {"ab\ncd\ne"}, 6, 10, {"ab", "cd"}, 1},
        // A line without end is handed on as far as it fits, as soon as it no longer fits.
        CapCase{"ALineWithoutEnd", {"xxxx", "xxxx", "xx\n", "more\n"}, 6, 10, {"xxxxxx"}, 10},
        CapCase{"OnlyTheBreakBeyondTheByteCap", {"abc", "\n"}, 3, 10, {"abc"}, 1},
        CapCase{"AnUnterminatedLastLine", {"a\nlast"}, 100, 10, {"a", "last"}, 0}),
    ByLabel());

}  // namespace
