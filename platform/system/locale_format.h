// The regional forms of the process locale (LC_TIME): the short date form,
// the long time form, their separators, and the reading of a date-time text.
#pragma once

#include "platform/system/clock.h"

#include <string>

enum class DateOrder { MonthDayYear, DayMonthYear, YearMonthDay };

struct LocaleFormats {
    std::string dateFormat = "%m/%d/%Y";  // strftime form of the short date
    std::string timeFormat = "%H:%M:%S";  // strftime form of the long time
    char formatDateSeparator = '/';       // the separator as written in dateFormat
    char dateSeparator = '/';             // the separator in use; settable process-wide
    char timeSeparator = ':';

    // Builds the forms from strftime formats, finding their separators.
    static LocaleFormats fromFormats(const std::string& dateFormat, const std::string& timeFormat);
    // The forms of the process locale's LC_TIME (setlocale must have run).
    static LocaleFormats fromProcessLocale();

    // The reading order: the first of the day, month or year fields in the
    // short date form decides; month first when it has none.
    DateOrder dateOrder() const;
};

// The locale of the process, read from the environment at first use.
LocaleFormats& processLocale();
// Replaces the process locale (start-up, and tests).
void setProcessLocale(const LocaleFormats& formats);
// The process-wide date separator (the listing parser sets it to "/").
void setDateSeparator(char separator);

std::string formatShortDate(const DateTimeParts& moment, const LocaleFormats& formats = processLocale());
std::string formatLongTime(const DateTimeParts& moment, const LocaleFormats& formats = processLocale());
// The date-time text: the short date, then a blank and the long time unless
// the moment is exactly midnight.
std::string formatDateTimeText(const DateTimeParts& moment, const LocaleFormats& formats = processLocale());

// Reads a date, optionally followed by a time, in the locale's order and with
// its separators. A two-number date takes currentYear; a two-digit year is
// placed within fifty years of currentYear. Raises EConvertError
// "'<text>' is not a valid date and time".
LocalDateTime strToDateTime(const std::string& text, const LocaleFormats& formats, int currentYear);
