// What the walk and the sync pass report through: levelled log lines, of
// which level 0 also reaches the report mail, and critical errors.
#pragma once

#include <cstdint>
#include <string>

class RunLog {
public:
    virtual ~RunLog() = default;
    // Writes the line when its level is logged; level 0 and below also go into the report.
    virtual bool log(int32_t level, std::string text) = 0;
    // A level 0 line that also enters the report's critical section.
    virtual bool logCritical(const std::string& text) = 0;
    // Whether a line of this level goes anywhere: callers skip building
    // detail lines that nobody will read.
    virtual bool takes(int32_t level) const = 0;
};
