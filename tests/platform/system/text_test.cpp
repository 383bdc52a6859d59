// A text as one line of the log: line breaks inside it become one blank,
// those around it go, and other control characters are shown as \xHH.
#include "platform/system/text.h"

#include "case_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LineCase {
    std::string label;
    std::string text;
    std::string line;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.label; }

const LineCase lineCases[] = {
    {"a socket error's reason", "Socket Error # 104\r\nConnection reset by peer",
     "Socket Error # 104 Connection reset by peer"},
    {"LF and CR alone", "one\ntwo\rthree", "one two three"},
    {"several breaks together", "one\r\n\r\n\ntwo", "one two"},
    {"breaks around the text", "\r\n\nheading\n\r", "heading"},
    {"only breaks", "\r\n\n", ""},
    {"nothing", "", ""},
    {"tab kept, other controls shown", "a\tb\x1b[31mc\x07\x7f", "a\tb\\x1b[31mc\\x07\\x7f"},
    {"a shown break is no break", "name\\x0d", "name\\x0d"},
};

class PrintableLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PrintableLine, IsOneReadableLine) { EXPECT_EQ(printableLine(GetParam().text), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(Table, PrintableLine, ::testing::ValuesIn(lineCases), ByLabel());

}  // namespace
