// The path the server is asked about in one LIST per file.
#pragma once

#include <string>

// remotePath with a "\" inserted before every space: servers that read the
// escape find the file; others take the backslash literally and find nothing.
std::string escapeSpaces(const std::string& remotePath);
