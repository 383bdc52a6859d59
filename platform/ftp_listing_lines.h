// Cuts the bytes of a directory listing into lines while they arrive, so a
// listing of any length needs no more memory than its lines themselves.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A line ends at CR LF, at a lone LF and at a lone CR. An empty line between
// two others is kept; the end of the last line adds no empty line; no bytes
// give no lines. A CR LF may be split across two chunks.
class ListingLineSplitter {
public:
    explicit ListingLineSplitter(std::vector<std::string>& lines) : lines_(lines) {}

    void feed(const char* data, size_t size);
    // Call once after the last chunk: keeps an unterminated last line.
    void finish();

private:
    std::vector<std::string>& lines_;
    std::string current_;
    bool afterCarriageReturn_ = false;  // an LF next belongs to the CR just seen
};
