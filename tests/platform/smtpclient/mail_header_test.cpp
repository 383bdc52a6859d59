// Header formatting: the RFC 822 date, encoded words, folding.
#include "printable.h"
#include "case_names.h"
#include "platform/smtpclient/mail_header.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <ctime>

namespace {

// Reads back a series of "=?UTF-8?B?...?=" / "=?ISO-8859-1?B?...?=" words
// joined by blanks, as a mail reader would; empty when the form is wrong.
std::string decodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        size_t value = alphabet.find(c);
        if (value == std::string::npos) return "<bad base64>";
        bits = bits << 6 | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return out;
}

struct DecodedWords {
    std::string text;
    std::vector<std::string> words;  // each word's bytes
};

DecodedWords decodeWords(const std::string& encoded) {
    DecodedWords result;
    size_t pos = 0;
    while (pos < encoded.size()) {
        size_t end = encoded.find(' ', pos);
        if (end == std::string::npos) end = encoded.size();
        std::string word = encoded.substr(pos, end - pos);
        size_t dataStart = word.find("?B?");
        if (word.rfind("=?", 0) != 0 || dataStart == std::string::npos || word.size() < dataStart + 5 ||
            word.substr(word.size() - 2) != "?=")
            return {"<not an encoded word: " + word + ">", {}};
        std::string bytes = decodeBase64(word.substr(dataStart + 3, word.size() - dataStart - 5));
        result.words.push_back(bytes);
        result.text += bytes;
        pos = end + 1;
    }
    return result;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
}

// --- Date -----------------------------------------------------------------

struct DateCase {
    std::time_t when;
    long offsetSeconds;
    std::string expected;
    std::string label() const { return expected; }
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.when << " at " << c.offsetSeconds; }

class Rfc822Date : public testing::TestWithParam<DateCase> {};

TEST_P(Rfc822Date, WritesDayDateTimeAndOffset) {
    EXPECT_EQ(rfc822Date(GetParam().when, GetParam().offsetSeconds), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rfc822Date, testing::Values(
    DateCase{0, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
    DateCase{1797464400, 0, "Wed, 16 Dec 2026 23:40:00 +0000"},
    // The wall clock moves with the offset, across midnight into the next day, month and year.
    DateCase{1797464400, 3600, "Thu, 17 Dec 2026 00:40:00 +0100"},
    DateCase{1797464400, 19800, "Thu, 17 Dec 2026 05:10:00 +0530"},
    DateCase{1797464400, -12600, "Wed, 16 Dec 2026 20:10:00 -0330"},
    DateCase{1798761599, 3600, "Fri, 01 Jan 2027 00:59:59 +0100"},
    DateCase{1709168709, -28800, "Wed, 28 Feb 2024 17:05:09 -0800"},
    DateCase{1709168709, 0, "Thu, 29 Feb 2024 01:05:09 +0000"}), ByLabel());

// --- Encoded words ----------------------------------------------------------

TEST(EncodedWords, ChoosesCharsetByValidity) {
    EXPECT_EQ(encodedWords("\xC3\x84rger"), "=?UTF-8?B?w4RyZ2Vy?=");
    EXPECT_EQ(encodedWords("Gr\xFC\xDF" "e"), "=?ISO-8859-1?B?R3L832U=?=");
    EXPECT_EQ(encodedWords(""), "");
}

TEST(EncodedWords, Utf8Validity) {
    EXPECT_TRUE(isValidUtf8("plain"));
    EXPECT_TRUE(isValidUtf8("\xC3\xA4 \xE2\x9C\x93 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUtf8("\xE4"));                  // Latin-1 a-umlaut
    EXPECT_FALSE(isValidUtf8("\xC3"));                  // cut short
    EXPECT_FALSE(isValidUtf8("\xC0\xAF"));              // overlong "/"
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));          // surrogate
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));      // above U+10FFFF
}

// Long texts become several words; none may cut a character in two (RFC 2047 6.3)
// and none may be longer than 75 characters.
TEST(EncodedWords, LongTextSplitsAtCharacterBoundaries) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "\xE2\x9C\x93\xC3\xA4x";  // check mark, a-umlaut, x
    DecodedWords decoded = decodeWords(encodedWords(text));
    EXPECT_EQ(decoded.text, text);
    ASSERT_GT(decoded.words.size(), 3u);
    for (const std::string& word : decoded.words) EXPECT_TRUE(isValidUtf8(word)) << word;
    std::string encoded = encodedWords(text);
    for (size_t pos = 0, end; pos < encoded.size(); pos = end + 1) {
        end = std::min(encoded.find(' ', pos), encoded.size());
        EXPECT_LE(end - pos, 75u);
    }
}

struct UnstructuredCase {
    std::string text;
    std::string expected;
    std::string label() const { return text; }
};

void PrintTo(const UnstructuredCase& c, std::ostream* os) { *os << escaped(c.text); }

class UnstructuredValue : public testing::TestWithParam<UnstructuredCase> {};

