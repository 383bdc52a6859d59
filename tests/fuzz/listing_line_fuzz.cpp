// One line of a server's LIST answer, read the way the listing parser reads
// it: the fields, the date text of fields 5 to 7 read under a month-first, a
// day-first and a year-first short date form (date separator "/", as the
// parser sets it), the packed stamp of the result, and the size field.
// EConvertError and EListError are the failures the parser passes on; any
// other exception escaping is a finding.
#include "fuzz_check.h"
#include "ftp/listing_parser.h"
#include "platform/system/clock.h"
#include "platform/system/errors.h"
#include "platform/system/locale_format.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

LocaleFormats listingFormats(const char* dateFormat) {
    LocaleFormats formats = LocaleFormats::fromFormats(dateFormat, "%H:%M:%S");
    formats.dateSeparator = '/';
    return formats;
}

// Without any double quote, the fields are the runs of characters above the blank.
std::vector<std::string> plainFields(const std::string& text) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : text) {
        if (c == '\0') break;
        if (static_cast<unsigned char>(c) > 32) {
            field += c;
        } else if (!field.empty()) {
            fields.push_back(field);
            field.clear();
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

int64_t sizeByTheRule(const std::string& field) {
    std::string digits = field;
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    if (digits.empty() || digits[0] == '+' || (digits[0] == '-' && field[0] == '+')) return 0;
    int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

void checkMoment(LocalDateTime value) {
    const DateTimeParts parts = decodeDateTime(value);
    check(isValidDate(parts.year, parts.month, parts.day), "a date read is a valid date");
    check(isValidTime(parts.hour, parts.minute, parts.second, parts.millisecond), "a time read is a valid time");
    check(encodeDateTime(parts) == value, "decoding and encoding agree");
    if (parts.year < 1980 || parts.year > 2107) return;
    // The stamp the parser stores must unpack to the same moment, to two seconds.
    const DateTimeParts back = decodeDateTime(packedFileTimeToDateTime(packFileTime(parts)));
    check(back.year == parts.year && back.month == parts.month && back.day == parts.day && back.hour == parts.hour &&
              back.minute == parts.minute && back.second == parts.second / 2 * 2,
          "the packed stamp holds the moment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LocaleFormats formats[] = {listingFormats("%m/%d/%Y"), listingFormats("%d.%m.%Y"),
                                            listingFormats("%Y-%m-%d")};
    const std::string line(reinterpret_cast<const char*>(data), size);

    const std::vector<std::string> fields = splitLine(line, ' ');
    size_t fieldBytes = 0;
    for (const std::string& field : fields) {
        check(field.find('\0') == std::string::npos, "a NUL ends the line");
        fieldBytes += field.size();
    }
    check(fieldBytes <= line.size(), "fields hold no more than the line");
    if (line.find('"') == std::string::npos) check(fields == plainFields(line), "blanks and controls separate fields");

    // The size field, as the parser reads it last.
    try {
        const std::string& sizeField = fieldAt(fields, 4);
        check(listingSize(sizeField) == sizeByTheRule(sizeField), "the size is the decimal number or 0");
    } catch (const EListError&) {
        check(fields.size() <= 4, "only a missing field raises");
    }

    for (int currentYear : {2026, 1980, 9999}) {
        std::string dateText;
        try {
            dateText = listingDateText(fields, currentYear);
        } catch (const EListError&) {
            check(fields.size() <= 7, "only a missing field raises");
            return 0;
        }
        check(dateText.rfind(std::to_string(monthNumber(fields[5])) + "/", 0) == 0, "the date starts with the month");
        for (const LocaleFormats& f : formats) {
            try {
                const LocalDateTime value = strToDateTime(dateText, f, currentYear);
                checkMoment(value);
                const DateTimeParts parts = decodeDateTime(value);
                const int month = monthNumber(fields[5]);
                switch (f.dateOrder()) {
                    case DateOrder::MonthDayYear: check(parts.month == month, "month first"); break;
                    case DateOrder::DayMonthYear: check(parts.day == month, "day first"); break;
                    case DateOrder::YearMonthDay: check(parts.year % 100 == month, "year first"); break;
                }
            } catch (const EConvertError& e) {
                check(e.what() == asCString("'" + dateText + "' is not a valid date and time"),
                      "the failure names the date text");
            }
        }
    }
    return 0;
}
