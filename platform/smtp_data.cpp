/*
 * Turns message lines into the body of DATA. Each CR, LF or CRLF inside a line splits it, every
 * piece ends in CRLF, a piece starting with a dot gets a second dot, and a lone "." line closes
 * the body.
 */
#include "platform/smtp_data.h"

namespace {

void appendLine(std::string& text, const std::string& line, size_t begin, size_t end) {
    // Transparency: the server removes the first dot again.
    if (begin < end && line[begin] == '.') text += '.';
    text.append(line, begin, end - begin);
    text += "\r\n";
}

}  // namespace

std::string smtpDataText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        size_t begin = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\r' && line[i] != '\n') continue;
            appendLine(text, line, begin, i);
            // CRLF counts as one break, so "a\r\nb" becomes "a\r\nb\r\n" with no empty line
            // between.
            if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') ++i;
            begin = i + 1;
        }
        appendLine(text, line, begin, line.size());
    }
    text += ".\r\n";
    return text;
}
