/*
 * Builds a mail message as text lines. setBodyText splits text into Body, headerLines produces the
 * folded header fields, and messageLines joins the header, an empty separator line and the body.
 */
#include "platform/mail_message.h"

#include "platform/mail_header.h"

void TIdMessage::setBodyText(const std::string& text) {
    Body.clear();
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            Body.push_back(line);
            line.clear();
            // CR LF counts as one line end. So "a\r\n\r\nb" gives "a", "" and "b".
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            continue;
        }
        line += c;
    }
    // A final line end adds no empty line.
    if (!line.empty()) Body.push_back(line);
}

std::vector<std::string> TIdMessage::headerLines() const {
    std::string to;
    for (const TIdEMailAddressItem& recipient : Recipients) {
        if (!to.empty()) to += ", ";
        to += recipient.headerText();
    }
    // With no Date set, each call stamps the current time.
    const std::time_t when = Date ? *Date : std::time(nullptr);

    const std::pair<const char*, std::string> fields[] = {
        {"From", From.headerText()},
        {"Subject", encodeUnstructured(withoutLineBreaks(Subject))},
        {"To", to},
        {"Date", rfc822LocalDate(when)},
        {"X-Priority", "3"},  // normal
        {"X-Mailer", mailerIdentification},
    };
    std::vector<std::string> lines;
    for (const auto& [name, value] : fields) {
        // A field whose value is empty, such as "To" with no recipients, is left out entirely.
        if (value.empty()) continue;
        for (std::string& line : foldHeaderLine(name, value)) lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> TIdMessage::messageLines() const {
    std::vector<std::string> lines = headerLines();
    // The empty line marks where the header ends and the body begins.
    lines.emplace_back();
    lines.insert(lines.end(), Body.begin(), Body.end());
    return lines;
}
