#include "report/Mail.h"

#include "platform/smtpclient/mail_message.h"
#include "report/report_text.h"

#include <exception>

TMailDialog* MailDialog = nullptr;

void TMailDialog::addLine(const std::string& text) { body += text + "\n"; }

bool TMailDialog::sendReport(std::string subject, const std::string& closingText) {
    lastError.clear();
    ReportText report = completeReport(std::move(subject), std::move(body), closingText, criticalText);
    body = std::move(report.body);
    if (settings.host.empty()) return false;

    try {
        TIdMessage message;
        message.Subject = report.subject;
        message.Recipients = parseRecipients(settings.to);
        message.From = TIdEMailAddressItem::parse(settings.from);
        message.setBodyText(body);
        IdSMTP.Host = settings.host;
        IdSMTP.Port = settings.port;
        IdSMTP.Connect();
        try {
            IdSMTP.Send(message);
        } catch (...) {
            IdSMTP.Disconnect();
            throw;
        }
        IdSMTP.Disconnect();
    } catch (const std::exception& e) {
        lastError = e.what();
        return false;
    }
    return true;
}
