// The compact store of a folder's listing: names read back whole, also
// across the blocks they are kept in, sorted with the listing's order kept
// among equal names, and found by name.
#include "sync/listed_entries.h"

#include <gtest/gtest.h>
#include <string>

namespace {

RemoteEntry entry(const std::string& name, int64_t size, RemoteEntry::Kind kind = RemoteEntry::Kind::File) {
    RemoteEntry e;
    e.name = name;
    e.size = size;
    e.kind = kind;
    e.hasTime = true;
    e.modified = 1700000000 + size;
    e.precision = 60;
    e.unique = 7;
    return e;
}

TEST(ListedEntries, SortedByNameTheFirstOfEqualNamesIsFound) {
    ListedEntries list;
    list.add(entry("b.txt", 1));
    list.add(entry("a b.txt", 2));
    list.add(entry("b.txt", 3));  // a server that lists a name twice: the first counts
    list.add(entry("photos", 4, RemoteEntry::Kind::Folder));
    list.sortByName();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "a b.txt");
    const std::optional<ListedEntries::Entry> b = list.find("b.txt");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size, 1);
    EXPECT_EQ(b->modified, 1700000001);
    EXPECT_EQ(b->precision, 60);
    EXPECT_TRUE(b->hasTime);
    EXPECT_EQ(b->unique, 7u);
    EXPECT_EQ(list.find("photos")->kind, RemoteEntry::Kind::Folder);
    EXPECT_FALSE(list.find("b.tx").has_value());
    EXPECT_FALSE(list.find("c").has_value());
}

TEST(ListedEntries, NamesSpanningManyBlocksReadBackWhole) {
    ListedEntries list;
    // 64 KiB names, the longest a listing line allows: a few per block.
    for (int i = 0; i < 40; ++i) list.add(entry(std::string(64 * 1024 - 1, static_cast<char>('a' + i % 26)) + std::to_string(i), i));
    list.sortByName();
    size_t count = 0;
    for (const ListedEntries::Entry e : list) {
        const int i = static_cast<int>(e.size);
        EXPECT_EQ(e.name, std::string(64 * 1024 - 1, static_cast<char>('a' + i % 26)) + std::to_string(i));
        ++count;
    }
    EXPECT_EQ(count, 40u);
}

}  // namespace

namespace {

// A sorted listing keeps only the bytes of its names; names added after the
// sort (and an empty one) still read back whole beside the earlier ones.
TEST(ListedEntries, NamesAddedAfterTheSortReadBackBesideTheEarlierOnes) {
    ListedEntries list;
    list.add(entry("m.txt", 1));
    list.add(entry("c.txt", 2));
    list.sortByName();
    list.add(entry("", 3));
    list.add(entry("z.txt", 4));
    list.add(entry("a.txt", 5));
    list.sortByName();
    std::vector<std::string> names;
    for (const ListedEntries::Entry e : list) names.emplace_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"", "a.txt", "c.txt", "m.txt", "z.txt"}));
    ASSERT_TRUE(list.find("m.txt").has_value());
    EXPECT_EQ(list.find("m.txt")->size, 1);
}

}  // namespace
