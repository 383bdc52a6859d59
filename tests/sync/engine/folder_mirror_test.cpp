// Folder mode mirrors a tree onto the fake server, over the shapes a
// transport may have (one connection, several, lanes, batched listings),
// and a second run over an unchanged tree writes nothing.
#include "case_names.h"
#include "engine_fixture.h"
#include "sync/folder_plan.h"
#include "sync/server_paths.h"

#include <gtest/gtest.h>

namespace {

struct Shape {
    std::string label;
    int connections = 1;
    int lanes = 1;
    bool listsInBatches = false;
    bool timeWithUpload = false;
    std::chrono::milliseconds slow{0};  // every upload; only lets the workers overlap
};

class MirrorTree : public EngineTest, public ::testing::WithParamInterface<Shape> {
protected:
    void SetUp() override {
        const Shape shape = GetParam();
        policy.connections = shape.connections;
        server.settings.lanes = shape.lanes;
        server.settings.abilities.listsInBatches = shape.listsInBatches;
        server.settings.abilities.timeWithUpload = shape.timeWithUpload;
        server.settings.abilities.exactTimes = true;
        if (shape.slow.count() > 0) server.inject("upload", "", FakeServer::Fault::slow(shape.slow));
        local.file("a.txt", patterned(300, 1));
        local.file("docs/b.txt", patterned(70, 2));
        local.file("docs/deep/c.txt", "");
        local.folder("empty");
    }
};

TEST_P(MirrorTree, FoldersParentsFirstFilesThroughATemporaryNameTimesSet) {
    const Shape shape = GetParam();
    const std::vector<FakeServer::Operation> operations = runFolderMode();

    EXPECT_EQ(server.filesBelow("/site"), (std::map<std::string, std::string>{
                                              {"a.txt", patterned(300, 1)},
                                              {"docs/b.txt", patterned(70, 2)},
                                              {"docs/deep/c.txt", ""},
                                          }));
    for (const std::string path : {"/site/a.txt", "/site/docs/b.txt", "/site/docs/deep/c.txt"})
        EXPECT_EQ(server.entry(path)->modified, localTime) << path;
    EXPECT_EQ(server.entry("/site/empty")->kind, RemoteEntry::Kind::Folder);

    std::vector<std::string> made;
    for (const FakeServer::Operation& operation : only(operations, {"makeFolder"})) made.push_back(operation.path());
    EXPECT_EQ(made, (std::vector<std::string>{"/site", "/site/docs", "/site/docs/deep", "/site/empty"}));

    // Each file: an exclusive upload to a temporary name in its folder, its
    // time (unless the upload carried it), then the rename, by one worker.
    const std::vector<FakeServer::Operation> steps = only(operations, {"upload", "setTime", "rename"});
    EXPECT_EQ(steps.size(), shape.timeWithUpload ? 6u : 9u);
    for (const FakeServer::Operation& upload : only(operations, {"upload"})) {
        const std::string temporary = upload.path();
        EXPECT_TRUE(isTemporaryUploadName(temporary.substr(temporary.find_last_of('/') + 1))) << temporary;
        EXPECT_TRUE(upload.exclusive) << temporary;
        EXPECT_EQ(upload.offset, 0);
        std::vector<std::string> after;
        for (const FakeServer::Operation& step : steps)
            if (step.path() == temporary && step.connection == upload.connection && step.lane == upload.lane)
                after.push_back(step.name);
        const std::vector<std::string> expected =
            shape.timeWithUpload ? std::vector<std::string>{"upload", "rename"}
                                 : std::vector<std::string>{"upload", "setTime", "rename"};
        EXPECT_EQ(after, expected) << temporary;
    }
    for (const FakeServer::Operation& rename : only(operations, {"rename"}))
        EXPECT_EQ(folderOf(rename.paths[0]), folderOf(rename.paths[1]));
    EXPECT_EQ(counts.fresh, 3);
    EXPECT_EQ(counts.failed, 0);
}

TEST_P(MirrorTree, ASecondRunOverTheSameTreeWritesNothing) {
    runFolderMode();
    const std::vector<FakeServer::Operation> again = runFolderMode();
    EXPECT_TRUE(server.writes().empty()) << ::testing::PrintToString(namesOf(server.writes()));
    EXPECT_FALSE(only(again, {"list", "listMany"}).empty());
    EXPECT_EQ(counts.found, 3);
    EXPECT_EQ(counts.fresh + counts.replaced, 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MirrorTree,
                         ::testing::Values(Shape{"one connection"}, Shape{"four connections", 4},
                                           Shape{"four slow connections", 4, 1, false, false,
                                                 std::chrono::milliseconds(2)},
                                           Shape{"lanes of one connection", 1, 4},
                                           Shape{"batched listings on two connections with lanes", 2, 3, true},
                                           Shape{"time with the upload", 1, 1, false, true}),
                         ByLabel());

// How the server tells times decides how the second run knows a file is
// unchanged: from the listing, or by asking; a server that sets no time
// leaves its own, later one.
struct Times {
    std::string label;
    bool exactTimes;
    bool setsTimes;
    bool asksTimes;  // the second run asks the exact time of each file
};

class UnchangedTree : public EngineTest, public ::testing::WithParamInterface<Times> {};

TEST_P(UnchangedTree, MakesNoWrite) {
    const Times row = GetParam();
    server.settings.abilities.exactTimes = row.exactTimes;
    if (!row.setsTimes) server.inject("setTime", "", FakeServer::Fault::refuse());
    local.file("a.txt", "hello");
    local.file("sub/b.txt", "world!");

    runFolderMode();
    ASSERT_EQ(server.filesBelow("/site").size(), 2u);
    if (!row.setsTimes) {
        const std::vector<FakeServer::Operation> asked = only(server.operations(), {"setTime"});
        ASSERT_EQ(asked.size(), 1u) << "a refusal for good ends the setting of times";
        EXPECT_TRUE(log.has("The fake server does not set file times (setTime " + asked[0].path() + ": refused)"));
    }

    const std::vector<FakeServer::Operation> again = runFolderMode();
    EXPECT_TRUE(server.writes().empty()) << ::testing::PrintToString(namesOf(server.writes()));
    EXPECT_EQ(only(again, {"timesOf"}).empty(), !row.asksTimes);
    EXPECT_EQ(counts.found, 2);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnchangedTree,
                         ::testing::Values(Times{"exact listed times", true, true, false},
                                           Times{"listed minutes, asked seconds", false, true, true},
                                           Times{"times not set, exact", true, false, false},
                                           Times{"times not set, minutes", false, false, false}),
                         ByLabel());

// A listing cut short shows a.txt and not sub/, which the tree has too,
// and which holds the same files on the server.
TEST_F(EngineTest, AFolderBeyondACutListingIsNotSentAnew) {
    server.settings.abilities.exactTimes = true;
    local.file("a.txt", "a");
    local.file("sub/b.txt", "b");
    server.addFile("/site/a.txt", "a", localTime);
    server.addFile("/site/sub/b.txt", "b", localTime);
    server.inject("list", "/site", FakeServer::Fault::cut(1));
    const std::vector<FakeServer::Operation> operations = runFolderMode();
    EXPECT_TRUE(server.writes().empty()) << ::testing::PrintToString(namesOf(server.writes()));
}

}  // namespace
