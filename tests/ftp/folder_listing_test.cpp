/*
 * Checks the folder listing readers line by line: MLSD fact lines, Unix and DOS style LIST lines,
 * the general reader that picks a form from the line itself, the fourteen-digit FTP time in both
 * directions, and the check that a listing line names a requested file. Each table row pairs raw
 * input with the expected entry, or with nothing for a line that is skipped or rejected. Expected
 * entries come from small builders that fix the precision per form, and expected moments come from
 * the C library's timegm rather than the code under test. Unix lines are read at one fixed moment,
 * except in the year table, which varies it.
 */
#include "ftp/folder_listing.h"
#include "case_names.h"
#include "printable.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <ostream>
#include <string>

// Failures show an entry's members, not its bytes.
static void PrintTo(const RemoteEntry& entry, std::ostream* out) {
    // The array is indexed by the enum's integer value, so the printed kind is right only while
    // the enum's values run 0 to 3 in this order.
    static const char* const kinds[] = {"File", "Folder", "Link", "Other"};
    *out << kinds[static_cast<int>(entry.kind)] << " " << escaped(entry.name) << " size " << entry.size;
    // Time and precision are printed only for entries that carry a time, so an entry without one
    // shows its kind, name and size alone.
    if (entry.hasTime) *out << " modified " << entry.modified << " (precision " << entry.precision << ")";
}

