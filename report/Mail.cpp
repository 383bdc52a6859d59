#include "report/Mail.h"

#include "app/Unit1.h"
#include "platform/mail_message.h"

#include <exception>

TMailDialog* MailDialog = nullptr;

void TMailDialog::addLine(const std::string& text) { body += text + "\n"; }

bool TMailDialog::sendReport(std::string subject, const std::string& closingText) {
    lastError.clear();
    body += closingText;
    if (!criticalText.empty()) {
        subject += ", Critical Error";
        body += "\nCritical Error occurred: \n" + criticalText;
    } else {
        body += "\nUpdate successful.";
    }
    if (MainForm->mailHost.empty()) return false;

    try {
        TIdMessage message;
        message.Subject = subject;
        message.Recipients = parseRecipients(MainForm->mailTo);
        message.From = TIdEMailAddressItem::parse(MainForm->mailFrom);
        message.setBodyText(body);
        IdSMTP.Host = MainForm->mailHost;
        IdSMTP.Port = MainForm->mailPort;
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
