// A text as one line of the log: line breaks inside it become one blank,
// those around it go, and other control characters are shown as \xHH.
#include "platform/system/text.h"

#include "case_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row: the label names the case, text is the input and line is what printableLine must return.
struct LineCase {
    std::string label;
    std::string text;
    std::string line;
};

// Lets gtest name a parameter by its label rather than printing strings full of control
// characters.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.label; }

// Any run of CR and LF inside the text becomes one blank, and runs at either end go; a tab stays,
// while ESC, BEL and DEL (0x7f) are shown as \xHH; a backslash already in the text is left as it
// is.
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

// count is how many of the last lines to keep; words is those lines joined by one blank.
struct LastLinesCase {
    std::string label;
    std::string text;
    size_t count;
    std::string words;
};

void PrintTo(const LastLinesCase& c, std::ostream* out) { *out << c.label; }

// With "one \t\n   \n\ntwo  \n\n" and count 2, empty and blank-only lines are skipped and trailing
// blanks and tabs are trimmed, giving "one two"; asking for more lines than there are gives what
// there is.
const LastLinesCase lastLinesCases[] = {
    {"the last line", "Warning: added key\nConnection closed by 127.0.0.1 port 2222\r\n", 1,
     "Connection closed by 127.0.0.1 port 2222"},
    {"the last three, in order", "one\ntwo\nthree\nfour\n", 3, "two three four"},
    {"blank lines and trailing blanks skipped", "one \t\n   \n\ntwo  \n\n", 2, "one two"},
    {"fewer than asked", "only\n", 3, "only"},
    {"controls shown", "bad\x1b[2Jname\n", 1, "bad\\x1b[2Jname"},
    {"nothing", "", 3, ""},
};

class LastLines : public ::testing::TestWithParam<LastLinesCase> {};

TEST_P(LastLines, AreTheLastWordsOnOneLine) {
    EXPECT_EQ(lastLinesOf(GetParam().text, GetParam().count), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(Table, LastLines, ::testing::ValuesIn(lastLinesCases), ByLabel());

}  // namespace
