/*
 * Checks ExcludeRule::parse on a comma-separated list and excludes() on a relative path plus a
 * folder flag. A pattern without a slash matches the entry's own name at any depth, and one with
 * an inner slash must match the whole path from the root. A trailing slash limits a pattern to
 * folders, and a leading one anchors it at the root. '*', '?' and bracket classes never cross a
 * slash, letter case counts, and a backslash makes the next character literal. The last test
 * checks how blanks and empty items are dropped from the list.
 */
#include "tree/exclude_rule.h"
#include "case_names.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// One row: patterns is the raw list text as parse receives it, path is relative with forward
// slashes, and excluded is the verdict expected from excludes.
struct ExcludeCase {
    const char* label;
    const char* patterns;
    const char* path;
    bool isFolder;
    bool excluded;
};
// Google Test prints a parameter through PrintTo when one is declared for its type, so a failing
// row is shown by its label instead of as raw bytes.
void PrintTo(const ExcludeCase& row, std::ostream* out) { *out << row.label; }

// Named values for the isFolder column keep the rows readable.
constexpr bool folder = true;
constexpr bool file = false;

class ExcludeRuleMatch : public ::testing::TestWithParam<ExcludeCase> {};

TEST_P(ExcludeRuleMatch, JudgesTheEntry) {
    const ExcludeCase& row = GetParam();
    // A failure repeats the patterns, the kind of entry and the path, so the inputs behind a
    // broken row show without looking it up.
    EXPECT_EQ(ExcludeRule::parse(row.patterns).excludes(row.path, row.isFolder), row.excluded)
        << "\"" << row.patterns << "\" on " << (row.isFolder ? "folder " : "file ") << row.path;
}

// In the row "star backtracks", on aab the '*' first takes nothing, fails at the second 'a', then
// retries taking one 'a' so that "ab" matches the rest. An unclosed '[' is plain text, and a ']'
// straight after '[' is a member of the class.
INSTANTIATE_TEST_SUITE_P(
    Table, ExcludeRuleMatch,
    ::testing::Values(
        // A pattern without "/": the entry's own name, at any depth.
        ExcludeCase{"name at the root", "*.tmp", "a.tmp", file, true},
        ExcludeCase{"name deep down", "*.tmp", "deep/er/a.tmp", file, true},
        ExcludeCase{"name pattern on a folder", "*.tmp", "deep/x.tmp", folder, true},
        ExcludeCase{"name with more after it", "*.tmp", "a.tmp.bak", file, false},
        ExcludeCase{"folder part of the path is not the name", "*.tmp", "x.tmp/a.txt", file, false},
        ExcludeCase{"star takes a leading dot", "*", ".hidden", file, true},
        ExcludeCase{"letter case counts", "*.TMP", "a.tmp", file, false},
        // A trailing "/": folders only.
        ExcludeCase{"folders-only pattern on a folder", ".git/", ".git", folder, true},
        ExcludeCase{"folders-only pattern on a deep folder", ".git/", "src/lib/.git", folder, true},
        ExcludeCase{"folders-only pattern on a file", ".git/", ".git", file, false},
        // A "/" inside: the whole relative path.
        ExcludeCase{"path pattern", "cache/*", "cache/a.txt", file, true},
        ExcludeCase{"path pattern on a folder in it", "cache/*", "cache/sub", folder, true},
        ExcludeCase{"star stops at a slash", "cache/*", "cache/sub/a.txt", file, false},
        ExcludeCase{"path pattern not at depth", "cache/*", "site/cache/a.txt", file, false},
        ExcludeCase{"path pattern on the folder itself", "cache/*", "cache", folder, false},
        ExcludeCase{"path pattern with a name glob", "site/old/*.bak", "site/old/a.bak", file, true},
        ExcludeCase{"path pattern one level too deep", "site/old/*.bak", "site/old/x/a.bak", file, false},
        ExcludeCase{"question mark stops at a slash", "x/a?b", "x/a/b", file, false},
        ExcludeCase{"class with a slash in a path pattern", "cache/[^/]*", "cache/a.txt", file, true},
        ExcludeCase{"class never takes a slash", "x/a[/]b", "x/a/b", file, false},
        ExcludeCase{"path pattern folders only", "site/old/", "site/old", folder, true},
        ExcludeCase{"path pattern folders only on a file", "site/old/", "site/old", file, false},
        // A leading "/": anchored at the root.
        ExcludeCase{"anchored folder", "/build/", "build", folder, true},
        ExcludeCase{"anchored folder not below the root", "/build/", "src/build", folder, false},
        ExcludeCase{"unanchored folder below the root", "build/", "src/build", folder, true},
        ExcludeCase{"anchored name", "/*.log", "run.log", file, true},
        ExcludeCase{"anchored name below the root", "/*.log", "logs/run.log", file, false},
        // Wildcards and classes.
        ExcludeCase{"question mark is one character", "?.txt", "a.txt", file, true},
        ExcludeCase{"question mark is not two", "?.txt", "ab.txt", file, false},
        ExcludeCase{"class", "[abc].txt", "b.txt", file, true},
        ExcludeCase{"class misses", "[abc].txt", "d.txt", file, false},
        ExcludeCase{"negated class", "[!abc].txt", "d.txt", file, true},
        ExcludeCase{"negated class with caret", "[^abc].txt", "a.txt", file, false},
        ExcludeCase{"range", "[a-c]x", "bx", file, true},
        ExcludeCase{"bracket first in a class", "[]x]", "]", file, true},
        ExcludeCase{"named class", "[[:digit:]]*", "7up", file, true},
        ExcludeCase{"named class misses", "[[:digit:]]*", "up7", file, false},
        ExcludeCase{"unclosed bracket is literal", "[ab", "[ab", file, true},
        ExcludeCase{"escaped star is literal", "\\*.txt", "*.txt", file, true},
        ExcludeCase{"escaped star matches only itself", "\\*.txt", "a.txt", file, false},
        ExcludeCase{"stars on both sides", "*~*", "a~b", file, true},
        ExcludeCase{"star backtracks", "*ab", "aab", file, true},
        // The list.
        ExcludeCase{"second of a list with blanks", " *.tmp , *.bak ,, ", "old/a.bak", file, true},
        ExcludeCase{"none of a list", " *.tmp , *.bak ,, ", "a.txt", file, false},
        ExcludeCase{"no patterns", "", "a.txt", file, false},
        ExcludeCase{"slash alone names nothing", "/", "a", folder, false}),
    ByLabel());

// patterns() returns each item trimmed and in order, with blank and whitespace-only items removed.
TEST(ExcludeRuleMatch, KeepsThePatternsAsWritten) {
    const ExcludeRule rule = ExcludeRule::parse(" *.tmp ,\t, cache/* ,.git/,");
    EXPECT_EQ(rule.patterns(), (std::vector<std::string>{"*.tmp", "cache/*", ".git/"}));
    EXPECT_FALSE(rule.empty());
    EXPECT_TRUE(ExcludeRule::parse(" , ,\t").empty());
    // A default-constructed rule has no patterns and so excludes nothing.
    EXPECT_TRUE(ExcludeRule().empty());
    EXPECT_FALSE(ExcludeRule().excludes("a.txt", false));
}

}  // namespace
