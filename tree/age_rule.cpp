/*
 * Compares a packed file time with the run time moved back by whole days.
 */
#include "tree/age_rule.h"

bool isOld(PackedFileTime stamp, int32_t days, LocalDateTime now) {
    const LocalDateTime limit = now - static_cast<int64_t>(days) * msPerDay;
    return packedFileTimeToDateTime(stamp) < limit;
}
