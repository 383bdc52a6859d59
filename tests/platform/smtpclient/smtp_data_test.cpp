// The text after DATA: CR LF line ends, dot-stuffing, the final "." line.
#include "platform/smtpclient/smtp_data.h"
#include "case_names.h"

#include <gtest/gtest.h>

namespace {

struct DataCase {
    std::string label;
    std::vector<std::string> lines;
    std::string wire;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.label; }

class DataText : public testing::TestWithParam<DataCase> {};

TEST_P(DataText, IsWhatGoesOnTheWire) { EXPECT_EQ(smtpDataText(GetParam().lines), GetParam().wire); }

INSTANTIATE_TEST_SUITE_P(Cases, DataText, testing::Values(
    DataCase{"nothing", {}, ".\r\n"},
    DataCase{"plain lines", {"Subject: x", "", "body"}, "Subject: x\r\n\r\nbody\r\n.\r\n"},
    DataCase{"leading dots doubled", {".", "..", ".x", "a.", " ."}, "..\r\n...\r\n..x\r\na.\r\n .\r\n.\r\n"},
    // A line end hidden in a line starts a new line, which the dot rule then covers.
    DataCase{"hidden lone dot", {"a\r\n.\r\nMAIL FROM:<x>"}, "a\r\n..\r\nMAIL FROM:<x>\r\n.\r\n"},
    DataCase{"hidden CR and LF", {"a\rb\nc"}, "a\r\nb\r\nc\r\n.\r\n"},
    DataCase{"8-bit bytes unchanged", {"\xE4\xF6\xFC"}, "\xE4\xF6\xFC\r\n.\r\n"}), ByLabel());

}  // namespace
