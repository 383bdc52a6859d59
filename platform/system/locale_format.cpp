/*
 * Writes dates and times in strftime-style locale forms and reads such text back. fromFormats
 * expands composite conversions and takes each form's first punctuation as its separator, and
 * dateOrder tells the field order from the first date conversion. Formatting goes through
 * strftimeText, which writes purely numeric forms itself and otherwise fills the week and year
 * days before calling strftime. Reading runs one Scanner through scanDate, then scanTime, and
 * validates the parts before encoding them. The process-wide forms live in one LocaleFormats built
 * on first use; setProcessLocale replaces it, so a reference that processLocale returned earlier
 * does not outlive that call.
 */
#include "platform/system/locale_format.h"

#include "platform/system/errors.h"

#include <cctype>
#include <ctime>
#include <langinfo.h>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Expands the composite conversions that hide separators inside them.
std::string expandComposites(const std::string& format) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        // A lone '%' at the very end is copied as an ordinary character.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        char c = format[++i];
        switch (c) {
            // Expanding first lets the separator search see the literal: "%D" becomes "%m/%d/%y",
            // which gives '/'.
            case 'D': out += "%m/%d/%y"; break;
            case 'F': out += "%Y-%m-%d"; break;
            case 'T': out += "%H:%M:%S"; break;
            case 'R': out += "%H:%M"; break;
            case 'r': out += "%I:%M:%S %p"; break;
            case 'E':
            case 'O':
                // Alternative-representation modifiers: keep the conversion itself.
                break;
            default: out += '%'; out += c;
        }
    }
    return out;
}

// The first literal punctuation character of a format, or fallback.
char firstLiteralSeparator(const std::string& format, char fallback) {
    for (size_t i = 0; i < format.size(); ++i) {
        // The character after a '%' is a conversion, not a literal, so it is skipped: "%d.%m.%Y"
        // gives '.'.
        if (format[i] == '%') {
            ++i;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(format[i]);
        // Bytes above 127 are never taken, so a form whose only separators are multibyte
        // characters gets the fallback.
        if (c < 128 && std::ispunct(c)) return format[i];
    }
    return fallback;
}

std::tm toTm(const DateTimeParts& m) {
    std::tm t{};
    t.tm_year = m.year - 1900;
    t.tm_mon = m.month - 1;
    t.tm_mday = m.day;
    t.tm_hour = m.hour;
    t.tm_min = m.minute;
    t.tm_sec = m.second;
    // The day of the week and of the year stay zero here; addWeekAndYearDays fills them only on
    // the strftime path.
    t.tm_isdst = -1;
    return t;
}

// Day of the week and of the year, for the forms that show them; the
// numeric forms written directly do without.
void addWeekAndYearDays(std::tm& t) {
    const int year = t.tm_year + 1900;
    int64_t days = encodeDateTime({year, t.tm_mon + 1, t.tm_mday, 0, 0, 0, 0}) / msPerDay;  // since 1899-12-30, a Saturday
    // Day 0 is a Saturday, tm_wday 6, so adding 6 moves it there; the +7 keeps a negative
    // remainder from going below zero.
    t.tm_wday = static_cast<int>(((days % 7) + 7 + 6) % 7);
    // Counted from the first of January, so that day gives 0.
    t.tm_yday = static_cast<int>(days - encodeDateTime({year, 1, 1, 0, 0, 0, 0}) / msPerDay);
}

// The numeric forms most locales use, written directly: the walk formats a
// date and a time per file. False when the form holds anything else.
bool numericText(const std::string& format, const std::tm& t, std::string& out) {
    auto two = [&out](int value) {
        // Only the last two digits are written: 2024 / 100 gives 20 and 2024 % 100 gives 24.
        out += static_cast<char>('0' + value / 10 % 10);
        out += static_cast<char>('0' + value % 10);
    };
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        // A form ending in a lone '%' goes to strftime instead.
        if (++i >= format.size()) return false;
        switch (format[i]) {
            case 'd': two(t.tm_mday); break;
            case 'm': two(t.tm_mon + 1); break;
            case 'y': two((t.tm_year + 1900) % 100); break;
            case 'Y': {
                const int year = t.tm_year + 1900;
                // A year without exactly four digits cannot be written as two pairs, so strftime
                // takes over.
                if (year < 1000 || year > 9999) return false;
                two(year / 100);
                two(year % 100);
                break;
            }
            case 'H': two(t.tm_hour); break;
            case 'M': two(t.tm_min); break;
            case 'S': two(t.tm_sec); break;
            case '%': out += '%'; break;
            // Any other conversion, such as a month name or %p, makes the caller discard the
            // partial text and use strftime. For example, "%d.%m.%Y" on 5 March 2024 gives
            // "05.03.2024" here.
            default: return false;
        }
    }
    return true;
}

