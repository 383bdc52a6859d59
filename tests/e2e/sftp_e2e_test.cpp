// The mirror over SFTP end to end: the program runs the system's ssh
// against a real OpenSSH server on loopback (scripts/ssh-server), with a key
// made for the test and a known-hosts file that names the server's key.
// Both modes mirror a tree with blanks, non-ASCII names and nested folders;
// a run with nothing to do writes nothing (inode and time stay); a change
// of the same size is sent; old and missing files go, excluded ones stay;
// an unknown or changed host key fails the run before anything is written;
// a password reaches ssh through its askpass program; and an upload killed
// part-way is continued by the next run.
#include "case_names.h"
#include "config_builder.h"
#include "orbpush_process.h"
#include "orbpush_run.h"
#include "ssh_real_server.h"
#include "tree_fixture.h"
#include "sync/folder_plan.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string password = "sftp-pass-9";

std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> found;
    if (!fs::exists(root)) return found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        found.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
    std::sort(found.begin(), found.end());
    return found;
}

bool logHas(const std::vector<std::string>& log, const std::string& start) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

class Sftp : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = RealSshServer::whyItCannotRun(); !why.empty()) GTEST_SKIP() << why;
        server = std::make_unique<RealSshServer>(password);
        site = server->root() + "/site";
        makeDirs(work + "/tree/my dir");
        writeFileAt(work + "/tree/index.html", "<html>home</html>\n", yesterdayMorning());
        writeFileAt(work + "/tree/my dir/a b.txt", "blank names\n", yesterdayMorning());
        writeFileAt(work + "/tree/grüße.txt", "non-ASCII\n", yesterdayMorning());
        makeDirs(work + "/tree/deep/er/est");
        writeFileAt(work + "/tree/deep/er/est/f.bin", patternedBytes(300000), yesterdayMorning());
    }
    ConfigBuilder config(const std::string& listing) const {
        return std::move(ConfigBuilder()
                             .set("ftp_host", "protocol", "sftp")
                             .set("ftp_host", "hostname", "127.0.0.1")
                             .set("ftp_host", "port", std::to_string(server->port()))
                             .set("ftp_host", "username", server->user())
                             .set("ftp_host", "path", site)
                             .set("ftp_host", "identity_file", server->privateKeyFile())
                             .set("ftp_host", "known_hosts", server->knownHostsFile())
                             .set("ftp_host", "ftp_type", "1")
                             .set("ftp_host", "timeout", "20")
                             .set("local", "path", "tree")
                             .set("local", "log", "run.log")
                             .set("local", "debug", "1")
                             .set("sync", "listing", listing)
                             .set("sync", "connections", listing == "folder" ? "2" : "1"));
    }
    RunResult run(const ConfigBuilder& builder, const std::vector<std::string>& options = {}) {
        writeFile(work + "/orbPush.ini", builder.text());
        ::chmod((work + "/orbPush.ini").c_str(), 0600);
        ::unlink((work + "/run.log").c_str());
        return runOrbpush(work, options);
    }
    std::vector<std::string> log() const { return logMessages(work + "/run.log"); }

    TempDir scratch;
    std::string work = scratch / "work";
    std::unique_ptr<RealSshServer> server;
    std::string site;
};

const std::vector<std::string> mirrored = {"deep/", "deep/er/", "deep/er/est/", "deep/er/est/f.bin", "grüße.txt",
                                           "index.html", "my dir/", "my dir/a b.txt"};

class SftpModes : public Sftp, public ::testing::WithParamInterface<const char*> {};

