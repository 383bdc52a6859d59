// Where the log's report lines go: the report mail gathers every level 0
// line and, apart, the critical ones. The run hands the log its report.
#pragma once

#include <string>

class ReportLines {
public:
    virtual ~ReportLines() = default;
    virtual void addLine(const std::string& text) = 0;
    // A critical line, also given to addLine by the log.
    virtual void addCritical(const std::string& text) = 0;
};
