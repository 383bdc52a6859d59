// Resumed uploads end to end. On vsftpd and pure-ftpd a 200 MB upload is
// killed part-way (SIGKILL: nothing of the program's own is left to tidy
// up); the next run goes on from the bytes the server holds, which the
// server's own transfer log counts, and the result is the file, byte for
// byte, with no temporary name left. A local file changed between the runs
// is sent from its first byte. On the scripted server: the commands of a
// continued upload, and a continued upload whose size or hash comes out
// wrong, which is then sent again from the start.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_packaged_server.h"
#include "ftp_scripted_server.h"
#include "ftp_vsftpd_server.h"
#include "orbpush_process.h"
#include "orbpush_run.h"
#include "tree_fixture.h"
#include "sync/folder_plan.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr size_t bigSize = 200 * 1000 * 1000;
const std::string ftpUser = "mirror";
const std::string ftpPassword = "s3cret-pw";
const std::string temporaryPrefix = ".orbpush-upload-";

std::string madeDir(const std::string& path) {
    makeDirs(path);
    return path;
}

// A large file of bytes that show any piece lost, doubled or moved.
void writeBigFile(const std::string& path, size_t size, const DateTimeParts& when) {
    makeDirs(path.substr(0, path.find_last_of('/')));
    const std::string block = patternedBytes(1 << 20);
    std::ofstream out(path, std::ios::binary);
    for (size_t written = 0, n = 0; written < size; ++n) {
        std::string piece = block.substr(0, std::min(block.size(), size - written));
        // Each megabyte differs from the one before.
        piece[0] = static_cast<char>(n);
        piece[1] = static_cast<char>(n >> 8);
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        written += piece.size();
    }
    out.close();
    setModified(path, when);
}

bool sameFiles(const std::string& a, const std::string& b) {
    std::ifstream left(a, std::ios::binary);
    std::ifstream right(b, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    for (;;) {
        left.read(x.data(), static_cast<std::streamsize>(x.size()));
        right.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (left.gcount() != right.gcount()) return false;
        if (left.gcount() == 0) return true;
        if (!std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) return false;
    }
}

std::vector<std::string> temporariesIn(const std::string& folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(temporaryPrefix, 0) == 0) found.push_back(entry.path());
    return found;
}

enum class Server { Vsftpd, PureFtpd };

// vsftpd or pure-ftpd, with the bytes of the uploads it received as its own
// transfer log counts them.
class CountingServer {
public:
    static std::string whyItCannotRun(Server kind) {
        return kind == Server::Vsftpd ? VsftpdServer::whyItCannotRun() : PureFtpdServer::whyItCannotRun();
    }
    explicit CountingServer(Server kind) {
        if (kind == Server::Vsftpd)
            vsftpd_ = std::make_unique<VsftpdServer>(ftpUser, ftpPassword);
        else
            pure_ = std::make_unique<PureFtpdServer>(ftpUser, ftpPassword);
    }
    uint16_t port() const { return vsftpd_ ? vsftpd_->port() : pure_->port(); }
    const std::string& root() const { return vsftpd_ ? vsftpd_->root() : pure_->root(); }

    // Every upload's bytes so far, ended or broken off.
    int64_t uploadedBytes() const {
        int64_t total = 0;
        if (vsftpd_) {
            // ... OK UPLOAD: Client "127.0.0.1", "/site/x", 123 bytes, 45.6Kbyte/sec
            static const std::regex line(R"(UPLOAD: Client "[^"]*", "[^"]*", (\d+) bytes)");
            const std::string log = vsftpd_->log();
            for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
                total += std::stoll((*it)[1]);
            return total;
        }
        // <time> <session> <user> <host> U <bytes> <seconds> <file>
        for (const std::string& text : splitLines(pure_->transfers())) {
            std::istringstream fields(text);
            std::string time, session, user, host, direction;
            int64_t bytes = 0;
            if (fields >> time >> session >> user >> host >> direction >> bytes && direction == "U") total += bytes;
        }
        return total;
    }

private:
    std::unique_ptr<VsftpdServer> vsftpd_;
    std::unique_ptr<PureFtpdServer> pure_;
};

// What happens between the killed run and the next.
enum class Between {
    Nothing,
    LocalFileChanged,        // the local file is written anew, with another size
    LocalBytesChangedOnly,   // the local file is written anew: other bytes, the same size and second
    PartialChangedOnServer,  // somebody changed bytes of the partial on the server
};

struct KilledUploadCase {
    std::string label;
    Server server;
    Between between = Between::Nothing;
};

