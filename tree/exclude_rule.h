// The exclude patterns: which local entries, and which server entries
// mirroring them, a run leaves alone.
#pragma once

#include <string>
#include <vector>

// Glob patterns that keep entries out of a run, matched against paths
// relative to the local root ("/"-separated, no leading "/").
class ExcludeRule {
public:
    ExcludeRule() = default;
    // Comma-separated patterns; blanks around each are dropped, empty ones ignored.
    static ExcludeRule parse(const std::string& patterns);
    // A pattern ending in "/" matches folders only. A pattern without a "/"
    // (after that) matches an entry's own name at any depth ("*.tmp", ".git/").
    // A pattern with a "/" matches the whole relative path ("cache/*",
    // "site/old/*.bak"); a leading "/" only anchors it at the root. '*' and '?'
    // never match "/"; "[...]" classes as in fnmatch. Case-sensitive.
    // Only the entry itself is judged: the content of an excluded folder is
    // left out because the walk does not go into it.
    bool excludes(const std::string& relativePath, bool isFolder) const;
    bool empty() const { return patterns_.empty(); }
    const std::vector<std::string>& patterns() const { return patterns_; }

private:
    struct Pattern {
        std::string glob;  // without the trailing "/" and the anchoring "/"
        bool foldersOnly;
        bool wholePath;
    };
    std::vector<Pattern> compiled_;
    std::vector<std::string> patterns_;  // as written, blanks around them dropped
};
