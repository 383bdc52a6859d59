/*
 * These tests check the clock and locale helpers. Date-times are packed into stamps that count
 * years from 1980 and keep seconds to two-second steps, and stamps with impossible fields are
 * rejected. Unix times are clamped into the stamp's year range, and encode and decode agree across
 * centuries. LocaleFormats built from strftime-style patterns drive both the printing of dates and
 * times and the order in which strToDateTime reads the day, month and year.
 */
#include "platform/system/clock.h"
#include "platform/system/errors.h"
#include "platform/system/locale_format.h"

#include <gtest/gtest.h>

TEST(Clock, PackedStampRoundTripsAndRejectsInvalidFields) {
    const DateTimeParts moment{2004, 7, 3, 14, 5, 9, 0};
    const PackedFileTime packed = packFileTime(moment);
    // The year field is 2004 - 1980 = 24, held above bit 25.
    EXPECT_EQ(packed >> 25, 24u);
    const DateTimeParts back = unpackFileTime(packed);
    // Nine seconds is stored in two-second steps, so 9 comes back as 8.
    EXPECT_EQ(back.second, 8);  // two-second resolution
    EXPECT_EQ(decodeDateTime(packedFileTimeToDateTime(packed)).hour, 14);
    // The invalid stamps have month 13, 30 February, hour 24, day 0, minute 60, and lastly a valid
    // midnight stamp with 30 ORed into its lowest bits. Each one must make the conversion throw.
    for (PackedFileTime invalid : {packFileTime({2004, 13, 1, 0, 0, 0, 0}), packFileTime({2004, 2, 30, 0, 0, 0, 0}),
                                   packFileTime({2004, 1, 1, 24, 0, 0, 0}), packFileTime({2004, 1, 0, 0, 0, 0, 0}),
                                   packFileTime({2004, 1, 1, 0, 60, 0, 0}), packFileTime({2004, 1, 1, 0, 0, 0, 0}) | 30u})
        EXPECT_THROW(packedFileTimeToDateTime(invalid), EConvertError) << invalid;
}

// Unix time 0 falls in 1970, below the range, so it clamps to January 1980. 5000000000 falls in
// 2128, above the range, so it clamps to December 2107 with 58 seconds, the highest even second.
TEST(Clock, UnixTimesOutsideTheStampYearsAreClamped) {
    const DateTimeParts early = unpackFileTime(packedFromUnixTime(0));  // 1970
    EXPECT_EQ(early.year, 1980);
    EXPECT_EQ(early.month, 1);
    const DateTimeParts late = unpackFileTime(packedFromUnixTime(static_cast<std::time_t>(5000000000LL)));  // 2128
    EXPECT_EQ(late.year, 2107);
    EXPECT_EQ(late.month, 12);
    EXPECT_EQ(late.second, 58);
}

TEST(Clock, EncodeDecodeAgreeAcrossCenturies) {
    // The moments cover the encoding's day zero, a leap day at 23:59:59.999, the last stamp year
    // and a date in 1600.
    for (const DateTimeParts& p : {DateTimeParts{1899, 12, 30, 0, 0, 0, 0}, DateTimeParts{2000, 2, 29, 23, 59, 59, 999},
                                   DateTimeParts{2107, 12, 31, 1, 2, 3, 4}, DateTimeParts{1600, 3, 1, 0, 0, 0, 0}}) {
        const DateTimeParts back = decodeDateTime(encodeDateTime(p));
        EXPECT_EQ(back.year, p.year);
        EXPECT_EQ(back.month, p.month);
        EXPECT_EQ(back.day, p.day);
        EXPECT_EQ(back.millisecond, p.millisecond);
    }
    // One day after 1899-12-30 encodes to exactly msPerDay, so encoded values count milliseconds
    // from that day.
    EXPECT_EQ(encodeDateTime({1899, 12, 31, 0, 0, 0, 0}), msPerDay);
}