namespace {

// The expected moments come from the C library's own UTC conversion, so the
// readers' calendar arithmetic is checked against another one.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    // Value-initialising the struct zeroes every field, including tm_isdst, so only the six fields
    // set below decide the moment.
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC without any local zone, so utc(1970, 1, 1) is 0 and utc(1969,
    // 12, 31, 23, 59, 59) is -1.
    return static_cast<int64_t>(timegm(&parts));
}

// Without a modified time the expected entry has hasTime false and modified 0, so a reader must
// leave modified at 0 when it finds no time for the rows to compare equal.
RemoteEntry entry(RemoteEntry::Kind kind, std::string name, int64_t size, std::optional<int64_t> modified,
                  int32_t precision) {
    RemoteEntry e;
    e.kind = kind;
    e.name = std::move(name);
    e.size = size;
    e.hasTime = modified.has_value();
    e.modified = modified.value_or(0);
    e.precision = precision;
    return e;
}

// MLSD: the second is the listed one.
RemoteEntry mlsd(RemoteEntry::Kind kind, std::string name, int64_t size, std::optional<int64_t> modified) {
    // A precision of 1 means the moment is known to the second.
    return entry(kind, std::move(name), size, modified, 1);
}

// LIST with a time of day, or with a year only.
RemoteEntry byMinute(RemoteEntry::Kind kind, std::string name, int64_t size, int64_t modified) {
    // A LIST time of day gives the minute only, hence a precision of 60 seconds.
    return entry(kind, std::move(name), size, modified, 60);
}
RemoteEntry byDay(RemoteEntry::Kind kind, std::string name, int64_t size, int64_t modified) {
    // A LIST year column gives the day only, hence a precision of 86400 seconds, one full day, and
    // the moment is that day's midnight UTC.
    return entry(kind, std::move(name), size, modified, 86400);
}

using Kind = RemoteEntry::Kind;
// The expected result for every line that must be skipped or rejected.
const std::optional<RemoteEntry> nothing;

// The listings below are read on 20 December 2026 at noon, UTC.
const int64_t listedAt = utc(2026, 12, 20, 12, 0);

// One row of the MLSD, Unix and DOS tables: its label, the raw line and the entry it must give or
// nothing.
struct LineCase {
    const char* label;
    std::string line;
    std::optional<RemoteEntry> expected;
};
// Failures and parameter listings show the row's label instead of dumping the whole struct.
void PrintTo(const LineCase& row, std::ostream* out) { *out << row.label; }

class FolderListingMlsd : public ::testing::TestWithParam<LineCase> {};

TEST_P(FolderListingMlsd, ReadsFactsAndName) {
    const LineCase& row = GetParam();
    // An empty result covers both rejected lines and entries that are skipped on purpose, such as
    // cdir, pdir, dot and dot dot.
    std::optional<RemoteEntry> read = parseMlsdLine(row.line);
    // None of the builders above set unique, so the read value would differ from every expected
    // entry.
    if (read) read->unique = 0;  // its own test below
    EXPECT_EQ(read, row.expected) << escaped(row.line);
}

// The unique fact tells one folder reached twice (through a link the server
// does not show as one) from two folders.
TEST(FolderListingMlsdUnique, OneValueOneFolder) {
    // The result is dereferenced without a check, so every line given here must be one that
    // parses.
    const auto unique = [](const std::string& line) { return parseMlsdLine(line)->unique; };
    const uint64_t photos = unique("type=dir;modify=20261201000000;unique=fd01g2a2; photos");
    EXPECT_NE(photos, 0u);
    // The unique fact follows type here and comes last in the first line, so the value depends on
    // the fact's text and not on where it stands.
    EXPECT_EQ(unique("type=dir;unique=fd01g2a2;modify=20261201000000; uploads"), photos) << "the same folder";
    EXPECT_NE(unique("type=dir;modify=20261201000000;unique=fd01g2a3; other"), photos);
    // Zero stands for a missing unique fact, which is why the first value is checked to be
    // nonzero.
    EXPECT_EQ(unique("type=dir;modify=20261201000000; no fact"), 0u);
}

// Facts end at the first semicolon followed by a blank, so the rest, leading blank included, is
// the name: "a; b.txt" and " lead". A missing size reads as -1, sizd is ignored, a fraction of a
// second is dropped and second 60 reads as 59. INT64_MAX is accepted and one more,
// 9223372036854775808, is rejected. Names with a slash or a line break, and a Unix LIST line, give
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderListingMlsd,
    ::testing::Values(
        LineCase{"pyftpdlib file, blank in the name",
                 "type=file;size=12;modify=20261217081500;perm=r;unique=fd01g2a1; a b.txt",
                 mlsd(Kind::File, "a b.txt", 12, utc(2026, 12, 17, 8, 15))},
        LineCase{"pyftpdlib folder keeps its size", "type=dir;size=4096;modify=20261201000000;perm=el;unique=fd01g2a2; photos",
                 mlsd(Kind::Folder, "photos", 4096, utc(2026, 12, 1))},
        LineCase{"proftpd file with UNIX facts",
                 "modify=20261217081500;perm=adfrw;size=1234;type=file;unique=FD01U2A3;UNIX.group=1000;"
                 "UNIX.groupname=web;UNIX.mode=0644;UNIX.owner=1000;UNIX.ownername=web; index.html",
                 mlsd(Kind::File, "index.html", 1234, utc(2026, 12, 17, 8, 15))},
        LineCase{"proftpd link with its target",
                 "modify=20261217081500;perm=adfrw;size=9;type=OS.unix=slink:/srv/releases/2.0;unique=FD01U2A4;"
                 "UNIX.mode=0777; latest",
                 mlsd(Kind::Link, "latest", 9, utc(2026, 12, 17, 8, 15))},
        LineCase{"pure-ftpd fraction of a second dropped",
                 "type=file;size=12;modify=20261217081500.987;UNIX.mode=0644;UNIX.uid=1000;UNIX.gid=1000;"
                 "unique=803g5c; notes.txt",
                 mlsd(Kind::File, "notes.txt", 12, utc(2026, 12, 17, 8, 15))},
        LineCase{"symlink word without target", "type=OS.unix=symlink;size=9;modify=20261217081500; latest",
                 mlsd(Kind::Link, "latest", 9, utc(2026, 12, 17, 8, 15))},
        LineCase{"device type is other", "type=OS.unix=chr-13/29;modify=20261217081500; tty",
                 mlsd(Kind::Other, "tty", -1, utc(2026, 12, 17, 8, 15))},
        LineCase{"fact names and type in any case", "Type=DIR;Modify=20261217081500;Perm=el; Photos",
                 mlsd(Kind::Folder, "Photos", -1, utc(2026, 12, 17, 8, 15))},
        LineCase{"sizd of a folder ignored", "type=dir;sizd=4096;modify=20261217081500; photos",
                 mlsd(Kind::Folder, "photos", -1, utc(2026, 12, 17, 8, 15))},
        LineCase{"no modify fact", "type=file;size=0; empty.txt", mlsd(Kind::File, "empty.txt", 0, std::nullopt)},
        LineCase{"no type fact", "size=3;modify=20261217081500; what", mlsd(Kind::Other, "what", 3, utc(2026, 12, 17, 8, 15))},
        LineCase{"semicolon and blank inside the name", "type=file;size=1; a; b.txt",
                 mlsd(Kind::File, "a; b.txt", 1, std::nullopt)},
        LineCase{"name beginning with a blank", "type=file;size=1;  lead", mlsd(Kind::File, " lead", 1, std::nullopt)},
        LineCase{"UTF-8 name", "type=file;size=3;modify=20261217081500; caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt",
                 mlsd(Kind::File, "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", 3, utc(2026, 12, 17, 8, 15))},
        LineCase{"CR LF at the end", "type=file;size=5;modify=20261217081500; a.txt\r\n",
                 mlsd(Kind::File, "a.txt", 5, utc(2026, 12, 17, 8, 15))},
        LineCase{"leap second read as 59", "type=file;size=5;modify=20261231235960; a.txt",
                 mlsd(Kind::File, "a.txt", 5, utc(2026, 12, 31, 23, 59, 59))},
        LineCase{"size beyond 32 bits", "type=file;size=9223372036854775807; big.iso",
                 mlsd(Kind::File, "big.iso", INT64_MAX, std::nullopt)},
        LineCase{"cdir skipped", "type=cdir;modify=20261217081500;perm=el; /site", nothing},
        LineCase{"pdir skipped", "type=pdir;modify=20261217081500;perm=el; ..", nothing},
        LineCase{"dot name skipped", "type=dir;modify=20261217081500; .", nothing},
        LineCase{"dot dot name skipped", "type=dir;modify=20261217081500; ..", nothing},
        LineCase{"no blank after the facts", "type=file;size=1;a.txt", nothing},
        LineCase{"no semicolon before the blank", "type=file;size=1 a.txt", nothing},
        LineCase{"empty name", "type=file;size=1; ", nothing},
        LineCase{"empty name before CR", "type=file;size=1; \r", nothing},
        LineCase{"fact without an equals sign", "type=file;size; a.txt", nothing},
        LineCase{"size with letters", "type=file;size=12k; a.txt", nothing},
        LineCase{"negative size", "type=file;size=-1; a.txt", nothing},
        LineCase{"size beyond 64 bits", "type=file;size=9223372036854775808; a.txt", nothing},
        LineCase{"empty size", "type=file;size=; a.txt", nothing},
        LineCase{"month 13", "type=file;modify=20261317081500; a.txt", nothing},
        LineCase{"30 February", "type=file;modify=20260230120000; a.txt", nothing},
        LineCase{"short time", "type=file;modify=2026121708; a.txt", nothing},
        LineCase{"slash in the name", "type=file;size=1; sub/a.txt", nothing},
        LineCase{"line break in the name", "type=file;size=1; a\nb", nothing},
        LineCase{"empty line", "", nothing},
        LineCase{"a Unix LIST line", "-rw-r--r--    1 0        0              12 Dec 17 08:15 a.txt", nothing}),
    ByLabel());

