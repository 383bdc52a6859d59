// The four counter lines a run ends its log with, as tests compare them.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

// The lines of the log from "deleted from FTP" to "already on FTP" of the latest run.
inline std::vector<std::string> latestCounts(const std::vector<std::string>& log) {
    const auto start = std::find_if(log.rbegin(), log.rend(), [](const std::string& line) {
        return line.rfind("deleted from FTP: ", 0) == 0;
    });
    if (start == log.rend()) return {};
    const auto first = start.base() - 1;
    return std::vector<std::string>(first, std::min(first + 4, log.end()));
}

inline std::vector<std::string> counts(int deleted, int uploaded, int replaced, int already) {
    return {"deleted from FTP: " + std::to_string(deleted), "new files uploaded to FTP: " + std::to_string(uploaded),
            "replaced files on FTP: " + std::to_string(replaced), "already on FTP: " + std::to_string(already)};
}
