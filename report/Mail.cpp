/*
 * Gathers the report's lines and critical text, then sends the completed report over SMTP.
 * sendReport configures the client from the settings and runs sendOnce under withRetries; each try
 * connects, opens the envelope, records refused recipients through noteRefusals and sends the text
 * made by completeReport. Whatever happens, body is replaced by the completed report text at the
 * end.
 */
#include "report/Mail.h"

#include "platform/smtpclient/mail_message.h"
#include "platform/net/retry.h"
#include "platform/system/interruption.h"
#include "report/report_text.h"

#include <algorithm>
#include <chrono>

#include <exception>

TMailDialog* MailDialog = nullptr;

void TMailDialog::addLine(const std::string& text) { body += text + "\n"; }

void TMailDialog::addCritical(const std::string& text) { criticalText += "Critical error: " + text + "\n"; }

// With a log, the line goes through it, and the log decides where the report's copies land;
// without one, it goes straight into body and the critical section.
void TMailDialog::noteCritical(const std::string& text) {
    if (log != nullptr) {
        log->logCritical(text);
        return;
    }
    addLine(text);
    addCritical(text);
}

void TMailDialog::noteRefusals() {
    for (const RefusedRecipient& refused : IdSMTP.RefusedRecipients()) {
        const auto same = [&](const RefusedRecipient& known) { return known.address == refused.address; };
        // Another try meets the same refusal: it is reported once.
        if (std::any_of(refusedRecipients.begin(), refusedRecipients.end(), same)) continue;
        refusedRecipients.push_back(refused);
        noteCritical("The mail server refused the recipient " + refused.address + ": " + refused.reply);
    }
}

void TMailDialog::sendOnce(const std::string& subject, const std::string& closingText) {
    const std::vector<TIdEMailAddressItem> recipients = parseRecipients(settings.to);
    const TIdEMailAddressItem from = TIdEMailAddressItem::parse(settings.from);
    IdSMTP.Connect();
    try {
        try {
            IdSMTP.StartMail(from.Address, recipients);
        } catch (...) {
            noteRefusals();
            throw;
        }
        // The refusals belong in the report itself, so its text is made now.
        noteRefusals();
        const ReportText report = completeReport(subject, body, closingText, criticalText);
        TIdMessage message;
        message.Subject = report.subject;
        message.Recipients = recipients;
        message.From = from;
        message.setBodyText(report.body);
        IdSMTP.SendMessageText(message);
    } catch (...) {
        // Each try disconnects on every path, so a retry starts with a fresh connection.
        IdSMTP.Disconnect();
        throw;
    }
    IdSMTP.Disconnect();
}

bool TMailDialog::sendReport(std::string subject, const std::string& closingText) {
    // The error and the refusals describe this call only.
    lastError.clear();
    refusedRecipients.clear();
    bool sent = false;
    if (!settings.host.empty()) {
        const int signalBefore = interruptSignal();
        try {
            IdSMTP.Host = settings.host;
            IdSMTP.Port = settings.port;
            IdSMTP.Timeout = std::chrono::seconds(std::max(0, settings.timeoutSeconds));
            IdSMTP.Tls = settings.tls;
            IdSMTP.TlsOptions = settings.tlsOptions;
            IdSMTP.Username = settings.username;
            IdSMTP.Password = settings.password;
            // A signal from now on bounds the send rather than cutting it off.
            const GraceAfterInterruption grace;
            withRetries(
                RetryPolicy{std::max(0, settings.retries)},
                [this](const std::string& line) {
                    if (log != nullptr) log->log(1, line);
                },
                "the report mail to " + settings.host, [&] { sendOnce(subject, closingText); }, [] {});
            sent = true;
        } catch (const std::exception& e) {
            lastError = e.what();
        }
        // Only a signal that arrived during this send is logged here; one already pending at the
        // start is not logged again.
        if (signalBefore == 0 && interruptSignal() != 0) {
            // The run ends with the signal's status: the log says why.
            settleInterruption();
            noteCritical(ERunInterrupted(interruptSignal()).what());
        }
    }
    // This runs even when no host is set or the send failed, so afterwards body holds the full
    // report text.
    body = completeReport(std::move(subject), std::move(body), closingText, criticalText).body;
    return sent;
}