// Runs each Unix row through both the Unix reader and the general one.
class FolderListingUnix : public ::testing::TestWithParam<LineCase> {};

TEST_P(FolderListingUnix, ReadsModeSizeDateAndName) {
    const LineCase& row = GetParam();
    // Every row is read at listedAt, noon UTC on 20 December 2026, which settles the year of the
    // lines that give a time of day.
    EXPECT_EQ(parseUnixListLine(row.line, listedAt), row.expected) << escaped(row.line);
    // The form is told by the line itself.
    EXPECT_EQ(parseListLine(row.line, listedAt), row.expected) << escaped(row.line);
}

// Read on 20 December 2026, "Dec 17 08:15" and "jan 7 8:15" both fall in 2026. A year column gives
// day precision at midnight. A link's name stops before " -> ". Owner and group words that look
// like months do not move the date, and a line without a group column still parses. A mode with a
// trailing plus is accepted, and a named pipe reads as Other. The total line, dot entries, a path
// with a slash and a size over INT64_MAX give nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderListingUnix,
    ::testing::Values(
        LineCase{"vsftpd file with a blank in the name",
                 "-rw-r--r--    1 0        0              12 Dec 17 08:15 a b.txt",
                 byMinute(Kind::File, "a b.txt", 12, utc(2026, 12, 17, 8, 15))},
        LineCase{"vsftpd folder, day with a zero", "drwxr-xr-x    2 0        0            4096 Dec 01 10:00 photos",
                 byMinute(Kind::Folder, "photos", 4096, utc(2026, 12, 1, 10, 0))},
        LineCase{"proftpd file", "-rw-r--r--   1 web      web          1234 Dec 17 08:15 index.html",
                 byMinute(Kind::File, "index.html", 1234, utc(2026, 12, 17, 8, 15))},
        LineCase{"pure-ftpd file", "-rw-r--r--    1 1000       1000               12 Dec 17 08:15 notes.txt",
                 byMinute(Kind::File, "notes.txt", 12, utc(2026, 12, 17, 8, 15))},
        LineCase{"pyftpdlib older file with a year", "-rw-r--r--   1 user     group       20480 Jun 05  2025 report.txt",
                 byDay(Kind::File, "report.txt", 20480, utc(2025, 6, 5))},
        LineCase{"year column with one blank", "-rw-r--r-- 1 owner staff 20480 Dec 24 2019 report.txt",
                 byDay(Kind::File, "report.txt", 20480, utc(2019, 12, 24))},
        LineCase{"link cut before the arrow",
                 "lrwxrwxrwx    1 0        0               9 Dec 17 08:15 latest -> releases/2.0",
                 byMinute(Kind::Link, "latest", 9, utc(2026, 12, 17, 8, 15))},
        LineCase{"no group column", "-rw-r--r--   1 owner        12 Dec 17 08:15 a.txt",
                 byMinute(Kind::File, "a.txt", 12, utc(2026, 12, 17, 8, 15))},
        LineCase{"owner and group named like months", "-rw-r--r--   1 may      dec          12 Nov 17 08:15 a.txt",
                 byMinute(Kind::File, "a.txt", 12, utc(2026, 11, 17, 8, 15))},
        LineCase{"name with inner, leading and trailing blanks",
                 "-rw-r--r-- 1 o g 5 Dec 17 08:15  two  blanks ",
                 byMinute(Kind::File, " two  blanks ", 5, utc(2026, 12, 17, 8, 15))},
        LineCase{"UTF-8 name", "-rw-r--r-- 1 o g 5 Dec 17 08:15 caf\xc3\xa9.txt",
                 byMinute(Kind::File, "caf\xc3\xa9.txt", 5, utc(2026, 12, 17, 8, 15))},
        LineCase{"CR at the end", "-rw-r--r-- 1 o g 5 Dec 17 08:15 a.txt\r",
                 byMinute(Kind::File, "a.txt", 5, utc(2026, 12, 17, 8, 15))},
        LineCase{"small month and one-digit hour", "-rw-r--r-- 1 o g 5 jan 7 8:15 a.txt",
                 byMinute(Kind::File, "a.txt", 5, utc(2026, 1, 7, 8, 15))},
        LineCase{"mode with an extended-attribute mark", "-rw-r--r--+ 1 o g 5 Dec 17 08:15 a.txt",
                 byMinute(Kind::File, "a.txt", 5, utc(2026, 12, 17, 8, 15))},
        LineCase{"tabs and leading blanks", "  -rw-r--r--\t1  o \t g   5  Dec  7   09:15 a.txt",
                 byMinute(Kind::File, "a.txt", 5, utc(2026, 12, 7, 9, 15))},
        LineCase{"named pipe is other", "prw-r--r-- 1 o g 0 Dec 17 08:15 fifo",
                 byMinute(Kind::Other, "fifo", 0, utc(2026, 12, 17, 8, 15))},
        LineCase{"total line", "total 12", nothing},
        LineCase{"empty line", "", nothing},
        LineCase{"blanks only", "   \r", nothing},
        LineCase{"dot folder", "drwxr-xr-x 2 o g 4096 Dec 17 08:15 .", nothing},
        LineCase{"dot dot folder", "drwxr-xr-x 2 o g 4096 Dec 17 08:15 ..", nothing},
        LineCase{"no name", "-rw-r--r-- 1 o g 5 Dec 17 08:15", nothing},
        LineCase{"only a blank for a name", "-rw-r--r-- 1 o g 5 Dec 17 08:15 ", nothing},
        LineCase{"link without a name", "lrwxrwxrwx 1 o g 3 Dec 17 08:15  -> x", nothing},
        LineCase{"size with a unit", "-rw-r--r-- 1 o g 12k Dec 17 08:15 a.txt", nothing},
        LineCase{"size beyond 64 bits", "-rw-r--r-- 1 o g 9223372036854775808 Dec 17 08:15 a.txt", nothing},
        LineCase{"day 32", "-rw-r--r-- 1 o g 5 Dec 32 08:15 a.txt", nothing},
        LineCase{"hour 24", "-rw-r--r-- 1 o g 5 Dec 17 24:00 a.txt", nothing},
        LineCase{"30 February with a year", "-rw-r--r-- 1 o g 5 Feb 30  2024 a.txt", nothing},
        LineCase{"no mode column", "hello 1 o g 5 Dec 17 08:15 a.txt", nothing},
        LineCase{"path instead of a name", "-rw-r--r-- 1 o g 5 Dec 17 08:15 /site/a.txt", nothing}),
    ByLabel());

