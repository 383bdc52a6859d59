// Folder listing end to end against four real servers, which list folders,
// name files and set times each in their own way: pyftpdlib, vsftpd (LIST
// only, no MLSD), pure-ftpd and proftpd (MLSD). First each server itself is
// checked, with Python's ftplib, for the answers the program meets there;
// then orbpush with "[sync] listing=folder" and two connections mirrors a
// tree with a blank in names, a non-ASCII name and a file three folders
// deep: the first run uploads everything and gives each server copy its
// local time, the second leaves every server file as it is, and after one
// file changed without changing its size only that file is replaced.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_packaged_server.h"
#include "ftp_real_server.h"
#include "ftp_vsftpd_server.h"
#include "tree_fixture.h"
#include "run_summary.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

const std::string ftpUser = "mirror";
const std::string ftpPassword = "s3cret-pw";

enum class ServerKind { Pyftpdlib, Vsftpd, PureFtpd, Proftpd };

// One of the four servers, running, in plain text, serving root() as "/".
class AnyServer {
public:
    static std::string whyItCannotRun(ServerKind kind) {
        switch (kind) {
        case ServerKind::Pyftpdlib:
            return {};
        case ServerKind::Vsftpd:
            return VsftpdServer::whyItCannotRun();
        case ServerKind::PureFtpd:
            return PureFtpdServer::whyItCannotRun();
        case ServerKind::Proftpd:
            return ProftpdServer::whyItCannotRun();
        }
        return "unknown server";
    }

    explicit AnyServer(ServerKind kind) {
        switch (kind) {
        case ServerKind::Pyftpdlib:
            python_ = std::make_unique<RealFtpServer>(pythonRoot_.path(), ftpUser, ftpPassword);
            port_ = python_->port();
            root_ = pythonRoot_.path();
            break;
        case ServerKind::Vsftpd:
            vsftpd_ = std::make_unique<VsftpdServer>(ftpUser, ftpPassword);
            port_ = vsftpd_->port();
            root_ = vsftpd_->root();
            break;
        case ServerKind::PureFtpd:
        case ServerKind::Proftpd:
            packaged_ = std::make_unique<PackagedFtpServer>(
                kind == ServerKind::PureFtpd ? PackagedFtpServer::Kind::PureFtpd : PackagedFtpServer::Kind::Proftpd,
                ftpUser, ftpPassword);
            port_ = packaged_->port();
            root_ = packaged_->root();
            break;
        }
    }

    uint16_t port() const { return port_; }
    const std::string& root() const { return root_; }
    // What the server logged, where it keeps a log the test can read.
    std::string log() const {
        if (vsftpd_) return vsftpd_->log();
        if (packaged_) return packaged_->log();
        return {};
    }

private:
    TempDir pythonRoot_;
    std::unique_ptr<RealFtpServer> python_;
    std::unique_ptr<VsftpdServer> vsftpd_;
    std::unique_ptr<PackagedFtpServer> packaged_;
    uint16_t port_ = 0;
    std::string root_;
};

// What a server answers, as the probe below words it:
//   feat_mlst, feat_mlsd, feat_mfmt   FEAT has a line "MLST ...", "MLSD", "MFMT"
//   mlsd, mlsd_blank                  "MLSD /probe", "MLSD /probe/my dir"
//   list_dot                          "LIST /probe" shows the dot file
//   list_a, list_a_blank              "LIST -a /probe", "LIST -a /probe/my dir"
//   list_a_blank_escaped              "LIST -a /probe/my\ dir"
//        yes: every name of the folder (dot file and non-ASCII name too);
//        no dot files: all but the dot file; empty: a listing of nothing;
//        refused: an error reply; other: anything else
//   mfmt, mdtm_set                    "MFMT 20200102030405 PATH",
//                                     "MDTM 20210102030405 PATH": utc (the
//        file got that time as UTC), refused, or the time it got
struct ServerRow {
    const char* label;
    ServerKind kind;
    Lines answers;
};

