#include "platform/ftp_listing_lines.h"

void ListingLineSplitter::feed(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n' && afterCarriageReturn_) {
            afterCarriageReturn_ = false;  // second half of a CR LF: the line is already out
            continue;
        }
        afterCarriageReturn_ = c == '\r';
        if (c == '\r' || c == '\n') {
            lines_.push_back(std::move(current_));
            current_.clear();
            continue;
        }
        // Copy the run of ordinary bytes in one go rather than byte by byte.
        size_t end = i + 1;
        while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
        current_.append(data + i, end - i);
        i = end - 1;
    }
}

void ListingLineSplitter::finish() {
    if (!current_.empty()) lines_.push_back(std::move(current_));
    current_.clear();
    afterCarriageReturn_ = false;
}
