/*
 * Splits a command's output into lines and passes each to a callback until a byte or line cap is
 * reached; after that, further bytes are only counted in leftOut. Chunks given to feed may cut a
 * line anywhere: the start of a line waits in pending_ until its break arrives or until it would
 * overrun the byte room left, and finish passes on the last unterminated piece.
 */
#include "platform/system/shell_command_output.h"

#include <algorithm>
#include <cstring>

CappedLines::CappedLines(size_t maxBytes, size_t maxLines, std::function<void(const std::string&)> line)
    : maxBytes_(std::max<size_t>(maxBytes, 1)), maxLines_(std::max<size_t>(maxLines, 1)), line_(std::move(line)) {}

void CappedLines::feed(const char* data, size_t size) {
    while (size > 0) {
        if (bytes_ >= maxBytes_ || lines_ >= maxLines_) {
            leftOut_ += size;
            return;
        }
        const char* lineEnd = static_cast<const char*>(std::memchr(data, '\n', size));
        if (lineEnd == nullptr) {
            pending_.append(data, size);
            // The line cannot grow past the cap: what fits is handed on now.
            if (pending_.size() > maxBytes_ - bytes_) {
                const std::string whole = std::move(pending_);
                pending_.clear();
                hand(whole.data(), whole.size(), false);
            }
            return;
        }
        const size_t length = static_cast<size_t>(lineEnd - data);
        if (pending_.empty()) {
            hand(data, length, true);
        } else {
            pending_.append(data, length);
            const std::string whole = std::move(pending_);
            pending_.clear();
            hand(whole.data(), whole.size(), true);
        }
        // Skips the line and its LF; the loop then checks the caps again before the next line.
        data += length + 1;
        size -= length + 1;
    }
}

void CappedLines::finish() {
    if (pending_.empty()) return;
    const std::string whole = std::move(pending_);
    pending_.clear();
    hand(whole.data(), whole.size(), false);
}

void CappedLines::hand(const char* data, size_t size, bool broken) {
    const size_t total = size + (broken ? 1 : 0);
    const size_t room = maxBytes_ - bytes_;
    if (total <= room) {
        line_(std::string(data, size));
        bytes_ += total;
        ++lines_;
        return;
    }
    // The line crosses the byte cap: its first part goes, cut, and the cap is reached.
    if (room > 0) line_(std::string(data, room));
    bytes_ = maxBytes_;
    ++lines_;
    leftOut_ += total - room;
}