// A date without a year, read at another moment than the table above.
struct YearCase {
    // The moment the listing is read, which decides the year of a date given without one.
    const char* label;
    int64_t now;
    std::string line;
    // The expected moment, or nothing when the line must be rejected.
    std::optional<int64_t> modified;
};
void PrintTo(const YearCase& row, std::ostream* out) { *out << row.label; }

class FolderListingYear : public ::testing::TestWithParam<YearCase> {};

TEST_P(FolderListingYear, LiesNoMoreThanADayAhead) {
    const YearCase& row = GetParam();
    const std::optional<RemoteEntry> read = parseUnixListLine(row.line, row.now);
    // Folds rejection and the read moment into one optional, so a single comparison checks both.
    const std::optional<int64_t> modified = read ? std::optional<int64_t>(read->modified) : std::nullopt;
    EXPECT_EQ(modified, row.modified) << escaped(row.line);
}

// Read at noon on 20 December 2026, "Dec 21 12:00" is exactly 86400 seconds ahead and stays in
// 2026, while "Dec 21 12:01" is 86460 ahead and falls back to 2025. At midnight on 28 February
// 2028, Feb 29 10:00 is 34 hours ahead, and 2027 has no 29 February, so nothing. Read on 1 March
// 2027, neither 2027 nor 2026 has that day, so the line is rejected rather than placed further
// back. A year column is taken as written, even years ahead.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderListingYear,
    ::testing::Values(
        YearCase{"December file listed in January", utc(2027, 1, 1, 10, 0), "-rw-r--r-- 1 o g 5 Dec 31 23:00 a",
                 utc(2026, 12, 31, 23, 0)},
        YearCase{"new year server ahead of us", utc(2026, 12, 31, 20, 0), "-rw-r--r-- 1 o g 5 Jan 01 08:00 a",
                 utc(2027, 1, 1, 8, 0)},
        YearCase{"exactly a day ahead", utc(2026, 12, 20, 12, 0), "-rw-r--r-- 1 o g 5 Dec 21 12:00 a",
                 utc(2026, 12, 21, 12, 0)},
        YearCase{"a minute more than a day ahead", utc(2026, 12, 20, 12, 0), "-rw-r--r-- 1 o g 5 Dec 21 12:01 a",
                 utc(2025, 12, 21, 12, 1)},
        YearCase{"January file listed in December", utc(2026, 12, 20, 12, 0), "-rw-r--r-- 1 o g 5 Jan 02 09:00 a",
                 utc(2026, 1, 2, 9, 0)},
        YearCase{"leap day just past", utc(2028, 3, 1, 0, 0), "-rw-r--r-- 1 o g 5 Feb 29 10:00 a",
                 utc(2028, 2, 29, 10, 0)},
        YearCase{"leap day more than a day ahead", utc(2028, 2, 28, 0, 0), "-rw-r--r-- 1 o g 5 Feb 29 10:00 a",
                 std::nullopt},
        YearCase{"leap day in no recent year", utc(2027, 3, 1, 0, 0), "-rw-r--r-- 1 o g 5 Feb 29 10:00 a",
                 std::nullopt},
        YearCase{"year column is kept", utc(2026, 12, 20, 12, 0), "-rw-r--r-- 1 o g 5 Dec 21  2030 a",
                 utc(2030, 12, 21)}),
    ByLabel());

