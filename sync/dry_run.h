// A dry run's word for an action it does not take: the real run's words with
// "Dry run: " before them, on a progress line and a level 0 log line.
#pragma once

#include "platform/system/files.h"
#include "platform/ui/forms.h"
#include "report/run_log.h"

#include <string>

inline void announceDryRun(TMemo& progress, RunLog& log, const std::string& realWords) {
    const std::string line = "Dry run: " + realWords;
    progress.Add(line);
    log.log(0, line);
}

// An upload in a dry run: announced, and its open test made, which foretells
// what the real run will meet.
inline void announceDryUpload(TMemo& progress, RunLog& log, const std::string& realWords, const std::string& localPath) {
    announceDryRun(progress, log, realWords);
    if (!ReadableFile::openForUpload(localPath)) log.logCritical("Can't open file for reading: " + localPath);
}
