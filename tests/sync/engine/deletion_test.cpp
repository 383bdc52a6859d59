// What folder mode may delete: with delete_missing only what a complete
// listing showed; nothing as missing from a listing cut short, nothing below
// a folder whose listing failed, nothing through a link; and a plan larger
// than the limits makes no deletion at all.
#include "case_names.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Fault = FakeServer::Fault;

// The local tree a.txt, sub/b.txt; the server holds those and, missing
// locally, extra.txt, sub/extra.txt and the folder gone/ with x.txt and
// deeper/y.txt.
class Deletion : public EngineTest {
protected:
    // Exact listed times let a.txt and sub/b.txt match their local copies from the listing alone,
    // so in every row the only writes left to check are deletions: four server-only files, and
    // gone/ with gone/deeper as two folder removals.
    void SetUp() override {
        policy.deleteMissing = true;
        server.settings.abilities.exactTimes = true;
        local.file("a.txt", "aaa");
        local.file("sub/b.txt", "bbb");
        server.addFile("/site/a.txt", "aaa", localTime);
        server.addFile("/site/sub/b.txt", "bbb", localTime);
        server.addFile("/site/extra.txt", "e", localTime);
        server.addFile("/site/sub/extra.txt", "e", localTime);
        server.addFile("/site/gone/x.txt", "x", localTime);
        server.addFile("/site/gone/deeper/y.txt", "y", localTime);
    }

    // Sorted so that a row's expectation does not depend on the order in which the deletions were
    // issued; folder removals are compared unsorted in the test, where their order matters.
    std::vector<std::string> pathsOf(const std::vector<FakeServer::Operation>& operations, const std::string& name) {
        std::vector<std::string> paths;
        for (const FakeServer::Operation& operation : only(operations, {name})) paths.push_back(operation.path());
        std::sort(paths.begin(), paths.end());
        return paths;
    }
};

// One row of the table: setUp, when set, runs after the fixture's SetUp and before the run, so it
// can add faults, files or limits.
struct Hold {
    std::string label;
    std::function<void(FakeServer&, SyncPolicy&)> setUp;
    std::vector<std::string> deletedFiles;    // sorted
    std::vector<std::string> removedFolders;  // in order: deepest first
    std::vector<std::string> criticalLines;
    // How many deletions the run is expected to hold back; only the rows that pass a limit expect
    // any.
    int heldBack = 0;
};

class WhatIsDeleted : public Deletion, public ::testing::WithParamInterface<Hold> {};

TEST_P(WhatIsDeleted, AsTheListingsAndLimitsAllow) {
    const Hold row = GetParam();
    if (row.setUp) row.setUp(server, policy);
    const std::vector<FakeServer::Operation> operations = runFolderMode();

    EXPECT_EQ(pathsOf(operations, "deleteFile"), row.deletedFiles);
    std::vector<std::string> removed;
    // Kept in the order issued: the rows expect gone/deeper before gone/, so a folder is removed
    // only after what it holds.
    for (const FakeServer::Operation& operation : only(operations, {"removeFolder"})) removed.push_back(operation.path());
    EXPECT_EQ(removed, row.removedFolders);
    EXPECT_EQ(log.criticalTexts(), row.criticalLines);
    EXPECT_EQ(counts.heldBack, row.heldBack);
    // Only file deletions count as deleted missing: with complete listings four files go and the
    // count is 4, while the two folder removals add nothing.
    EXPECT_EQ(counts.deletedMissing, static_cast<int>(row.deletedFiles.size()));
    // The local files are never touched.
    EXPECT_EQ(server.entry("/site/a.txt")->bytes, "aaa");
    EXPECT_EQ(server.entry("/site/sub/b.txt")->bytes, "bbb");
    // Even rows whose listing was refused expect no failure; a failed listing appears as a
    // critical line, not in the failed count.
    EXPECT_EQ(counts.failed, 0);
}

// Sorted, as pathsOf returns them.
const std::vector<std::string> allFiles = {"/site/extra.txt", "/site/gone/deeper/y.txt", "/site/gone/x.txt",
                                           "/site/sub/extra.txt"};
const std::vector<std::string> allFolders = {"/site/gone/deeper", "/site/gone"};

