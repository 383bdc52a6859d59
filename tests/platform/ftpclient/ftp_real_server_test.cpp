// The FTP client against a real FTP server on the loopback interface, in
// active and in passive mode.
#include "platform/net/errors.h"
#include "case_names.h"
#include "platform/ftpclient/ftp_client.h"
#include "tests/support/common_child_process.h"
#include "tests/support/ftp_client_helpers.h"
#include "tests/support/ftp_real_server.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ftp_test;

namespace {

// Fills the buffer from a 32-bit linear congruential generator with a fixed seed and keeps the top
// eight bits of each state as the byte. The same size therefore always yields the same content,
// and bytes of any value occur. Unsigned wraparound modulo 2^32 is well defined.
std::string patternBytes(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 987654321;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Every test runs once for each bool value, which is handed to configure as its third argument.
class FtpRealServer : public testing::TestWithParam<bool> {
protected:
    TempDir root;   // what the server serves
    TempDir local;  // the client's files
    // Members are built in declaration order, so root already exists when the server is started on
    // root.path().
    RealFtpServer server{root.path(), userName, password};
    TIdFTP client;

    // Connecting is left to each test, so a test can change settings such as Password beforehand.
    void SetUp() override { configure(client, server.port(), GetParam()); }

    void connect() {
        client.Connect();
        ASSERT_TRUE(client.Connected());
    }
    std::string localFile(const std::string& name, const std::string& content) {
        writeFile(local / name, content);
        return local / name;
    }
    std::vector<std::string> list(const std::string& path) {
        // Seeding the vector with "stale" makes the size checks prove that List replaces the
        // contents instead of appending to them.
        std::vector<std::string> lines{"stale"};
        client.List(lines, path);
        return lines;
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, FtpRealServer, testing::Bool(), ByLabel());

TEST_P(FtpRealServer, LogsInAndQuits) {
    connect();
    EXPECT_EQ(client.SystemDesc(), " UNIX Type: L8");
    client.Quit();
    EXPECT_FALSE(client.Connected());
    // A second login after Quit shows that the same client object can connect again.
    connect();  // and once more after the quit
}

TEST_P(FtpRealServer, WrongPasswordIsRefusedWithoutShowingIt) {
    client.Password = "wrong-Secret-42";
    try {
        client.Connect();
        ADD_FAILURE() << "logged in with a wrong password";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.code(), 530);
        // The error text may carry the reply but must not echo the password that was sent.
        EXPECT_EQ(std::string(e.what()).find("wrong-Secret-42"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client.Connected());
}

TEST_P(FtpRealServer, MakeDirCreatesAndRefusesAnExistingOne) {
    connect();
    client.MakeDir("/sub");
    EXPECT_TRUE(std::filesystem::is_directory(root / "sub"));
    try {
        client.MakeDir("/sub");
        ADD_FAILURE() << "made an existing directory";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.code(), 550) << e.what();
    }
    client.MakeDir("/sub/deeper dir");
    EXPECT_TRUE(std::filesystem::is_directory(root / "sub/deeper dir"));
}

TEST_P(FtpRealServer, ListsAPresentFileAsOneLineAndRefusesAMissingOne) {
    // The size is chosen so the listing line must contain " 20480 ", and " report.txt" is exactly
    // 11 characters long, matching the substr below. A leading '-' marks a regular file in a
    // Unix-style listing.
    writeFile(root / "report.txt", std::string(20480, 'r'));
    connect();
    const std::vector<std::string> present = list("/report.txt");
    ASSERT_EQ(present.size(), 1u);
    EXPECT_NE(present[0].find(" 20480 "), std::string::npos) << present[0];
    EXPECT_EQ(present[0].substr(present[0].size() - 11), " report.txt");
    EXPECT_EQ(present[0][0], '-');

    std::vector<std::string> lines{"stale"};
    try {
        client.List(lines, "/missing.txt");
        ADD_FAILURE() << "listed a missing file";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.code(), 550) << e.what();
    }
    // A refused List still clears the vector, and the control connection stays usable for the next
    // listing.
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(list("/report.txt").size(), 1u);
}

TEST_P(FtpRealServer, ListsADirectoryLineByLine) {
    makeDirs(root / "dir");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) writeFile(root / ("dir/" + std::string(name)), name);
    connect();
    EXPECT_EQ(list("/dir").size(), 3u);
    // A trailing slash lists the same three entries, and an empty directory yields no lines at
    // all.
    EXPECT_EQ(list("/dir/").size(), 3u);
    makeDirs(root / "empty");
    EXPECT_TRUE(list("/empty").empty());
}

TEST_P(FtpRealServer, StoresEmptyAndMultiMegabyteFilesByteForByte) {
    // That is 5,243,201 bytes. Comparing with == inside EXPECT_TRUE keeps gtest from printing
    // megabytes of data when the check fails.
    const std::string big = patternBytes(5 * 1024 * 1024 + 321);
    const std::string bigFile = localFile("big.bin", big);
    const std::string emptyFile = localFile("empty.bin", "");
    connect();
    client.Put(emptyFile, "/empty.bin");
    // The remote name contains a blank.
    client.Put(bigFile, "/big file.bin");
    ASSERT_TRUE(std::filesystem::exists(root / "empty.bin"));
    EXPECT_EQ(std::filesystem::file_size(root / "empty.bin"), 0u);
    EXPECT_TRUE(readFile(root / "big file.bin") == big);
    const std::vector<std::string> listed = list("/empty.bin");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].find(" 0 "), std::string::npos) << listed[0];
}

TEST_P(FtpRealServer, StoreReplacesAndDoesNotAppend) {
    connect();
    client.Put(localFile("first.txt", "a much longer first version"), "/same.txt");
    client.Put(localFile("second.txt", "short"), "/same.txt");
    // If the second, shorter upload were appended or written over the old bytes in place, text
    // from the first version would remain.
    EXPECT_EQ(readFile(root / "same.txt"), "short");
}

TEST_P(FtpRealServer, StoreIntoAMissingDirectoryFailsAndTheConnectionStays) {
    connect();
    // The failed upload must not end the session: the next Put goes through.
    EXPECT_THROW(client.Put(localFile("x.txt", "x"), "/no/such/dir/x.txt"), EIdProtocolReplyError);
    EXPECT_TRUE(client.Connected());
    client.Put(localFile("y.txt", "y"), "/y.txt");
    EXPECT_EQ(readFile(root / "y.txt"), "y");
}

TEST_P(FtpRealServer, DeletesAFileAndRefusesAMissingOne) {
    writeFile(root / "old.txt", "old");
    connect();
    client.Delete("/old.txt");
    EXPECT_FALSE(std::filesystem::exists(root / "old.txt"));
    try {
        // The same path is deleted twice, so the second attempt targets a file that no longer
        // exists.
        client.Delete("/old.txt");
        ADD_FAILURE() << "deleted a missing file";
    } catch (const EIdProtocolReplyError& e) {
        EXPECT_EQ(e.code(), 550) << e.what();
    }
    EXPECT_TRUE(client.Connected());
}

}  // namespace
