// A file replaced whole or not at all: a reader sees the old content or the
// new, never a part.
#pragma once

#include <string>

// Writes text to a hidden name beside path, flushes it to the disk, and
// renames it over path. "" when done, else why not (the old file stays).
std::string replaceFileAtomically(const std::string& path, const std::string& text);