const ServerRow serverRows[] = {
    {"pyftpdlib", ServerKind::Pyftpdlib,
     {"feat_mlst=yes", "feat_mlsd=no", "feat_mfmt=yes", "mlsd=yes", "mlsd_blank=yes", "list_dot=yes",
      "list_a=refused", "list_a_blank=refused", "list_a_blank_escaped=refused", "mfmt=utc", "mdtm_set=refused"}},
    {"vsftpd", ServerKind::Vsftpd,
     {"feat_mlst=no", "feat_mlsd=no", "feat_mfmt=no", "mlsd=refused", "mlsd_blank=refused", "list_dot=no",
      "list_a=yes", "list_a_blank=yes", "list_a_blank_escaped=empty", "mfmt=refused", "mdtm_set=utc"}},
    {"pure-ftpd", ServerKind::PureFtpd,
     {"feat_mlst=yes", "feat_mlsd=yes", "feat_mfmt=yes", "mlsd=yes", "mlsd_blank=yes", "list_dot=no",
      "list_a=yes", "list_a_blank=empty", "list_a_blank_escaped=yes", "mfmt=utc", "mdtm_set=refused"}},
    {"proftpd", ServerKind::Proftpd,
     {"feat_mlst=yes", "feat_mlsd=no", "feat_mfmt=yes", "mlsd=yes", "mlsd_blank=yes", "list_dot=no",
      "list_a=yes", "list_a_blank=yes", "list_a_blank_escaped=refused", "mfmt=utc", "mdtm_set=refused"}},
};

// Logs in with Python's ftplib, makes /probe with a dot file, a non-ASCII
// name and a folder with a blank, and prints the answers as key=value lines.
// Arguments: port, user, password, the served folder on disk.
const char* const probeScript = R"PY(
import calendar, ftplib, io, os, sys
port, user, password, root = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ftp = ftplib.FTP(encoding="utf-8")
ftp.connect("127.0.0.1", port, timeout=20)
ftp.login(user, password)
ftp.voidcmd("TYPE I")
feat = [line.strip().upper() for line in ftp.sendcmd("FEAT").splitlines()[1:-1]]
print("feat_mlst=" + ("yes" if any(f.startswith("MLST") for f in feat) else "no"))
print("feat_mlsd=" + ("yes" if "MLSD" in feat else "no"))
print("feat_mfmt=" + ("yes" if "MFMT" in feat else "no"))
ftp.mkd("/probe")
ftp.mkd("/probe/my dir")
for path in ("/probe/.dot", "/probe/grüße.txt", "/probe/my dir/a b.txt"):
    ftp.storbinary("STOR " + path, io.BytesIO(b"probe\n"))

def lines_of(command):
    lines = []
    try:
        ftp.retrlines(command, lines.append)
    except ftplib.all_errors:
        return None
    return lines

def names_of(lines, facts):
    if facts:
        return {line.split("; ", 1)[1] for line in lines if "; " in line and "type=file" in line.lower()}
    return {line.split(None, 8)[8] for line in lines if line.startswith("-") and len(line.split(None, 8)) == 9}

def verdict(command, expected, facts=False):
    lines = lines_of(command)
    if lines is None:
        return "refused"
    names = names_of(lines, facts)
    if not lines:
        return "empty"
    if names == expected:
        return "yes"
    if names == {n for n in expected if not n.startswith(".")}:
        return "no dot files"
    return "other " + repr(sorted(names))

top = {".dot", "grüße.txt"}
print("mlsd=" + verdict("MLSD /probe", top, facts=True))
print("mlsd_blank=" + verdict("MLSD /probe/my dir", {"a b.txt"}, facts=True))
print("list_dot=" + ("yes" if ".dot" in names_of(lines_of("LIST /probe") or [], False) else "no"))
print("list_a=" + verdict("LIST -a /probe", top))
print("list_a_blank=" + verdict("LIST -a /probe/my dir", {"a b.txt"}))
print("list_a_blank_escaped=" + verdict("LIST -a /probe/my\\ dir", {"a b.txt"}))

def time_set(command, path, stamp):
    try:
        ftp.sendcmd(command)
    except ftplib.all_errors:
        return "refused"
    got = int(os.stat(root + path).st_mtime)
    return "utc" if got == calendar.timegm(stamp) else str(got)

print("mfmt=" + time_set("MFMT 20200102030405 /probe/my dir/a b.txt", "/probe/my dir/a b.txt", (2020, 1, 2, 3, 4, 5)))
print("mdtm_set=" + time_set("MDTM 20210102030405 /probe/grüße.txt", "/probe/grüße.txt", (2021, 1, 2, 3, 4, 5)))
ftp.quit()
)PY";

