// How folder mode's uploads reach their names: a rename the server refuses
// over an existing file, a partial upload gone on from only when it is the
// file's head, and a server that keeps a name in another letter case.
#include "case_names.h"
#include "engine_fixture.h"
#include "sync/folder_plan.h"

#include <gtest/gtest.h>

namespace {

using Fault = FakeServer::Fault;

// ---- a rename the server refuses ----------------------------------------

struct Refusal {
    std::string label;
    bool onServer;        // /site/a.txt is there before the run
    bool refusedOverOld;  // the server renames over no existing file
    bool refusedAlways;   // every rename to /site/a.txt is refused
    std::vector<std::string> steps;  // upload, setTime, rename, deleteFile in order
    std::string ending;              // a.txt's bytes after the run, "" when it is gone
    std::string reason;              // why the upload failed; "" when it did not
    bool temporaryStays = false;     // the new copy is left under its temporary name
};

class RefusedRename : public EngineTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRename, FallsBackToDeleteThenRenameOnlyOverAnExistingFile) {
    const Refusal row = GetParam();
    server.settings.abilities.exactTimes = true;
    server.settings.refusesRenameOverExisting = row.refusedOverOld;
    if (row.refusedAlways) server.inject("rename", "/site/a.txt", Fault::refuse());
    local.file("a.txt", "the new copy");
    if (row.onServer) server.addFile("/site/a.txt", "old", localTime);

    const std::vector<FakeServer::Operation> operations = runFolderMode();

    EXPECT_EQ(namesOf(only(operations, {"upload", "setTime", "rename", "deleteFile"})), row.steps);
    const std::optional<FakeServer::Entry> copy = server.entry("/site/a.txt");
    EXPECT_EQ(copy ? copy->bytes : "", row.ending);
    std::vector<std::string> temporaries;
    for (const auto& [name, bytes] : server.filesBelow("/site"))
        if (isTemporaryUploadName(name)) temporaries.push_back("/site/" + name);
    ASSERT_EQ(temporaries.size(), row.temporaryStays ? 1u : 0u);

    const std::vector<std::string> critical = log.criticalTexts();
    if (row.reason.empty()) {
        EXPECT_TRUE(critical.empty()) << ::testing::PrintToString(critical);
        EXPECT_EQ(counts.failed, 0);
        return;
    }
    std::vector<std::string> expected = {"Problem while uploading file " + local.localPath("a.txt"),
                                         "The reason: " + row.reason};
    if (row.temporaryStays)
        expected.push_back("The new copy of " + local.localPath("a.txt") + " stays on FTP as " + temporaries[0] +
                           ": /site/a.txt was deleted to make room for it and the rename failed");
    EXPECT_EQ(critical, expected);
    EXPECT_EQ(counts.failed, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedRename,
    ::testing::Values(
        Refusal{"renamed over the old copy", true, false, false, {"upload", "setTime", "rename"}, "the new copy", ""},
        Refusal{"refused over the old copy", true, true, false,
                {"upload", "setTime", "rename", "deleteFile", "rename"}, "the new copy", ""},
        // The second rename fails too: the only complete copy is the temporary one, and it stays.
        Refusal{"refused even once the old copy is gone", true, false, true,
                {"upload", "setTime", "rename", "deleteFile", "rename"}, "", "rename /site/a.txt: refused", true},
        // With nothing to make room for, the refusal is the upload's failure, and the copy goes.
        Refusal{"a new file's rename refused", false, false, true, {"upload", "setTime", "rename", "deleteFile"},
                "", "rename /site/a.txt: refused"}),
    ByLabel());

// ---- going on from a partial upload ----------------------------------------

// big.bin of 1000 bytes; the server holds 400 bytes under a temporary name
// of its stem, left by an earlier run.
class Resume : public EngineTest {
protected:
    void SetUp() override {
        server.settings.abilities.exactTimes = true;
        server.settings.abilities.resumes = true;
        local.file("big.bin", content);
        server.addFolder("/site");
    }

    std::string partialName() const {
        return "/site/" + temporaryUploadName(local.walk().files.at(0), 0x0123456789abcdefull);
    }
    std::vector<std::string> temporariesOnServer() const {
        std::vector<std::string> found;
        for (const auto& [name, bytes] : server.filesBelow("/site"))
            if (isTemporaryUploadName(name)) found.push_back("/site/" + name);
        return found;
    }

    const std::string content = patterned(1000, 3);
};

struct Partial {
    std::string label;
    bool head;    // the partial holds the file's first bytes
    bool hashes;  // the server compares by hash; else the engine reads the partial back
};

class ResumeFromPartial : public Resume, public ::testing::WithParamInterface<Partial> {};

TEST_P(ResumeFromPartial, GoesOnOnlyFromTheFilesOwnHead) {
    const Partial row = GetParam();
    server.settings.hashes = row.hashes;
    server.settings.readBackPiece = 7;  // the comparison spans pieces
    const std::string partial = partialName();
    server.addFile(partial, row.head ? content.substr(0, 400) : patterned(400, 9), localTime);

    const std::vector<FakeServer::Operation> operations = runFolderMode();

    EXPECT_EQ(server.filesBelow("/site"), (std::map<std::string, std::string>{{"big.bin", content}}));
    EXPECT_EQ(counts.failed, 0);
    // How the partial was shown to be the head, or not.
    const std::vector<FakeServer::Operation> checks = only(operations, {"sameContent", "readBack"});
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.front().name, row.hashes ? "sameContent" : "readBack");
    EXPECT_EQ(checks.front().path(), partial);
    EXPECT_TRUE(only(operations, {"readBack"}).empty() == row.hashes);

