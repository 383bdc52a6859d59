/*
 * Calendar arithmetic and the clock. Dates are checked, converted between civil dates and day
 * counts, and encoded as LocalDateTime, which counts milliseconds from 1899-12-30 00:00 in local
 * wall time. PackedFileTime packs a local time into 32 bits at two-second resolution, for years
 * 1980 to 2107. Clock::now returns the local time, or a fixed value set through setFixed under a
 * mutex. Thread-local caches spare localtime_r calls when many calls fall in the same second.
 */
#include "platform/system/clock.h"

#include "platform/system/errors.h"

#include <chrono>
#include <mutex>

// 1900 is divisible by 100 and not by 400, so it is not a leap year; 2000 is.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Returning 0 for a bad month makes isValidDate reject every day of it.
    if (month < 1 || month > 12) return 0;
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

bool isValidDate(int year, int month, int day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

bool isValidTime(int hour, int minute, int second, int millisecond) {
    // A second of 60 is refused, so a leap second cannot be encoded.
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60 && millisecond >= 0 &&
           millisecond < 1000;
}

// Counts days from 1970-01-01 in the proleptic Gregorian calendar. The year is counted from March,
// so a leap day falls at its end: (1970, 1, 1) gives 0 and (2000, 3, 1) gives 11017.
int64_t daysFromCivil(int y, int m, int d) {
    // The bool subtracts 1 for January and February.
    y -= m <= 2;
    // Subtracting 399 turns the division, which rounds toward zero, into floor division for
    // negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
    // Counting from 0000-03-01 makes every era of 146097 days begin on a March 1.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The subtractions remove the leap days, giving a year of the era from 0 to 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next civil year.
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

namespace {

// Evaluates to -25569, so 1970-01-01 encodes as day 25569.
const int64_t epochOffsetDays = daysFromCivil(1899, 12, 30);

std::mutex clockMutex;
std::optional<DateTimeParts> fixedNow;

}  // namespace

LocalDateTime encodeDateTime(const DateTimeParts& p) {
    if (!isValidDate(p.year, p.month, p.day) || !isValidTime(p.hour, p.minute, p.second, p.millisecond))
        throw EConvertError("Invalid argument to date encode");
    int64_t days = daysFromCivil(p.year, p.month, p.day) - epochOffsetDays;
    int64_t ms = ((p.hour * 60 + p.minute) * 60 + p.second) * 1000LL + p.millisecond;
    return days * msPerDay + ms;
}

DateTimeParts decodeDateTime(LocalDateTime value) {
    int64_t days = value / msPerDay;
    int64_t ms = value % msPerDay;
    // Gives floor division: value -1 becomes day -1 at 86399999 ms, which is 1899-12-29
    // 23:59:59.999.
    if (ms < 0) {
        ms += msPerDay;
        --days;
    }
    DateTimeParts p;
    civilFromDays(days + epochOffsetDays, p.year, p.month, p.day);
    p.hour = static_cast<int>(ms / 3'600'000);
    p.minute = static_cast<int>(ms / 60'000 % 60);
    p.second = static_cast<int>(ms / 1000 % 60);
    p.millisecond = static_cast<int>(ms % 1000);
    return p;
}

PackedFileTime packFileTime(const DateTimeParts& p) {
    // Year minus 1980 takes 7 bits, month 4, day 5, hour 5, minute 6 and halved seconds 5. Values
    // are not checked, so callers keep the year within 1980 to 2107.
    return static_cast<PackedFileTime>(p.year - 1980) << 25 | static_cast<PackedFileTime>(p.month) << 21 |
           static_cast<PackedFileTime>(p.day) << 16 | static_cast<PackedFileTime>(p.hour) << 11 |
           static_cast<PackedFileTime>(p.minute) << 5 | static_cast<PackedFileTime>(p.second / 2);
}

DateTimeParts unpackFileTime(PackedFileTime packed) {
    DateTimeParts p;
    p.year = static_cast<int>(packed >> 25) + 1980;
    p.month = static_cast<int>(packed >> 21 & 0xF);
    p.day = static_cast<int>(packed >> 16 & 0x1F);
    p.hour = static_cast<int>(packed >> 11 & 0x1F);
    p.minute = static_cast<int>(packed >> 5 & 0x3F);
    // A field of 29 gives 58 seconds.
    p.second = static_cast<int>(packed & 0x1F) * 2;
    return p;
}

LocalDateTime packedFileTimeToDateTime(PackedFileTime packed) {
    // A seconds field of 30 or 31 would give 60 or 62 seconds: invalid as well.
    return encodeDateTime(unpackFileTime(packed));
}

static PackedFileTime packedFromUnixTimeUncached(std::time_t seconds);

PackedFileTime packedFromUnixTime(std::time_t seconds) {
    // Files written together share their second; the stamp of the latest
    // second is kept, so a tree of such files needs few time zone look-ups.
    thread_local std::time_t lastSeconds = 0;
    thread_local PackedFileTime lastStamp = 0;
    // A separate flag is needed, because 0 is itself a valid time_t.
    thread_local bool haveLast = false;
    if (haveLast && seconds == lastSeconds) return lastStamp;
    PackedFileTime stamp = packedFromUnixTimeUncached(seconds);
    lastSeconds = seconds;
    lastStamp = stamp;
    haveLast = true;
    return stamp;
}

static PackedFileTime packedFromUnixTimeUncached(std::time_t seconds) {
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        // When localtime_r fails, the sign of the time chooses the nearer end of the range.
        return seconds < 0 ? packFileTime({1980, 1, 1, 0, 0, 0, 0}) : packFileTime({2107, 12, 31, 23, 59, 58, 0});
    }
    int year = local.tm_year + 1900;
    if (year < 1980) return packFileTime({1980, 1, 1, 0, 0, 0, 0});
    // 23:59:58 is the last stamp, because seconds are stored halved.
    if (year > 2107) return packFileTime({2107, 12, 31, 23, 59, 58, 0});
    // A leap second (tm_sec 60) is kept within the minute.
    int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    return packFileTime({year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, second, 0});
}

DateTimeParts Clock::now() {
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        // The lock covers only fixedNow; the caches below are per thread and need none.
        if (fixedNow) return *fixedNow;
    }
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Truncation gives the whole second for any time after 1970.
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    // The walk asks the age rule once per file: the local time of the
    // current second is worked out once and reused within that second.
    thread_local std::time_t cachedSecond = -1;
    thread_local DateTimeParts cachedParts;
    if (seconds != cachedSecond) {
        std::tm local{};
        ::localtime_r(&seconds, &local);
        cachedParts = DateTimeParts{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                    local.tm_min,         local.tm_sec > 59 ? 59 : local.tm_sec, 0};
        cachedSecond = seconds;
    }
    DateTimeParts parts = cachedParts;
    // The milliseconds come from the real clock each call, since they change within a cached
    // second.
    parts.millisecond = static_cast<int>(ms % 1000);
    return parts;
}

void Clock::setFixed(std::optional<DateTimeParts> fixed) {
    std::lock_guard<std::mutex> lock(clockMutex);
    // Passing std::nullopt returns now to the real clock.
    fixedNow = fixed;
}