Lines probe(const AnyServer& server) {
    ChildProcess python({ORBPUSH_PYTHON, "-c", probeScript, std::to_string(server.port()), ftpUser, ftpPassword,
                         server.root()});
    Lines answers;
    try {
        for (;;) answers.push_back(python.readLine(std::chrono::seconds(60)));
    } catch (const std::runtime_error&) {
        // the output ended
    }
    EXPECT_EQ(python.wait(), 0) << "the probe failed (its reason is on standard error)";
    return answers;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs orbpush in folder through the shell with the console front end and
// the C locale; standard output and standard error are caught in files.
Outcome runOrbpush(const std::string& folder) {
    TempDir caught;
    const std::string out = caught / "out", err = caught / "err";
    ChildProcess process({"/bin/sh", "-c",
                          "cd '" + folder +
                              "' && env -u DISPLAY -u WAYLAND_DISPLAY -u ORBPUSH_FTP_PASSWORD LC_ALL=C '" +
                              ORBPUSH_BINARY + "' >'" + out + "' 2>'" + err + "' </dev/null"});
    Outcome outcome;
    outcome.status = process.wait(std::chrono::seconds(120));
    outcome.out = readFile(out);
    outcome.err = readFile(err);
    return outcome;
}


// What tells a server file that was written again from one left alone.
struct FileStamp {
    ino_t inode = 0;
    long long mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

void PrintTo(const FileStamp& stamp, std::ostream* out) { *out << "inode " << stamp.inode << ", mtime " << stamp.mtimeNs << " ns"; }

// Relative path -> stamp of every regular file below root.
std::map<std::string, FileStamp> stampsOf(const std::string& root) {
    std::map<std::string, FileStamp> stamps;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) != 0) continue;
        stamps[fs::relative(entry.path(), root).string()] =
            FileStamp{info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
    }
    return stamps;
}

// Relative path -> modification time in whole seconds of every regular file below root.
std::map<std::string, long long> secondsOf(const std::string& root) {
    std::map<std::string, long long> seconds;
    for (const auto& [path, stamp] : stampsOf(root)) seconds[path] = stamp.mtimeNs / 1000000000LL;
    return seconds;
}

class FolderServers : public testing::TestWithParam<ServerRow> {
protected:
    void SetUp() override {
        const std::string reason = AnyServer::whyItCannotRun(GetParam().kind);
        if (!reason.empty()) GTEST_SKIP() << reason;
        server = std::make_unique<AnyServer>(GetParam().kind);
    }

    std::unique_ptr<AnyServer> server;
};

INSTANTIATE_TEST_SUITE_P(Servers, FolderServers, testing::ValuesIn(serverRows), ByLabel());

// The fixtures themselves: each server starts, takes the login, and
// answers as the table says (what the program has to cope with there).
TEST_P(FolderServers, TheServerAnswersAsItsRowSays) {
    EXPECT_EQ(probe(*server), GetParam().answers) << server->log();
}

