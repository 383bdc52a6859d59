// TMainForm: the age rule. Also the escaping of listing paths.
#include "tree/file_info.h"

#include "app/Unit1.h"

std::string escapeSpaces(const std::string& remotePath) {
    size_t space = remotePath.find(' ');
    if (space == std::string::npos) return remotePath;
    std::string escaped;
    escaped.reserve(remotePath.size() + 8);
    size_t from = 0;
    for (; space != std::string::npos; space = remotePath.find(' ', from)) {
        escaped.append(remotePath, from, space - from);
        escaped += "\\ ";
        from = space + 1;
    }
    escaped.append(remotePath, from, std::string::npos);
    return escaped;
}

bool TMainForm::isOld(const TFileInfo& record, int32_t days) const {
    // Local wall-clock time on both sides: the date moves back by whole days
    // and the time of day stays, with no daylight-saving correction.
    LocalDateTime limit = encodeDateTime(Clock::now()) - static_cast<int64_t>(days) * msPerDay;
    return packedFileTimeToDateTime(record.localTime) < limit;
}
