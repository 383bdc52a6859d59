// Header formatting of a mail message: the RFC 822 date, RFC 2047 encoded
// words for text outside printable ASCII, and folding of long lines.
// Pure functions over text, apart from the local time zone in rfc822LocalDate.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// "Wed, 16 Dec 2026 23:40:00 +0100": the wall-clock time at the given
// offset east of UTC, English day and month names whatever the locale.
std::string rfc822Date(std::time_t when, long utcOffsetSeconds);
// The same in the local time zone, with its offset at that moment.
std::string rfc822LocalDate(std::time_t when);

// The text without CR, LF and NUL, so it can add no header line or command.
std::string withoutLineBreaks(std::string text);

bool isValidUtf8(const std::string& text);

// The text as a series of "=?charset?B?...?=" words joined by blanks.
// Charset UTF-8 when the bytes are valid UTF-8, ISO-8859-1 otherwise. A word
// never splits a UTF-8 character and stays short enough for "Subject: " plus
// one word to fit a 78-character line.
std::string encodedWords(const std::string& text);

// An unstructured value (the subject): blank-separated words that need it are
// written as encoded words, the others stay readable.
std::string encodeUnstructured(const std::string& text);

// A display name as a phrase: a quoted string with "\" before each "\" and
// '"', or encoded words when it holds characters outside printable ASCII.
std::string encodePhrase(const std::string& name);

// "Name: value" folded at blanks into lines of at most 78 characters where
// the words allow; continuation lines begin with the blank. Without line ends.
std::vector<std::string> foldHeaderLine(const std::string& name, const std::string& value);

// Longest header line that folding aims at (RFC 5322 2.1.1).
inline constexpr size_t foldedLineLength = 78;