TEST_P(SftpModes, MirrorsThenLeavesEverythingAsItIsThenSendsASameSizeChange) {
    const std::string listing = GetParam();
    ASSERT_EQ(run(config(listing)).status, 0) << ::testing::PrintToString(log());
    EXPECT_EQ(tree(site), mirrored);
    for (const std::string file : {"index.html", "my dir/a b.txt", "grüße.txt", "deep/er/est/f.bin"})
        EXPECT_EQ(readFile(site + "/" + file), readFile(work + "/tree/" + file)) << file;
    if (listing == "folder") {
        EXPECT_EQ(fs::last_write_time(site + "/index.html"), fs::last_write_time(work + "/tree/index.html"))
            << "each copy has its local time";
    }

    struct stat before {};
    ASSERT_EQ(::stat((site + "/deep/er/est/f.bin").c_str(), &before), 0);
    ASSERT_EQ(run(config(listing)).status, 0);
    struct stat after {};
    ASSERT_EQ(::stat((site + "/deep/er/est/f.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_TRUE(logHas(log(), "already on FTP: 4"));
    EXPECT_TRUE(logHas(log(), "new files uploaded to FTP: 0"));

    // Same size, new content and time: folder mode compares times too; the
    // one-lookup-per-file mode compares sizes only, as it always has.
    writeFile(work + "/tree/index.html", "<html>HOME</html>\n");
    ASSERT_EQ(run(config(listing)).status, 0);
    EXPECT_EQ(readFile(site + "/index.html"), listing == "folder" ? "<html>HOME</html>\n" : "<html>home</html>\n");
}

INSTANTIATE_TEST_SUITE_P(Listing, SftpModes, ::testing::Values("folder", "file"),
                         [](const ::testing::TestParamInfo<const char*>& mode) {
                             return std::string(mode.param) == "folder" ? "FolderMode" : "OneLookupPerFile";
                         });

TEST_F(Sftp, OldAndMissingFilesGoExcludedOnesStay) {
    ASSERT_EQ(run(config("folder")).status, 0);
    writeFile(site + "/stray.txt", "not in the tree\n");
    writeFile(site + "/keep.log", "excluded\n");
    makeDirs(site + "/gone/below");
    writeFile(site + "/gone/below/x.txt", "x\n");
    writeFileAt(work + "/tree/old.txt", "old\n", DateTimeParts{2001, 1, 1, 10, 0, 0, 0});
    writeFileAt(site + "/old.txt", "old\n", DateTimeParts{2001, 1, 1, 10, 0, 0, 0});
    // What the test put there belongs to the server's user, as uploads do.
    struct stat owner {};
    ASSERT_EQ(::stat(site.c_str(), &owner), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(site))
        ASSERT_EQ(::lchown(entry.path().c_str(), owner.st_uid, owner.st_gid), 0);
    ASSERT_EQ(run(ConfigBuilder(config("folder"))
                      .set("sync", "delete_missing", "1")
                      .set("sync", "max_delete_percent", "100")
                      .set("sync", "exclude", "*.log"))
                  .status,
              0)
        << ::testing::PrintToString(log());
    std::vector<std::string> expected = mirrored;
    expected.push_back("keep.log");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(site), expected);
}

// A further ssh connection costs a handshake: small files share the lanes
// of the first; large files get connections of their own, and so do small
// ones that turn out to go slowly.
TEST_F(Sftp, FurtherConnectionsAreOpenedOnlyForWorkWorthTheirHandshake) {
    const auto logins = [&] {
        const std::string text = server->log();
        size_t count = 0;
        for (size_t at = text.find("Accepted publickey"); at != std::string::npos;
             at = text.find("Accepted publickey", at + 1))
            ++count;
        return count;
    };
    const ConfigBuilder four = std::move(ConfigBuilder(config("folder")).set("sync", "connections", "4"));
    size_t before = logins();
    ASSERT_EQ(run(four).status, 0) << ::testing::PrintToString(log());
    EXPECT_EQ(logins() - before, 1u) << "four small files";
    EXPECT_EQ(tree(site), mirrored);
    before = logins();
    ASSERT_EQ(run(four).status, 0);
    EXPECT_EQ(logins() - before, 1u) << "nothing to send";

    for (char n : {'1', '2', '3'})
        writeFileAt(work + "/tree/large" + n + ".bin", patternedBytes((5u << 20) + static_cast<size_t>(n)),
                    yesterdayMorning());
    before = logins();
    ASSERT_EQ(run(four).status, 0) << ::testing::PrintToString(log());
    EXPECT_EQ(logins() - before, 3u) << "three large files: two further connections";
    for (char n : {'1', '2', '3'})
        EXPECT_TRUE(readFile(site + "/large" + n + ".bin") == readFile(work + "/tree/large" + n + ".bin")) << n;
    EXPECT_FALSE(logHas(log(), "The FTP server took")) << "every connection opened was taken";

    // Small files that go slowly (here held to 160 KiB/s): once the tasks
    // left would take seconds more, the further connections join.
    makeDirs(work + "/tree/many");
    for (int n = 0; n < 60; ++n)
        writeFileAt(work + "/tree/many/f" + std::to_string(n), patternedBytes(16 * 1024 + static_cast<size_t>(n)),
                    yesterdayMorning());
    before = logins();
    ASSERT_EQ(run(ConfigBuilder(four).set("sync", "rate_limit", "160")).status, 0) << ::testing::PrintToString(log());
    EXPECT_EQ(logins() - before, 4u) << "sixty small files, slowly";
    for (int n = 0; n < 60; ++n)
        EXPECT_EQ(readFile(site + "/many/f" + std::to_string(n)), readFile(work + "/tree/many/f" + std::to_string(n)));
}

struct HostKeyCase {
    std::string label;
    bool changed;  // a known key, but another one; else no key known at all
    std::string sshCommand;
};

class SftpHostKeys : public Sftp, public ::testing::WithParamInterface<HostKeyCase> {};

// Words of ssh_command that would let the key in come after the program's
// own host key options, which ssh keeps as the first it is given.
TEST_P(SftpHostKeys, AnUnknownOrChangedKeyFailsTheRunBeforeAnythingIsWritten) {
    const std::string knownHosts = GetParam().changed ? server->wrongKnownHostsFile() : scratch / "empty_known_hosts";
    writeFile(scratch / "empty_known_hosts", "");
    const std::string knownHostsBefore = readFile(knownHosts);
    const RunResult result = run(ConfigBuilder(config("folder"))
                                     .set("ftp_host", "known_hosts", knownHosts)
                                     .set("ftp_host", "ssh_command", GetParam().sshCommand));
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = log();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("ssh ended with status 255: ") != std::string::npos &&
               line.find("Host key verification failed") != std::string::npos;
    })) << ::testing::PrintToString(lines);
    EXPECT_FALSE(fs::exists(site)) << "nothing was written";
    EXPECT_EQ(readFile(knownHosts), knownHostsBefore) << "the known-hosts file is never written";
}

