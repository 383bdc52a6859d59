#include "platform/system/line_splitter.h"

void LineSplitter::feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n' && afterCarriageReturn_) {
            afterCarriageReturn_ = false;  // second half of a CR LF: the line is already out
            continue;
        }
        afterCarriageReturn_ = c == '\r';
        if (c == '\r' || c == '\n') {
            endLine();
            continue;
        }
        // Copy the run of ordinary bytes in one go rather than byte by byte.
        size_t end = i + 1;
        while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
        current_.append(data + i, end - i);
        i = end - 1;
    }
}

void LineSplitter::endLine() {
    longest_ = std::max(longest_, current_.size());
    if (!filter_ || filter_(current_)) lines_.push_back(std::move(current_));
    current_.clear();
}

void LineSplitter::finish() {
    if (!current_.empty()) endLine();
    current_.clear();
    afterCarriageReturn_ = false;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    LineSplitter splitter(lines);
    splitter.feed(text.data(), text.size());
    splitter.finish();
    return lines;
}
