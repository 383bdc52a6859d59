/*
 * These tests check how TIniFile and parseIniInteger read profile text. parseIniInteger takes
 * decimal and several hex spellings and falls back to the default on any text it rejects.
 * TIniFile::fromText parses sections and keys case-insensitively, trims blanks and quotes, and
 * lets only the first of any repeated key or section count. It also cuts overlong values and
 * records each cut with the bytes left out. Byte-order marks, binary garbage, missing files and
 * directories must all still give a readable, possibly empty, profile.
 */
#include "platform/system/ini_file.h"
#include "case_names.h"

#include <gtest/gtest.h>

namespace {

struct IntegerCase {
    const char* label;
    const char* text;
    int32_t expected;
};

class IniIntegerRule : public ::testing::TestWithParam<IntegerCase> {};

// The default, 777, comes back for every rejected text, so a case expecting 777 is a rejection.
TEST_P(IniIntegerRule, ReadsAsTheRuleSays) {
    EXPECT_EQ(parseIniInteger(GetParam().text, 777), GetParam().expected) << "text: [" << GetParam().text << "]";
}

// Hex written with $ reads up to eight digits as a 32-bit two's complement value: $FFFFFFFF gives
// -1, $80000000 gives INT32_MIN, and nine digits are rejected. Decimal must fit in int32, and
// leading blanks are allowed but a trailing blank is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniIntegerRule,
    ::testing::Values(
        IntegerCase{"decimal", "21", 21},
        IntegerCase{"plus sign", "+21", 21},
        IntegerCase{"minus sign", "-5", -5},
        IntegerCase{"leading blanks", "  42", 42},
        IntegerCase{"trailing blank", "42 ", 777},
        IntegerCase{"empty", "", 777},
        IntegerCase{"a word", "yes", 777},
        IntegerCase{"0x hex", "0x15", 21},
        IntegerCase{"0X hex", "0X15", 21},
        IntegerCase{"dollar hex", "$15", 21},
        IntegerCase{"x hex", "x15", 21},
        IntegerCase{"X hex mixed case", "X1f", 31},
        IntegerCase{"0x alone", "0x", 777},
        IntegerCase{"dollar all ones", "$FFFFFFFF", -1},
        IntegerCase{"dollar high bit", "$80000000", INT32_MIN},
        IntegerCase{"dollar nine digits", "$123456789", 777},
        IntegerCase{"dollar alone", "$", 777},
        IntegerCase{"dollar bad digit", "$1g", 777},
        IntegerCase{"highest", "2147483647", INT32_MAX},
        IntegerCase{"above highest", "2147483648", 777},
        IntegerCase{"lowest", "-2147483648", INT32_MIN},
        IntegerCase{"below lowest", "-2147483649", 777},
        IntegerCase{"far too long", "99999999999999999999999", 777},
        IntegerCase{"sign alone", "-", 777},
        IntegerCase{"fraction", "1.5", 777},
        IntegerCase{"control bytes", "\x01\xff", 777}),
    ByLabel());

TEST(IniFile, SectionsKeysAndValuesFollowTheProfileConventions) {
    // The text mixes CRLF and LF endings, and it has a comment, a line without '=', a repeated
    // key, a key-less section and a repeated section spelled in another case.
    const TIniFile ini = TIniFile::fromText(
        "; a comment\r\n"
        "[FTP_HOST]\r\n"
        "  HostName = example.org \r\n"
        "empty=\r\n"
        "quoted=\"  padded  \"\r\n"
        "single='x'\r\n"
        "line without equals\r\n"
        "dup=first\r\n"
        "dup=second\r\n"
        "[empty section]\n"
        "[local]\n"
        "path=/data\n"
        "[ftp_host]\n"
        "port=99\n"
        "[ftp_directory_exceptions]\n"
        "my docs=mydocs\n"
        "Zeta=z\n"
        "alpha=\n");
    // Section names match without regard to case.
    EXPECT_TRUE(ini.SectionExists("ftp_host"));
    EXPECT_TRUE(ini.SectionExists("Ftp_Host"));
    // A section with no keys does not count as existing.
    EXPECT_FALSE(ini.SectionExists("empty section"));
    EXPECT_FALSE(ini.SectionExists("mail"));
    // Key names match without regard to case, and blanks around the key and the value are trimmed.
    EXPECT_EQ(ini.ReadString("ftp_host", "hostname", "d"), "example.org");
    EXPECT_EQ(ini.ReadString("ftp_host", "empty", "d"), "");
    EXPECT_EQ(ini.ReadString("ftp_host", "missing", "d"), "d");
    // Double quotes are removed with the blanks inside them kept; single quotes are removed too.
    EXPECT_EQ(ini.ReadString("ftp_host", "quoted", "d"), "  padded  ");
    EXPECT_EQ(ini.ReadString("ftp_host", "single", "d"), "x");
    // Of a repeated key, the first value wins.
    EXPECT_EQ(ini.ReadString("ftp_host", "dup", "d"), "first");
    // A repeated section is not read.
    EXPECT_EQ(ini.ReadInteger("ftp_host", "port", 21), 21);
    EXPECT_EQ(ini.ReadString("LOCAL", "PATH", "d"), "/data");
    // Key names come back in file order, unsorted, with their blanks kept and keys whose value is
    // empty included.
    EXPECT_EQ(ini.ReadSection("ftp_directory_exceptions"), (std::vector<std::string>{"my docs", "Zeta", "alpha"}));
    EXPECT_EQ(ini.ReadSection("nothing"), std::vector<std::string>{});
}

