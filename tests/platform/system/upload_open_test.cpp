// The open test before an upload uses a read lease: a writer that opens the
// file meanwhile must make the test fail or pass, never end the process (the
// system tells a lease holder of a writer with SIGIO, whose default ends it).
#include "platform/system/files.h"
#include "tests/support/common_child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A process that opens the file for writing and closes it again, over and
// over, until it is ended; it ends by itself with the test process, or after
// a while, should the test process be killed.
class RestlessWriter {
public:
    explicit RestlessWriter(const std::string& path) {
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const time_t end = ::time(nullptr) + 20;
            while (::getppid() == parent && ::time(nullptr) < end) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
            ::_exit(0);
        }
    }
    ~RestlessWriter() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    RestlessWriter(const RestlessWriter&) = delete;
    RestlessWriter& operator=(const RestlessWriter&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(UploadOpenTest, AWriterOpeningTheFileDuringTheTestNeverEndsTheProcess) {
    TempDir dir;
    const std::string path = dir / "busy.txt";
    writeFile(path, "content\n");
    RestlessWriter writer(path);
    ASSERT_TRUE(writer.started());
    // Each test holds the lease for a moment only; enough of them meet a
    // writer's open in that moment.
    int passed = 0, refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        if (std::optional<ReadableFile> file = ReadableFile::openForUpload(path)) {
            char buffer[16];
            EXPECT_EQ(file->read(buffer, sizeof buffer), 8u);
            ++passed;
        } else {
            ++refused;
        }
    }
    EXPECT_GT(passed + refused, 0);
}

TEST(UploadOpenTest, AFileOpenForWritingElsewhereFailsAndAFreeOnePasses) {
    TempDir dir;
    const std::string path = dir / "file.txt";
    writeFile(path, "content\n");
    EXPECT_TRUE(ReadableFile::openForUpload(path));

    // A writer in another process, holding the file open.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        char byte = fd >= 0 ? 1 : 0;
        [[maybe_unused]] ssize_t written = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(ReadableFile::openForUpload(path));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    EXPECT_TRUE(ReadableFile::openForUpload(path)) << "the writer has gone";
}

}  // namespace
