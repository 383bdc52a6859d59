// One entry of a server folder as the engine reads it, whatever the
// protocol that listed it.
#pragma once

#include <cstdint>
#include <string>

// One entry of a server folder's listing.
// The members are laid out widest first: a folder of millions of entries
// is held whole in memory.
struct RemoteEntry {
    enum class Kind : uint8_t { File, Folder, Link, Other };
    std::string name;       // the bare name, as the server spells it (may hold blanks, non-ASCII bytes)
    int64_t size = -1;      // -1 when the line gives none
    int64_t modified = 0;   // seconds since the epoch, the listed time read as UTC
    // The server's identity of the entry as a hash (0 without one; FTP:
    // MLSD's "unique" fact): two folders with one value are one folder
    // reached twice, through a link the server does not show.
    uint64_t unique = 0;
    // How far the listed time may lie below the true time, in seconds:
    // 1 for an exact time (fractions dropped), 60 for a listed time of day,
    // 86400 for a listed date with a year and no time.
    int32_t precision = 1;
    Kind kind = Kind::File;
    bool hasTime = false;
    bool operator==(const RemoteEntry&) const = default;
};
