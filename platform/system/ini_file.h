// The INI reader. Conventions followed (those of the classic private
// profile functions):
// - sections open with a line "[name]"; settings are "key=value" lines;
// - section and key names match without regard to ASCII letter case;
// - blanks and tabs around names and values are dropped; a value enclosed in
//   a matching pair of double or single quotes loses that pair;
// - lines starting with ";" are comments; lines without "=" are ignored;
// - when a section name repeats, only its first occurrence is read; when a key
//   repeats within it, its first value counts and the key is listed once;
// - a section counts as present only with at least one key under it;
// - a text value is cut to its first 2047 characters (CutValues tells which).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TIniFile {
public:
    // Reads the file; a missing or unreadable file reads like an empty one.
    explicit TIniFile(const std::string& path);
    // Parses the given text (the file's content).
    static TIniFile fromText(const std::string& text);

    bool SectionExists(const std::string& section) const;
    std::string ReadString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t defaultValue) const;
    // The key names of the section, in file order.
    std::vector<std::string> ReadSection(const std::string& section) const;

    static constexpr size_t maxValueLength = 2047;

    // A value that was cut: where it stands (names as written) and the part
    // of it that was left out.
    struct CutValue {
        std::string section;
        std::string key;
        std::string rest;
    };
    // The values read that were cut, in file order.
    const std::vector<CutValue>& CutValues() const { return cut_; }

private:
    TIniFile() = default;
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
    };
    const Section* findSection(const std::string& name) const;
    const Entry* findEntry(const std::string& section, const std::string& key) const;
    void parse(const std::string& text);

    std::vector<Section> sections_;
    std::vector<CutValue> cut_;
};

// The integer rule: "0x"/"0X" + hex (more than two characters in all), or,
// after leading blanks, an optional sign with decimal digits in the signed
// 32-bit range, or a hex number of at most eight digits introduced by "$",
// "x" or "X", taken as a 32-bit pattern. Anything else gives defaultValue.
int32_t parseIniInteger(const std::string& text, int32_t defaultValue);
// The same rule: the number, or nothing where the rule gives the default.
std::optional<int32_t> readIniInteger(const std::string& text);