TEST(IniFile, LongValuesAreCutAndGarbageDoesNotBreakReading) {
    // The 1 MiB value is far past the cut length.
    std::string text = "[ftp_host]\nhostname=" + std::string(1024 * 1024, 'h') + "\n";
    // The explicit length 17 keeps the leading NUL; the bytes add a broken section line and a line
    // with an empty key.
    text += std::string("\0\xff\xfe[bad\n=novalue\n", 17);
    text += "port=21\n";
    const TIniFile ini = TIniFile::fromText(text);
    EXPECT_EQ(ini.ReadString("ftp_host", "hostname", "").size(), TIniFile::maxValueLength);
    // Binary bytes before "[" make no section header; the key stays in ftp_host.
    EXPECT_EQ(ini.ReadInteger("ftp_host", "port", 0), 21);
    EXPECT_FALSE(ini.SectionExists("bad"));
}

// The cut stays, but the reader tells which values it cut and what it left
// out of each, so the cut can be said.
TEST(IniFile, TellsWhichValuesItCutAndWhatItLeftOut) {
    // The value is 2047 'a' followed by "tail", 2051 bytes in all, so the cut keeps the 2047 'a'.
    const std::string longValue = std::string(2047, 'a') + "tail";
    // This builds [Mail] with a quoted long To and a from of exactly 2047 bytes. [local] has path
    // twice, the second ending in "x", and a repeated [mail] section holds a long host.
    const TIniFile ini = TIniFile::fromText("[Mail]\nTo=\"" + longValue + "\"\nfrom=" + std::string(2047, 'f') +
                                            "\n[local]\npath=" + longValue + "\npath=" + longValue + "x\n" +
                                            "[mail]\nhost=" + longValue + "\n");
    EXPECT_EQ(ini.ReadString("mail", "to", ""), std::string(2047, 'a'));
    ASSERT_EQ(ini.CutValues().size(), 2u) << "exactly 2047 is not cut; a repeated key or section is not read";
    // Section and key are recorded as spelled in the file, not as looked up.
    EXPECT_EQ(ini.CutValues()[0].section, "Mail");
    EXPECT_EQ(ini.CutValues()[0].key, "To");
    // The rest is "tail" without the closing quote.
    EXPECT_EQ(ini.CutValues()[0].rest, "tail");
    EXPECT_EQ(ini.CutValues()[1].section, "local");
    EXPECT_EQ(ini.CutValues()[1].key, "path");
    // The rest is "tail" from the first path; the second path, ending "tailx", is never read.
    EXPECT_EQ(ini.CutValues()[1].rest, "tail");
}

TEST(IniFile, AByteOrderMarkDoesNotHideTheFirstSection) {
    const TIniFile ini = TIniFile::fromText("\xEF\xBB\xBF[local]\r\npath=/data\r\n[ftp_host]\r\nhostname=h\r\n");
    EXPECT_TRUE(ini.SectionExists("local"));
    EXPECT_EQ(ini.ReadString("local", "path", "./"), "/data");
    EXPECT_EQ(ini.ReadString("ftp_host", "hostname", ""), "h");
    // Only at the very start: elsewhere the bytes belong to the text.
    EXPECT_EQ(TIniFile::fromText("[a]\nk=\xEF\xBB\xBFv\n").ReadString("a", "k", ""), "\xEF\xBB\xBFv");
}

// Neither a missing path nor a directory throws; both read as a profile with no sections.
TEST(IniFile, MissingFileOrADirectoryReadsAsEmpty) {
    EXPECT_FALSE(TIniFile("/nonexistent/orbPush.ini").SectionExists("ftp_host"));
    EXPECT_FALSE(TIniFile("/").SectionExists("ftp_host"));
}

}  // namespace
