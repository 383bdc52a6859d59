// A value longer than 2047 characters is cut by the INI reader, as
// documented; the cut is said, naming the key and never the value. A cut
// recipient list never mails the address the cut fell inside: that recipient
// is dropped with the rest, and the warning names each one left out.
#include "app/settings.h"

#include "case_names.h"

#include <gtest/gtest.h>

namespace {

std::optional<std::string> noEnvironment(const std::string&) { return std::nullopt; }

Settings read(const std::string& text) {
    return *readSettings(TIniFile::fromText("[ftp_host]\nhostname=h\n" + text), noEnvironment, "me@here");
}

// An address of `length` characters in all: "bbb...b@x.org".
std::string address(size_t length, char letter = 'b') { return std::string(length - 6, letter) + "@x.org"; }

TEST(CutValues, EachIsSaidByItsKeyNotByItsValue) {
    const Settings s = read("password=" + std::string(3000, 's') + "\n[local]\npath=" + std::string(2048, 'p') +
                            "\nlog=" + std::string(2047, 'l') + "\n");
    EXPECT_EQ(s.ftp.password, std::string(2047, 's'));
    EXPECT_EQ(s.warnings,
              (std::vector<std::string>{
                  "Warning: [ftp_host] password is longer than 2047 characters; only its first 2047 are read.",
                  "Warning: [local] path is longer than 2047 characters; only its first 2047 are read."}));
}

struct RecipientsCase {
    std::string label;
    std::string to;
    std::string mailedTo;  // what the settings hold
    std::string leftOut;   // what the warning names
};

class CutRecipients : public ::testing::TestWithParam<RecipientsCase> {};

TEST_P(CutRecipients, OnlyWholeAddressesAreMailed) {
    const RecipientsCase& c = GetParam();
    ASSERT_GT(c.to.size(), 2047u);
    const Settings s = read("[mail]\nhost=m\nto=" + c.to + "\n");
    EXPECT_EQ(s.mail.to, c.mailedTo);
    EXPECT_EQ(s.warnings,
              (std::vector<std::string>{"Warning: [mail] to is longer than 2047 characters; " + c.leftOut}));
}

// "a@x.org, " takes 9 characters: an address of 2038 after it ends at the cut.
INSTANTIATE_TEST_SUITE_P(
    Table, CutRecipients,
    ::testing::Values(
        RecipientsCase{"CutInsideTheSecond", "a@x.org, " + address(2040) + ", c@x.org", "a@x.org",
                       "these recipients are left out: " + address(2040) + " (cut at the limit), c@x.org"},
        RecipientsCase{"CutInsideTheOnlyOne", address(2100), "",
                       "these recipients are left out: " + address(2100) + " (cut at the limit)"},
        RecipientsCase{"CutInsideANameAndItsComma", "a@x.org, \"Smith, " + std::string(2040, 'J') + "\" <j@x.org>",
                       "a@x.org", "these recipients are left out: j@x.org (cut at the limit)"},
        RecipientsCase{"CutInsideAWrittenOutAddress", "a@x.org, Bob <" + address(2040) + ">", "a@x.org",
                       "these recipients are left out: " + address(2040) + " (cut at the limit)"},
        RecipientsCase{"CutRightAfterAnAddress", "a@x.org, " + address(2038) + ", c@x.org, d@x.org",
                       "a@x.org, " + address(2038), "these recipients are left out: c@x.org, d@x.org"},
        RecipientsCase{"CutBeforeTheNext", "a@x.org, " + address(2036) + ", c@x.org",
                       "a@x.org, " + address(2036) + ", ", "these recipients are left out: c@x.org"},
        // Only a comma and blanks beyond the cut: nobody is left out.
        RecipientsCase{"NothingButASeparatorBeyond", "a@x.org, " + address(2038) + " ,", "a@x.org, " + address(2038),
                       "only its first 2047 are read."}),
    ByLabel());

}  // namespace