class KilledUpload : public ::testing::TestWithParam<KilledUploadCase> {};

TEST_P(KilledUpload, TheNextRunGoesOnOnlyOntoTheSameFile) {
    const KilledUploadCase& c = GetParam();
    if (const std::string why = CountingServer::whyItCannotRun(c.server); !why.empty()) GTEST_SKIP() << why;
    CountingServer server(c.server);
    TempDir scratch;
    const std::string work = madeDir(scratch / "work");
    const std::string local = work + "/tree/big.bin";
    writeBigFile(local, bigSize, yesterdayMorning());
    ConfigBuilder config = std::move(ConfigBuilder()
                                         .ftp(server.port())
                                         .set("ftp_host", "username", ftpUser)
                                         .set("ftp_host", "password", ftpPassword)
                                         .set("ftp_host", "path", "/site")
                                         .set("ftp_host", "passive", "1")
                                         .set("local", "path", "tree")
                                         .set("local", "log", "run.log")
                                         .set("local", "debug", "1")
                                         .set("sync", "listing", "folder"));
    // Slow enough to be caught part-way: 200 MB take about five seconds.
    writeFile(work + "/orbPush.ini", ConfigBuilder(config).set("sync", "rate_limit", "40000").text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);

    const std::string site = server.root() + "/site";
    {
        OrbpushProcess first(work);
        // Killed once more than half has arrived.
        std::vector<std::string> partial;
        for (int i = 0; i < 3000; ++i) {
            partial = temporariesIn(site);
            if (!partial.empty() && fs::file_size(partial[0]) > bigSize / 2) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        first.signal(SIGKILL);
        first.wait();
        ASSERT_EQ(partial.size(), 1u) << "one partial upload under the temporary name";
    }
    // The server notices the end of the data connection on its own time.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t receivedBefore = server.uploadedBytes();
    ASSERT_GT(receivedBefore, 0) << "the server's transfer log counts the broken upload";
    const std::vector<std::string> partial = temporariesIn(site);
    ASSERT_EQ(partial.size(), 1u);
    if (c.between == Between::LocalFileChanged) writeBigFile(local, bigSize + 1000, yesterdayMorning());
    if (c.between == Between::LocalBytesChangedOnly) {
        writeBigFile(local, bigSize, yesterdayMorning());
        std::fstream bytes(local, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(1000);
        bytes.write("other bytes", 11);
        bytes.close();
        setModified(local, yesterdayMorning());
    }
    if (c.between == Between::PartialChangedOnServer) {
        std::fstream bytes(partial[0], std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(5000);
        bytes.write("changed on the server", 21);
    }
    const bool goesOn = c.between == Between::Nothing;

    writeFile(work + "/orbPush.ini", config.text());
    ::unlink((work + "/run.log").c_str());
    EXPECT_EQ(runOrbpush(work).status, 0);
    const std::vector<std::string> log = logMessages(work + "/run.log");
    const bool resumed = std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.rfind("Resuming upload of tree/big.bin at ", 0) == 0;
    });
    EXPECT_EQ(resumed, goesOn);
    if (c.between == Between::LocalBytesChangedOnly || c.between == Between::PartialChangedOnServer) {
        const std::string said = "The partial upload /site/" + fs::path(partial[0]).filename().string() +
                                 " does not hold the first ";
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.rfind(said, 0) == 0; }))
            << "the check of the partial is said";
    }
    EXPECT_TRUE(sameFiles(local, site + "/big.bin")) << "the server's copy is the local file, byte for byte";
    EXPECT_TRUE(temporariesIn(site).empty()) << "no temporary name is left";
    const int64_t receivedNow = server.uploadedBytes() - receivedBefore;
    const int64_t size = static_cast<int64_t>(fs::file_size(local));
    if (!goesOn)
        EXPECT_EQ(receivedNow, size) << "a changed file is sent from its first byte";
    else
        EXPECT_LT(receivedNow, size * 6 / 10) << "the second run sent only what the server lacked";
}

INSTANTIATE_TEST_SUITE_P(Servers, KilledUpload,
                         ::testing::Values(KilledUploadCase{"Vsftpd", Server::Vsftpd},
                                           KilledUploadCase{"PureFtpd", Server::PureFtpd},
                                           KilledUploadCase{"VsftpdFileChangedBetweenRuns", Server::Vsftpd,
                                                            Between::LocalFileChanged},
                                           KilledUploadCase{"PureFtpdLocalBytesChangedInTheSameSecond",
                                                            Server::PureFtpd, Between::LocalBytesChangedOnly},
                                           KilledUploadCase{"VsftpdPartialChangedOnTheServer", Server::Vsftpd,
                                                            Between::PartialChangedOnServer}),
                         ByLabel());