class FolderListingDos : public ::testing::TestWithParam<LineCase> {};

// Runs each DOS row through both the DOS reader and the general one.
TEST_P(FolderListingDos, ReadsDateTimeSizeAndName) {
    const LineCase& row = GetParam();
    EXPECT_EQ(parseDosListLine(row.line), row.expected) << escaped(row.line);
    EXPECT_EQ(parseListLine(row.line, listedAt), row.expected) << escaped(row.line);
}

// Two-digit years 00 to 69 map to 20xx and 70 to 99 to 19xx, so 02-29-00 is a valid leap day in
// 2000. With AM or PM, hours run 1 to 12, 12 AM reads as hour 0 and 12 PM as hour 12, while 13PM
// and 00AM are rejected. Without a suffix, the hour runs 0 to 23. <DIR> gives a folder with size
// -1. The name keeps its trailing blank but loses the CR. A comma in the size and a three-digit
// year are rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderListingDos,
    ::testing::Values(
        LineCase{"folder", "12-17-26  08:15AM       <DIR>          photos",
                 byMinute(Kind::Folder, "photos", -1, utc(2026, 12, 17, 8, 15))},
        LineCase{"file in the afternoon, blank in the name", "12-17-26  08:15PM                 1234 a b.txt",
                 byMinute(Kind::File, "a b.txt", 1234, utc(2026, 12, 17, 20, 15))},
        LineCase{"four-digit year", "12-17-2026  08:15AM       <DIR>          photos",
                 byMinute(Kind::Folder, "photos", -1, utc(2026, 12, 17, 8, 15))},
        LineCase{"24-hour time", "12-17-26  20:15                 1234 a.txt",
                 byMinute(Kind::File, "a.txt", 1234, utc(2026, 12, 17, 20, 15))},
        LineCase{"12 AM is midnight", "12-17-26  12:05AM                 1 a.txt",
                 byMinute(Kind::File, "a.txt", 1, utc(2026, 12, 17, 0, 5))},
        LineCase{"12 PM is noon", "12-17-26  12:05PM                 1 a.txt",
                 byMinute(Kind::File, "a.txt", 1, utc(2026, 12, 17, 12, 5))},
        LineCase{"one in the morning", "12-17-26  01:00AM                 1 a.txt",
                 byMinute(Kind::File, "a.txt", 1, utc(2026, 12, 17, 1, 0))},
        LineCase{"last minute of the day", "12-17-26  11:59PM                 1 a.txt",
                 byMinute(Kind::File, "a.txt", 1, utc(2026, 12, 17, 23, 59))},
        LineCase{"year 69 is 2069", "01-02-69  10:00AM                 1 a.txt",
                 byMinute(Kind::File, "a.txt", 1, utc(2069, 1, 2, 10, 0))},
        LineCase{"year 70 is 1970", "01-02-70  10:00AM                 1 a.txt",
                 byMinute(Kind::File, "a.txt", 1, utc(1970, 1, 2, 10, 0))},
        LineCase{"year 00 is 2000", "02-29-00  10:00AM                 1 a.txt",
                 byMinute(Kind::File, "a.txt", 1, utc(2000, 2, 29, 10, 0))},
        LineCase{"name keeps its trailing blank and CR goes", "12-17-26  08:15AM                 1 a b \r",
                 byMinute(Kind::File, "a b ", 1, utc(2026, 12, 17, 8, 15))},
        LineCase{"UTF-8 name", "12-17-26  08:15AM                 1 caf\xc3\xa9.txt",
                 byMinute(Kind::File, "caf\xc3\xa9.txt", 1, utc(2026, 12, 17, 8, 15))},
        LineCase{"13 PM", "12-17-26  13:00PM                 1 a.txt", nothing},
        LineCase{"0 AM", "12-17-26  00:15AM                 1 a.txt", nothing},
        LineCase{"hour 24", "12-17-26  24:00                 1 a.txt", nothing},
        LineCase{"month 13", "13-17-26  08:15AM                 1 a.txt", nothing},
        LineCase{"30 February", "02-30-26  08:15AM                 1 a.txt", nothing},
        LineCase{"thousands separator", "12-17-26  08:15AM             1,234 a.txt", nothing},
        LineCase{"no name", "12-17-26  08:15AM       <DIR>", nothing},
        LineCase{"dot folder", "12-17-26  08:15AM       <DIR>          .", nothing},
        LineCase{"three-digit year", "12-17-026  08:15AM                 1 a.txt", nothing}),
    ByLabel());

