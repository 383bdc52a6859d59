// Server paths as the engine builds them: "/" between the parts, the root "/".
#pragma once

#include <string>

// The folder that holds the path: everything before its last "/".
inline std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// The entry name in folder.
inline std::string childPath(const std::string& folder, const std::string& name) {
    return (folder.empty() || folder.back() != '/') ? folder + "/" + name : folder + name;
}