    const std::vector<FakeServer::Operation> uploads = only(operations, {"upload"});
    ASSERT_EQ(uploads.size(), 1u);
    const std::string local400 = local.localPath("big.bin");
    if (row.head) {
        EXPECT_EQ(uploads[0].path(), partial);
        EXPECT_EQ(uploads[0].offset, 400);
        EXPECT_FALSE(uploads[0].exclusive);
        EXPECT_TRUE(log.has("Resuming upload of " + local400 + " at 400 bytes"));
        EXPECT_TRUE(only(operations, {"deleteFile"}).empty());
    } else {
        EXPECT_NE(uploads[0].path(), partial);
        EXPECT_EQ(uploads[0].offset, 0);
        EXPECT_TRUE(uploads[0].exclusive) << "a copy sent anew is created as such";
        EXPECT_TRUE(log.has("The partial upload " + partial + " does not hold the first 400 bytes of " + local400 +
                            "; it is sent again from the start"));
        const std::vector<FakeServer::Operation> deleted = only(operations, {"deleteFile"});
        ASSERT_EQ(deleted.size(), 1u);
        EXPECT_EQ(deleted[0].path(), partial);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ResumeFromPartial,
                         ::testing::Values(Partial{"head, read back", true, false}, Partial{"head, hashed", true, true},
                                           Partial{"other bytes, read back", false, false},
                                           Partial{"other bytes, hashed", false, true}),
                         ByLabel());

TEST_F(Resume, AnUploadCutOffInOneRunGoesOnInTheNext) {
    server.inject("upload", "", Fault::drop(300).once());
    runFolderMode();
    EXPECT_EQ(counts.failed, 1);
    EXPECT_EQ(log.criticalTexts(), (std::vector<std::string>{"Problem while uploading file " + local.localPath("big.bin"),
                                                             "The reason: Connection Closed Gracefully."}));
    const std::vector<std::string> left = temporariesOnServer();
    ASSERT_EQ(left.size(), 1u) << "the bytes sent stay for the next run";
    EXPECT_EQ(server.entry(left[0])->bytes, content.substr(0, 300));

    const std::vector<FakeServer::Operation> operations = runFolderMode();
    const std::vector<FakeServer::Operation> uploads = only(operations, {"upload"});
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path(), left[0]);
    EXPECT_EQ(uploads[0].offset, 300);
    EXPECT_EQ(server.filesBelow("/site"), (std::map<std::string, std::string>{{"big.bin", content}}));
    EXPECT_EQ(counts.failed, 0);
}

// The retry waits its second, as a run does.
TEST_F(Resume, ARetryGoesOnFromWhatTheBrokenTryLeft) {
    retry.retries = 1;
    server.inject("upload", "", Fault::drop(300).once());
    const std::vector<FakeServer::Operation> operations = runFolderMode();
    const std::vector<FakeServer::Operation> uploads = only(operations, {"upload"});
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].path(), uploads[0].path());
    EXPECT_EQ(uploads[0].offset, 0);
    EXPECT_EQ(uploads[1].offset, 300);
    EXPECT_TRUE(log.has("Trying upload " + uploads[0].path() +
                        " again in 1 s (try 2 of 2) after: Connection Closed Gracefully."));
    EXPECT_EQ(server.filesBelow("/site"), (std::map<std::string, std::string>{{"big.bin", content}}));
    EXPECT_EQ(counts.failed, 0);
}

// ---- a server that folds letter case ----------------------------------------

// The tree has readme.txt; the server README.txt (another size) and
// stale.txt, which the tree lacks.
struct Case {
    std::string label;
    bool foldsCase;
    std::map<std::string, std::string> ending;
    bool nameNotKept;  // the run says the server did not keep readme.txt
};

class LetterCase : public EngineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LetterCase, AnUploadKeptUnderAnotherCaseIsNotDeletedAsMissing) {
    const Case row = GetParam();
    server.settings.foldsCase = row.foldsCase;
    server.settings.abilities.exactTimes = true;
    policy.deleteMissing = true;
    local.file("readme.txt", "the new text");
    server.addFile("/site/README.txt", "old", localTime);
    server.addFile("/site/stale.txt", "s", localTime);

    runFolderMode();

    EXPECT_EQ(server.filesBelow("/site"), row.ending);
    const std::vector<std::string> expected =
        row.nameNotKept ? std::vector<std::string>{"The FTP server did not keep the name /site/readme.txt of " +
                                                   local.localPath("readme.txt") +
                                                   "; nothing in /site is deleted as missing locally"}
                        : std::vector<std::string>{};
    EXPECT_EQ(log.criticalTexts(), expected);
    EXPECT_EQ(counts.failed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LetterCase,
    // A name the upload's matches but for case is never deleted as missing,
    // even where the server tells the two apart: the engine cannot know.
    ::testing::Values(Case{"names with case", false, {{"README.txt", "old"}, {"readme.txt", "the new text"}}, false},
                      Case{"names without case", true, {{"README.txt", "the new text"}, {"stale.txt", "s"}}, true}),
    ByLabel());

}  // namespace
