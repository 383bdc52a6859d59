/*
 * Parses INI text into sections of key-value entries kept in file order and answers lookups on
 * them. The constructor and fromText each run parse once; the readers then only search sections_
 * and its entries linearly with equalsIgnoringCase, so the first section or key of a name is the
 * one found. Overlong values are cut while parsing, their tails kept in cut_. ReadInteger goes
 * through readIniInteger.
 */
#include "platform/system/ini_file.h"

#include "platform/system/files.h"
#include "platform/system/text.h"

#include <cctype>

namespace {

// Drops spaces, tabs and carriage returns at both ends, so CRLF line ends vanish; an all-blank
// text gives empty.
std::string trimBlanks(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Only a matching pair at both ends is removed, and only with two or more characters, so a single
// quote character stays.
std::string unquote(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

TIniFile::TIniFile(const std::string& path) { parse(readWholeFile(path)); }

TIniFile TIniFile::fromText(const std::string& text) {
    TIniFile ini;
    ini.parse(text);
    return ini;
}

void TIniFile::parse(const std::string& text) {
    Section* current = nullptr;
    // Editors on some systems save a byte-order mark first: it is not part of
    // the first line (which would otherwise lose its section).
    static const std::string byteOrderMark = "\xEF\xBB\xBF";
    size_t start = text.rfind(byteOrderMark, 0) == 0 ? byteOrderMark.size() : 0;
    // The <= lets the text after the last newline count as a line; a text ending in a newline adds
    // one empty line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimBlanks(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // Without a closing bracket the name is the rest of the line.
            std::string name = trimBlanks(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            current = nullptr;
            if (findSection(name) == nullptr) {
                sections_.push_back(Section{name, {}});
                // current is taken after push_back, since growing sections_ may move its elements.
                current = &sections_.back();
            }
            // A repeated section's lines are not read (current stays null).
            continue;
        }
        size_t eq = line.find('=');
        // Lines before the first section, and lines under a repeated section, are dropped here
        // because current is null.
        if (eq == std::string::npos || current == nullptr) continue;
        std::string key = trimBlanks(line.substr(0, eq));
        if (key.empty()) continue;
        bool known = false;
        for (const Entry& e : current->entries) known = known || equalsIgnoringCase(e.key, key);
        if (known) continue;
        std::string value = unquote(trimBlanks(line.substr(eq + 1)));
        // Example: a 2050-character value keeps 2047 characters, and its last 3 go into cut_ under
        // the section and key names as written.
        if (value.size() > maxValueLength) {
            cut_.push_back(CutValue{current->name, key, value.substr(maxValueLength)});
            value.resize(maxValueLength);
        }
        current->entries.push_back(Entry{key, value});
    }
}

const TIniFile::Section* TIniFile::findSection(const std::string& name) const {
    for (const Section& s : sections_) {
        if (equalsIgnoringCase(s.name, name)) return &s;
    }
    return nullptr;
}

const TIniFile::Entry* TIniFile::findEntry(const std::string& section, const std::string& key) const {
    const Section* s = findSection(section);
    if (s == nullptr) return nullptr;
    for (const Entry& e : s->entries) {
        if (equalsIgnoringCase(e.key, key)) return &e;
    }
    return nullptr;
}

bool TIniFile::SectionExists(const std::string& section) const {
    const Section* s = findSection(section);
    return s != nullptr && !s->entries.empty();
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& defaultValue) const {
    const Entry* e = findEntry(section, key);
    return e != nullptr ? e->value : defaultValue;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key, int32_t defaultValue) const {
    // A missing key reads as "", which readIniInteger rejects, so the default comes back.
    return parseIniInteger(ReadString(section, key, ""), defaultValue);
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
    std::vector<std::string> keys;
    if (const Section* s = findSection(section)) {
        for (const Entry& e : s->entries) keys.push_back(e.key);
    }
    return keys;
}

std::optional<int32_t> readIniInteger(const std::string& text) {
    std::string number = text;
    // Example: "0x1F" becomes "$1F" and reads as 31; "0x" alone is too short and then fails as a
    // decimal.
    if (number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X')) number = "$" + number.substr(2);
    size_t i = 0;
    while (i < number.size() && number[i] == ' ') ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
        negative = number[i] == '-';
        ++i;
    }
    if (i >= number.size()) return std::nullopt;
    if (number[i] == '$' || number[i] == 'x' || number[i] == 'X') {
        ++i;
        size_t digits = number.size() - i;
        // Up to eight digits fit in 32 bits; the pattern is then reinterpreted, so "$FFFFFFFF"
        // gives -1 and "-$1" gives 0 - 1 = 0xFFFFFFFF, also -1.
        if (digits == 0 || digits > 8) return std::nullopt;
        uint32_t value = 0;
        for (; i < number.size(); ++i) {
            int d = hexDigit(number[i]);
            if (d < 0) return std::nullopt;
            value = value << 4 | static_cast<uint32_t>(d);
        }
        if (negative) value = 0u - value;
        return static_cast<int32_t>(value);
    }
    int64_t value = 0;
    size_t firstDigit = i;
    for (; i < number.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(number[i]))) return std::nullopt;
        value = value * 10 + (number[i] - '0');
        // Stopping past 2147483648 keeps the int64 from overflowing on long digit strings; that
        // bound admits "-2147483648", while a positive 2147483648 fails the range check below.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (i == firstDigit) return std::nullopt;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<int32_t>(value);
}

int32_t parseIniInteger(const std::string& text, int32_t defaultValue) {
    return readIniInteger(text).value_or(defaultValue);
}
