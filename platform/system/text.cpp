/*
 * Compares text ignoring ASCII case, and turns child output and error reasons into single log
 * lines. showControls escapes control bytes as hex, printableLine folds line breaks into one blank
 * before escaping, and lastLinesOf keeps the final non-blank lines by passing them through both.
 */
#include "platform/system/text.h"

#include "platform/system/line_splitter.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

bool sameLetter(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

}  // namespace

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameLetter);
}

bool containsIgnoringCase(const std::string& text, const std::string& part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), sameLetter) != text.end();
}

std::string showControls(const std::string& text, const std::string& keep) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass unchanged, so UTF-8 text stays readable; only 0x00 to 0x1f and
        // 0x7f are escaped, unless they are listed in keep.
        if ((byte >= 0x20 && byte != 0x7f) || keep.find(c) != std::string::npos) {
            shown += c;
            continue;
        }
        static const char digits[] = "0123456789abcdef";
        shown += "\\x";
        // High nibble first, then low: byte 0x07 becomes "\x07".
        shown += digits[byte >> 4];
        shown += digits[byte & 0x0f];
    }
    return shown;
}

std::string printableLine(const std::string& text) {
    const size_t begin = std::find_if_not(text.begin(), text.end(), isLineBreak) - text.begin();
    const size_t end = text.size() - (std::find_if_not(text.rbegin(), text.rend(), isLineBreak) - text.rbegin());
    std::string joined;
    joined.reserve(text.size());
    for (size_t i = begin; i < end; ++i) {
        // A run of breaks gives one blank, written at its first break. text[i - 1] is in range
        // because text[begin] is never a break. Example: "a\r\n\nb" becomes "a b".
        if (!isLineBreak(text[i]))
            joined += text[i];
        else if (!isLineBreak(text[i - 1]))
            joined += ' ';
    }
    return showControls(joined, "\t");
}

std::string lastLinesOf(const std::string& text, size_t count) {
    std::vector<std::string> kept;
    const std::vector<std::string> lines = splitLines(text);
    // Walks from the last line backwards, skipping lines that are empty once trailing blanks are
    // dropped, until count lines are kept; kept is then read in reverse to restore text order.
    for (auto line = lines.rbegin(); line != lines.rend() && kept.size() < count; ++line) {
        std::string shown = printableLine(*line);
        while (!shown.empty() && isBlank(shown.back())) shown.pop_back();
        if (!shown.empty()) kept.push_back(std::move(shown));
    }
    std::string joined;
    for (auto line = kept.rbegin(); line != kept.rend(); ++line) joined += (joined.empty() ? "" : " ") + *line;
    return joined;
}