INSTANTIATE_TEST_SUITE_P(Keys, SftpHostKeys,
                         ::testing::Values(HostKeyCase{"Unknown", false, "ssh"}, HostKeyCase{"Changed", true, "ssh"},
                                           HostKeyCase{"UnknownAndNoStrictCheckAskedFor", false,
                                                       "ssh -o StrictHostKeyChecking=no"},
                                           HostKeyCase{"ChangedAndNoStrictCheckAskedFor", true,
                                                       "ssh -o StrictHostKeyChecking=no"}),
                         ByLabel());

TEST_F(Sftp, APasswordReachesSshThroughAskpassOnly) {
    ConfigBuilder builder = config("folder");
    builder.set("ftp_host", "identity_file", "");
    ::setenv("ORBPUSH_FTP_PASSWORD", password.c_str(), 1);
    const RunResult result = run(builder);
    ::unsetenv("ORBPUSH_FTP_PASSWORD");
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(log());
    EXPECT_EQ(tree(site), mirrored);
    // And a wrong one is a refused login.
    ::setenv("ORBPUSH_FTP_PASSWORD", "wrong", 1);
    const RunResult refused = run(builder);
    ::unsetenv("ORBPUSH_FTP_PASSWORD");
    EXPECT_EQ(refused.status, 1);
}