TEST_P(FolderServers, MirrorsLeavesAloneThenReplacesOnlyTheChangedFile) {
    TempDir scratch;
    const std::string work = scratch / "work";
    const std::string tree = work + "/tree";
    const std::string site = server->root() + "/site";
    makeDirs(tree + "/my docs");
    makeDirs(tree + "/grüße");
    makeDirs(tree + "/a/b/c");
    const DateTimeParts recent = yesterdayMorning();
    writeFileAt(tree + "/index.html", "<html>home</html>\n", recent);
    writeFileAt(tree + "/my docs/read me.txt", "read me first\n", recent);
    writeFileAt(tree + "/grüße/straße.txt", "über alles\n", recent);
    writeFileAt(tree + "/a/b/c/deep.bin", patternedBytes(200 * 1024), recent);
    const std::string config = work + "/orbPush.ini";
    writeFile(config, ConfigBuilder::treeOnSite(server->port())
                          .set("ftp_host", "username", ftpUser)
                          .set("ftp_host", "password", ftpPassword)
                          .set("ftp_host", "passive", "1")
                          .set("ftp_host", "ftp_type", "1")
                          .set("sync", "listing", "folder")
                          .set("sync", "connections", "2"));
    ::chmod(config.c_str(), 0600);

    // The first run uploads everything, each copy with its local time.
    const Outcome first = runOrbpush(work);
    ASSERT_EQ(first.status, 0) << first.out << first.err << server->log();
    EXPECT_EQ(treeContent(site), treeContent(tree));
    EXPECT_EQ(latestCounts(logMessages(work + "/run.log")), counts(0, 4, 0, 0));
    EXPECT_EQ(secondsOf(site), secondsOf(tree));

    // The second run finds everything in place and writes nothing.
    const std::map<std::string, FileStamp> before = stampsOf(site);
    const Outcome second = runOrbpush(work);
    ASSERT_EQ(second.status, 0) << second.out << second.err << server->log();
    EXPECT_EQ(latestCounts(logMessages(work + "/run.log")), counts(0, 0, 0, 4));
    EXPECT_EQ(stampsOf(site), before);

    // One file changes, its size does not, its time is a few seconds later:
    // that file alone is replaced and gets its new time.
    const std::string changed = "my docs/read me.txt";
    DateTimeParts later = recent;
    later.second += 5;
    writeFileAt(tree + "/" + changed, "READ ME FIRST\n", later);
    const Outcome third = runOrbpush(work);
    ASSERT_EQ(third.status, 0) << third.out << third.err << server->log();
    EXPECT_EQ(latestCounts(logMessages(work + "/run.log")), counts(0, 0, 1, 3));
    EXPECT_EQ(treeContent(site), treeContent(tree));
    EXPECT_EQ(secondsOf(site), secondsOf(tree));
    std::map<std::string, FileStamp> after = stampsOf(site);
    std::map<std::string, FileStamp> others = before;
    after.erase(changed);
    others.erase(changed);
    EXPECT_EQ(after, others);
}

}  // namespace

namespace {

// A co-tenant turns a page into a link to a file outside the mirrored
// folder, newer and smaller than the page: the run replaces the link with
// the page, with and without temporary uploads, and never writes through it.
TEST_P(FolderServers, ALinkInAPagesPlaceIsReplacedNeverWrittenThrough) {
    TempDir scratch;
    const std::string work = scratch / "work";
    const std::string tree = work + "/tree";
    const std::string site = server->root() + "/site";
    makeDirs(tree);
    writeFileAt(tree + "/index.html", "<html>home</html>\n", yesterdayMorning());
    const std::string config = work + "/orbPush.ini";
    const ConfigBuilder builder = std::move(ConfigBuilder::treeOnSite(server->port())
                                                .set("ftp_host", "username", ftpUser)
                                                .set("ftp_host", "password", ftpPassword)
                                                .set("ftp_host", "passive", "1")
                                                .set("local", "debug", "1")
                                                .set("sync", "listing", "folder"));
    writeFile(config, builder);
    ::chmod(config.c_str(), 0600);
    ASSERT_EQ(runOrbpush(work).status, 0) << server->log();
    const std::string outside = server->root() + "/outside.html";
    // Folder mode with and without temporary uploads, and the one lookup per
    // file (sizes compared) that always writes to the name itself.
    for (const std::string take : {"temp_upload=1", "temp_upload=0", "listing=file"}) {
        SCOPED_TRACE(take);
        ConfigBuilder settings = ConfigBuilder(builder);
        if (take == "listing=file")
            settings.set("sync", "listing", "file").set("ftp_host", "ftp_type", "1");
        else
            settings.set("sync", "temp_upload", take == "temp_upload=1" ? "1" : "0");
        writeFile(config, settings);
        writeFile(outside, "not the site's\n");
        writeFileAt(tree + "/index.html", "<html>a longer home page, " + take + "</html>\n", yesterdayMorning());
        fs::remove(site + "/index.html");
        fs::create_symlink("../outside.html", site + "/index.html");
        const Outcome run = runOrbpush(work);
        ASSERT_EQ(run.status, 0) << run.out << run.err << server->log();
        EXPECT_EQ(readFile(outside), "not the site's\n") << "written through the link";
        EXPECT_FALSE(fs::is_symlink(site + "/index.html"));
        EXPECT_EQ(readFile(site + "/index.html"), readFile(tree + "/index.html"));
    }
}

}  // namespace
