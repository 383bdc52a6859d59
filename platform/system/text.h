// Small rules over 8-bit text that several parts share.
#pragma once

#include <string>

// Equal but for ASCII letter case.
bool equalsIgnoringCase(const std::string& a, const std::string& b);

// Whether text holds part, ASCII letter case aside.
bool containsIgnoringCase(const std::string& text, const std::string& part);

// A blank or a tab.
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