// ---- the commands of a continued upload, on the scripted server -----------

struct ContinuedUploadCase {
    std::string label;
    std::string features;  // FEAT lines
    std::vector<std::pair<std::string, std::string>> replies;
    // From the first command on the partial on; TEMP the partial's name,
    // NEW a new temporary name.
    std::vector<std::string> expected;
    std::vector<std::string> logged;  // lines the log must hold
    std::string partial = "0123456";  // the bytes the server holds under TEMP
    // Replies to the nth command of a verb.
    std::vector<std::tuple<std::string, int, std::string>> repliesAt = {};
};

class ContinuedUpload : public ::testing::TestWithParam<ContinuedUploadCase> {};

const std::string content = "0123456789abcdefghij\n";  // 21 bytes

TEST_P(ContinuedUpload, GoesOnFromTheServersBytesAndChecksTheResult) {
    const ContinuedUploadCase& c = GetParam();
    TempDir scratch;
    const std::string work = madeDir(scratch / "work");
    makeDirs(work + "/tree");
    writeFileAt(work + "/tree/a.txt", content, yesterdayMorning());
    struct stat st {};
    ASSERT_EQ(::stat((work + "/tree/a.txt").c_str(), &st), 0);
    TFileInfo file;
    file.fileName = "a.txt";
    file.localSize = static_cast<int64_t>(content.size());
    file.localModified = st.st_mtime;
    // The partial an earlier version left: its name had no tag.
    const std::string temporary = temporaryUploadStem(file);
    const std::string temporaryPath = "/site/" + temporary;

    ScriptedFtpServer server;
    server.reply("FEAT", "211-Features:\n MDTM\n SIZE\n" + c.features + "211 End")
        .reply("CWD", "250 OK")
        .reply("RNFR", "350 Ready")
        .reply("RNTO", "250 Renamed")
        .reply("MDTM", "213 Modification time set")
        .reply("REST", "350 Restarting at 7")
        .listing("-a", "-rw-r--r--    1 0        0               7 Jan 01  2020 " + temporary + "\r\n");
    server.file(temporaryPath, c.partial);
    for (const auto& [verb, text] : c.replies) server.reply(verb, text);
    for (const auto& [verb, nth, text] : c.repliesAt) server.replyAt(verb, nth, text);
    writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(server.port())
                                         .set("ftp_host", "passive", "1")
                                         .set("sync", "listing", "folder")
                                         .set("local", "debug", "1")
                                         .text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);
    EXPECT_EQ(runOrbpush(work).status, 0);
    const std::vector<std::string> commands = server.commands();
    auto first = std::find_if(commands.begin(), commands.end(), [&](const std::string& command) {
        return command.find(temporaryPath) != std::string::npos;
    });
    std::vector<std::string> seen;
    const std::string newName = "/site/" + temporary + "-";  // and a tag
    for (auto it = first; it != commands.end(); ++it) {
        if (*it == "PASV" || *it == "QUIT" || it->rfind("Quit", 0) == 0) continue;
        std::string shown = *it;
        if (const size_t at = shown.find(newName); at != std::string::npos)
            shown.replace(at, newName.size() + 16, "NEW");
        else if (const size_t at = shown.find(temporaryPath); at != std::string::npos)
            shown.replace(at, temporaryPath.size(), "TEMP");
        if (shown.rfind("MDTM ", 0) == 0) shown = "MDTM <time> " + shown.substr(shown.find(' ', 5) + 1);
        seen.push_back(shown);
    }
    EXPECT_EQ(seen, c.expected);
    const std::vector<std::string> log = logMessages(work + "/run.log");
    for (std::string line : c.logged) {
        if (const size_t at = line.find("TEMP"); at != std::string::npos) line.replace(at, 4, temporaryPath);
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
    }
}

// SHA-256 of content, as a server would report it.
const char* const contentDigest = "038E66F292C25C39BF5FBBD3C4759BF85C95CA16CEA6C818621949655A4A2D90";  // in capitals, as some servers write it

// SHA-256 of the partial, the first 7 bytes of content.
const char* const headDigest = "5f6121bc06e18e209920d57d2f16b17cc82dfc2ade1d375d6951b99c65d1b89d";

