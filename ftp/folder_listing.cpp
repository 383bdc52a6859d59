#include "ftp/folder_listing.h"

#include "platform/system/clock.h"
#include "platform/system/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace {

constexpr int64_t secondsPerDay = 86400;
// 0000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC: the moments a
// "YYYYMMDDHHMMSS" text can hold.
constexpr int64_t earliestFtpTime = -62167219200;
constexpr int64_t latestFtpTime = 253402300799;

struct CivilDate {
    int year;
    int month;
    int day;
};

CivilDate dateOfDay(int64_t days) {
    CivilDate date{};
    civilFromDays(days, date.year, date.month, date.day);
    return date;
}

// The moment of a listed date and time read as UTC, or nothing when a part
// is out of its range. A leap second 60 is taken as 59.
std::optional<int64_t> utcSeconds(CivilDate date, int hour, int minute, int second) {
    if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > daysInMonth(date.year, date.month)) {
        return std::nullopt;
    }
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
    return daysFromCivil(date.year, date.month, date.day) * secondsPerDay + hour * 3600 + minute * 60 + std::min(second, 59);
}

int64_t floorDiv(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return value % divisor < 0 ? quotient - 1 : quotient;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string text) {
    for (char& c : text) c = lowerAscii(c);
    return text;
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// The value of count digits at text[at], or -1 when they are not all there.
int digitsAt(const std::string& text, size_t at, size_t count) {
    if (at > text.size() || text.size() - at < count) return -1;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!isDigit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// A size: decimal digits only, within the signed 64-bit range.
std::optional<int64_t> decimalSize(const std::string& text) {
    if (!allDigits(text)) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        const int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string withoutLineEnd(const std::string& line) {
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) --end;
    return line.substr(0, end);
}

// A name a folder can hold: the readers are fed what the server sends, and a
// "/" or a line break in a name would point outside the folder listed.
bool isEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\r\n\0", 4)) == std::string::npos;
}

// A run of characters between blanks, by its place in the line.
struct Field {
    size_t begin;
    size_t end;
};

std::vector<Field> blankSeparatedFields(const std::string& line) {
    std::vector<Field> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i == line.size()) break;
        const size_t begin = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        fields.push_back({begin, i});
    }
    return fields;
}

std::string textOf(const std::string& line, Field field) { return line.substr(field.begin, field.end - field.begin); }

// ---- MLSD -------------------------------------------------------------

RemoteEntry::Kind mlsdKind(const std::string& type) {
    if (type == "file") return RemoteEntry::Kind::File;
    if (type == "dir") return RemoteEntry::Kind::Folder;
    // "OS.unix=slink:target" or "OS.unix=symlink", the target optional.
    const std::string unixPrefix = "os.unix=";
    if (type.compare(0, unixPrefix.size(), unixPrefix) == 0) {
        const std::string rest = type.substr(unixPrefix.size());
        const std::string word = rest.substr(0, rest.find(':'));
        if (word == "slink" || word == "symlink") return RemoteEntry::Kind::Link;
    }
    return RemoteEntry::Kind::Other;
}

// ---- Unix LIST ----------------------------------------------------------

// "drwxr-xr-x", "-rw-r--r--+", "lrwxrwxrwx": a type character, then nine
// permission characters; servers may add a mark for extended attributes.
bool isModeField(const std::string& field) {
    if (field.size() < 10) return false;
    return std::all_of(field.begin() + 1, field.begin() + 10,
                       [](char c) { return std::string("rwxsStTlL-").find(c) != std::string::npos; });
}

int monthOfName(const std::string& field) {
    static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string lower = lowerAscii(field);
    for (int i = 0; i < 12; ++i) {
        if (lower == months[i]) return i + 1;
    }
    return 0;
}

// "8:15" or "08:15" as minutes of the day, else -1.
int timeOfDayMinutes(const std::string& field) {
    const size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 2 || field.size() != colon + 3) return -1;
    const int hour = digitsAt(field, 0, colon);
    const int minute = digitsAt(field, colon + 1, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return -1;
    return hour * 60 + minute;
}

