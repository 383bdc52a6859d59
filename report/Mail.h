// The mail form: collects the report of the run and sends it over SMTP.
#pragma once

#include "platform/ui/forms.h"
#include "platform/smtpclient/smtp_client.h"
#include "report/report_lines.h"
#include "report/report_settings.h"
#include "report/run_log.h"

#include <string>
#include <vector>

class TMailDialog : public TForm, public ReportLines {
public:
    TMailDialog() : TForm("MailDialog") {}

    MailSettings settings;  // set before the create event
    TIdSMTP IdSMTP;
    std::string lastError;     // message of the last failed send; empty otherwise
    std::string body;          // the report body, lines ending in "\n"
    std::string criticalText;  // "Critical error: " + text + "\n" per critical error
    // The recipients the server refused during the latest sendReport, each
    // logged once as a critical error.
    std::vector<RefusedRecipient> refusedRecipients;

    // The log the mail's own lines go to (its retries, the refused
    // recipients); none before the run hands it over.
    RunLog* log = nullptr;

    void addLine(const std::string& text) override;
    void addCritical(const std::string& text) override;
    // Completes the body and sends the report, tried again after a transient
    // failure as the settings say. A recipient the server refuses gets a
    // critical line naming it, made before the report's text, and the report
    // goes to the others; when it refuses all, nothing is sent. After a
    // signal the report has until the interruption's grace runs out and is
    // not tried again; a signal during the send does not cut it short, but is
    // logged. True when the server accepted the report.
    bool sendReport(std::string subject, const std::string& closingText);

private:
    // One try: connect, the envelope, the refusals noted, the report's text.
    void sendOnce(const std::string& subject, const std::string& closingText);
    void noteRefusals();
    // A critical line of the report, through the log where there is one.
    void noteCritical(const std::string& text);
};

extern TMailDialog* MailDialog;
