// The output of a shell command, cut into lines for the log, up to a cap:
// so many bytes (each line's break counted) or so many lines, whichever is
// reached first. What lies beyond the cap is only counted, so a command
// that writes without end costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class CappedLines {
public:
    // Both caps at least 1. line hears each line without its break.
    CappedLines(size_t maxBytes, size_t maxLines, std::function<void(const std::string&)> line);

    void feed(const char* data, size_t size);
    // Call once after the last chunk: hands on an unterminated last line.
    void finish();
    // Bytes of output not handed on (a cut line's rest and break included).
    uint64_t leftOut() const { return leftOut_; }

private:
    // Hands on one line of `size` bytes, the break counted when `broken`,
    // as far as the caps allow.
    void hand(const char* data, size_t size, bool broken);

    size_t maxBytes_;
    size_t maxLines_;
    std::function<void(const std::string&)> line_;
    std::string pending_;  // an unterminated line, never longer than the bytes left
    size_t bytes_ = 0;     // handed on so far
    size_t lines_ = 0;
    uint64_t leftOut_ = 0;
};
