#include "report/Mail.h"

#include "platform/smtpclient/mail_message.h"
#include "platform/net/retry.h"
#include "report/LogFileForm.h"
#include "report/report_text.h"

#include <algorithm>
#include <chrono>

#include <exception>

TMailDialog* MailDialog = nullptr;

void TMailDialog::send(const TIdMessage& message) {
    IdSMTP.Connect();
    try {
        IdSMTP.Send(message);
    } catch (...) {
        IdSMTP.Disconnect();
        throw;
    }
    IdSMTP.Disconnect();
}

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
        IdSMTP.Timeout = std::chrono::seconds(std::max(0, settings.timeoutSeconds));
        IdSMTP.Tls = settings.tls;
        IdSMTP.TlsOptions = settings.tlsOptions;
        IdSMTP.Username = settings.username;
        IdSMTP.Password = settings.password;
        withRetries(
            RetryPolicy{std::max(0, settings.retries)},
            [](const std::string& line) {
                if (LogFile != nullptr) LogFile->log(1, line);
            },
            "the report mail to " + settings.host, [&] { send(message); }, [] {});
    } catch (const std::exception& e) {
        lastError = e.what();
        return false;
    }
    return true;
}
