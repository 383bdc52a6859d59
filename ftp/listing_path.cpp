/*
 * Puts a backslash before each space of a remote path; a path without spaces comes back unchanged.
 */
#include "ftp/listing_path.h"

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
