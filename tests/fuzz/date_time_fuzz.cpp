// The date-time reading alone, over arbitrary text. The first two bytes
// give the current year (1 to 9999), the rest is the text, read under a
// month-first, a day-first, a year-first and a twelve-hour form. A text that
// reads must give a valid moment, and that moment written out in the same
// form must read back as itself. EConvertError is the only failure allowed.
#include "fuzz_check.h"
#include "platform/system/clock.h"
#include "platform/system/errors.h"
#include "platform/system/locale_format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LocaleFormats formats[] = {
        LocaleFormats::fromFormats("%m/%d/%Y", "%H:%M:%S"),
        LocaleFormats::fromFormats("%d.%m.%Y", "%H:%M:%S"),
        LocaleFormats::fromFormats("%Y-%m-%d", "%H:%M:%S"),
        LocaleFormats::fromFormats("%m/%d/%Y", "%I:%M:%S %p"),
    };
    if (size < 2) return 0;
    const int currentYear = 1 + (data[0] << 8 | data[1]) % 9999;
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

    for (const LocaleFormats& f : formats) {
        LocalDateTime value = 0;
        try {
            value = strToDateTime(text, f, currentYear);
        } catch (const EConvertError& e) {
            check(e.what() == asCString("'" + text + "' is not a valid date and time"), "the failure names the text");
            continue;
        }
        const DateTimeParts parts = decodeDateTime(value);
        check(isValidDate(parts.year, parts.month, parts.day), "a date read is a valid date");
        check(isValidTime(parts.hour, parts.minute, parts.second, parts.millisecond), "a time read is a valid time");
        check(parts.millisecond == 0, "a text gives whole seconds");
        check(encodeDateTime(parts) == value, "decoding and encoding agree");

        // Written out with at least three year digits, the year is not
        // windowed again, so the text must read back as the same moment.
        if (parts.year < 100) continue;
        const std::string again = formatDateTimeText(parts, f);
        try {
            check(strToDateTime(again, f, currentYear) == value, "a written moment reads back as itself");
        } catch (const EConvertError&) {
            std::fprintf(stderr, "written as '%s'\n", again.c_str());
            check(false, "a written moment reads back");
        }
    }
    return 0;
}
