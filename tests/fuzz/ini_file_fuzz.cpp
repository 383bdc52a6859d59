// The INI reader over arbitrary file content: the configuration's sections
// and keys, every key the reader finds, and the integer rule on raw text.
#include "fuzz_check.h"
#include "platform/system/ini_file.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Each byte goes through unsigned char before tolower, so bytes above 127 are safe to pass; the
// checks below use this to compare section and key names without regard to case.
std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The integer rule written out a second time, as plainly as possible.
std::optional<int32_t> integerByTheRule(const std::string& text) {
    // Takes one to eight hexadecimal digits, so the value always fits 32 bits; an empty, longer or
    // non-hex run gives no value, e.g. "1f" gives 31.
    auto hexValue = [](const std::string& digits) -> std::optional<uint32_t> {
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        uint32_t value = 0;
        for (char c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
            value = value * 16 + static_cast<uint32_t>(d);
        }
        return value;
    };
    // Only a "0x" at the very start, with no blank or sign before it, takes this path; a bare "0x"
    // falls through and fails as decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        auto value = hexValue(text.substr(2));
        if (!value) return std::nullopt;
        // The 32-bit pattern becomes the signed value, so "0xFFFFFFFF" reads as -1.
        return static_cast<int32_t>(*value);
    }
    // Leading blanks are skipped; an empty or all-blank text has no value.
    size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos) return std::nullopt;
    bool negative = false;
    // At most one sign is taken, and it moves i past itself.
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        // A sign before a hexadecimal number negates the 32-bit pattern.
        auto value = hexValue(text.substr(i + 1));
        if (!value) return std::nullopt;
        // For example "-$1" gives 0xFFFFFFFF, which is -1.
        return static_cast<int32_t>(negative ? 0u - *value : *value);
    }
    const std::string digits = text.substr(i);
    // A sign with nothing after it has no value.
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    bool tooLarge = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Past 2^40 the value is dropped to 0 and only the flag is kept, so a long run of digits
        // cannot overflow int64 and the text is rejected.
        if (value > (int64_t{1} << 40)) {
            tooLarge = true;
            value = 0;
        }
    }
    if (tooLarge) return std::nullopt;
    if (negative) value = -value;
    // The full int32 range is accepted: "-2147483648" reads, "2147483648" does not.
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

// The parser must return exactly the rule's value, or the default it was given when the rule
// rejects the text.
void checkInteger(const std::string& text, int32_t result, int32_t defaultValue) {
    const std::optional<int32_t> expected = integerByTheRule(text);
    check(result == (expected ? *expected : defaultValue), "integer differs from the rule");
}

// Names in brackets that the text holds, so sections the fuzzer invents are read too.
std::vector<std::string> bracketedNames(const std::string& text) {
    std::vector<std::string> names;
    // A name runs from a '[' to the next ']' or line end, whichever comes first; at most 16 are
    // taken, and the next search starts at that end.
    size_t open = text.find('[');
    while (open != std::string::npos && names.size() < 16) {
        size_t close = text.find_first_of("]\n", open + 1);
        if (close == std::string::npos) break;
        names.push_back(text.substr(open + 1, close - open - 1));
        open = text.find('[', close);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The raw input as an integer setting, with two defaults so a rejected
    // text cannot pass for a value.
    checkInteger(text, parseIniInteger(text, 777), 777);
    checkInteger(text, parseIniInteger(text, -1), -1);

    const TIniFile ini = TIniFile::fromText(text);

    // The empty name and an upper-case spelling are included so those lookups are exercised too.
    static const char* const fixedSections[] = {"local", "ftp_host", "mail", "ftp_directory_exceptions", "FTP_HOST", ""};
    static const char* const fixedKeys[] = {"path", "port", "hostname", "username", "password", "passive",
                                           "ftp_type", "days_to_keep", "log", "dir", "debug", "host",
                                           "to", "from", "PORT", ""};
    std::vector<std::string> sections(std::begin(fixedSections), std::end(fixedSections));
    for (std::string& name : bracketedNames(text)) sections.push_back(std::move(name));

    // A key is missing when two different defaults both come back.
    auto readValue = [&](const std::string& section, const std::string& key) -> std::optional<std::string> {
        std::string value = ini.ReadString(section, key, "a");
        // A value that really is "a" still reads "a" under default "b", so it counts as present.
        if (value == "a" && ini.ReadString(section, key, "b") == "b") return std::nullopt;
        return value;
    };
    for (const std::string& section : sections) {
        const std::vector<std::string> keys = ini.ReadSection(section);
        check(ini.SectionExists(section) == !keys.empty(), "a section is present exactly when it has keys");
        // Both the keys and their order must be the same.
        check(ini.ReadSection(lowered(section)) == keys, "section names match without regard to case");

        for (size_t i = 0; i < keys.size(); ++i) {
            const std::string& key = keys[i];
            check(!key.empty(), "a listed key has a name");
            // Each key is compared with every earlier one, so duplicates that differ only in case
            // are caught.
            for (size_t j = 0; j < i; ++j) check(lowered(keys[j]) != lowered(key), "a key is listed once");
            const std::optional<std::string> value = readValue(section, key);
            check(value.has_value(), "a listed key has a value");
            check(value->size() <= TIniFile::maxValueLength, "a value is cut to the longest length");
            check(value->find('\n') == std::string::npos, "a value stays on its line");
            check(readValue(lowered(section), lowered(key)) == value, "key names match without regard to case");
            // Every listed value must also read as an integer by the rule, with 730 as the
            // fallback.
            checkInteger(*value, ini.ReadInteger(section, key, 730), 730);
        }
        // The fixed keys are tried in every section, whether or not they are listed.
        for (const char* key : fixedKeys) {
            const std::optional<std::string> value = readValue(section, key);
            if (!value) {
                // With no value found, the integer read must give back the default unchanged.
                check(ini.ReadInteger(section, key, 21) == 21, "a missing key reads as its default");
                continue;
            }
            checkInteger(*value, ini.ReadInteger(section, key, 25), 25);
        }
    }
    return 0;
}
