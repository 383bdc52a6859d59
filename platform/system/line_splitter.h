// Cuts text into lines at CR LF, lone LF and lone CR, also while it arrives
// in pieces, so a listing of any length needs no more memory than its lines.
// The one line splitter of the program: listings, mail bodies, mail data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// An empty line between two others is kept; the end of the last line adds no
// empty line; no bytes give no lines. A CR LF may be split across two chunks.
class LineSplitter {
public:
    explicit LineSplitter(std::vector<std::string>& lines) : lines_(lines) {}

    void feed(const char* data, size_t size);
    // Call once after the last chunk: keeps an unterminated last line.
    void finish();

    // Only the lines the filter takes are kept; the others are cut and dropped.
    void keepOnly(std::function<bool(const std::string&)> filter) { filter_ = std::move(filter); }
    // The longest line cut so far, the one still open included.
    size_t longestLine() const { return std::max(longest_, current_.size()); }

private:
    void endLine();

    std::vector<std::string>& lines_;
    std::function<bool(const std::string&)> filter_;
    size_t longest_ = 0;
    std::string current_;
    bool afterCarriageReturn_ = false;  // an LF next belongs to the CR just seen
};

// The lines of a whole text, as LineSplitter cuts them.
std::vector<std::string> splitLines(const std::string& text);
