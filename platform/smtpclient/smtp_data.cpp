#include "platform/smtpclient/smtp_data.h"

#include "platform/system/line_splitter.h"

namespace {

void appendLine(std::string& text, const std::string& line) {
    // Transparency: the server removes the first dot again.
    if (!line.empty() && line[0] == '.') text += '.';
    text += line;
    text += "\r\n";
}

}  // namespace

std::string smtpDataText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        for (const std::string& piece : splitLines(line)) appendLine(text, piece);
        // A given line always gives a line on the wire, also when it is
        // empty or ends in a line break.
        if (line.empty() || line.back() == '\r' || line.back() == '\n') appendLine(text, "");
    }
    text += ".\r\n";
    return text;
}
