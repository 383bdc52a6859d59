/*
 * Builds the text of a mail message for the SMTP client: headerLines writes the fixed header
 * fields in their order and folds long ones, and messageLines adds an empty line and the body
 * lines after them. setBodyText fills Body from one text.
 */
#include "platform/smtpclient/mail_message.h"

#include "platform/smtpclient/mail_header.h"
#include "platform/system/line_splitter.h"

void TIdMessage::setBodyText(const std::string& text) {
    // A final line end adds no empty line.
    Body = splitLines(text);
}

std::vector<std::string> TIdMessage::headerLines() const {
    std::string to;
    for (const TIdEMailAddressItem& recipient : Recipients) {
        if (!to.empty()) to += ", ";
        to += recipient.headerText();
    }
    // When Date is unset, each call takes the current time, so two calls a second apart can give
    // different Date headers.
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
        // With no recipients, To is empty and left out rather than written as a bare "To:".
        if (value.empty()) continue;
        for (std::string& line : foldHeaderLine(name, value)) lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> TIdMessage::messageLines() const {
    std::vector<std::string> lines = headerLines();
    // The empty line ends the header; without it the first body line would be read as a header
    // field.
    lines.emplace_back();
    lines.insert(lines.end(), Body.begin(), Body.end());
    return lines;
}
