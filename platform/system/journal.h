// The system journal as a process's standard output or error: systemd names
// such a stream in JOURNAL_STREAM ("device:inode"), and reads a "<N>" before
// a line as that line's syslog priority.
#pragma once

#include <cstdio>
#include <string>

enum class JournalPriority { Error = 3, Warning = 4, Info = 6 };

// Whether the stream is the one JOURNAL_STREAM names.
bool isJournalStream(std::FILE* stream);

// Every line of the text with the priority before it.
std::string withJournalPriority(const std::string& text, JournalPriority priority);