// One row for the FTP time reader: its label, the text and the expected UTC seconds or nothing.
struct FtpTimeCase {
    const char* label;
    std::string text;
    std::optional<int64_t> seconds;
};
void PrintTo(const FtpTimeCase& row, std::ostream* out) { *out << row.label; }

class FolderListingFtpTime : public ::testing::TestWithParam<FtpTimeCase> {};

TEST_P(FolderListingFtpTime, ReadsUtcSecondsOrNothing) {
    const FtpTimeCase& row = GetParam();
    // parseFtpTime returns UTC seconds as an optional and gives nothing for text it rejects.
    EXPECT_EQ(parseFtpTime(row.text), row.seconds) << escaped(row.text);
}

// Exactly fourteen digits are read as YYYYMMDDHHMMSS, optionally followed by a point and at least
// one digit, which are dropped, and then CR LF. Second 60 reads as 59, while 61 is rejected.
// Moments before 1970 come out negative, as -1 for the last second of 1969. Fifteen digits, a
// leading blank, a sign, separators and impossible dates are rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderListingFtpTime,
    ::testing::Values(FtpTimeCase{"plain", "20261217081500", utc(2026, 12, 17, 8, 15)},
                      FtpTimeCase{"fraction dropped", "20261217081500.999", utc(2026, 12, 17, 8, 15)},
                      FtpTimeCase{"CR LF after the text", "20261217081500\r\n", utc(2026, 12, 17, 8, 15)},
                      FtpTimeCase{"the epoch", "19700101000000", 0},
                      FtpTimeCase{"before the epoch", "19691231235959", -1},
                      FtpTimeCase{"leap day", "20240229120000", utc(2024, 2, 29, 12, 0)},
                      FtpTimeCase{"leap second", "20261231235960", utc(2026, 12, 31, 23, 59, 59)},
                      FtpTimeCase{"last moment of year 9999", "99991231235959", utc(9999, 12, 31, 23, 59, 59)},
                      FtpTimeCase{"empty", "", std::nullopt},
                      FtpTimeCase{"13 digits", "2026121708150", std::nullopt},
                      FtpTimeCase{"15 digits of a year 19100", "191001217081500", std::nullopt},
                      FtpTimeCase{"month 13", "20261317081500", std::nullopt},
                      FtpTimeCase{"day 0", "20261200081500", std::nullopt},
                      FtpTimeCase{"29 February of a common year", "20250229120000", std::nullopt},
                      FtpTimeCase{"hour 24", "20261217241500", std::nullopt},
                      FtpTimeCase{"minute 60", "20261217086000", std::nullopt},
                      FtpTimeCase{"second 61", "20261217081561", std::nullopt},
                      FtpTimeCase{"point without a fraction", "20261217081500.", std::nullopt},
                      FtpTimeCase{"letters in the fraction", "20261217081500.12a", std::nullopt},
                      FtpTimeCase{"separators", "2026-12-17 08:15", std::nullopt},
                      FtpTimeCase{"leading blank", " 20261217081500", std::nullopt},
                      FtpTimeCase{"sign", "+0261217081500", std::nullopt}),
    ByLabel());

