/*
 * addNamePair appends each pair, and mapName scans from the front, so an earlier duplicate
 * localName hides every later one.
 */
#include "app/Namelists.h"

bool addNamePair(TFileNameList& list, const std::string& localName, const std::string& ftpName) {
    list.pairs_.push_back(TFileNamePair{localName, ftpName});
    return true;
}

std::string mapName(const TFileNameList& list, const std::string& name) {
    for (const TFileNamePair& pair : list.pairs()) {
        if (pair.localName == name) return pair.ftpName;
    }
    return name;
}
