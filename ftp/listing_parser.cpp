/*
 * Reads one Unix long-listing line into a date and a size. splitLine cuts the line into fields,
 * listingDateText rebuilds fields 5 to 7 as month/day/year text, listingSize reads field 4, and
 * parseListingLine joins them, reading the date in the locale's order with "/" between the
 * numbers. applyListingLine wraps this for the sync pass and writes to the file's record only
 * after both values were read.
 */
#include "ftp/listing_parser.h"

#include "platform/system/errors.h"

#include <cctype>
#include <cstdio>

std::vector<std::string> splitLine(const std::string& text, char delimiter) {
    std::vector<std::string> fields;
    // Without a NUL, find returns npos, so min keeps the whole text.
    const size_t end = std::min(text.size(), text.find('\0'));
    auto isSeparatorSpace = [&](size_t i) { return i < end && static_cast<unsigned char>(text[i]) <= 32; };
    size_t i = 0;
    while (isSeparatorSpace(i)) ++i;
    while (i < end) {
        std::string field;
        // A quoted field may hold blanks and delimiters, and an unclosed quote runs to the end: "a
        // b" c gives the fields a b and c.
        if (text[i] == '"') {
            ++i;
            while (i < end) {
                if (text[i] == '"') {
                    if (i + 1 < end && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        } else {
            size_t start = i;
            while (i < end && static_cast<unsigned char>(text[i]) > 32 && text[i] != delimiter) ++i;
            field = text.substr(start, i - start);
        }
        fields.push_back(field);
        while (isSeparatorSpace(i)) ++i;
        // Only one delimiter is consumed here, so "a;;b" gives a, an empty field and b: the next
        // pass reads the empty field that stands before the second ';'.
        if (i < end && text[i] == delimiter) {
            // A delimiter at the very end stands for one more, empty field.
            if (i + 1 >= end) fields.emplace_back();
            do {
                ++i;
            } while (isSeparatorSpace(i));
        }
    }
    return fields;
}

int monthNumber(const std::string& name) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name == months[i]) return i + 1;
    }
    return 0;
}

const std::string& fieldAt(const std::vector<std::string>& fields, size_t index) {
    if (index >= fields.size()) throw EListError(static_cast<long>(index));
    return fields[index];
}

std::string listingDateText(const std::vector<std::string>& fields, int currentYear) {
    // Fields in the order 5, 6, 7: a short line fails at the first one missing.
    std::string date = std::to_string(monthNumber(fieldAt(fields, 5))) + "/";
    date += fieldAt(fields, 6) + "/";
    // A colon marks a time of day, listed without a year: "Mar 5 12:34" with currentYear 2024
    // becomes "3/5/2024 12:34", and "Mar 5 2023" becomes "3/5/2023". An unknown month name gives
    // 0.
    if (fieldAt(fields, 7).find(':') != std::string::npos) {
        char year[16];
        std::snprintf(year, sizeof year, "%04d ", currentYear);
        date += year;
    }
    date += fieldAt(fields, 7);
    return date;
}

int64_t listingSize(const std::string& field) {
    size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    if (i >= field.size()) return 0;
    // Accumulate as a negative number so that the lowest value fits too.
    int64_t value = 0;
    for (; i < field.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(field[i]))) return 0;
        int digit = field[i] - '0';
        // Here value * 10 - digit would fall below INT64_MIN, so the text is out of range and
        // reads as 0.
        if (value < (INT64_MIN + digit) / 10) return 0;
        value = value * 10 - digit;
    }
    if (!negative) {
        // "9223372036854775808" reaches INT64_MIN, which has no positive counterpart, so it reads
        // as 0; the same digits after a '-' are kept.
        if (value == INT64_MIN) return 0;
        value = -value;
    }
    return value;
}

ListingFacts parseListingLine(const std::string& line, int currentYear, const LocaleFormats& forms) {
    const std::vector<std::string> fields = splitLine(line, ' ');
    const std::string dateText = listingDateText(fields, currentYear);
    LocaleFormats slashed = forms;
    // Only the copy changes, so the caller's forms keep their own separator.
    slashed.dateSeparator = '/';
    const DateTimeParts when = decodeDateTime(strToDateTime(dateText, slashed, currentYear));
    ListingFacts facts;
    // A moment outside the packed stamp's years has no stamp: 0, as the system's conversion gives.
    facts.time = when.year < 1980 || when.year > 2107 ? 0 : packFileTime(when);
    // The size is read after the date, so a line too short for both fails on a date field first.
    facts.size = listingSize(fieldAt(fields, 4));
    return facts;
}

void applyListingLine(const std::string& line, TFileInfo& entry, int currentYear, RunLog& log) {
    log.log(9, "parseFileInfo: " + line);
    setDateSeparator('/');
    const ListingFacts facts = parseListingLine(line, currentYear, processLocale());
    entry.remoteTime = facts.time;
    entry.remoteSize = facts.size;
}
