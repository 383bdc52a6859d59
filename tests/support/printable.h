// Test case names that stay one plain line whatever bytes the case holds.
#pragma once

#include <cstdio>
#include <string>

// The text in double quotes, bytes outside printable ASCII shown as \xNN.
inline std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return '"' + out + '"';
}
