#include "report/LogFileForm.h"

#include "platform/system/clock.h"
#include "platform/system/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

TLogFile* LogFile = nullptr;

void TLogFile::configure(const LogSettings& settings) {
    logFileName = settings.fileName;
    debugLevel = settings.debugLevel;
}

void TLogFile::FormCreate() {
    // Appended to across runs; created when missing.
    errno = 0;
    if (fileExists(logFileName))
        fileHandle = FileHandle::openForAppend(logFileName);
    else
        fileHandle = FileHandle::createAlways(logFileName, true);
    if (!fileHandle.valid() && !logFileName.empty())
        failure = "Can't write the log file " + logFileName + ": " +
                  (errno != 0 ? std::strerror(errno) : "it is locked by another program");
}

void TLogFile::FormDestroy() { fileHandle.close(); }

std::string TLogFile::timeStamp(const DateTimeParts& date, const DateTimeParts& time) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d %02d/%02d/%02d ", time.hour, time.minute, time.second, date.day,
                  date.month, date.year);
    return stamp;
}

bool TLogFile::writeLine(const std::string& text) {
    // One line each: a line break inside the text (a socket error's reason
    // spans two) becomes a blank; other controls would reach whoever reads
    // the log on a terminal.
    const std::string clean = printableLine(text);
    // Two readings, the date first: across midnight a stamp can pair the old
    // date with the new day's time.
    DateTimeParts date = Clock::now();
    DateTimeParts time = Clock::now();
    lineBuffer += timeStamp(date, time) + clean + "\n";
    errno = 0;
    // A full disk or a lost mount: said once, and the run's status tells.
    if (!fileHandle.write(lineBuffer) && fileHandle.valid() && failure.empty())
        failure = "Can't write the log file " + logFileName + ": " + std::strerror(errno != 0 ? errno : EIO);
    lineBuffer.clear();
    return true;
}

bool TLogFile::log(int32_t level, std::string text) { return logLine(level, text, false); }

bool TLogFile::logLine(int32_t level, const std::string& text, bool critical) {
    bool result = true;
    if (level <= debugLevel) result = writeLine(text);
    if (level <= 0) {
        // The report keeps a message's line breaks, as it always has; the
        // console makes one line of it.
        const std::string line = showControls(text, "\t\r\n");
        if (Application != nullptr) {
            if (critical)
                Application->frontEnd().criticalLine(line);
            else
                Application->frontEnd().reportLine(line);
        }
        if (report != nullptr) report->addLine(line);
    }
    return result;
}

bool TLogFile::logCritical(const std::string& text) {
    ++criticalCount;
    criticalLines.push_back(text);
    logLine(0, text, true);
    if (report != nullptr) report->addCritical(showControls(text, "\t\r\n"));
    return true;
}
