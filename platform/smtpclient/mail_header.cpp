#include "platform/smtpclient/mail_header.h"

#include "platform/net/base64.h"
#include "platform/system/text.h"

#include <algorithm>
#include <cstdio>

namespace {

const char* const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string formatDate(const std::tm& wallClock, long utcOffsetSeconds) {
    char sign = utcOffsetSeconds < 0 ? '-' : '+';
    long offsetMinutes = (utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds) / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  dayNames[wallClock.tm_wday % 7], wallClock.tm_mday, monthNames[wallClock.tm_mon % 12],
                  wallClock.tm_year + 1900, wallClock.tm_hour, wallClock.tm_min, wallClock.tm_sec, sign,
                  offsetMinutes / 60, offsetMinutes % 60);
    return text;
}

bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// A word longer than this cannot be put on a continuation line of its own
// (a blank plus the word), so it goes out as encoded words, which can be cut.
constexpr size_t longestPlainWord = foldedLineLength - 1;

// Encoded words are kept to this length so that "Subject: " and one word fit
// a folded line (RFC 2047 allows up to 75).
constexpr size_t longestEncodedWord = 66;

bool wordNeedsEncoding(const std::string& word) {
    if (word.size() > longestPlainWord) return true;
    // A plain word that looks like an encoded word would be decoded by readers.
    if (word.find("=?") != std::string::npos) return true;
    return !std::all_of(word.begin(), word.end(), [](char c) { return isPrintableAscii(static_cast<unsigned char>(c)); });
}

bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A word in a phrase: a run of characters other than blanks.
bool hasWordLongerThan(const std::string& text, size_t limit) {
    size_t run = 0;
    for (char c : text) {
        run = isBlank(c) ? 0 : run + 1;
        if (run > limit) return true;
    }
    return false;
}

}  // namespace

std::string rfc822Date(std::time_t when, long utcOffsetSeconds) {
    std::time_t shifted = when + utcOffsetSeconds;
    std::tm wallClock{};
    gmtime_r(&shifted, &wallClock);
    return formatDate(wallClock, utcOffsetSeconds);
}

std::string rfc822LocalDate(std::time_t when) {
    std::tm wallClock{};
    localtime_r(&when, &wallClock);
    return formatDate(wallClock, wallClock.tm_gmtoff);
}

std::string withoutLineBreaks(std::string text) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    return text;
}

bool isValidUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length;
        unsigned long codePoint;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if (!isUtf8Continuation(text[i + k])) return false;
            codePoint = codePoint << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        static const unsigned long smallestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallestOfLength[length]) return false;  // overlong form
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string encodedWords(const std::string& text) {
    const bool utf8 = isValidUtf8(text);
    const std::string prefix = utf8 ? "=?UTF-8?B?" : "=?ISO-8859-1?B?";
    const std::string suffix = "?=";
    const size_t bytesPerWord = (longestEncodedWord - prefix.size() - suffix.size()) / 4 * 3;

    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.size(), pos + bytesPerWord);
        // RFC 2047 6.3: each word must hold whole characters.
        if (utf8) {
            while (end < text.size() && end > pos + 1 && isUtf8Continuation(text[end])) --end;
        }
        if (!out.empty()) out += ' ';
        out += prefix + base64Encode(text.substr(pos, end - pos)) + suffix;
        pos = end;
    }
    return out;
}

std::string encodeUnstructured(const std::string& text) {
    struct Word {
        std::string blanksBefore;
        std::string text;
        bool encode = false;
    };
    std::vector<Word> words;
    std::string trailingBlanks;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t wordStart = pos;
        while (wordStart < text.size() && isBlank(text[wordStart])) ++wordStart;
        if (wordStart == text.size()) {
            trailingBlanks = text.substr(pos);
            break;
        }
        size_t wordEnd = wordStart;
        while (wordEnd < text.size() && !isBlank(text[wordEnd])) ++wordEnd;
        Word word{text.substr(pos, wordStart - pos), text.substr(wordStart, wordEnd - wordStart)};
        word.encode = wordNeedsEncoding(word.text);
        words.push_back(std::move(word));
        pos = wordEnd;
    }

    std::string out;
    for (size_t i = 0; i < words.size();) {
        out += words[i].blanksBefore;
        if (!words[i].encode) {
            out += words[i].text;
            ++i;
            continue;
        }
        // Neighbouring encoded words are joined by readers without the blanks
        // between them, so a run of such words is encoded as one text.
        std::string run = words[i].text;
        size_t next = i + 1;
        for (; next < words.size() && words[next].encode; ++next) run += words[next].blanksBefore + words[next].text;
        out += encodedWords(run);
        i = next;
    }
    return out + trailingBlanks;
}

std::string encodePhrase(const std::string& name) {
    bool printable = std::all_of(name.begin(), name.end(), [](char c) { return isPrintableAscii(static_cast<unsigned char>(c)); });
    if (!printable) return encodedWords(name);
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Measured in the quoted form: the quotes and the backslashes count too.
    if (hasWordLongerThan(quoted, longestPlainWord)) return encodedWords(name);
    return quoted;
}

std::vector<std::string> foldHeaderLine(const std::string& name, const std::string& value) {
    const std::string line = name + ": " + value;
    const size_t valueStart = name.size() + 2;

    // Fold before a blank that ends a word, never right after the colon and
    // never so that a line would hold only blanks.
    std::vector<size_t> foldPoints;
    size_t lastNonBlank = line.find_last_not_of(" \t");
    for (size_t i = valueStart; i < line.size() && lastNonBlank != std::string::npos && i < lastNonBlank; ++i) {
        if (isBlank(line[i]) && !isBlank(line[i - 1])) foldPoints.push_back(i);
    }

    std::vector<std::string> lines;
    size_t start = 0;
    size_t lastFit = 0;  // the latest fold point that keeps the current line short enough
    for (size_t point : foldPoints) {
        if (point - start > foldedLineLength) {
            if (lastFit > start) {
                lines.push_back(line.substr(start, lastFit - start));
                start = lastFit;
            }
            if (point - start > foldedLineLength) {
                // One word longer than a line: it stands alone.
                lines.push_back(line.substr(start, point - start));
                start = point;
                lastFit = 0;
                continue;
            }
        }
        lastFit = point;
    }
    if (line.size() - start > foldedLineLength && lastFit > start) {
        lines.push_back(line.substr(start, lastFit - start));
        start = lastFit;
    }
    lines.push_back(line.substr(start));
    return lines;
}