std::string strftimeText(const std::string& format, std::tm t) {
    // An empty form returns at once, since strftime's zero result would be ambiguous for it.
    if (format.empty()) return {};
    std::string direct;
    if (numericText(format, t, direct)) return direct;
    addWeekAndYearDays(t);
    char small[256];
    size_t n = std::strftime(small, sizeof small, format.c_str(), &t);
    // Zero from strftime means either empty output or no room. A form under 16 characters is taken
    // to fit in 256 bytes, so zero then counts as empty output.
    if (n > 0 || format.size() * 16 < sizeof small) return std::string(small, n);
    // A form that writes more than fits above (long month or day names repeated).
    std::vector<char> buffer(256 + format.size() * 64);
    n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &t);
    return std::string(buffer.data(), n);
}

std::unique_ptr<LocaleFormats>& currentLocale() {
    static std::unique_ptr<LocaleFormats> current;
    return current;
}

// A cursor over the text being read.
struct Scanner {
    // The text is held by reference, so the Scanner must not outlive it.
    const std::string& text;
    size_t pos = 0;

    void skipBlanks() {
        while (pos < text.size() && text[pos] == ' ') ++pos;
    }
    bool atEnd() const { return pos >= text.size(); }
    bool take(char c) {
        skipBlanks();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // Up to four digits; returns the value and the digit count.
    std::optional<std::pair<int, int>> number() {
        skipBlanks();
        size_t start = pos;
        int value = 0;
        while (pos < text.size() && pos - start < 4 && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // More digits than a date or time field can hold.
        if (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) return std::nullopt;
        return std::make_pair(value, static_cast<int>(pos - start));
    }
    bool takeWord(const std::string& word) {
        skipBlanks();
        // An empty word never matches, so an empty AM or PM string from the locale is never
        // consumed. Since skipBlanks leaves pos at or below the size, the subtraction cannot wrap.
        if (word.empty() || text.size() - pos < word.size()) return false;
        for (size_t i = 0; i < word.size(); ++i) {
            // The comparison ignores case byte by byte, so "pm" matches "PM".
            if (std::toupper(static_cast<unsigned char>(text[pos + i])) != std::toupper(static_cast<unsigned char>(word[i])))
                return false;
        }
        pos += word.size();
        return true;
    }
};

bool scanDate(Scanner& s, const LocaleFormats& f, int currentYear, DateTimeParts& out) {
    auto n1 = s.number();
    if (!n1 || !s.take(f.dateSeparator)) return false;
    auto n2 = s.number();
    if (!n2) return false;
    std::optional<std::pair<int, int>> n3;
    size_t beforeThird = s.pos;
    if (s.take(f.dateSeparator)) {
        n3 = s.number();
        if (!n3) {
            s.pos = beforeThird;
            return false;
        }
    }
    // Two numbers keep four as the digit count, so this year is never shifted by century.
    int year = currentYear;
    int yearDigits = 4;
    int month = 0;
    int day = 0;
    DateOrder order = f.dateOrder();
    if (!n3) {
        // Two numbers: month and day in the locale's order, this year.
        if (order == DateOrder::DayMonthYear) {
            day = n1->first;
            month = n2->first;
        } else {
            month = n1->first;
            day = n2->first;
        }
    } else if (order == DateOrder::MonthDayYear) {
        month = n1->first;
        day = n2->first;
        year = n3->first;
        yearDigits = n3->second;
    } else if (order == DateOrder::DayMonthYear) {
        day = n1->first;
        month = n2->first;
        year = n3->first;
        yearDigits = n3->second;
    } else {
        year = n1->first;
        yearDigits = n1->second;
        month = n2->first;
        day = n3->first;
    }
    // A one- or two-digit year is placed in the hundred years from currentYear - 50. With 2024 the
    // base is 1974: 80 gives 1980, and 5 gives 1905, which is below the base and so becomes 2005.
    if (yearDigits <= 2) {
        int centuryBase = currentYear - 50;
        year += centuryBase / 100 * 100;
        if (year < centuryBase) year += 100;
    }
    out.year = year;
    out.month = month;
    // Month and day are not range-checked here; strToDateTime validates them.
    out.day = day;
    return true;
}

bool scanTime(Scanner& s, const LocaleFormats& f, DateTimeParts& out) {
    auto hour = s.number();
    if (!hour || !s.take(f.timeSeparator)) return false;
    auto minute = s.number();
    if (!minute) return false;
    int second = 0;
    // Seconds are optional, and a missing field counts as zero.
    if (s.take(f.timeSeparator)) {
        auto sec = s.number();
        if (!sec) return false;
        second = sec->first;
    }
    int h = hour->first;
    // The English marker is tried before the locale's own. 12 AM gives 0, 12 PM stays 12, and 1 PM
    // gives 13. With a marker, an hour of 0 or above 12 is rejected; without one, the hour is
    // checked later by isValidTime.
    if (s.takeWord("AM") || s.takeWord(nl_langinfo(AM_STR))) {
        if (h == 0 || h > 12) return false;
        if (h == 12) h = 0;
    } else if (s.takeWord("PM") || s.takeWord(nl_langinfo(PM_STR))) {
        if (h == 0 || h > 12) return false;
        if (h < 12) h += 12;
    }
    out.hour = h;
    out.minute = minute->first;
    out.second = second;
    return true;
}

}  // namespace

LocaleFormats LocaleFormats::fromFormats(const std::string& dateFormat, const std::string& timeFormat) {
    LocaleFormats f;
    f.dateFormat = expandComposites(dateFormat);
    f.timeFormat = expandComposites(timeFormat);
    f.formatDateSeparator = firstLiteralSeparator(f.dateFormat, '/');
    // The separator in use starts as the one written in the form; setDateSeparator may change it
    // later, and shortDateFormatInUse then substitutes it when writing.
    f.dateSeparator = f.formatDateSeparator;
    f.timeSeparator = firstLiteralSeparator(f.timeFormat, ':');
    return f;
}

LocaleFormats LocaleFormats::fromProcessLocale() {
    return fromFormats(nl_langinfo(D_FMT), nl_langinfo(T_FMT));
}

DateOrder LocaleFormats::dateOrder() const {
    // The bound keeps dateFormat[++i] inside the string. For example, "%d.%m.%Y" gives
    // DayMonthYear and "%Y-%m-%d" gives YearMonthDay.
    for (size_t i = 0; i + 1 < dateFormat.size(); ++i) {
        if (dateFormat[i] != '%') continue;
        char c = dateFormat[++i];
        switch (c) {
            case 'd':
            case 'e':
                return DateOrder::DayMonthYear;
            case 'm':
            case 'b':
            case 'B':
            case 'h':
                return DateOrder::MonthDayYear;
            case 'y':
            case 'Y':
            case 'C':
            case 'G':
            case 'g':
                return DateOrder::YearMonthDay;
            default:
                break;
        }
    }
    return DateOrder::MonthDayYear;
}

LocaleFormats& processLocale() {
    auto& current = currentLocale();
    if (!current) current = std::make_unique<LocaleFormats>(LocaleFormats::fromProcessLocale());
    return *current;
}

void setProcessLocale(const LocaleFormats& formats) { currentLocale() = std::make_unique<LocaleFormats>(formats); }

// Builds the process locale first if it does not exist yet. The new separator governs both writing
// short dates and reading them in scanDate.
void setDateSeparator(char separator) { processLocale().dateSeparator = separator; }

// The short date form with its separator replaced by the separator in use.
static const std::string& shortDateFormatInUse(const LocaleFormats& f) {
    // Worked out once for each form and separator: the walk formats a date per file.
    thread_local std::string cachedFrom, cachedResult;
    // Each thread keeps its own cache, and the returned reference stays valid only until that
    // thread's next call with different forms.
    thread_local char cachedWritten = 0, cachedInUse = 0;
    if (f.dateFormat == cachedFrom && f.formatDateSeparator == cachedWritten && f.dateSeparator == cachedInUse)
        return cachedResult;
    std::string format;
    for (size_t i = 0; i < f.dateFormat.size(); ++i) {
        char c = f.dateFormat[i];
        if (c == '%' && i + 1 < f.dateFormat.size()) {
            format += c;
            format += f.dateFormat[++i];
        } else if (c == f.formatDateSeparator) {
            // A '%' separator is doubled so that strftime prints it literally.
            if (f.dateSeparator == '%') format += '%';
            format += f.dateSeparator;
        } else {
            format += c;
        }
    }
    cachedFrom = f.dateFormat;
    cachedWritten = f.formatDateSeparator;
    cachedInUse = f.dateSeparator;
    cachedResult = format;
    return cachedResult;
}

std::string formatShortDate(const DateTimeParts& moment, const LocaleFormats& f) {
    return strftimeText(shortDateFormatInUse(f), toTm(moment));
}

std::string formatLongTime(const DateTimeParts& moment, const LocaleFormats& f) {
    return strftimeText(f.timeFormat, toTm(moment));
}

std::string formatDateTimeText(const DateTimeParts& moment, const LocaleFormats& f) {
    const std::tm t = toTm(moment);
    std::string text = strftimeText(shortDateFormatInUse(f), t);
    // Exactly midnight writes only the date.
    if (moment.hour != 0 || moment.minute != 0 || moment.second != 0) {
        text += ' ';
        text += strftimeText(f.timeFormat, t);
    }
    return text;
}

LocalDateTime strToDateTime(const std::string& text, const LocaleFormats& f, int currentYear) {
    Scanner s{text};
    DateTimeParts parts;
    // The time fields start at zero, so a text holding only a date reads as midnight.
    parts.hour = parts.minute = parts.second = 0;
    bool ok = scanDate(s, f, currentYear, parts);
    if (ok) {
        s.skipBlanks();
        // A time is read only if something follows the date. Trailing text left after it, such as
        // "5/3/2024 x", fails the whole read.
        if (!s.atEnd()) ok = scanTime(s, f, parts);
        s.skipBlanks();
        ok = ok && s.atEnd();
    }
    // With month-first order, "5/3/2024 14:30" yields 3 May 2024 at 14:30:00. Values out of range,
    // such as a month of 13, fall through to the exception.
    if (ok && isValidDate(parts.year, parts.month, parts.day) && isValidTime(parts.hour, parts.minute, parts.second, 0))
        return encodeDateTime(parts);
    throw EConvertError("'" + text + "' is not a valid date and time");
}