TEST(LocaleFormat, ShortDateLongTimeAndTheDateSeparator) {
    LocaleFormats us = LocaleFormats::fromFormats("%m/%d/%Y", "%H:%M:%S");
    LocaleFormats de = LocaleFormats::fromFormats("%d.%m.%Y", "%H:%M:%S");
    LocaleFormats iso = LocaleFormats::fromFormats("%F", "%T");
    const DateTimeParts moment{2026, 3, 7, 9, 15, 30, 0};
    EXPECT_EQ(formatDateTimeText(moment, us), "03/07/2026 09:15:30");
    EXPECT_EQ(formatDateTimeText(moment, de), "07.03.2026 09:15:30");
    // With these ISO patterns, a moment at midnight prints its date only.
    EXPECT_EQ(formatDateTimeText({2026, 3, 7, 0, 0, 0, 0}, iso), "2026-03-07");
    EXPECT_EQ(de.dateOrder(), DateOrder::DayMonthYear);
    EXPECT_EQ(iso.dateOrder(), DateOrder::YearMonthDay);
    // Empty patterns give month-day-year order.
    EXPECT_EQ(LocaleFormats::fromFormats("", "").dateOrder(), DateOrder::MonthDayYear);
    // Forms with names go through the system's formatter, week day included.
    LocaleFormats named = LocaleFormats::fromFormats("%a %d %b %Y", "%I:%M:%S %p");
    EXPECT_EQ(formatDateTimeText(moment, named), "Sat 07 Mar 2026 09:15:30 AM");
    // Setting dateSeparator swaps the '.' of the de pattern, so the short date reads 07/03/2026.
    de.dateSeparator = '/';
    EXPECT_EQ(formatShortDate(moment, de), "07/03/2026");
}

TEST(LocaleFormat, ReadsDateTimesInTheLocaleOrder) {
    LocaleFormats us = LocaleFormats::fromFormats("%m/%d/%Y", "%H:%M:%S");
    LocaleFormats dayFirst = LocaleFormats::fromFormats("%d/%m/%Y", "%H:%M:%S");
    LocaleFormats yearFirst = LocaleFormats::fromFormats("%Y/%m/%d", "%H:%M:%S");
    // The last argument, 2026, is the year that two-digit years are read against.
    auto read = [](const std::string& text, const LocaleFormats& f) { return decodeDateTime(strToDateTime(text, f, 2026)); };
    DateTimeParts p = read("3/7/2026 09:15", us);
    EXPECT_EQ(p.month, 3);
    EXPECT_EQ(p.day, 7);
    EXPECT_EQ(p.hour, 9);
    EXPECT_EQ(p.minute, 15);
    // With no time part, the time reads as midnight.
    p = read("12/24/2019", us);
    EXPECT_EQ(p.year, 2019);
    EXPECT_EQ(p.hour, 0);
    p = read("3/7/2026 09:15", dayFirst);
    EXPECT_EQ(p.month, 7);
    EXPECT_EQ(p.day, 3);
    // Against 2026, "26" reads as 2026 but "80" reads as 1980.
    p = read("3/7/26", us);
    EXPECT_EQ(p.year, 2026);
    p = read("3/7/80", us);
    EXPECT_EQ(p.year, 2080 - 100);
    // PM adds twelve hours, so 01 becomes 13.
    p = read("1/2/2003 01:02:03 PM", us);
    EXPECT_EQ(p.hour, 13);
    EXPECT_EQ(p.second, 3);
    // The rejected inputs have trailing text, month 0, 30 February, a '.' as the time separator,
    // hour 25, no text, a lone number, an empty field, a missing minute, and an oversized first
    // field.
    for (const char* bad : {"12/24/2019x", "0/7/2026", "2/30/2026", "3/7/2026 9.15", "3/7/2026 25:00", "", "3",
                            "3//2026", "3/7/2026 09:", "99999/1/1"})
        EXPECT_THROW(strToDateTime(bad, us, 2026), EConvertError) << bad;
    // Read day-first, "12/24" gives month 24. Read year-first, "3/7/2026" gives year 3 and day
    // 2026. Both throw.
    EXPECT_THROW(strToDateTime("12/24/2019", dayFirst, 2026), EConvertError);
    EXPECT_THROW(strToDateTime("3/7/2026", yearFirst, 2026), EConvertError);
    try {
        strToDateTime("0/7/2026", us, 2026);
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'0/7/2026' is not a valid date and time");
    }
}
