// Small rules over 8-bit text that several parts share.
#pragma once

#include <cstddef>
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

// Whether c ends a line: CR or LF.
inline bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

// The text as one line (of the log, the console, the journal): the line
// breaks inside it (CR LF, LF or CR, one or several together) become one
// blank, so a reason that spans lines ("Socket Error # 104" CR LF
// "Connection reset by peer") reads as one; those before and after it go.
// Every other control character but the tab is shown as by showControls.
std::string printableLine(const std::string& text);

// The last count lines of text that hold more than blanks, each as
// printableLine shows it without its trailing blanks, joined by a blank: a
// child's last words on its standard error, on one line.
std::string lastLinesOf(const std::string& text, size_t count);