// A listed month and day without a year: the latest year that puts the
// moment no more than a day after now (a server's clock or zone may run a
// little ahead of ours).
std::optional<int64_t> recentMoment(int month, int day, int minuteOfDay, int64_t nowUtc) {
    nowUtc = std::clamp(nowUtc, earliestFtpTime + 366 * secondsPerDay, latestFtpTime - 366 * secondsPerDay);
    const int nowYear = dateOfDay(floorDiv(nowUtc, secondsPerDay)).year;
    for (int year = nowYear + 1; year >= nowYear - 1; --year) {
        const std::optional<int64_t> moment = utcSeconds({year, month, day}, minuteOfDay / 60, minuteOfDay % 60, 0);
        if (moment && *moment <= nowUtc + secondsPerDay) return moment;
    }
    return std::nullopt;  // a 29 February with no leap day in the last twelve months
}

RemoteEntry::Kind unixKind(char type) {
    switch (type) {
        case 'd': return RemoteEntry::Kind::Folder;
        case 'l': return RemoteEntry::Kind::Link;
        case '-': return RemoteEntry::Kind::File;
        default: return RemoteEntry::Kind::Other;
    }
}

// The entry whose date columns stand at fields[month] to fields[month + 2],
// the size right before them; nothing when they are no such columns.
std::optional<RemoteEntry> unixEntryAt(const std::string& line, const std::vector<Field>& fields, size_t month,
                                       int64_t nowUtc, bool& datesFound) {
    const int monthNumber = monthOfName(textOf(line, fields[month]));
    const std::optional<int64_t> size = decimalSize(textOf(line, fields[month - 1]));
    const std::string dayText = textOf(line, fields[month + 1]);
    const int day = dayText.size() <= 2 ? digitsAt(dayText, 0, dayText.size()) : -1;
    const std::string when = textOf(line, fields[month + 2]);
    if (monthNumber == 0 || !size || day < 1 || day > 31) return std::nullopt;

    RemoteEntry entry;
    entry.size = *size;
    if (const int minuteOfDay = timeOfDayMinutes(when); minuteOfDay >= 0) {
        const std::optional<int64_t> moment = recentMoment(monthNumber, day, minuteOfDay, nowUtc);
        if (!moment) return std::nullopt;
        entry.modified = *moment;
        entry.precision = 60;
    } else if (when.size() == 4 && allDigits(when)) {
        const std::optional<int64_t> moment = utcSeconds({digitsAt(when, 0, 4), monthNumber, day}, 0, 0, 0);
        if (!moment) return std::nullopt;
        entry.modified = *moment;
        entry.precision = static_cast<int32_t>(secondsPerDay);
    } else {
        return std::nullopt;
    }
    entry.hasTime = true;
    datesFound = true;

    // The name is all after the one blank that ends the date columns.
    const size_t nameBegin = fields[month + 2].end + 1;
    entry.name = nameBegin < line.size() ? line.substr(nameBegin) : std::string();
    entry.kind = unixKind(line[fields[0].begin]);
    if (entry.kind == RemoteEntry::Kind::Link) entry.name = entry.name.substr(0, entry.name.find(" -> "));
    if (!isEntryName(entry.name)) return std::nullopt;
    return entry;
}

// ---- DOS LIST -----------------------------------------------------------

// "12-17-26" or "12-17-2026"; two-digit years below 70 are 20xx.
std::optional<CivilDate> dosDate(const std::string& field) {
    if ((field.size() != 8 && field.size() != 10) || field[2] != '-' || field[5] != '-') return std::nullopt;
    const int month = digitsAt(field, 0, 2);
    const int day = digitsAt(field, 3, 2);
    int year = digitsAt(field, 6, field.size() - 6);
    if (month < 0 || day < 0 || year < 0) return std::nullopt;
    if (field.size() == 8) year += year < 70 ? 2000 : 1900;
    return CivilDate{year, month, day};
}

