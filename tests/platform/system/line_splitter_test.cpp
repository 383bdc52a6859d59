/*
 * These tests check that LineSplitter yields the same lines however its input is split into
 * chunks. CR, LF and CRLF each end a line, and an LF followed by a CR counts as two breaks. A
 * final break adds no empty line, and an unterminated last line is kept once finish is called.
 * Each table case is fed whole, cut at every single position, and one byte at a time.
 */
#include "platform/system/line_splitter.h"
#include "case_names.h"

#include <gtest/gtest.h>

namespace {

// The case holds its input bytes and the lines it must yield in order.
struct SplitCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

// The cuts must ascend within the size of the bytes. Each cut ends a chunk, and the bytes after
// the last cut go in one final feed. finish must come last, or an unterminated line like "a" would
// never be output.
std::vector<std::string> splitInChunks(const std::string& bytes, const std::vector<size_t>& cuts) {
    std::vector<std::string> lines;
    LineSplitter splitter(lines);
    size_t begin = 0;
    for (size_t cut : cuts) {
        splitter.feed(bytes.data() + begin, cut - begin);
        begin = cut;
    }
    splitter.feed(bytes.data() + begin, bytes.size() - begin);
    splitter.finish();
    return lines;
}

class ListingLines : public testing::TestWithParam<SplitCase> {};

TEST_P(ListingLines, SameLinesWhereverTheChunksEnd) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(splitInChunks(c.bytes, {}), c.lines) << "in one chunk";
    // Cuts at 0 and at the size make one of the two feeds empty, so zero-length feeds are
    // exercised too.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
        EXPECT_EQ(splitInChunks(c.bytes, {cut}), c.lines) << "cut at " << cut;
    std::vector<size_t> everyByte;
    // Cuts at 1 up to size-1 give one-byte chunks, so a CR at the end of one chunk must still pair
    // with an LF at the start of the next. For "a\r\nb\r\n" that must give "a" and "b", not empty
    // lines.
    for (size_t i = 1; i < c.bytes.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(splitInChunks(c.bytes, everyByte), c.lines) << "byte by byte";
}

// "\r\n" alone yields one empty line, and "a\r\n\n" yields "a" then an empty line, because only
// the CRLF pairs.
INSTANTIATE_TEST_SUITE_P(
    Table, ListingLines,
    testing::Values(SplitCase{"NoBytesNoLines", "", {}},
                    SplitCase{"UnterminatedLineKept", "a", {"a"}},
                    SplitCase{"CrLf", "a\r\nb\r\n", {"a", "b"}},
                    SplitCase{"LoneLf", "a\nb\n", {"a", "b"}},
                    SplitCase{"LoneCr", "a\rb\r", {"a", "b"}},
                    SplitCase{"EmptyLineBetweenCrLf", "a\r\n\r\nb", {"a", "", "b"}},
                    SplitCase{"EmptyLineBetweenLf", "a\n\nb\n", {"a", "", "b"}},
                    SplitCase{"EmptyLineBetweenCr", "a\r\rb", {"a", "", "b"}},
                    SplitCase{"LfThenCrAreTwoBreaks", "a\n\rb", {"a", "", "b"}},
                    SplitCase{"CrLfThenLfEndsWithEmptyLine", "a\r\n\n", {"a", ""}},
                    SplitCase{"OnlyALineEnd", "\r\n", {""}},
                    SplitCase{"MixedEnds", "x y z\r\n-rw 1\nmid\rlast", {"x y z", "-rw 1", "mid", "last"}},
                    SplitCase{"BlanksInsideLinesKept", "  a  \r\n\tb\t\n", {"  a  ", "\tb\t"}},
                    SplitCase{"NulIsAnOrdinaryByte", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
                    SplitCase{"ListingLine",
                              "-rw-r--r-- 1 owner staff 20480 Mar 7 09:15 report.txt\r\n",
                              {"-rw-r--r-- 1 owner staff 20480 Mar 7 09:15 report.txt"}}), ByLabel());

}  // namespace
