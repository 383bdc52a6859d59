// The mail form: collects the report of the run and sends it over SMTP.
#pragma once

#include "platform/ui/forms.h"
#include "platform/smtpclient/smtp_client.h"
#include "report/report_settings.h"

#include <string>

class TMailDialog : public TForm {
public:
    TMailDialog() : TForm("MailDialog") {}

    MailSettings settings;  // set before the create event
    TIdSMTP IdSMTP;
    std::string lastError;     // message of the last failed send; empty otherwise
    std::string body;          // the report body, lines ending in "\n"
    std::string criticalText;  // "Critical error: " + text + "\n" per critical error

    void addLine(const std::string& text);
    // Completes the body and sends the report, tried again after a transient
    // failure as the settings say. True when the server accepted it.
    bool sendReport(std::string subject, const std::string& closingText);

private:
    void send(const TIdMessage& message);
};

extern TMailDialog* MailDialog;