// One row for the time writer: its label, the UTC seconds and the fourteen-digit text expected.
struct TimeTextCase {
    const char* label;
    int64_t seconds;
    const char* text;
};
void PrintTo(const TimeTextCase& row, std::ostream* out) { *out << row.label; }

class FolderListingTimeText : public ::testing::TestWithParam<TimeTextCase> {};

TEST_P(FolderListingTimeText, WritesFourteenDigits) {
    const TimeTextCase& row = GetParam();
    // ftpTimeText must give the same fourteen digits the reader accepts.
    EXPECT_EQ(ftpTimeText(row.seconds), row.text);
}

// Moments beyond the last second of year 9999 are written as that second, and moments before year
// 0 as its first second, so the text keeps fourteen digits even at INT64_MAX and INT64_MIN.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderListingTimeText,
    ::testing::Values(TimeTextCase{"the epoch", 0, "19700101000000"},
                      TimeTextCase{"a second before the epoch", -1, "19691231235959"},
                      TimeTextCase{"a listed moment", utc(2026, 12, 17, 8, 15, 3), "20261217081503"},
                      TimeTextCase{"leap day", utc(2024, 2, 29, 23, 59, 59), "20240229235959"},
                      TimeTextCase{"beyond year 9999", INT64_MAX, "99991231235959"},
                      TimeTextCase{"before year 0", INT64_MIN, "00000101000000"}),
    ByLabel());

