/*
 * Recognises a stream that is the journal by comparing JOURNAL_STREAM with the stream's device and
 * inode, and marks each line of a text with a syslog priority.
 */
#include "platform/system/journal.h"

#include <cstdlib>
#include <sys/stat.h>

bool isJournalStream(std::FILE* stream) {
    const char* named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr || stream == nullptr) return false;
    struct stat status {};
    if (::fstat(::fileno(stream), &status) != 0) return false;
    return std::string(named) == std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

std::string withJournalPriority(const std::string& text, JournalPriority priority) {
    const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
    std::string out = prefix;
    for (char c : text) {
        out += c;
        // A text ending in a newline also ends with a bare prefix.
        if (c == '\n') out += prefix;
    }
    return out;
}
