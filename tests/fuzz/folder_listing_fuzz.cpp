// One line of a server folder's listing, read by every folder listing reader:
// MLSD, the Unix LIST form at a few moments, the DOS LIST form, the MDTM time
// text, and the test of a LIST answer about one file against its name (the
// input cut at its first LF into line and name). An entry read has a name a
// folder can hold, taken from the line, one of the three precisions, and a
// time that reads back through its text. Any crash or exception is a finding.
#include "fuzz_check.h"
#include "ftp/folder_listing.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr int64_t secondsPerDay = 86400;
// The moments the Unix form is read at, with the year-inference bounds checked:
// the epoch, 20 December 2026 at noon, the first moment of 2100.
constexpr int64_t ordinaryMoments[] = {0, 1797768000, 4102444800};

void checkEntry(const RemoteEntry& entry, const std::string& line) {
    check(!entry.name.empty(), "an entry has a name");
    check(entry.name.find_first_of(std::string("\r\n/\0", 4)) == std::string::npos,
          "a name holds no line break, slash or NUL");
    check(entry.name != "." && entry.name != "..", "no entry for the folder itself or its parent");
    check(line.find(entry.name) != std::string::npos, "the name is taken from the line");
    check(entry.precision == 1 || entry.precision == 60 || entry.precision == secondsPerDay,
          "the precision is a second, a minute or a day");
    check(entry.size >= -1, "a size is -1 or a count");
    if (entry.hasTime) {
        const std::string text = ftpTimeText(entry.modified);
        check(parseFtpTime(text) == entry.modified, "a time read has a text that reads back");
    } else {
        check(entry.modified == 0, "no time, no moment");
    }
}

void checkListEntry(const RemoteEntry& entry, const std::string& line) {
    checkEntry(entry, line);
    check(entry.hasTime, "a LIST line gives a time");
    check(entry.precision != 1, "a LIST time has no seconds");
}

void checkUnix(const std::string& line, int64_t now, bool ordinary) {
    const std::optional<RemoteEntry> entry = parseUnixListLine(line, now);
    if (!entry) return;
    checkListEntry(*entry, line);
    check(entry->size >= 0, "a Unix line gives a size");
    if (ordinary && entry->precision == 60) {
        check(entry->modified <= now + secondsPerDay, "a date without a year lies at most a day ahead");
        check(entry->modified > now - 366 * secondsPerDay, "a date without a year lies in the last twelve months");
    }
}

void checkDos(const std::string& line) {
    const std::optional<RemoteEntry> entry = parseDosListLine(line);
    if (!entry) return;
    checkListEntry(*entry, line);
    check(entry->precision == 60, "a DOS line gives a time of day");
    if (entry->kind == RemoteEntry::Kind::Folder) {
        check(entry->size == -1, "a DOS folder has no size");
    } else {
        check(entry->kind == RemoteEntry::Kind::File && entry->size >= 0, "a DOS file has a size");
    }
}

void checkTimes(const std::string& text) {
    if (const std::optional<int64_t> moment = parseFtpTime(text)) {
        check(parseFtpTime(ftpTimeText(*moment)) == *moment, "a time text read writes back");
        check(ftpTimeText(*moment).compare(0, 12, text, 0, 12) == 0, "the text up to the minute is kept");
    }
    if (text.size() >= sizeof(int64_t)) {
        int64_t seconds = 0;
        std::memcpy(&seconds, text.data(), sizeof seconds);
        const std::string written = ftpTimeText(seconds);
        check(written.size() == 14 && written.find_first_not_of("0123456789") == std::string::npos,
              "a time is written as fourteen digits");
        check(parseFtpTime(written).has_value(), "a time written reads back");
    }
}

void checkNamesFile(const std::string& input) {
    const size_t cut = input.find('\n');
    const std::string line = input.substr(0, cut);
    const std::string name = cut == std::string::npos ? std::string() : input.substr(cut + 1);
    if (lineNamesFile(line, name)) {
        check(!name.empty(), "an empty name is named by no line");
        check(line.find(name) != std::string::npos, "a line naming a file holds its name");
    }
    if (name.empty()) return;
    check(!lineNamesFile("x" + name, name), "a name glued to other text is another name");
    if (std::string(" \t\r\n").find(name.back()) == std::string::npos) {
        check(lineNamesFile(name, name), "a line that is the name names it");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);

    if (const std::optional<RemoteEntry> entry = parseMlsdLine(line)) {
        checkEntry(*entry, line);
        check(entry->precision == 1, "an MLSD time is read to the second");
    }
    for (int64_t now : ordinaryMoments) checkUnix(line, now, true);
    for (int64_t now : {INT64_MIN, INT64_MAX}) checkUnix(line, now, false);
    checkDos(line);
    for (int64_t now : ordinaryMoments) {
        const std::optional<RemoteEntry> either = parseListLine(line, now);
        check(either == parseUnixListLine(line, now) || either == parseDosListLine(line),
              "a LIST line is read in one of the two forms");
    }
    checkTimes(line);
    checkNamesFile(line);
    return 0;
}
