#include "app/run_files.h"

#include <filesystem>

std::string sameFileRefusal(const std::vector<RunFile>& files, const FileIdentity& identity) {
    const auto normal = [](const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); };
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].path.empty()) continue;
        const auto mine = identity(files[i].path);
        for (size_t j = 0; j < i; ++j) {
            // Two places one key may name (the run lock's) are no clash.
            if (files[j].path.empty() || files[j].namedBy == files[i].namedBy) continue;
            bool same = normal(files[i].path) == normal(files[j].path);
            if (!same && mine) same = identity(files[j].path) == mine;
            if (same)
                return files[j].namedBy + " and " + files[i].namedBy + " name the same file " + files[i].path +
                       ": each must be a file of its own";
        }
    }
    return {};
}
