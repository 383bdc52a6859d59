#include "tree/exclude_rule.h"

#include <cstddef>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string withoutBlanksAround(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// The named classes of "[[:name:]]", over ASCII only so that no locale
// changes what a pattern means.
bool inNamedClass(const std::string& name, unsigned char c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    const bool graph = c > 32 && c < 127;
    if (name == "alpha") return upper || lower;
    if (name == "digit") return digit;
    if (name == "alnum") return upper || lower || digit;
    if (name == "upper") return upper;
    if (name == "lower") return lower;
    if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "punct") return graph && !(upper || lower || digit);
    if (name == "graph") return graph;
    if (name == "print") return graph || c == ' ';
    if (name == "cntrl") return c < 32 || c == 127;
    return false;  // an unknown class matches nothing, as fnmatch fails on it
}

// The bracket expression that opens at glob[open] == '[' against one
// character. False when it is not closed, and then the '[' is an ordinary
// character; else next is the index after its ']'.
bool matchBracket(const std::string& glob, size_t open, unsigned char c, size_t& next, bool& matched) {
    size_t i = open + 1;
    const bool negated = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
    if (negated) ++i;
    bool found = false;
    bool first = true;  // a ']' first in the list stands for itself
    while (i < glob.size() && (glob[i] != ']' || first)) {
        first = false;
        if (glob.compare(i, 2, "[:") == 0) {
            const size_t close = glob.find(":]", i + 2);
            if (close != std::string::npos) {
                found = found || inNamedClass(glob.substr(i + 2, close - i - 2), c);
                i = close + 2;
                continue;
            }
        }
        if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
        const unsigned char low = static_cast<unsigned char>(glob[i]);
        unsigned char high = low;
        if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
            i += 2;
            if (glob[i] == '\\' && i + 1 < glob.size()) ++i;
            high = static_cast<unsigned char>(glob[i]);
        }
        found = found || (c >= low && c <= high);
        ++i;
    }
    if (i >= glob.size()) return false;
    next = i + 1;
    matched = found != negated;
    return true;
}

// The glob against the text, where no wildcard or class ever takes a "/".
// On a mismatch the last '*' takes one character more; only it is worth
// retrying, as a "/" in the glob fixes where each step before it lies, and a
// '*' that would have to take a "/" leaves no way to match.
bool matchGlob(const std::string& glob, const std::string& text) {
    size_t g = 0;
    size_t t = 0;
    size_t afterStar = std::string::npos;
    size_t starText = 0;
    while (t < text.size()) {
        if (g < glob.size()) {
            if (glob[g] == '*') {
                afterStar = ++g;
                starText = t;
                continue;
            }
            const unsigned char c = static_cast<unsigned char>(text[t]);
            size_t next = g + 1;
            bool matched = false;
            if (glob[g] == '?') {
                matched = c != '/';
            } else if (glob[g] == '[' && matchBracket(glob, g, c, next, matched)) {
                matched = matched && c != '/';
            } else if (glob[g] == '\\' && g + 1 < glob.size()) {
                matched = static_cast<unsigned char>(glob[g + 1]) == c;
                next = g + 2;
            } else {
                matched = static_cast<unsigned char>(glob[g]) == c;
            }
            if (matched) {
                g = next;
                ++t;
                continue;
            }
        }
        if (afterStar == std::string::npos || text[starText] == '/') return false;
        g = afterStar;
        t = ++starText;
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

}  // namespace

ExcludeRule ExcludeRule::parse(const std::string& patterns) {
    ExcludeRule rule;
    for (const std::string& part : splitAt(patterns, ',')) {
        const std::string written = withoutBlanksAround(part);
        if (written.empty()) continue;
        rule.patterns_.push_back(written);
        Pattern pattern{written, false, false};
        if (pattern.glob.back() == '/') {
            pattern.foldersOnly = true;
            pattern.glob.pop_back();
        }
        if (pattern.glob.find('/') != std::string::npos) {
            pattern.wholePath = true;
            if (pattern.glob.front() == '/') pattern.glob.erase(0, 1);
        }
        // "/" alone names no entry.
        if (!pattern.glob.empty()) rule.compiled_.push_back(pattern);
    }
    return rule;
}

bool ExcludeRule::excludes(const std::string& relativePath, bool isFolder) const {
    const size_t lastSlash = relativePath.rfind('/');
    const std::string ownName = lastSlash == std::string::npos ? relativePath : relativePath.substr(lastSlash + 1);
    for (const Pattern& pattern : compiled_) {
        if (pattern.foldersOnly && !isFolder) continue;
        if (matchGlob(pattern.glob, pattern.wholePath ? relativePath : ownName)) return true;
    }
    return false;
}