// Every 7 hours, 13 minutes and 17 seconds from 1900 to 2200: the text is
// the C library's, and it reads back as the same moment.
TEST(FolderListingTimeText, AgreesWithTheCLibraryAndReadsBack) {
    // 25997 seconds do not divide a day, so the sampled time of day drifts across the whole day
    // while the loop visits about 364,000 moments.
    const int64_t step = 7 * 3600 + 13 * 60 + 17;
    // The loop begins before 1970 and so covers negative seconds, as well as 1900 and 2100, which
    // are not leap years, and 2000, which is.
    for (int64_t seconds = utc(1900, 1, 1); seconds < utc(2200, 1, 1); seconds += step) {
        const time_t moment = static_cast<time_t>(seconds);
        std::tm parts{};
        // ASSERT rather than EXPECT stops at the first failing moment, so a faulty writer reports
        // one line instead of thousands.
        ASSERT_NE(gmtime_r(&moment, &parts), nullptr);
        char expected[32];
        // For these years the format gives exactly fourteen digits, well within the 32-byte
        // buffer.
        std::strftime(expected, sizeof expected, "%Y%m%d%H%M%S", &parts);
        ASSERT_EQ(ftpTimeText(seconds), expected) << seconds;
        // The round trip checks that the reader turns the writer's text back into the very same
        // second.
        ASSERT_EQ(parseFtpTime(expected), seconds) << expected;
    }
}

// One row for the name check: a listing line, the file asked for, and whether the line names it.
struct NamesFileCase {
    const char* label;
    std::string line;
    std::string name;
    bool names;
};
void PrintTo(const NamesFileCase& row, std::ostream* out) { *out << row.label; }

class FolderListingNamesFile : public ::testing::TestWithParam<NamesFileCase> {};

TEST_P(FolderListingNamesFile, TellsTheFileAskedFor) {
    const NamesFileCase& row = GetParam();
    // lineNamesFile answers whether a listing line returned for one requested file really
    // describes that file.
    EXPECT_EQ(lineNamesFile(row.line, row.name), row.names) << escaped(row.line) << " " << escaped(row.name);
}

// The whole name must equal the asked name: "b.txt" does not match "ab.txt", and wildcards are
// taken literally, so a server's expansion of report* never counts. A path ending in "/a.txt"
// matches a.txt, and so does a bare line that is only the name. Trailing blanks, tabs and CR are
// ignored here, unlike in the readers above. An arrow is cut only in a link line, at its first
// arrow, so "x -> y -> z" names x. An empty name or an empty line never matches.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderListingNamesFile,
    ::testing::Values(
        NamesFileCase{"line is the name", "a.txt", "a.txt", true},
        NamesFileCase{"Unix line", "-rw-r--r--    1 0        0              12 Dec 17 08:15 a.txt", "a.txt", true},
        NamesFileCase{"full path form", "-rw-r--r--    1 0        0              12 Dec 17 08:15 /site/a.txt",
                      "a.txt", true},
        NamesFileCase{"DOS line", "12-17-26  08:15PM                 1234 a.txt", "a.txt", true},
        NamesFileCase{"name with blanks", "-rw-r--r-- 1 o g 12 Dec 17 08:15 a b.txt", "a b.txt", true},
        NamesFileCase{"CR and trailing blanks and tabs", "-rw-r--r-- 1 o g 12 Dec 17 08:15 a.txt \t\r", "a.txt", true},
        NamesFileCase{"link before the arrow", "lrwxrwxrwx 1 o g 5 Dec 17 08:15 latest -> releases/2.0", "latest",
                      true},
        NamesFileCase{"link to a target with an arrow", "lrwxrwxrwx 1 o g 5 Dec 17 08:15 x -> y -> z", "x", true},
        NamesFileCase{"star expanded by the server", "-rw-r--r-- 1 o g 12 Dec 17 08:15 report-2025.pdf", "report*",
                      false},
        NamesFileCase{"question mark expanded by the server", "-rw-r--r-- 1 o g 12 Dec 17 08:15 a1.txt", "a?.txt",
                      false},
        NamesFileCase{"class expanded by the server", "-rw-r--r-- 1 o g 12 Dec 17 08:15 a1.txt", "a[0-9].txt",
                      false},
        NamesFileCase{"name is a suffix of another name", "-rw-r--r-- 1 o g 12 Dec 17 08:15 ab.txt", "b.txt", false},
        NamesFileCase{"arrow in a line that is no link", "-rw-r--r-- 1 o g 5 Dec 17 08:15 x -> y", "x", false},
        NamesFileCase{"name longer than the line", "a.txt", "aa.txt", false},
        NamesFileCase{"empty name", "-rw-r--r-- 1 o g 12 Dec 17 08:15 a.txt", "", false},
        NamesFileCase{"empty line", "", "a.txt", false}),
    ByLabel());

}  // namespace
