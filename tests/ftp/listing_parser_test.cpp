/*
 * Tests the listing helpers (field splitting, month abbreviations and 64-bit sizes) and then
 * MainForm->parseFileInfo, which is driven through a table of listing lines. Each table case
 * writes a config with its ftp_type, sets a locale date format and fixes the clock before parsing
 * one line into a TFileInfo. On success the stored size and time are checked. On failure the
 * exception text must match and both fields must keep their sentinel values. The log must then
 * hold exactly one parseFileInfo line for ftp_type 1 or 2, and nothing for any other type.
 */
#include "ftp/listing_parser.h"
#include "case_names.h"

#include "platform/net/errors.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

namespace {

// The table shows that with a blank separator, runs of blanks and tabs collapse and leading or
// trailing ones give no empty fields. Double quotes group words, a doubled quote inside quotes
// gives one literal quote, and an unterminated quote takes the rest of the line.
TEST(SplitLine, RunsOfBlanksAndTabsSeparateFieldsAndQuotesGroup) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"-rw-r--r-- 1 owner staff 20480 Mar 7 09:15 report.txt",
         {"-rw-r--r--", "1", "owner", "staff", "20480", "Mar", "7", "09:15", "report.txt"}},
        {"  a \t\t b   c  ", {"a", "b", "c"}},
        {"", {}},
        {"   ", {}},
        {"x \"two words\" y", {"x", "two words", "y"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"\"unterminated rest", {"unterminated rest"}},
    };
    for (const Case& c : cases) EXPECT_EQ(splitLine(c.text, ' '), c.fields) << c.text;
    // An embedded NUL ends the line, so "a\0b" yields only "a" even though the string's length is
    // 3.
    EXPECT_EQ(splitLine(std::string("a\0b", 3), ' '), std::vector<std::string>{"a"});
    // A comma separator does not collapse like blanks do: the trailing comma leaves an empty last
    // field.
    EXPECT_EQ(splitLine("a,b,", ','), (std::vector<std::string>{"a", "b", ""}));
}

// Only the exact three-letter, first-capital English abbreviations map to 1..12, and anything else
// gives 0, which parseFileInfo later turns into an invalid date.
TEST(MonthNumber, ExactAbbreviationsOnly) {
    EXPECT_EQ(monthNumber("Jan"), 1);
    EXPECT_EQ(monthNumber("Dec"), 12);
    EXPECT_EQ(monthNumber("mar"), 0);
    EXPECT_EQ(monthNumber("MAR"), 0);
    EXPECT_EQ(monthNumber("March"), 0);
    EXPECT_EQ(monthNumber(""), 0);
}

