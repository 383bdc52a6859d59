// The SFTP client against OpenSSH's own sftp-server, started directly on a
// ProcessStream (no ssh in between), working in a scratch folder.
#include "platform/sftpclient/sftp_client.h"

#include "platform/net/process_stream.h"
#include "platform/system/errors.h"
#include "platform/system/files.h"
#include "tests/support/common_child_process.h"
#include "tests/support/sftp_upload_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Builds deterministic pseudo-random bytes, so a test can make the expected content again from
// size and seed alone instead of keeping a copy. The same size and seed always give the same
// string.
std::string patterned(size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    uint32_t state = seed;
    for (char& c : bytes) {
        // A multiply-add step on an unsigned 32-bit state wraps modulo 2^32, which is well
        // defined. Only the top 8 bits become the byte.
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Each test gets its own scratch folder, an sftp-server process working in it, and a client bound
// to that process's stream.
class SftpRealServer : public testing::Test {
protected:
    void SetUp() override {
        // Skipping inside SetUp returns before stream_ is set, and the null check at the top of
        // TearDown then turns teardown into a no-op.
        if (::access(ORBPUSH_SFTP_SERVER, X_OK) != 0)
            GTEST_SKIP() << ORBPUSH_SFTP_SERVER << " is missing: scripts/setup test fetches it (scripts/ssh-server fetch)";
        ProcessLaunch launch;
        launch.argv = {ORBPUSH_SFTP_SERVER};
        // Relative paths sent to the server resolve inside the scratch folder. The realPath(".")
        // check in the first test relies on this.
        launch.workingDirectory = dir_.path();
        stream_ = std::make_unique<ProcessStream>(launch);
        SftpClientSettings settings;
        settings.replyTimeout = WaitLimit{20000};
        settings.fsyncUploads = true;
        // The client keeps a reference to *stream_. That is why stream_ is declared before client_
        // and outlives it.
        client_ = std::make_unique<SftpClient>(*stream_, settings);
        // Called before any test body, so the version, extensions and limits read in the first
        // test are already known by then.
        client_->start();
    }

    void TearDown() override {
        if (!stream_) return;
        // The client is settled before the stream closes, so the server only sees its input end
        // once the client is done with it.
        client_->settle();
        stream_->close();
        // The server ends on the end of its input: it was never stopped by a signal.
        EXPECT_EQ(stream_->exitStatus(), 0) << stream_->errorText();
    }

    // Turns a bare name into a path inside the scratch folder. The client, the server and the
    // local file helpers all take these same paths.
    std::string at(const std::string& name) const { return dir_ / name; }

    // Members are destroyed in reverse order: client_ first, then stream_, then dir_. The folder
    // therefore outlives both the client and the server.
    TempDir dir_;
    std::unique_ptr<ProcessStream> stream_;
    std::unique_ptr<SftpClient> client_;
};

TEST_F(SftpRealServer, OffersTheExtensionsAndLimitsWeUse) {
    EXPECT_EQ(client_->serverVersion(), 3u);
    for (const char* name : {"posix-rename@openssh.com", "fsync@openssh.com", "limits@openssh.com"})
        EXPECT_TRUE(client_->hasExtension(name)) << name;
    ASSERT_TRUE(client_->limits().has_value());
    // The limits reply must raise the write length above the default, but never past the client's
    // own maximum.
    EXPECT_GT(client_->writeLength(), SftpClient::defaultWriteLength);
    EXPECT_LE(client_->writeLength(), SftpClient::maxWriteLength);
    // fs::canonical resolves links in the folder's path, which matches what the server reports for
    // its working directory.
    EXPECT_EQ(client_->realPath("."), fs::canonical(dir_.path()).string());
}

TEST_F(SftpRealServer, UploadsAMultiMegabyteFileByteForByte) {
    // 5 MiB plus 123 bytes, which is 5243003. The last write is therefore shorter than the others.
    const std::string content = patterned(5 * 1024 * 1024 + 123);
    writeFile(at("local.bin"), content);
    ReadableFile file = ReadableFile::open(at("local.bin"));
    size_t told = 0;
    // The progress callback is summed, so a chunk reported twice or skipped would change the
    // total.
    client_->upload(file, at("remote.bin"), 0, [&](size_t bytes) { told += bytes; });
    EXPECT_EQ(told, content.size());
    EXPECT_TRUE(readFile(at("remote.bin")) == content) << "the uploaded file differs";

    // A second upload replaces the file whole.
    const std::string shorter = "x";
    // A 1-byte upload onto the 5243003-byte file must truncate it, or the old tail would survive.
    client_->upload(sourceOf(shorter), at("remote.bin"));
    EXPECT_EQ(readFile(at("remote.bin")), "x");
}

TEST_F(SftpRealServer, ContinuesAnUploadAtAnOffset) {
    const std::string content = patterned(3 * 1024 * 1024 + 77, 2);
    // An odd offset (1000003) that lines up with no write length. The remote file is prepared to
    // hold exactly these first bytes plus a tail that the continued upload must overwrite.
    const size_t sentBefore = 1000003;
    writeFile(at("local.bin"), content);
    writeFile(at("remote.bin"), content.substr(0, sentBefore) + "stale bytes past the offset stay overwritten");
    ReadableFile file = ReadableFile::open(at("local.bin"));
    size_t told = 0;
    client_->upload(file, at("remote.bin"), sentBefore, [&](size_t bytes) { told += bytes; });
    // Only the bytes after the offset are reported: 3145805 - 1000003 = 2145802.
    EXPECT_EQ(told, content.size() - sentBefore);
    EXPECT_TRUE(readFile(at("remote.bin")) == content) << "the continued file differs";
    // Continuing at a non-zero offset onto a missing file fails with ESftpStatus instead of
    // creating the file.
    EXPECT_THROW(client_->upload(file, at("absent.bin"), sentBefore), ESftpStatus) << "a continued upload creates nothing";
}

TEST_F(SftpRealServer, AnExclusiveUploadNeverOpensWhatIsThereALinkLeastOfAll) {
    writeFile(at("outside.txt"), "not ours\n");
    ASSERT_EQ(::symlink(at("outside.txt").c_str(), at("planted").c_str()), 0);
    writeFile(at("taken"), "a file already there\n");
    // With the last argument true, an upload onto any existing name is refused, even when that
    // name is a symlink to another file.
    for (const char* name : {"planted", "taken"})
        EXPECT_THROW(client_->upload(sourceOf("new bytes"), at(name), 0, {}, std::nullopt, false, true), ESftpStatus)
            << name;
    EXPECT_EQ(readFile(at("outside.txt")), "not ours\n") << "written through the link";
    EXPECT_EQ(readFile(at("taken")), "a file already there\n");
    EXPECT_FALSE(client_->upload(sourceOf("new bytes"), at("fresh"), 0, {}, std::nullopt, false, true).has_value());
    EXPECT_EQ(readFile(at("fresh")), "new bytes");
    // The session is in step after the refusals.
    EXPECT_EQ(client_->readDirectory(dir_.path()).size(), 4u);
}

TEST_F(SftpRealServer, ReadsAFileBackInOrder) {
    // Seed 4 makes this content differ from the other tests' files. Size 5 MiB plus 321 spans many
    // read replies, so the equality check also proves that the chunks reach the sink in order.
    const std::string content = patterned(5 * 1024 * 1024 + 321, 4);
    writeFile(at("big.bin"), content);
    writeFile(at("empty"), "");
    const auto download = [&](const std::string& name) {
        std::string got;
        // The sink receives each chunk as a pointer and length and appends it, so chunk boundaries
        // don't matter.
        client_->download(at(name), [&](const char* bytes, size_t size) { got.append(bytes, size); });
        return got;
    };
    EXPECT_TRUE(download("big.bin") == content) << "the bytes read back differ";
    EXPECT_EQ(download("empty"), "");
    EXPECT_THROW(download("absent"), ESftpStatus);
    // A sink that fails stops the reading; the session stays in step.
    EXPECT_THROW(client_->download(at("big.bin"), [](const char*, size_t) { throw EInOutError("the sink failed"); }),
                 EInOutError);
    // A full second read of the same file after the abort shows that the replies left from the
    // failed read did not leak into this one.
    EXPECT_EQ(download("big.bin").size(), content.size());
}

TEST_F(SftpRealServer, ListsAFolderWithManyEntriesAndAwkwardNames) {
    makeDirs(at("list"));
    std::set<std::string> expected;
    for (int i = 0; i < 600; ++i) {
        // Names cycle through three forms by i % 3: blanks, non-ASCII UTF-8, or plain. For
        // example, i = 2 gives "plain2", which holds 2 bytes. That makes 600 files, plus "sub
        // folder" and "link" for 602 expected names.
        const std::string name = (i % 3 == 0 ? "file with blanks " : i % 3 == 1 ? "fïlé-ñame-日本-" : "plain") + std::to_string(i);
        writeFile(at("list/" + name), std::string(static_cast<size_t>(i), 'z'));
        expected.insert(name);
    }
    makeDirs(at("list/sub folder"));
    // The relative target "plain2" resolves inside the list folder. The listing must report the
    // link itself as a Symlink, not the type of its target.
    ASSERT_EQ(::symlink("plain2", at("list/link").c_str()), 0);
    expected.insert("sub folder");
    expected.insert("link");
    struct stat local {};
    // lstat of plain2 gives the local mtime that the listing's 32-bit modifiedTime is compared
    // with.
    ASSERT_EQ(::lstat(at("list/plain2").c_str(), &local), 0);

    const auto entries = client_->readDirectory(at("list"));
    std::set<std::string> names;
    for (const auto& entry : entries) {
        names.insert(entry.name);
        if (entry.name == "sub folder") EXPECT_EQ(entry.type, SftpFileType::Directory);
        else if (entry.name == "link") EXPECT_EQ(entry.type, SftpFileType::Symlink);
        else EXPECT_EQ(entry.type, SftpFileType::Regular) << entry.name;
        if (entry.name == "plain2") {
            EXPECT_EQ(entry.size, 2u);
            EXPECT_EQ(entry.modifiedTime, static_cast<uint32_t>(local.st_mtime));
        }
    }
    // A folder this large needs several reads. Comparing the set size with the vector size catches
    // an entry delivered by two of them.
    EXPECT_EQ(names.size(), entries.size()) << "an entry came twice";
    EXPECT_EQ(names, expected);
    EXPECT_THROW(client_->readDirectory(at("no such folder")), ESftpStatus);
}

TEST_F(SftpRealServer, StatsOneAndManyPaths) {
    writeFile(at("a"), "12345");
    ASSERT_EQ(::symlink("a", at("to-a").c_str()), 0);
    // value() throws when the path is missing, so a missing result fails the test at once.
    ASSERT_EQ(client_->lstat(at("a")).value().size, 5u);
    EXPECT_EQ(sftpFileTypeOf(client_->lstat(at("to-a")).value()), SftpFileType::Symlink);
    // stat follows the link to "a", while lstat on the same path reports the link itself.
    EXPECT_EQ(sftpFileTypeOf(client_->stat(at("to-a")).value()), SftpFileType::Regular);
    // A missing path, or a path below a missing folder, yields nullopt rather than an exception.
    EXPECT_EQ(client_->lstat(at("missing")), std::nullopt);
    EXPECT_EQ(client_->stat(at("missing/below")), std::nullopt);

    std::vector<std::string> paths;
    // Each fourth path (i % 4 == 0) is never created. The others hold i bytes, so "many 5" is 5
    // bytes long. The results must come back in input order.
    for (int i = 0; i < 300; ++i) {
        paths.push_back(at("many " + std::to_string(i)));
        if (i % 4 != 0) writeFile(paths.back(), std::string(static_cast<size_t>(i), 'q'));
    }
    const auto results = client_->lstatMany(paths);
    ASSERT_EQ(results.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i % 4 == 0) EXPECT_EQ(results[i], std::nullopt) << i;
        else EXPECT_EQ(results[i].value().size, i) << i;
    }
}

TEST_F(SftpRealServer, MakesRemovesAndRenames) {
    client_->makeDirectory(at("d"));
    EXPECT_TRUE(fs::is_directory(at("d")));
    EXPECT_THROW(client_->makeDirectory(at("d")), ESftpStatus);
    writeFile(at("d/f"), "f");
    // removeDirectory refuses a folder that still holds a file. The same call succeeds at the end
    // once the folder is empty.
    EXPECT_THROW(client_->removeDirectory(at("d")), ESftpStatus) << "a folder with a file in it stays";

    writeFile(at("other"), "other");
    try {
        // This server's plain rename will not replace an existing target. posixRename, next, does
        // replace it.
        client_->rename(at("d/f"), at("other"));
        ADD_FAILURE() << "a plain rename replaced a file";
    } catch (const ESftpStatus& e) {
        EXPECT_NE(e.code(), SftpCode::Ok);
    }
    client_->posixRename(at("d/f"), at("other"));
    EXPECT_EQ(readFile(at("other")), "f");
    client_->rename(at("other"), at("renamed"));
    EXPECT_EQ(readFile(at("renamed")), "f");

    client_->remove(at("renamed"));
    EXPECT_FALSE(fs::exists(at("renamed")));
    try {
        // The second remove of the same name must report NoSuchFile specifically, not just any
        // failure.
        client_->remove(at("renamed"));
        ADD_FAILURE() << "a missing file was removed";
    } catch (const ESftpStatus& e) {
        EXPECT_EQ(e.code(), SftpCode::NoSuchFile);
    }
    client_->removeDirectory(at("d"));
    EXPECT_FALSE(fs::exists(at("d")));
}

TEST_F(SftpRealServer, SetsTheModificationTime) {
    writeFile(at("t"), "t");
    // The value fits in 32 bits, so the uint32_t modifiedTime compares without loss.
    constexpr int64_t when = 1234567890;
    client_->setModifiedTime(at("t"), when);
    const auto attributes = client_->stat(at("t"));
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ(attributes->modifiedTime, static_cast<uint32_t>(when));
    struct stat local {};
    ASSERT_EQ(::stat(at("t").c_str(), &local), 0);
    // Both the modification and the access time on disk are set to the same value.
    EXPECT_EQ(local.st_mtime, when);
    EXPECT_EQ(local.st_atime, when);
}

TEST_F(SftpRealServer, ReadsManyFoldersAtOnceEachWithItsOwnOutcome) {
    // More folders than the client holds open at once, small and large, one
    // missing and one it may not read.
    std::vector<std::string> paths;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < 70; ++i) {
        // Folder d5 holds 450 files; every other folder holds i % 7 files, for example d3 holds 3.
        // Two more paths, missing and closed, land at indexes 70 and 71.
        const size_t count = i == 5 ? 450 : i % 7;
        paths.push_back(at("tree/d" + std::to_string(i)));
        sizes.push_back(count);
        makeDirs(paths.back());
        for (size_t n = 0; n < count; ++n) writeFile(paths.back() + "/f" + std::to_string(n), "x");
    }
    paths.push_back(at("tree/missing"));
    makeDirs(at("tree/closed"));
    // Mode 0 makes the folder unreadable for any user except root.
    ASSERT_EQ(::chmod(at("tree/closed").c_str(), 0), 0);
    paths.push_back(at("tree/closed"));

    // Each path gets its own result in input order, so one failure does not hide the others.
    const auto readings = client_->readDirectories(paths);
    ASSERT_EQ(readings.size(), paths.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_FALSE(readings[i].refusal.has_value()) << paths[i];
        std::set<std::string> names;
        for (const auto& entry : readings[i].entries) names.insert(entry.name);
        EXPECT_EQ(names.size(), sizes[i]) << paths[i];
        EXPECT_EQ(readings[i].entries.size(), sizes[i]) << paths[i] << ": an entry came twice";
    }
    // A missing folder is reported through the missing flag with no entries, not as a refusal.
    EXPECT_TRUE(readings[70].missing);
    EXPECT_FALSE(readings[70].entries.size());
    // Running as root reads any folder; the refusal is checked where it can be.
    if (::geteuid() != 0) {
        ASSERT_TRUE(readings[71].refusal.has_value());
        EXPECT_EQ(readings[71].refusal->code(), SftpCode::PermissionDenied);
        EXPECT_FALSE(readings[71].missing);
    }
    ::chmod(at("tree/closed").c_str(), 0755);
    // The session is in step after it: the folders' handles were all let go.
    EXPECT_EQ(client_->readDirectory(at("tree/d3")).size(), 3u);
}