TEST_F(Sftp, AKilledUploadIsContinuedByTheNextRun) {
    const std::string big = work + "/tree/big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        const std::string block = patternedBytes(1 << 20);
        for (int i = 0; i < 100; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    setModified(big, yesterdayMorning());
    const size_t size = fs::file_size(big);
    writeFile(work + "/orbPush.ini", ConfigBuilder(config("folder")).set("sync", "rate_limit", "20000").text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);
    std::string partial;
    {
        OrbpushProcess first(work);
        for (int i = 0; i < 3000 && partial.empty(); ++i) {
            // The small files' temporary names come and go while this looks.
            std::error_code gone;
            for (fs::directory_iterator entry(site, gone); !gone && entry != fs::directory_iterator();
                 entry.increment(gone)) {
                std::error_code renamed;
                const uintmax_t bytes = entry->file_size(renamed);
                if (!renamed && entry->path().filename().string().rfind(".orbpush-upload-", 0) == 0 &&
                    bytes > size / 2)
                    partial = entry->path();
            }
            if (partial.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        first.signal(SIGKILL);
        first.wait();
    }
    ASSERT_FALSE(partial.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uintmax_t held = fs::file_size(partial);
    ASSERT_EQ(run(config("folder")).status, 0) << ::testing::PrintToString(log());
    EXPECT_TRUE(logHas(log(), "Resuming upload of tree/big.bin at " + std::to_string(held) + " bytes"))
        << "the server held " << held << " bytes: " << ::testing::PrintToString(log());
    EXPECT_EQ(readFile(site + "/big.bin"), readFile(big));
    EXPECT_FALSE(fs::exists(partial));
}

// A co-tenant who can write in the mirrored folder plants links: at the
// name of a broken run's partial, and in a page's place. No run writes
// through either; the file outside the mirror keeps its bytes.
struct PlantedLinkCase {
    std::string label;
    std::string tempUpload;  // [sync] temp_upload
};

class SftpPlantedLinks : public Sftp, public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(SftpPlantedLinks, AreReplacedOrRemovedNeverWrittenThrough) {
    ConfigBuilder builder = ConfigBuilder(config("folder")).set("sync", "temp_upload", GetParam().tempUpload);
    ASSERT_EQ(run(builder).status, 0) << ::testing::PrintToString(log());
    const std::string outside = server->root() + "/outside.html";
    writeFile(outside, "not the site's\n");
    // The page becomes a link to a smaller file, made after the local page
    // changed: its own size and time say nothing of a copy.
    writeFileAt(work + "/tree/index.html", "<html>a longer home page than the file outside</html>\n",
                yesterdayMorning());
    fs::remove(site + "/index.html");
    fs::create_symlink("../outside.html", site + "/index.html");
    // And a link at a name a broken run of this file left (its stem).
    TFileInfo page;
    page.fileName = "index.html";
    page.localSize = static_cast<int64_t>(fs::file_size(work + "/tree/index.html"));
    page.localModified = fs::file_time_type::clock::to_sys(fs::last_write_time(work + "/tree/index.html"))
                             .time_since_epoch() / std::chrono::seconds(1);
    const std::string planted = site + "/" + temporaryUploadStem(page) + "-00000000000000ff";
    fs::create_symlink("../outside.html", planted);

    ASSERT_EQ(run(builder).status, 0) << ::testing::PrintToString(log());
    EXPECT_EQ(readFile(outside), "not the site's\n") << "written through a link";
    EXPECT_FALSE(fs::is_symlink(site + "/index.html"));
    EXPECT_EQ(readFile(site + "/index.html"), readFile(work + "/tree/index.html"));
    EXPECT_TRUE(logHas(log(), "The server's " + site + "/index.html is a link: the upload replaces the link"))
        << ::testing::PrintToString(log());
    if (GetParam().tempUpload == "1") {
        EXPECT_FALSE(fs::exists(fs::symlink_status(planted))) << "the planted link is removed as a leftover";
    }
    // And the next run finds the copy as it left it.
    ASSERT_EQ(run(builder).status, 0);
    EXPECT_TRUE(logHas(log(), "already on FTP: 4"));
}

INSTANTIATE_TEST_SUITE_P(Uploads, SftpPlantedLinks,
                         ::testing::Values(PlantedLinkCase{"ThroughATemporaryName", "1"},
                                           PlantedLinkCase{"Direct", "0"}),
                         ByLabel());

// A link swapped in for a broken run's partial is no partial: it goes, and
// the file is sent whole under a new name.
TEST_F(Sftp, APartialSwappedForALinkIsNotContinued) {
    ASSERT_EQ(run(config("folder")).status, 0) << ::testing::PrintToString(log());
    const std::string big = work + "/tree/big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        const std::string block = patternedBytes(1 << 20);
        for (int i = 0; i < 4; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    setModified(big, yesterdayMorning());
    TFileInfo file;
    file.fileName = "big.bin";
    file.localSize = static_cast<int64_t>(fs::file_size(big));
    file.localModified = fs::file_time_type::clock::to_sys(fs::last_write_time(big)).time_since_epoch() /
                         std::chrono::seconds(1);
    const std::string outside = server->root() + "/outside.bin";
    writeFile(outside, patternedBytes(1000));
    const std::string swapped = site + "/" + temporaryUploadName(file, 0x1234);
    fs::create_symlink("../outside.bin", swapped);
    ASSERT_EQ(run(config("folder")).status, 0) << ::testing::PrintToString(log());
    EXPECT_FALSE(logHas(log(), "Resuming upload of tree/big.bin"));
    EXPECT_EQ(readFile(outside), patternedBytes(1000)) << "written through a link";
    EXPECT_EQ(readFile(site + "/big.bin"), readFile(big));
    EXPECT_FALSE(fs::exists(fs::symlink_status(swapped)));
}

// The ssh processes the run started (each in a process group of its own).
std::vector<pid_t> sshChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, command, state;
        pid_t parentOfIt = 0;
        if (stat >> pid >> command >> state >> parentOfIt && parentOfIt == parent && command == "(ssh)")
            children.push_back(std::stoi(pid));
    }
    return children;
}

// ssh that ends in the middle of an upload: the reason says so, on one line
// in the log and on the console, instead of a socket error.
TEST_F(Sftp, AnSshThatEndsMidwayIsTheReasonOnOneLine) {
    const std::string big = work + "/tree/big.bin";
    writeFileAt(big, patternedBytes(40 << 20), yesterdayMorning());
    writeFile(work + "/orbPush.ini", ConfigBuilder(config("folder"))
                                         .set("sync", "connections", "1")
                                         .set("sync", "rate_limit", "4000")
                                         .text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);
    OrbpushProcess running(work, {"-q"});
    bool killed = false;
    for (int i = 0; i < 3000 && !killed; ++i) {
        std::error_code gone;
        for (fs::directory_iterator entry(site, gone); !gone && entry != fs::directory_iterator();
             entry.increment(gone)) {
            std::error_code renamed;
            if (entry->path().filename().string().rfind(".orbpush-upload-", 0) == 0 &&
                entry->file_size(renamed) > (1u << 20) && !renamed) {
                for (const pid_t ssh : sshChildrenOf(running.pid())) killed = ::kill(ssh, SIGKILL) == 0 || killed;
                break;
            }
        }
        if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(killed);
    EXPECT_EQ(running.wait(), 2) << "the upload broke: a critical error";
    const std::string reason = "The reason: ssh was ended by signal 9";
    const std::vector<std::string> logged = log();
    EXPECT_NE(std::find(logged.begin(), logged.end(), reason), logged.end()) << ::testing::PrintToString(logged);
    const std::vector<std::string> shown = running.out();
    EXPECT_NE(std::find(shown.begin(), shown.end(), reason), shown.end()) << ::testing::PrintToString(shown);
    for (const std::string& line : shown) EXPECT_EQ(line.find("\\x0d"), std::string::npos) << line;
    // The next run sends it whole.
    ASSERT_EQ(run(config("folder")).status, 0) << ::testing::PrintToString(log());
    EXPECT_TRUE(readFile(site + "/big.bin") == readFile(big));
}

// An ssh_command that ends before any SFTP: its status and last words are
// the reason, on one line; a word that would defeat the host key check is
// refused before ssh starts. No server is needed.
struct EarlyEndCase {
    std::string label;
    std::string script;  // the fake ssh's body; empty: the real ssh
    std::string sshWords;
    std::string reason;
};

const EarlyEndCase earlyEndCases[] = {
    {"status 255 and its last words",
     "printf 'kex_exchange_identification: read: Connection reset by peer\\r\\n' >&2\n"
     "printf 'Connection reset by 127.0.0.1 port 2222\\r\\n' >&2\nexit 255",
     "", "ssh ended with status 255: kex_exchange_identification: read: Connection reset by peer Connection reset by "
         "127.0.0.1 port 2222"},
    {"a signal", "kill -KILL $$", "", "ssh was ended by signal 9"},
    {"a control socket", "", "ssh -S /tmp/orbpush-master",
     "[ftp_host] ssh_command: '-S' is refused: through another connection's control socket (-S) ssh would not check "
     "the server's host key"},
};

class SftpEarlyEnd : public ::testing::TestWithParam<EarlyEndCase> {};

TEST_P(SftpEarlyEnd, FailsTheRunWithAReasonOnOneLine) {
    TempDir scratch;
    const std::string work = scratch / "work";
    makeDirs(work + "/tree");
    writeFileAt(work + "/tree/a.txt", "a\n", yesterdayMorning());
    std::string sshCommand = GetParam().sshWords;
    if (!GetParam().script.empty()) {
        sshCommand = scratch / "fake-ssh";
        writeFile(sshCommand, "#!/bin/sh\n" + GetParam().script + "\n");
        fs::permissions(sshCommand, fs::perms::owner_all);
    }
    writeFile(work + "/orbPush.ini", ConfigBuilder()
                                         .set("ftp_host", "protocol", "sftp")
                                         .set("ftp_host", "hostname", "127.0.0.1")
                                         .set("ftp_host", "path", "/site")
                                         .set("ftp_host", "ssh_command", sshCommand)
                                         .set("local", "path", "tree")
                                         .set("local", "log", "run.log")
                                         .text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);
    const RunResult result = runOrbpush(work, {"-q"});
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> logged = logMessages(work + "/run.log");
    EXPECT_NE(std::find(logged.begin(), logged.end(), GetParam().reason), logged.end())
        << ::testing::PrintToString(logged);
    EXPECT_NE(std::find(result.output.begin(), result.output.end(), GetParam().reason), result.output.end())
        << ::testing::PrintToString(result.output);
}

INSTANTIATE_TEST_SUITE_P(Ssh, SftpEarlyEnd, ::testing::ValuesIn(earlyEndCases), ByLabel());

}  // namespace