// "08:15AM", "12:40pm" or "20:15" as minutes of the day, else -1.
int dosTimeMinutes(const std::string& field) {
    std::string clock = field;
    int halfDay = -1;  // -1 for a 24-hour time, 0 for AM, 1 for PM
    if (field.size() > 2) {
        const std::string suffix = lowerAscii(field.substr(field.size() - 2));
        if (suffix == "am" || suffix == "pm") {
            halfDay = suffix == "pm" ? 1 : 0;
            clock = field.substr(0, field.size() - 2);
        }
    }
    const int minutes = timeOfDayMinutes(clock);
    if (minutes < 0 || halfDay < 0) return minutes;
    const int hour = minutes / 60;
    if (hour < 1 || hour > 12) return -1;
    return (hour % 12 + 12 * halfDay) * 60 + minutes % 60;
}

bool startsWithDosDate(const std::string& line) {
    if (line.empty() || !isDigit(line[0])) return false;
    const size_t end = std::min(line.size(), line.find_first_of(" \t"));
    const std::string first = line.substr(0, end);
    return first.find('-') != std::string::npos &&
           std::all_of(first.begin(), first.end(), [](char c) { return isDigit(c) || c == '-'; });
}

// Whether the text ends with the name right after a blank or a "/", or is it.
bool endsWithName(const std::string& text, const std::string& name) {
    if (name.empty() || text.size() < name.size()) return false;
    if (text.compare(text.size() - name.size(), name.size(), name) != 0) return false;
    if (text.size() == name.size()) return true;
    const char before = text[text.size() - name.size() - 1];
    return isBlank(before) || before == '/';
}

}  // namespace

std::optional<RemoteEntry> parseMlsdLine(const std::string& rawLine) {
    const std::string line = withoutLineEnd(rawLine);
    const size_t gap = line.find("; ");
    if (gap == std::string::npos) return std::nullopt;

    RemoteEntry entry;
    entry.name = line.substr(gap + 2);
    entry.kind = RemoteEntry::Kind::Other;
    size_t start = 0;
    while (start <= gap) {
        const size_t end = std::min(gap, line.find(';', start));
        const std::string fact = line.substr(start, end - start);
        start = end + 1;
        if (fact.empty()) continue;
        const size_t equals = fact.find('=');
        if (equals == std::string::npos || equals == 0) return std::nullopt;
        const std::string factName = lowerAscii(fact.substr(0, equals));
        const std::string value = fact.substr(equals + 1);
        if (factName == "type") {
            const std::string type = lowerAscii(value);
            if (type == "cdir" || type == "pdir") return std::nullopt;
            entry.kind = mlsdKind(type);
        } else if (factName == "size") {
            const std::optional<int64_t> size = decimalSize(value);
            if (!size) return std::nullopt;
            entry.size = *size;
        } else if (factName == "modify") {
            const std::optional<int64_t> moment = parseFtpTime(value);
            if (!moment) return std::nullopt;
            entry.modified = *moment;
            entry.hasTime = true;
        } else if (factName == "unique" && !value.empty()) {
            // Kept as a hash: a folder of millions of entries is held whole.
            uint64_t hash = 14695981039346656037ull;
            for (const unsigned char c : value) hash = (hash ^ c) * 1099511628211ull;
            entry.unique = hash == 0 ? 1 : hash;
        }
    }
    if (!isEntryName(entry.name)) return std::nullopt;
    return entry;
}

std::optional<RemoteEntry> parseUnixListLine(const std::string& rawLine, int64_t nowUtc) {
    const std::string line = withoutLineEnd(rawLine);
    const std::vector<Field> fields = blankSeparatedFields(line);
    if (fields.empty() || !isModeField(textOf(line, fields[0]))) return std::nullopt;
    // The mode, the links and the owner at least come before the size; an
    // owner or group that looks like a month is passed over.
    for (size_t month = 4; month + 2 < fields.size(); ++month) {
        bool datesFound = false;
        std::optional<RemoteEntry> entry = unixEntryAt(line, fields, month, nowUtc, datesFound);
        if (entry || datesFound) return entry;
    }
    return std::nullopt;
}