TEST_F(SftpRealServer, GivesTheUploadItsTimeInTheSameExchange) {
    constexpr uint32_t when = 1234567890;
    // 300 KiB plus 5 bytes, enough for several writes before the time is applied.
    const std::string content = patterned(300 * 1024 + 5, 3);
    writeFile(at("local.bin"), content);
    ReadableFile file = ReadableFile::open(at("local.bin"));
    // The fifth argument carries the modification time. An empty result means the upload went
    // through.
    EXPECT_FALSE(client_->upload(file, at("timed.bin"), 0, {}, when).has_value());
    EXPECT_TRUE(readFile(at("timed.bin")) == content) << "the uploaded file differs";
    struct stat copy {};
    ASSERT_EQ(::stat(at("timed.bin").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mtime, when) << "the time was set before the last bytes were written";
}

TEST_F(SftpRealServer, ServesManyThreadsAtOnceEachGettingItsOwnReplies) {
    // Eight threads share the one session, as the lanes of a connection do:
    // uploads, listings and lookups in flight together.
    constexpr int threads = 8;
    constexpr int filesEach = 25;
    std::vector<std::thread> lanes;
    // Each thread writes only its own slot, so no lock is needed. join() then makes those writes
    // visible to the main thread.
    std::vector<std::string> failures(threads);
    for (int lane = 0; lane < threads; ++lane) {
        lanes.emplace_back([&, lane] {
            try {
                const std::string folder = at("lane" + std::to_string(lane));
                client_->makeDirectory(folder);
                for (int n = 0; n < filesEach; ++n) {
                    // Sizes follow lane*997 + n*4099, so lane 0 file 0 is empty and lane 7 file 24
                    // is 105355 bytes. The seeds lane*100 + n never repeat, because n < 25.
                    const std::string content = patterned(static_cast<size_t>(lane * 997 + n * 4099), lane * 100 + n);
                    client_->upload(sourceOf(content), folder + "/f" + std::to_string(n), 0, {},
                                    1000000000u + static_cast<uint32_t>(n));
                    const auto attributes = client_->lstat(folder + "/f" + std::to_string(n));
                    // Every file in the run has a different size, so a reply meant for another
                    // thread's lstat would show up here as a wrong size.
                    if (!attributes || attributes->size != content.size())
                        throw std::runtime_error("lane " + std::to_string(lane) + " saw another file's size");
                }
                if (client_->readDirectory(folder).size() != filesEach)
                    throw std::runtime_error("lane " + std::to_string(lane) + " listed another folder");
            } catch (const std::exception& e) {
                // Exceptions are caught inside the thread, because one that escaped a std::thread
                // would call std::terminate.
                failures[lane] = e.what();
            }
        });
    }
    // All threads are joined before failures is read.
    for (std::thread& lane : lanes) lane.join();
    for (int lane = 0; lane < threads; ++lane) EXPECT_EQ(failures[lane], "") << "lane " << lane;
    for (int lane = 0; lane < threads; ++lane)
        for (int n = 0; n < filesEach; ++n) {
            const std::string path = at("lane" + std::to_string(lane) + "/f" + std::to_string(n));
            // patterned is deterministic, so it rebuilds each lane's expected bytes from the same
            // size and seed.
            EXPECT_TRUE(readFile(path) == patterned(static_cast<size_t>(lane * 997 + n * 4099), lane * 100 + n))
                << path;
            struct stat copy {};
            ASSERT_EQ(::stat(path.c_str(), &copy), 0);
            // Each file carries its own time, 1000000000 + n, which shows that the times were not
            // swapped between concurrent uploads.
            EXPECT_EQ(copy.st_mtime, 1000000000 + n) << path;
        }
}

}  // namespace