INSTANTIATE_TEST_SUITE_P(
    Cases, ContinuedUpload,
    ::testing::Values(
        ContinuedUploadCase{"RestThenStorWhereTheServerRestartsStreams",
                            " REST STREAM\n",
                            {{"SIZE", "213 21"}},
                            {"RETR TEMP", "REST 7", "STOR TEMP", "SIZE TEMP", "MDTM <time> TEMP", "RNFR TEMP",
                             "RNTO /site/a.txt"},
                            {"Resuming upload of tree/a.txt at 7 bytes"}},
        ContinuedUploadCase{"AppendWhereItDoesNot",
                            "",
                            {{"SIZE", "213 21"}},
                            {"RETR TEMP", "APPE TEMP", "SIZE TEMP", "MDTM <time> TEMP", "RNFR TEMP", "RNTO /site/a.txt"},
                            {"Resuming upload of tree/a.txt at 7 bytes"}},
        ContinuedUploadCase{"AnAgreeingHashKeepsTheContinuedCopy",
                            " REST STREAM\n XSHA256\n",
                            {{"SIZE", "213 21"}, {"XSHA256", std::string("250 ") + contentDigest}},
                            {"XSHA256 TEMP", "REST 7", "STOR TEMP", "SIZE TEMP", "XSHA256 TEMP", "MDTM <time> TEMP",
                             "RNFR TEMP", "RNTO /site/a.txt"},
                            {},
                            "0123456",
                            {{"XSHA256", 1, std::string("250 ") + headDigest}}},
        ContinuedUploadCase{"ADisagreeingHashSendsTheFileAgainFromTheStart",
                            " REST STREAM\n HASH SHA-256*;SHA-1;MD5\n",
                            {{"SIZE", "213 21"},
                             {"HASH", "213 SHA-256 0-20 00000000000000000000000000000000000000000000000000000000000000ff "
                                      "a.txt"}},
                            {"HASH TEMP", "REST 7", "STOR TEMP", "SIZE TEMP", "HASH TEMP", "DELE TEMP", "STOR TEMP",
                             "MDTM <time> TEMP", "RNFR TEMP", "RNTO /site/a.txt"},
                            {"The continued upload of tree/a.txt did not give the file (its size or hash differs); "
                             "it is sent again from the start"},
                            "0123456",
                            {{"HASH", 1, std::string("213 SHA-256 0-6 ") + headDigest + " a.txt"}}},
        ContinuedUploadCase{"AWrongSizeSendsTheFileAgainFromTheStart",
                            " REST STREAM\n",
                            {{"SIZE", "213 35"}},
                            {"RETR TEMP", "REST 7", "STOR TEMP", "SIZE TEMP", "DELE TEMP", "STOR TEMP",
                             "MDTM <time> TEMP", "RNFR TEMP", "RNTO /site/a.txt"},
                            {}},
        ContinuedUploadCase{"ARefusedRestartSendsTheWholeFile",
                            " REST STREAM\n",
                            {{"REST", "502 REST not implemented"}},
                            {"RETR TEMP", "REST 7", "DELE TEMP", "STOR TEMP", "MDTM <time> TEMP", "RNFR TEMP",
                             "RNTO /site/a.txt"},
                            {}},
        // Bytes that are not the file's own beginning are never gone on from:
        // the copy starts anew, under a name of its own.
        ContinuedUploadCase{"APartialThatIsNotTheFilesBeginningIsNotGoneOnFrom",
                            " REST STREAM\n",
                            {},
                            {"RETR TEMP", "DELE TEMP", "STOR NEW", "MDTM <time> NEW", "RNFR NEW", "RNTO /site/a.txt"},
                            {"The partial upload TEMP does not hold the first 7 bytes of "
                             "tree/a.txt; it is sent again from the start"},
                            "0123XYZ"},
        ContinuedUploadCase{"AHashOfThePartialThatDisagreesStartsAnew",
                            " REST STREAM\n XSHA256\n",
                            {{"XSHA256", std::string("250 ") + contentDigest}},
                            {"XSHA256 TEMP", "DELE TEMP", "STOR NEW", "MDTM <time> NEW", "RNFR NEW",
                             "RNTO /site/a.txt"},
                            {}},
        ContinuedUploadCase{"APartialTheServerWillNotSendIsNotGoneOnFrom",
                            " REST STREAM\n",
                            {{"RETR", "550 Permission denied"}},
                            {"RETR TEMP", "DELE TEMP", "STOR NEW", "MDTM <time> NEW", "RNFR NEW", "RNTO /site/a.txt"},
                            {}}),
    ByLabel());

}  // namespace
