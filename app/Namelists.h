// The directory-name map: local directory names that get another name on the server.
#pragma once

#include <string>
#include <vector>

struct TFileNamePair {
    std::string localName;  // a local directory name, as written in the configuration
    std::string ftpName;    // the name to use on the server instead
};

// The pairs in the order they were added (the order of the keys in the file).
class TFileNameList {
public:
    const std::vector<TFileNamePair>& pairs() const { return pairs_; }
    const TFileNamePair* lastPair() const { return pairs_.empty() ? nullptr : &pairs_.back(); }
    size_t size() const { return pairs_.size(); }

private:
    friend bool addNamePair(TFileNameList& list, const std::string& localName, const std::string& ftpName);
    std::vector<TFileNamePair> pairs_;
};

// Appends a pair holding copies of the two texts; it becomes the list's lastPair.
bool addNamePair(TFileNameList& list, const std::string& localName, const std::string& ftpName);

// The server name for a local directory name: the ftpName of the first pair
// whose localName equals name byte for byte (letter case counts), else name.
std::string mapName(const TFileNameList& list, const std::string& name);
