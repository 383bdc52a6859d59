// The log form: holds the open log file and writes levelled, time-stamped lines.
#pragma once

#include "platform/system/clock.h"
#include "report/report_lines.h"
#include "report/report_settings.h"
#include "report/run_log.h"
#include "platform/system/files.h"
#include "platform/ui/forms.h"

#include <cstdint>
#include <string>
#include <vector>

class TLogFile : public TForm, public RunLog {
public:
    TLogFile() : TForm("LogFile") {}

    // Takes the file name and the level; called before the create event.
    void configure(const LogSettings& settings);
    // Opens the configured log file.
    void FormCreate() override;
    void FormDestroy() override;

    // Writes one time-stamped line whatever the level. Always true.
    bool writeLine(const std::string& text);
    // Writes the line when level <= debugLevel; a line of level 0 or below
    // also goes into the report body. Always true.
    bool log(int32_t level, std::string text) override;
    // Whether a line of this level goes anywhere: callers skip building
    // detail lines that nobody will read.
    bool takes(int32_t level) const override { return level <= debugLevel || level <= 0; }
    // A level 0 line that also enters the report's critical section.
    bool logCritical(const std::string& text) override;

    // The line, and at level 0 or below the report's copy, critical or not.
    bool logLine(int32_t level, const std::string& text, bool critical);

    // "hh:mm:ss dd/mm/yyyy " for the given date and time readings.
    static std::string timeStamp(const DateTimeParts& date, const DateTimeParts& time);

    // Why the configured log file could not be opened or written ("" while
    // it could); the run says so once and ends with status 2.
    std::string failure;

    // The report the level 0 and critical lines also go to; none before the
    // run hands it over.
    ReportLines* report = nullptr;
    int32_t criticalCount = 0;  // critical lines logged so far
    std::vector<std::string> criticalLines;  // their texts, in order
    FileHandle fileHandle;  // invalid when opening or creating failed
    std::string lineBuffer;
    int32_t debugLevel = 0;
    std::string logFileName;
};

extern TLogFile* LogFile;
