// The report mail's subject and body, completed from the run's lines.
#pragma once

#include <string>

struct ReportText {
    std::string subject;
    std::string body;
};

// The body is the collected level 0 lines, then closingText, then either
// "Update successful." or the critical section; the subject gains
// ", Critical Error" when there were critical errors.
ReportText completeReport(std::string subject, std::string body, const std::string& closingText,
                          const std::string& criticalText);