// The limit rows count differently. With max_delete the plan is 6 (the four files plus the two
// folders), so 5 blocks it all and 6 lets it through. The max_delete_percent row expects 4 planned
// and 4 held back, the file deletions alone. Passing a limit holds back the whole plan rather than
// deleting up to the limit.
INSTANTIATE_TEST_SUITE_P(
    Rows, WhatIsDeleted,
    ::testing::Values(
        Hold{"complete listings", nullptr, allFiles, allFolders, {}},
        // The listing of /site shows a.txt and extra.txt: nothing in it is
        // missing, and no server-only folder is known; sub/ (not shown) is
        // listed all the same, completely, so what it lacks goes.
        Hold{"the root listing cut short", [](FakeServer& s, SyncPolicy&) { s.inject("list", "/site", Fault::cut(2)); },
             {"/site/sub/extra.txt"}, {}, {}},
        // sub/ shows b.txt and extra.txt, and not z.txt.
        Hold{"a cut listing below",
             [](FakeServer& s, SyncPolicy&) {
                 s.addFile("/site/sub/z.txt", "z", localTime);
                 s.inject("list", "/site/sub", Fault::cut(2));
             },
             {"/site/extra.txt", "/site/gone/deeper/y.txt", "/site/gone/x.txt"}, allFolders, {}},
        Hold{"a mirrored folder's listing failed",
             [](FakeServer& s, SyncPolicy&) { s.inject("list", "/site/sub", Fault::refuse()); },
             {"/site/extra.txt", "/site/gone/deeper/y.txt", "/site/gone/x.txt"}, allFolders,
             {"Problem while listing ftp directory /site/sub: list /site/sub: refused"}},
        Hold{"a server-only folder's listing failed",
             [](FakeServer& s, SyncPolicy&) { s.inject("list", "/site/gone", Fault::refuse()); },
             {"/site/extra.txt", "/site/sub/extra.txt"}, {},
             {"Problem while listing ftp directory /site/gone: list /site/gone: refused"}},
        Hold{"a listing below a server-only folder failed",
             [](FakeServer& s, SyncPolicy&) { s.inject("list", "/site/gone/deeper", Fault::refuse()); },
             {"/site/extra.txt", "/site/gone/x.txt", "/site/sub/extra.txt"}, {},
             {"Problem while listing ftp directory /site/gone/deeper: list /site/gone/deeper: refused"}},
        Hold{"max_delete below the plan", [](FakeServer&, SyncPolicy& p) { p.maxDelete = 5; }, {}, {},
             {"6 deletions planned, more than max_delete allows (5): none was made"}, 6},
        Hold{"max_delete as large as the plan", [](FakeServer&, SyncPolicy& p) { p.maxDelete = 6; }, allFiles,
             allFolders, {}},
        Hold{"max_delete_percent below the plan", [](FakeServer&, SyncPolicy& p) { p.maxDeletePercent = 50; }, {},
             {}, {"4 deletions planned, more than max_delete_percent allows (50% of 6): none was made"}, 4},
        Hold{"without delete_missing", [](FakeServer&, SyncPolicy& p) { p.deleteMissing = false; }, {}, {}, {}}),
    ByLabel());

TEST_F(Deletion, AnOldFileIsHeldBackWithTheMissingOnes) {
    local.file("old.txt", "old", localTime, true);
    server.addFile("/site/old.txt", "old", localTime);
    policy.maxDelete = 1;
    const std::vector<FakeServer::Operation> operations = runFolderMode();
    EXPECT_TRUE(only(operations, {"deleteFile", "removeFolder"}).empty());
    EXPECT_EQ(counts.heldBack, 7);
    EXPECT_TRUE(server.entry("/site/old.txt"));
}

// A link to a folder elsewhere on the server, where the tree has a folder
// of that name, or none.
class Links : public EngineTest {
protected:
    // /site/ln points at /elsewhere, outside the mirrored root; shared.txt there holds an old
    // copy, so an upload that went through the link would show up as changed bytes.
    void SetUp() override {
        policy.deleteMissing = true;
        server.settings.abilities.exactTimes = true;
        local.file("a.txt", "aaa");
        server.addFile("/site/a.txt", "aaa", localTime);
        server.addFile("/elsewhere/keep.txt", "keep", localTime);
        server.addFile("/elsewhere/shared.txt", "old copy", localTime);
        server.addLink("/site/ln", "/elsewhere");
    }

    // The three checks every link test uses: /elsewhere keeps its files and bytes as set up, no
    // operation touches a path below /site/ln, and no listing names /site/ln itself.
    void expectElsewhereUntouched(const std::vector<FakeServer::Operation>& operations) {
        EXPECT_EQ(server.filesBelow("/elsewhere"),
                  (std::map<std::string, std::string>{{"keep.txt", "keep"}, {"shared.txt", "old copy"}}));
        for (const FakeServer::Operation& operation : operations) {
            if (operation.name == "connect") continue;
            EXPECT_FALSE(operation.path().starts_with("/site/ln/")) << operation.name << " " << operation.path();
        }
        for (const FakeServer::Operation& operation : only(operations, {"list", "listMany"}))
            EXPECT_EQ(std::count(operation.paths.begin(), operation.paths.end(), "/site/ln"), 0) << "never listed";
    }
};

