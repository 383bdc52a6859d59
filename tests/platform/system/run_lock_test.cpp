// One run per configuration: the lock sits on a file of its own, so a
// configuration replaced while a run holds the lock (an editor's save: a new
// file renamed over the old one) still keeps a second run out.
#include "platform/system/files.h"
#include "platform/system/run_lock.h"
#include "tests/support/common_child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class RunLockFiles : public ::testing::Test {
protected:
    void SetUp() override {
        oldCwd_ = currentDirectory();
        makeDirs(dir / "work");
        ASSERT_EQ(::chdir((dir / "work").c_str()), 0);
        writeFile(config, "[ftp_host]\nhostname=a\n");
    }
    void TearDown() override { ASSERT_EQ(::chdir(oldCwd_.c_str()), 0); }

    // What an editor's save does: the new text in a file of its own, renamed over the old one.
    void saveAsAnEditorDoes(const std::string& text) {
        writeFile(config + ".tmp", text);
        ASSERT_EQ(std::rename((config + ".tmp").c_str(), config.c_str()), 0);
    }

    TempDir dir;
    std::string config = dir / "site.ini";

private:
    std::string oldCwd_;
};

TEST_F(RunLockFiles, ASecondTakeIsRefusedAndNamesTheHolder) {
    pid_t holder = -1;
    std::optional<RunLock> first = RunLock::take(config, holder);
    ASSERT_TRUE(first);
    EXPECT_EQ(holder, 0);
    EXPECT_EQ(first->path(), config + ".lock");

    EXPECT_FALSE(RunLock::take(config, holder));
    EXPECT_EQ(holder, ::getpid());

    first.reset();
    EXPECT_TRUE(RunLock::take(config, holder)) << "the lock went with its holder";
}

TEST_F(RunLockFiles, HoldsWhenTheConfigurationIsReplacedByRename) {
    pid_t holder = 0;
    const std::optional<RunLock> first = RunLock::take(config, holder);
    ASSERT_TRUE(first);
    saveAsAnEditorDoes("[ftp_host]\nhostname=b\n");
    EXPECT_FALSE(RunLock::take(config, holder));
    EXPECT_EQ(holder, ::getpid());
    // The configuration itself is left as the editor wrote it.
    EXPECT_EQ(readFile(config), "[ftp_host]\nhostname=b\n");
}

TEST_F(RunLockFiles, EveryNameOfTheConfigurationFindsTheSameLock) {
    ASSERT_EQ(::symlink(config.c_str(), (dir / "link.ini").c_str()), 0);
    pid_t holder = 0;
    const std::optional<RunLock> first = RunLock::take(config, holder);
    ASSERT_TRUE(first);
    EXPECT_FALSE(RunLock::take(dir / "link.ini", holder));
    EXPECT_FALSE(RunLock::take(dir / "work/../site.ini", holder));
}

// Where no lock file can be made beside the configuration, one in the working
// folder takes its place, named after the configuration's absolute path.
TEST_F(RunLockFiles, FallsBackToTheWorkingFolderWhereTheFolderTakesNoLockFile) {
    makeDirs(config + ".lock");  // stands where the lock file would go
    pid_t holder = 0;
    std::optional<RunLock> first = RunLock::take(config, holder);
    ASSERT_TRUE(first);
    const std::vector<std::string> candidates = RunLock::lockFilesFor(config);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], config + ".lock");
    EXPECT_EQ(first->path(), candidates[1]);
    EXPECT_EQ(candidates[1].rfind(currentDirectory() + "/.orbpush-", 0), 0u) << candidates[1];
    EXPECT_TRUE(isRegularFile(candidates[1]));

    saveAsAnEditorDoes("[ftp_host]\nhostname=b\n");
    EXPECT_FALSE(RunLock::take(config, holder));
    EXPECT_EQ(holder, ::getpid());

    // Another configuration has a lock of its own.
    writeFile(dir / "other.ini", "[ftp_host]\nhostname=c\n");
    makeDirs(dir / "other.ini.lock");
    EXPECT_TRUE(RunLock::take(dir / "other.ini", holder));
}

TEST_F(RunLockFiles, AMissingConfigurationLocksNothingAndLeavesNoFile) {
    pid_t holder = 0;
    const std::string missing = dir / "missing.ini";
    const std::optional<RunLock> lock = RunLock::take(missing, holder);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->path(), "");
    EXPECT_FALSE(fileExists(missing + ".lock"));
    EXPECT_TRUE(RunLock::take(missing, holder));
}

}  // namespace
