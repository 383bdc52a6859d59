// Local wall-clock date and time, the packed file time stamp, and the one
// clock of the process, which a test can set.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

// A local wall-clock moment as milliseconds since 30 December 1899 00:00,
// with no time zone: "days with a fraction", kept exact as an integer.
using LocalDateTime = int64_t;

constexpr int64_t msPerDay = 86'400'000;

struct DateTimeParts {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

bool isLeapYear(int year);
int daysInMonth(int year, int month);
bool isValidDate(int year, int month, int day);
bool isValidTime(int hour, int minute, int second, int millisecond);

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar,
// negative before it (the era-based civil-days algorithm), and back.
int64_t daysFromCivil(int year, int month, int day);
void civilFromDays(int64_t days, int& year, int& month, int& day);

// Raises EConvertError for a date or time that does not exist.
LocalDateTime encodeDateTime(const DateTimeParts& parts);
DateTimeParts decodeDateTime(LocalDateTime value);

// The FAT file system's packed date and time: year-1980 in bits 25-31,
// month 21-24, day 16-20, hour 11-15, minute 5-10, seconds/2 in 0-4.
using PackedFileTime = uint32_t;

PackedFileTime packFileTime(const DateTimeParts& parts);
// Raises EConvertError when the fields do not form a valid date and time.
LocalDateTime packedFileTimeToDateTime(PackedFileTime packed);
DateTimeParts unpackFileTime(PackedFileTime packed);  // no validity check
// A file system time (seconds since the Unix epoch) as a packed stamp in
// local time; moments before 1980 or after 2107 are clamped to the nearest stamp.
PackedFileTime packedFromUnixTime(std::time_t seconds);

// The clock of the process. Tests fix it; otherwise it reads the system clock.
class Clock {
public:
    static DateTimeParts now();
    static void setFixed(std::optional<DateTimeParts> fixed);
};