// The tree has ln/ as a folder while the server shows a link; the new copy of shared.txt stays out
// of /elsewhere, and the run logs one critical line and leaves the link in place.
TEST_F(Links, AMirroredFolderThatIsAShownLinkIsLeftAlone) {
    local.file("ln/shared.txt", "new copy");
    const std::vector<FakeServer::Operation> operations = runFolderMode();
    expectElsewhereUntouched(operations);
    EXPECT_EQ(log.criticalTexts(), std::vector<std::string>{"The FTP folder /site/ln is a link on the server: nothing "
                                                            "is uploaded to it or deleted from it"});
    EXPECT_EQ(server.entry("/site/ln")->kind, RemoteEntry::Kind::Link);
}

// With no local ln/, the link is a server-only name and goes by one deleteFile on the link itself,
// not by emptying and removing a folder, so /elsewhere keeps both of its files.
TEST_F(Links, AServerOnlyLinkIsRemovedAsAFileNeverEmptied) {
    const std::vector<FakeServer::Operation> operations = runFolderMode();
    expectElsewhereUntouched(operations);
    // The link itself is a name with no local counterpart; what it points to stays.
    EXPECT_EQ(only(operations, {"deleteFile"}).size(), 1u);
    EXPECT_FALSE(server.entry("/site/ln"));
}

// Here the listing shows ln as a folder and may hide links, so the engine asks linksIn once.
// Having learned that ln is a link, it neither lists it nor deletes or removes it, unlike the test
// above where ln was shown as a link and deleted.
TEST_F(Links, AServerOnlyLinkShownAsAFolderIsNeitherListedNorRemoved) {
    server.settings.linksShownAsFolders = true;
    server.settings.abilities.listingMayHideLinks = true;
    const std::vector<FakeServer::Operation> operations = runFolderMode();
    expectElsewhereUntouched(operations);
    EXPECT_EQ(only(operations, {"linksIn"}).size(), 1u);
    EXPECT_TRUE(only(operations, {"deleteFile", "removeFolder"}).empty());
    EXPECT_EQ(server.entry("/site/ln")->kind, RemoteEntry::Kind::Link);
}

// When linksIn for /site is refused, the engine cannot tell which folders are links, so it makes
// no deletion or removal below /site, and the log says why.
TEST_F(Links, AServerOnlyLinkShownAsAFolderStaysWhenItsLinksCannotBeRead) {
    server.settings.linksShownAsFolders = true;
    server.settings.abilities.listingMayHideLinks = true;
    server.inject("linksIn", "/site", Fault::refuse());
    const std::vector<FakeServer::Operation> operations = runFolderMode();
    expectElsewhereUntouched(operations);
    EXPECT_TRUE(only(operations, {"deleteFile", "removeFolder"}).empty());
    EXPECT_TRUE(log.has("Nothing below /site is deleted: its LIST, which shows links, failed (linksIn /site: refused)"));
}

// The server's listing shows the link as a folder, and the tree has a
// folder of that name; beside it, or not, a server-only folder.
class HiddenLink : public Links, public ::testing::WithParamInterface<bool> {};

// Both rows expect the same single critical line and an untouched /elsewhere; in the Beside row,
// what happens to the server-only other/ is not checked.
TEST_P(HiddenLink, AMirroredFolderThatIsAHiddenLinkIsLeftAlone) {
    const bool serverOnlyBeside = GetParam();
    server.settings.linksShownAsFolders = true;
    server.settings.abilities.listingMayHideLinks = true;
    if (serverOnlyBeside) server.addFile("/site/other/o.txt", "o", localTime);
    local.file("ln/shared.txt", "a newer copy");
    const std::vector<FakeServer::Operation> operations = runFolderMode();
    expectElsewhereUntouched(operations);
    EXPECT_EQ(log.criticalTexts(), std::vector<std::string>{"The FTP folder /site/ln is a link on the server: nothing "
                                                            "is uploaded to it or deleted from it"});
}

INSTANTIATE_TEST_SUITE_P(ServerOnlyFolderBeside, HiddenLink, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return row.param ? std::string("Beside") : std::string("Alone");
                         });

}  // namespace
