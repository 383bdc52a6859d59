// The fields of SFTP packets written out by hand, for tests that need exact
// bytes: a good reply, a cut one, a hostile one.
#pragma once

#include <cstdint>
#include <string>

namespace sftp_wire {

using namespace std::string_literals;

inline std::string u8(uint8_t value) { return std::string(1, static_cast<char>(value)); }

inline std::string u32(uint32_t value) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
    return bytes;
}

inline std::string u64(uint64_t value) { return u32(static_cast<uint32_t>(value >> 32)) + u32(static_cast<uint32_t>(value)); }

inline std::string str(const std::string& text) { return u32(static_cast<uint32_t>(text.size())) + text; }

// A packet without its length field: the fields one after the other.
template <class... Fields>
std::string body(const Fields&... fields) {
    return (std::string() + ... + std::string(fields));
}

// A whole packet, length field first.
template <class... Fields>
std::string packet(const Fields&... fields) {
    const std::string inner = body(fields...);
    return u32(static_cast<uint32_t>(inner.size())) + inner;
}

// Bytes as hex pairs, so a failing comparison shows where they differ.
inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
        text += ' ';
    }
    return text;
}

}  // namespace sftp_wire
