/*
 * Checks mapName against a TFileNameList: the first pair whose name matches exactly, case
 * included, gives its local name, and a name with no match comes back unchanged.
 */
#include "app/Namelists.h"

#include <gtest/gtest.h>

TEST(Namelists, FirstExactMatchWinsAndCaseCounts) {
    TFileNameList list;
    addNamePair(list, "my docs", "mydocs");
    addNamePair(list, "Docs", "D");
    addNamePair(list, "my docs", "second");
    addNamePair(list, "empty", "");
    EXPECT_EQ(list.lastPair()->localName, "empty");
    EXPECT_EQ(mapName(list, "my docs"), "mydocs");
    EXPECT_EQ(mapName(list, "My Docs"), "My Docs");
    EXPECT_EQ(mapName(list, "docs"), "docs");
    EXPECT_EQ(mapName(list, "empty"), "");
    EXPECT_EQ(mapName(TFileNameList{}, "x"), "x");
}
