// The age rule: a file is old when its time stamp is strictly earlier than
// the run's time minus the days to keep.
#pragma once

#include "platform/system/clock.h"
#include "tree/file_info.h"

#include <cstdint>

// Local wall-clock time on both sides: the date moves back by whole days and
// the time of day stays, with no daylight-saving correction. Raises
// EConvertError for a stamp that is no valid date and time.
bool isOld(PackedFileTime stamp, int32_t days, LocalDateTime now);

// The rule for one run: one reading of the clock, one limit for every file.
class AgeRule {
public:
    AgeRule(int32_t days, LocalDateTime now) : days_(days), now_(now) {}
    bool isOld(const TFileInfo& record) const { return ::isOld(record.localTime, days_, now_); }

private:
    int32_t days_;
    LocalDateTime now_;
};
