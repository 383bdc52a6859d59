// What every fuzz target uses to report a broken invariant.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Ends the run with a finding when the condition does not hold.
inline void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// An exception's message as what() shows it: up to its first NUL.
inline std::string asCString(const std::string& text) { return text.substr(0, text.find('\0')); }