std::optional<RemoteEntry> parseDosListLine(const std::string& rawLine) {
    const std::string line = withoutLineEnd(rawLine);
    const std::vector<Field> fields = blankSeparatedFields(line);
    if (fields.size() < 4 || fields[0].begin != 0) return std::nullopt;
    const std::optional<CivilDate> date = dosDate(textOf(line, fields[0]));
    const int minuteOfDay = dosTimeMinutes(textOf(line, fields[1]));
    if (!date || minuteOfDay < 0) return std::nullopt;
    const std::optional<int64_t> moment = utcSeconds(*date, minuteOfDay / 60, minuteOfDay % 60, 0);
    if (!moment) return std::nullopt;

    RemoteEntry entry;
    entry.hasTime = true;
    entry.modified = *moment;
    entry.precision = 60;
    const std::string sizeOrFolder = textOf(line, fields[2]);
    if (lowerAscii(sizeOrFolder) == "<dir>") {
        entry.kind = RemoteEntry::Kind::Folder;
    } else if (const std::optional<int64_t> size = decimalSize(sizeOrFolder)) {
        entry.size = *size;
    } else {
        return std::nullopt;
    }
    // The name keeps its inner and trailing blanks; the column's padding goes.
    entry.name = line.substr(fields[3].begin);
    if (!isEntryName(entry.name)) return std::nullopt;
    return entry;
}

std::optional<RemoteEntry> parseListLine(const std::string& line, int64_t nowUtc) {
    return startsWithDosDate(line) ? parseDosListLine(line) : parseUnixListLine(line, nowUtc);
}

std::optional<int64_t> parseFtpTime(const std::string& rawText) {
    size_t end = rawText.size();
    while (end > 0 && (isBlank(rawText[end - 1]) || rawText[end - 1] == '\r' || rawText[end - 1] == '\n')) --end;
    const std::string text = rawText.substr(0, end);
    if (text.size() < 14 || !allDigits(text.substr(0, 14))) return std::nullopt;
    // The fraction of a second is dropped: the precision of MLSD is one second.
    if (text.size() > 14 && (text[14] != '.' || !allDigits(text.substr(15)))) return std::nullopt;
    const CivilDate date{digitsAt(text, 0, 4), digitsAt(text, 4, 2), digitsAt(text, 6, 2)};
    return utcSeconds(date, digitsAt(text, 8, 2), digitsAt(text, 10, 2), digitsAt(text, 12, 2));
}

std::string ftpTimeText(int64_t utcSeconds) {
    utcSeconds = std::clamp(utcSeconds, earliestFtpTime, latestFtpTime);
    const int64_t days = floorDiv(utcSeconds, secondsPerDay);
    const int64_t secondOfDay = utcSeconds - days * secondsPerDay;
    const CivilDate date = dateOfDay(days);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld%02d%02d%02lld%02lld%02lld", static_cast<long long>(date.year), date.month,
                  date.day, static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                  static_cast<long long>(secondOfDay % 60));
    return text;
}

bool lineNamesFile(const std::string& rawLine, const std::string& name) {
    size_t end = rawLine.size();
    while (end > 0 && (isBlank(rawLine[end - 1]) || rawLine[end - 1] == '\r' || rawLine[end - 1] == '\n')) --end;
    const std::string line = rawLine.substr(0, end);
    if (endsWithName(line, name)) return true;
    if (line.empty() || line[0] != 'l') return false;
    // A link line: "lrwxrwxrwx ... name -> target"; the target may hold " -> " too.
    for (size_t arrow = line.find(" -> "); arrow != std::string::npos; arrow = line.find(" -> ", arrow + 1)) {
        if (endsWithName(line.substr(0, arrow), name)) return true;
    }
    return false;
}
