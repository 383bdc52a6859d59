// What a test needs to run the sync engine alone against the fake server:
// a local tree on disk as the walk would hand it over, a log that keeps its
// lines, the counters, and a fixture that runs one pass of either mode.
#pragma once

#include "fake_remote_folder.h"
#include "platform/net/retry.h"
#include "platform/ui/forms.h"
#include "report/run_log.h"
#include "sync/local_folders.h"
#include "sync/sync_counters.h"
#include "sync/sync_policy.h"
#include "tree/file_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The local files' time: earlier than the fake server's own clock.
constexpr int64_t localTime = 1'750'000'000;

// Local files in a scratch folder, and what the walk makes of them.
class LocalTree {
public:
    explicit LocalTree(std::string ftpRoot = "/site");
    ~LocalTree();
    LocalTree(const LocalTree&) = delete;
    LocalTree& operator=(const LocalTree&) = delete;

    // A file below the root ("docs/a.txt"), its folders made too; old: the
    // age rule's answer.
    void file(const std::string& relative, const std::string& bytes, int64_t modified = localTime, bool old = false);
    void folder(const std::string& relative);

    std::string localPath(const std::string& relative) const { return root_ + "/" + relative; }
    std::string ftpPath(const std::string& relative) const {
        return relative.empty() ? ftpRoot_ : ftpRoot_ + "/" + relative;
    }

    struct Walked {
        std::vector<TFileInfo> files;
        std::vector<LocalFolder> folders;
    };
    // Depth first, names in order, each folder's files before its subfolders.
    Walked walk() const;

private:
    struct File {
        std::string bytes;
        int64_t modified;
        bool old;
    };
    void walkFolder(const std::string& relative, Walked& walked, LocalFolderList& folders) const;

    std::string root_;
    std::string ftpRoot_;
    std::map<std::string, File> files_;  // by relative path
    std::set<std::string> folders_;      // relative paths; "" the root
};

// The log: every line kept, and every call from a thread other than the one
// that made it counted (the engine's thread rule).
class RecordingLog : public RunLog {
public:
    struct Line {
        int32_t level;
        std::string text;
        bool critical;
    };
    bool log(int32_t level, std::string text) override;
    bool logCritical(const std::string& text) override;
    bool takes(int32_t) const override { return true; }

    std::vector<std::string> texts() const;
    std::vector<std::string> criticalTexts() const;
    bool has(const std::string& text) const;
    size_t callsFromOtherThreads() const;
    void clear();

private:
    void note(Line line);

    const std::thread::id owner_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    size_t foreignCalls_ = 0;
};

struct Counts {
    int32_t found = 0, fresh = 0, replaced = 0, deleted = 0, failed = 0, failedFound = 0, deletedMissing = 0,
            heldBack = 0;
    SyncCounters view() { return {found, fresh, replaced, deleted, failed, failedFound, deletedMissing, heldBack}; }
};

// Folder mode with temporary uploads and resume, one connection, no limit
// on the share of deletions.
SyncPolicy folderModePolicy();

// A run of the engine against the fake: server and local tree are the
// test's to fill, policy and retry to change.
class EngineTest : public ::testing::Test {
protected:
    // One run, as the program makes it: a new first connection, the log and
    // the counters anew; the run's operations.
    std::vector<FakeServer::Operation> runFolderMode();
    std::vector<FakeServer::Operation> runFileMode();

    void TearDown() override { EXPECT_EQ(log.callsFromOtherThreads(), 0u) << "only the run's thread logs"; }

    FakeServer server;
    LocalTree local;
    SyncPolicy policy = folderModePolicy();
    RetryPolicy retry{};  // no further tries unless a test gives some
    RecordingLog log;
    Counts counts;
};

// The names of the operations, in order.
std::vector<std::string> namesOf(const std::vector<FakeServer::Operation>& operations);
// Only the operations of these names.
std::vector<FakeServer::Operation> only(const std::vector<FakeServer::Operation>& operations,
                                        const std::set<std::string>& names);
// The bytes a test file holds: every value, in an order that shows a lost or moved piece.
std::string patterned(size_t size, unsigned seed = 0);
