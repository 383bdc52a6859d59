/*
 * Appends the closing text to the body, then either a critical section with a marked subject or a
 * success line.
 */
#include "report/report_text.h"

ReportText completeReport(std::string subject, std::string body, const std::string& closingText,
                          const std::string& criticalText) {
    body += closingText;
    if (!criticalText.empty()) {
        subject += ", Critical Error";
        body += "\nCritical Error occurred: \n" + criticalText;
    } else {
        body += "\nUpdate successful.";
    }
    return ReportText{std::move(subject), std::move(body)};
}
