// The one-lookup-per-file mode against the fake: one lookup per file, each
// upload straight to its name, a link in a file's place removed before the
// file is created anew, never written through.
#include "engine_fixture.h"

#include <gtest/gtest.h>

namespace {

// Six local files give six lookups, and the counts follow from them: found 4 (same, changed, old,
// link), fresh 1 (new), replaced 2 (changed, and link, whose link gives way to a real file) and
// deleted 1 (old.txt, which the age rule marks old). gone.txt is marked old too, but it is absent
// from the server, so nothing happens to it.
TEST_F(EngineTest, FileModeLooksUpEachFileAndActsOnItsName) {
    local.file("new.txt", "new");
    local.file("same.txt", "same");
    local.file("changed.txt", "changed!");
    local.file("old.txt", "o", localTime, true);
    local.file("gone.txt", "g", localTime, true);
    local.file("link.txt", "data");
    server.addFile("/site/same.txt", "same", localTime);
    server.addFile("/site/changed.txt", "old", localTime);
    server.addFile("/site/old.txt", "o", localTime);
    server.addFile("/elsewhere/target.txt", "target", localTime);
    server.addLink("/site/link.txt", "/elsewhere/target.txt");

    const std::vector<FakeServer::Operation> operations = runFileMode();

    EXPECT_EQ(server.filesBelow("/site"), (std::map<std::string, std::string>{
                                              {"changed.txt", "changed!"},
                                              {"link.txt", "data"},
                                              {"new.txt", "new"},
                                              {"same.txt", "same"},
                                          }));
    EXPECT_EQ(server.entry("/elsewhere/target.txt")->bytes, "target");
    EXPECT_EQ(only(operations, {"lookUp"}).size(), 6u);
    // Each upload goes straight to its name: no temporary name to rename, no separate time to set,
    // no folder to make.
    EXPECT_TRUE(only(operations, {"rename", "setTime", "makeFolder"}).empty());

    std::vector<std::string> writes;
    for (const FakeServer::Operation& operation : only(operations, {"upload", "deleteFile"}))
        writes.push_back(operation.name + " " + operation.path() + (operation.exclusive ? " exclusive" : ""));
    std::sort(writes.begin(), writes.end());
    EXPECT_EQ(writes, (std::vector<std::string>{"deleteFile /site/link.txt", "deleteFile /site/old.txt",
                                                "upload /site/changed.txt", "upload /site/link.txt exclusive",
                                                "upload /site/new.txt"}));
    // The order is kept per path, so finding the link deleted before the upload shows the target
    // was never written through, which target.txt's unchanged bytes confirm above.
    const std::vector<FakeServer::Operation> atLink = [&] {
        std::vector<FakeServer::Operation> found;
        for (const FakeServer::Operation& operation : only(operations, {"upload", "deleteFile"}))
            if (operation.path() == "/site/link.txt") found.push_back(operation);
        return found;
    }();
    EXPECT_EQ(namesOf(atLink), (std::vector<std::string>{"deleteFile", "upload"})) << "the link goes first";

    EXPECT_EQ(counts.found, 4);
    EXPECT_EQ(counts.fresh, 1);
    EXPECT_EQ(counts.replaced, 2);
    EXPECT_EQ(counts.deleted, 1);
    EXPECT_EQ(counts.failed, 0);
}

// Unlike folder mode, which makes no deletion once a limit is passed, file mode deletes up to
// max_delete: of three old files one goes and two are held back, with a single critical line.
TEST_F(EngineTest, FileModeMaxDeleteHoldsBackTheDeletionsBeyondIt) {
    policy.maxDelete = 1;
    for (const std::string name : {"a.txt", "b.txt", "c.txt"}) {
        local.file(name, "x", localTime, true);
        server.addFile("/site/" + name, "x", localTime);
    }
    const std::vector<FakeServer::Operation> operations = runFileMode();
    EXPECT_EQ(only(operations, {"deleteFile"}).size(), 1u);
    EXPECT_EQ(counts.deleted, 1);
    EXPECT_EQ(counts.heldBack, 2);
    EXPECT_EQ(log.criticalTexts(), std::vector<std::string>{"2 deletions held back: max_delete allows 1"});
}

}  // namespace
