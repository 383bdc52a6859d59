/*
 * Checks whether two of a run's files are one file. fileIdOf reads a path's device, inode and kind
 * through stat. sameFileRefusal compares each set file with every earlier one whose name differs,
 * first by normalized path and then by that identity, which it reads through the function it is
 * given. It returns the first clash it finds, worded as a refusal.
 */
#include "app/run_files.h"

#include <filesystem>
#include <sys/stat.h>

std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, S_ISREG(st.st_mode)};
}

std::string sameFileRefusal(const std::vector<RunFile>& files, const FileIdentity& identity) {
    const auto normal = [](const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); };
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].path.empty()) continue;
        const std::optional<FileId> mine = identity(files[i].path);
        if (mine && !mine->regular) continue;
        for (size_t j = 0; j < i; ++j) {
            // Two places one key may name (the run lock's) are no clash.
            if (files[j].path.empty() || files[j].namedBy == files[i].namedBy) continue;
            // Paths are compared even when a file does not exist yet; device and inode decide only
            // when the paths differ and both files exist.
            bool same = normal(files[i].path) == normal(files[j].path);
            if (const std::optional<FileId> theirs = identity(files[j].path); !same && mine && theirs)
                same = theirs->device == mine->device && theirs->inode == mine->inode;
            if (same)
                return files[j].namedBy + " and " + files[i].namedBy + " name the same file " + files[i].path +
                       ": each must be a file of its own";
        }
    }
    return {};
}
