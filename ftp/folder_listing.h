// The reading of a server folder's listing, line by line (MLSD, or LIST in
// the Unix or the DOS form), and of the FTP time texts: pure functions over
// text that never throw, whatever the server sends.
#pragma once

#include "sync/remote_entry.h"

#include <cstdint>
#include <optional>
#include <string>

// Every reader below gives nothing for a name that no entry of a folder can
// have: one holding "/", NUL, CR or LF.

// A line of an MLSD answer (RFC 3659): "fact=value;fact=value; name".
// Facts are case-insensitive: type (file, dir, cdir, pdir, OS.unix=slink:..., OS.unix=symlink -> Link, anything else Other),
// size (also sizd for folders is ignored), modify (YYYYMMDDHHMMSS[.fraction], UTC),
// unique (kept as a hash).
// Nothing for cdir/pdir entries, for "." and "..", and for lines that cannot be read (no "; " before the name, empty name, bad numbers).
// A line without a type fact gives an Other entry.
std::optional<RemoteEntry> parseMlsdLine(const std::string& line);

// A Unix-style LIST line: "drwxr-xr-x 2 owner group 4096 Dec 17 08:15 name",
// also without the group column, with "Dec 17  2025" (year, precision 86400),
// and the name with blanks kept exactly (the text after the single blank that
// follows the time/year column). First character 'd' -> Folder, 'l' -> Link
// (the name is cut before " -> "), '-' -> File, other -> Other. A date without
// a year lies in the year that puts it no more than one day after nowUtc
// (so in the last twelve months). Nothing for "total N" lines, blanks, "." and "..", and unreadable lines.
std::optional<RemoteEntry> parseUnixListLine(const std::string& line, int64_t nowUtc);

// A DOS-style LIST line: "12-17-26  08:15AM       <DIR>          name" or
// "12-17-26  08:15PM              1234 name" (also 4-digit years "12-17-2026",
// and 24-hour "08:15" without AM/PM). Two-digit years below 70 are 20xx.
// 12:xxAM is 00:xx, 12:xxPM is 12:xx. Precision 60. Name with blanks kept.
std::optional<RemoteEntry> parseDosListLine(const std::string& line);

// Either LIST form, whichever the line is (DOS when it starts with a date of digits and '-').
std::optional<RemoteEntry> parseListLine(const std::string& line, int64_t nowUtc);

// The time of an MDTM reply's text "YYYYMMDDHHMMSS" or with ".fraction" (the part after "213 "), as UTC seconds; nothing when unreadable or out of range.
std::optional<int64_t> parseFtpTime(const std::string& text);
// UTC seconds as "YYYYMMDDHHMMSS" (for MFMT and MDTM with a time argument).
// A moment outside the years 0000 to 9999 is given as the nearest end of that range.
std::string ftpTimeText(int64_t utcSeconds);

// Whether one line of a LIST answer about one file names that file: the line
// is the name, or ends with it right after a blank or a "/"; for a link line
// (first character 'l') the name may instead stand before " -> ". A line
// naming another file (a server that expanded *, ? or [...] in the path)
// does not count. CR and trailing blanks/tabs of the line are ignored.
bool lineNamesFile(const std::string& line, const std::string& name);
