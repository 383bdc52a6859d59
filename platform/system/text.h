// Small rules over 8-bit text that several parts share.
#pragma once

#include <string>

// Equal but for ASCII letter case.
bool equalsIgnoringCase(const std::string& a, const std::string& b);

// Whether text holds part, ASCII letter case aside.
bool containsIgnoringCase(const std::string& text, const std::string& part);

// A blank or a tab.
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The text with every control character (below 0x20, and 0x7f) shown as
// "\xHH" (ESC as "\x1b"), so a name can neither steer a terminal nor break
// a line of a log or a mail. keep lists controls to pass unchanged.
std::string showControls(const std::string& text, const std::string& keep = {});

// One line of the log: line breaks dropped, every other control character
// but the tab shown as by showControls.
std::string printableLine(const std::string& text);
