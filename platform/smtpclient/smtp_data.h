// The text that follows DATA (RFC 821 4.5.2): every line ended by CR LF, a
// line beginning with "." sent with one more "." in front, then the "." line.
#pragma once

#include <string>
#include <vector>

// A CR or LF inside a given line starts a new line on the wire, so that no
// line can slip past the dot rule and end the data early.
std::string smtpDataText(const std::vector<std::string>& lines);