// INT64_MIN is accepted because "-9223372036854775808" fits in 64 bits, while one past INT64_MAX,
// trailing letters, an empty string or a bare minus all give 0 rather than an error.
TEST(ListingSize, SixtyFourBitOrZero) {
    EXPECT_EQ(listingSize("20480"), 20480);
    EXPECT_EQ(listingSize("4294967296"), 4294967296LL);
    EXPECT_EQ(listingSize("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(listingSize("9223372036854775808"), 0);
    EXPECT_EQ(listingSize("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(listingSize("99999999999999999999999"), 0);
    EXPECT_EQ(listingSize("12abc"), 0);
    EXPECT_EQ(listingSize(""), 0);
    EXPECT_EQ(listingSize("-"), 0);
}

struct ParseCase {
    const char* what;
    const char* line;
    int ftpType;
    const char* dateFormat;
    // The fixed clock, which supplies the year when the listing shows a time of day instead of a
    // year.
    DateTimeParts now;
    // Expected outcome: an error text, or the stored time and size.
    const char* error;
    DateTimeParts time;
    int64_t size;
};

// The default "now" for the table: noon on 20 March 2026.
const DateTimeParts march2026{2026, 3, 20, 12, 0, 0, 0};

class ParseFileInfo : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFileInfo, StoresTimeThenSizeOrFails) {
    const ParseCase c = GetParam();
    ProgramFixture program;
    // The [local] section names the log file that logMessages reads at the end of the test.
    program.writeConfig("[ftp_host]\nhostname=h\nftp_type=" + std::to_string(c.ftpType) +
                        "\n[local]\nlog=run.log\ndebug=9\n");
    program.createForms();
    setProcessLocale(LocaleFormats::fromFormats(c.dateFormat, "%H:%M:%S"));
    Clock::setFixed(c.now);
    TFileInfo entry;
    // Sentinels: 77 and 88 show whether parseFileInfo wrote either field, since a failing case and
    // ftp_type 0 must leave both untouched.
    entry.remoteSize = 77;
    entry.remoteTime = 88;
    if (c.error != nullptr) {
        try {
            MainForm->parseFileInfo(c.line, entry);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.what;
        }
        EXPECT_EQ(entry.remoteSize, 77) << c.what;
        EXPECT_EQ(entry.remoteTime, 88u) << c.what;
    } else {
        MainForm->parseFileInfo(c.line, entry);
        EXPECT_EQ(entry.remoteSize, c.size) << c.what;
        // Only types 1 and 2 parse a time; any other type leaves remoteTime at its sentinel.
        if (c.ftpType == 1 || c.ftpType == 2)
            EXPECT_EQ(entry.remoteTime, packFileTime(c.time)) << c.what;
        else
            EXPECT_EQ(entry.remoteTime, 88u) << c.what;
    }
    const std::vector<std::string> log = program.logMessages();
    if (c.ftpType == 1 || c.ftpType == 2)
        EXPECT_EQ(log, std::vector<std::string>{std::string("parseFileInfo: ") + c.line}) << c.what;
    else
        EXPECT_TRUE(log.empty()) << c.what;
}

// "total 12" has two fields, so reading field 5 throws with that index. A lowercase or uppercase
// month gives month 0, and the text built as month/day/year fails. A day-first locale reads "3/7"
// as 3 July and rejects "12/24", while a year-first locale rejects everything. A listed time takes
// the year of now as it stands, so Dec 30 seen on 2 Jan 2027 becomes 30 Dec 2027. A year instead
// of a time gives midnight.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseFileInfo,
    ::testing::Values(
        ParseCase{"recent file", "-rw-r--r-- 1 owner staff 20480 Mar 7 09:15 report.txt", 1, "%m/%d/%Y", march2026,
                  nullptr, {2026, 3, 7, 9, 15, 0, 0}, 20480},
        ParseCase{"year instead of a time", "-rw-r--r-- 1 owner staff 20480 Dec 24 2019 report.txt", 2, "%m/%d/%Y",
                  march2026, nullptr, {2019, 12, 24, 0, 0, 0, 0}, 20480},
        ParseCase{"total line", "total 12", 1, "%m/%d/%Y", march2026, "List index out of bounds (5)", {}, 0},
        ParseCase{"no field 6", "-rw-r--r-- 1 owner staff 20480 Mar", 1, "%m/%d/%Y", march2026,
                  "List index out of bounds (6)", {}, 0},
        ParseCase{"no field 7", "-rw-r--r-- 1 owner staff 20480 Mar 7", 1, "%m/%d/%Y", march2026,
                  "List index out of bounds (7)", {}, 0},
        ParseCase{"small month", "-rw-r--r-- 1 owner staff 20480 mar 7 09:15 r", 1, "%m/%d/%Y", march2026,
                  "'0/7/2026 09:15' is not a valid date and time", {}, 0},
        ParseCase{"capital month", "-rw-r--r-- 1 owner staff 20480 MAR 7 2019 r", 1, "%m/%d/%Y", march2026,
                  "'0/7/2019' is not a valid date and time", {}, 0},
        ParseCase{"size with letters", "-rw-r--r-- 1 owner staff 12abc Mar 7 09:15 r", 1, "%m/%d/%Y", march2026,
                  nullptr, {2026, 3, 7, 9, 15, 0, 0}, 0},
        ParseCase{"size beyond 64 bits", "-rw-r--r-- 1 o s 99999999999999999999 Mar 7 09:15 r", 1, "%m/%d/%Y",
                  march2026, nullptr, {2026, 3, 7, 9, 15, 0, 0}, 0},
        ParseCase{"size beyond 32 bits", "-rw-r--r-- 1 o s 4294967296 Mar 7 09:15 r", 1, "%m/%d/%Y", march2026,
                  nullptr, {2026, 3, 7, 9, 15, 0, 0}, 4294967296LL},
        ParseCase{"blanks and tabs", "  -rw-r--r--\t1  owner \t staff   20480  Mar  7   09:15  report.txt  ", 1,
                  "%m/%d/%Y", march2026, nullptr, {2026, 3, 7, 9, 15, 0, 0}, 20480},
        ParseCase{"December file listed in January", "-rw-r--r-- 1 o s 5 Dec 30 23:59 r", 1, "%m/%d/%Y",
                  {2027, 1, 2, 8, 0, 0, 0}, nullptr, {2027, 12, 30, 23, 59, 0, 0}, 5},
        ParseCase{"day-first locale swaps", "-rw-r--r-- 1 o s 5 Mar 7 09:15 r", 1, "%d.%m.%Y", march2026, nullptr,
                  {2026, 7, 3, 9, 15, 0, 0}, 5},
        ParseCase{"day-first locale fails above 12", "-rw-r--r-- 1 o s 5 Dec 24 2019 r", 1, "%d.%m.%Y", march2026,
                  "'12/24/2019' is not a valid date and time", {}, 0},
        ParseCase{"year-first locale fails", "-rw-r--r-- 1 o s 5 Mar 7 09:15 r", 1, "%Y-%m-%d", march2026,
                  "'3/7/2026 09:15' is not a valid date and time", {}, 0},
        ParseCase{"ftp_type 0 parses nothing", "-rw-r--r-- 1 o s 5 Mar 7 09:15 r", 0, "%m/%d/%Y", march2026, nullptr,
                  {}, 77}), ByLabel());

// After parsing under a day-first locale, the short date keeps its field order but uses '/' as the
// separator: "07.03.2026" becomes "07/03/2026".
TEST(ParseFileInfo, SetsTheDateSeparatorForTheRestOfTheProcess) {
    ProgramFixture program;
    program.writeConfig("[ftp_host]\nhostname=h\nftp_type=1\n");
    program.createForms();
    setProcessLocale(LocaleFormats::fromFormats("%d.%m.%Y", "%H:%M:%S"));
    EXPECT_EQ(formatShortDate({2026, 3, 7, 0, 0, 0, 0}), "07.03.2026");
    TFileInfo entry;
    MainForm->parseFileInfo("-rw-r--r-- 1 o s 5 Mar 7 09:15 r", entry);
    EXPECT_EQ(formatShortDate({2026, 3, 7, 0, 0, 0, 0}), "07/03/2026");
}

}  // namespace