TEST_P(UnstructuredValue, EncodesOnlyWhatNeedsIt) {
    EXPECT_EQ(encodeUnstructured(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnstructuredValue, testing::Values(
    UnstructuredCase{"orbPush report from 16.12.2026", "orbPush report from 16.12.2026"},
    UnstructuredCase{"", ""},
    UnstructuredCase{"\xC3\x84rger", "=?UTF-8?B?w4RyZ2Vy?="},
    UnstructuredCase{"\xC3\x84rger ahead", "=?UTF-8?B?w4RyZ2Vy?= ahead"},
    // Neighbouring words that need it are encoded together, so the blank between them survives.
    UnstructuredCase{"Bericht f\xC3\xBCr M\xC3\xBCller", "Bericht =?UTF-8?B?ZsO8ciBNw7xsbGVy?="},
    UnstructuredCase{"  two  blanks ", "  two  blanks "},
    // A plain word that looks like an encoded word would be decoded by a reader.
    UnstructuredCase{"=?x?= literal", "=?UTF-8?B?PT94Pz0=?= literal"},
    // A control character is outside printable ASCII too.
    UnstructuredCase{"bell\x07", "=?UTF-8?B?YmVsbAc=?="}), ByLabel());

TEST(UnstructuredValue, EncodesAWordTooLongForAnyLine) {
    std::string word(120, 'x');
    // "see" stays readable; only the long word is encoded.
    std::string encoded = encodeUnstructured("see " + word);
    ASSERT_EQ(encoded.rfind("see =?UTF-8?B?", 0), 0u) << encoded;
    EXPECT_EQ(decodeWords(encoded.substr(4)).text, word);
}

TEST(Phrase, QuotesPrintableNamesAndEncodesOthers) {
    EXPECT_EQ(encodePhrase("Ann"), "\"Ann\"");
    EXPECT_EQ(encodePhrase("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // An encoded word must not stand inside quotes (RFC 2047 5), so the whole name is encoded.
    EXPECT_EQ(encodePhrase("M\xC3\xBCller, Hans"), "=?UTF-8?B?TcO8bGxlciwgSGFucw==?=");
    EXPECT_EQ(decodeWords(encodePhrase(std::string(100, 'n'))).text, std::string(100, 'n'));
}

// Every word of the quoted form must fit a continuation line (a blank and 77
// characters), and the backslashes count towards it as much as the quotes.
TEST(Phrase, EscapesCountTowardsTheLongestWord) {
    struct Case {
        std::string name;
        bool quoted;
    };
    const Case cases[] = {
        {std::string(75, 'n'), true},                          // 77 quoted
        {std::string(76, 'n'), false},                         // 78 quoted
        {std::string(37, '\\'), true},                         // 76 quoted
        {std::string(38, '\\'), false},                        // 78 quoted
        {"a " + std::string(39, '"') + " b", false},           // a middle word of 78
        {"a " + std::string(38, '"') + "x b", true},           // a middle word of 77
    };
    for (const Case& c : cases) {
        const std::string phrase = encodePhrase(c.name);
        EXPECT_EQ(phrase.front() == '"', c.quoted) << phrase;
        if (!c.quoted) {
            EXPECT_EQ(decodeWords(phrase).text, c.name) << phrase;
        }
    }
}

// --- Folding ----------------------------------------------------------------

TEST(Folding, ShortLineStaysWhole) {
    EXPECT_EQ(foldHeaderLine("Subject", "short"), std::vector<std::string>{"Subject: short"});
    EXPECT_EQ(foldHeaderLine("X-Priority", "3"), std::vector<std::string>{"X-Priority: 3"});
}

TEST(Folding, LongLineFoldsAtBlanksWithinTheLimit) {
    std::string value;
    for (int i = 0; i < 40; ++i) value += (i ? " " : "") + std::string("word") + std::to_string(i);
    std::vector<std::string> lines = foldHeaderLine("Subject", value);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines.front().rfind("Subject: word0 ", 0), 0u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 78u) << lines[i];
        EXPECT_NE(lines[i].back(), ' ') << "a line ends in the blank that folding should move";
        if (i > 0) {
            EXPECT_EQ(lines[i].front(), ' ') << lines[i];
        }
    }
    // Unfolding (RFC 5322 2.2.3) takes out the line breaks only.
    EXPECT_EQ(joined(lines), "Subject: " + value);
}

TEST(Folding, FillsLinesAsFarAsTheyGo) {
    // "Subject: " is 9 characters: 9 + 67 + 2 = 78 fits, 9 + 69 + 2 = 80 does not.
    EXPECT_EQ(foldHeaderLine("Subject", std::string(67, 'a') + " b"),
              std::vector<std::string>{"Subject: " + std::string(67, 'a') + " b"});
    EXPECT_EQ(foldHeaderLine("Subject", std::string(69, 'a') + " b"),
              (std::vector<std::string>{"Subject: " + std::string(69, 'a'), " b"}));
}

TEST(Folding, NeverAfterTheColonNorIntoABlankLine) {
    std::string word(85, 'w');
    // A word longer than a line stands alone rather than leaving "Subject:" by itself.
    EXPECT_EQ(foldHeaderLine("Subject", word + " tail"), (std::vector<std::string>{"Subject: " + word, " tail"}));
    // Trailing blanks stay on the last line; no line holds only blanks.
    std::vector<std::string> lines = foldHeaderLine("Subject", std::string(60, 'a') + " " + std::string(20, 'b') + "      ");
    EXPECT_EQ(lines, (std::vector<std::string>{"Subject: " + std::string(60, 'a'), " " + std::string(20, 'b') + "      "}));
}

TEST(Folding, LongNonAsciiSubjectFoldsIntoShortLines) {
    std::string subject;
    for (int i = 0; i < 12; ++i) subject += "Gr\xC3\xBC\xC3\x9F" "e an M\xC3\xBCller ";
    subject += "end";
    std::vector<std::string> lines = foldHeaderLine("Subject", encodeUnstructured(subject));
    ASSERT_GT(lines.size(), 3u);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 78u) << line;
}

}  // namespace
