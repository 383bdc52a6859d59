// Settings that would make a run unsafe are refused, doubtful ones warned
// about, as the pure settings reader takes them from the whole file.
#include "app/settings.h"

#include "case_names.h"

#include <gtest/gtest.h>

namespace {

// Hands readSettings a lookup that finds no variable at all, so every value the rows check comes
// from the INI text alone.
std::optional<std::string> noEnvironment(const std::string&) { return std::nullopt; }

// One table row: the INI lines to add, and the exact refusal and single warning that readSettings
// must produce for them.
struct RefusalCase {
    std::string label;
    // The text follows a host section, so a row that starts without a section header adds keys to
    // [ftp_host], as protocol=ssh and timeout=-1 do.
    std::string text;     // after "[ftp_host]\nhostname=h\n"
    std::string refusal;  // empty: the run goes on
    std::string warning;  // empty: none
};

class ConfigRefusals : public ::testing::TestWithParam<RefusalCase> {};

// A refusal does not make readSettings return nothing: the settings still come back and carry it
// as text, so the assertion that a value exists must hold for every row, refused or not.
TEST_P(ConfigRefusals, RefuseOrWarnAsTheTableSays) {
    const RefusalCase& c = GetParam();
    const TIniFile ini = TIniFile::fromText("[ftp_host]\nhostname=h\n" + c.text);
    const std::optional<Settings> s = readSettings(ini, noEnvironment, "me@here");
    ASSERT_TRUE(s.has_value());
    // The whole message is compared, so its wording is part of what each row fixes.
    EXPECT_EQ(s->refusal, c.refusal);
    // A row allows at most one warning. When none is wanted, front() in the failure message is
    // evaluated only if the expectation fails, that is, only when the list is not empty.
    if (c.warning.empty())
        EXPECT_TRUE(s->warnings.empty()) << s->warnings.front();
    else
        EXPECT_EQ(s->warnings, std::vector<std::string>{c.warning});
}

// Server names clash whatever their letter case: docs=Shared with papers=shared is refused, and
// the message names shared either way. The delete share is refused below 0, above 100 and when it
// is not a number. protocol is read whatever its case, so SFTP is taken. A key meant for the other
// transport, resume without listing=folder, and a negative rate limit are warned about and the run
// goes on.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRefusals,
    ::testing::Values(
        // Two local folders on one server folder delete each other's files.
        RefusalCase{"TwoFoldersOnOneServerName", "[ftp_directory_exceptions]\ndocs=shared\npapers=shared\n",
                    "[ftp_directory_exceptions] docs and papers map to the same server name shared", ""},
        RefusalCase{"OneServerNameInAnotherLetterCase", "[ftp_directory_exceptions]\ndocs=Shared\npapers=shared\n",
                    "[ftp_directory_exceptions] docs and papers map to the same server name shared", ""},
        RefusalCase{"DistinctNamesAreTaken", "[ftp_directory_exceptions]\ndocs=d\npapers=p\n", "", ""},
        // A mapped name must stay one folder below its parent.
        RefusalCase{"ClimbingOut", "[ftp_directory_exceptions]\ndocs=..\n",
                    "[ftp_directory_exceptions] docs=..: a server name may not be empty, . or .. or hold /", ""},
        RefusalCase{"TheParentItself", "[ftp_directory_exceptions]\ndocs=.\n",
                    "[ftp_directory_exceptions] docs=.: a server name may not be empty, . or .. or hold /", ""},
        RefusalCase{"APath", "[ftp_directory_exceptions]\ndocs=../../etc\n",
                    "[ftp_directory_exceptions] docs=../../etc: a server name may not be empty, . or .. or hold /",
                    ""},
        RefusalCase{"AFolderBelow", "[ftp_directory_exceptions]\ndocs=a/b\n",
                    "[ftp_directory_exceptions] docs=a/b: a server name may not be empty, . or .. or hold /", ""},
        RefusalCase{"Empty", "[ftp_directory_exceptions]\ndocs=\n",
                    "[ftp_directory_exceptions] docs=: a server name may not be empty, . or .. or hold /", ""},
        // The share of the server a plan may delete.
        RefusalCase{"ShareAboveAll", "[sync]\nlisting=folder\nmax_delete_percent=101\n",
                    "[sync] max_delete_percent=101 is not a number from 0 to 100", ""},
        RefusalCase{"ShareBelowNothing", "[sync]\nlisting=folder\nmax_delete_percent=-1\n",
                    "[sync] max_delete_percent=-1 is not a number from 0 to 100", ""},
        RefusalCase{"ShareUnreadable", "[sync]\nlisting=folder\nmax_delete_percent=half\n",
                    "[sync] max_delete_percent=half is not a number from 0 to 100", ""},
        // A negative wait means nothing: the default, said.
        RefusalCase{"NegativeTimeout", "timeout=-1\n", "", "Warning: [ftp_host] timeout=-1 is below 0; 120 is used."},
        RefusalCase{"NegativeMailTimeout", "[mail]\ntimeout=-5\n", "",
                    "Warning: [mail] timeout=-5 is below 0; 120 is used."},
        // The transport: a typing error must not fall back to plain FTP.
        RefusalCase{"UnknownProtocol", "protocol=ssh\n", "[ftp_host] protocol=ssh is not one of ftp, sftp", ""},
        RefusalCase{"SftpIgnoresTls", "protocol=sftp\ntls=explicit\n", "",
                    "Warning: [ftp_host] tls works only with protocol=ftp; it is ignored."},
        RefusalCase{"SftpIgnoresPassive", "protocol=SFTP\npassive=1\n", "",
                    "Warning: [ftp_host] passive works only with protocol=ftp; it is ignored."},
        RefusalCase{"FtpIgnoresSshKeys", "identity_file=/k\n", "",
                    "Warning: [ftp_host] identity_file works only with protocol=sftp; it is ignored."},
        // Resume and the rate limit.
        RefusalCase{"ResumeInFileModeIsIgnored", "[sync]\nresume=0\n", "",
                    "Warning: [sync] resume works only with listing=folder; it is ignored."},
        RefusalCase{"NegativeRateLimit", "[sync]\nrate_limit=-5\n", "",
                    "Warning: [sync] rate_limit=-5 is below 0; no limit is used."}),
    ByLabel());

// Worked numbers: sftp without a port gets 22, and an explicit port=2222 wins. Plain ftp gets 21,
// and tls=implicit gets 990. rate_limit=100 comes back as 102400, that is 100 × 1024. The identity
// file keeps its ~ as written.
TEST(ConfigTransport, SftpTakesPort22AndItsKeysFtpKeepsItsPorts) {
    // Dereferences without a check, so readSettings must accept every text given here.
    const auto read = [](const std::string& text) {
        return *readSettings(TIniFile::fromText("[ftp_host]\nhostname=h\n" + text), noEnvironment, "me@here");
    };
    const Settings sftp = read("protocol=sftp\nidentity_file=~/.ssh/site\nknown_hosts=kh\nssh_command=myssh -v\n");
    EXPECT_TRUE(sftp.ftp.sftp);
    EXPECT_EQ(sftp.ftp.port, 22);
    EXPECT_EQ(sftp.ftp.tls, FtpTls::None);
    EXPECT_EQ(sftp.ftp.identityFile, "~/.ssh/site");
    EXPECT_EQ(sftp.ftp.knownHosts, "kh");
    EXPECT_EQ(sftp.ftp.sshCommand, "myssh -v");
    EXPECT_EQ(read("protocol=sftp\nport=2222\n").ftp.port, 2222);
    EXPECT_FALSE(read("").ftp.sftp);
    EXPECT_EQ(read("").ftp.port, 21);
    EXPECT_EQ(read("tls=implicit\n").ftp.port, 990);
    // Resume is on when nothing in [sync] says otherwise.
    EXPECT_TRUE(read("").sync.resume);
    EXPECT_EQ(read("[sync]\nrate_limit=100\n").sync.rateLimit, 102400);
}

// Without the key, half of the server (50) may be deleted. Both ends of the 0 to 100 range are
// taken as given.
TEST(ConfigShare, DefaultsToHalfAndTakesItsValue) {
    const auto share = [](const std::string& text) {
        return readSettings(TIniFile::fromText("[ftp_host]\nhostname=h\n" + text), noEnvironment, "me@here")
            ->sync.maxDeletePercent;
    };
    EXPECT_EQ(share(""), 50);
    EXPECT_EQ(share("[sync]\nmax_delete_percent=100\n"), 100);
    EXPECT_EQ(share("[sync]\nmax_delete_percent=0\n"), 0);
    // This read names no host and passes another sender, yet a value still comes back, and its
    // negative timeout becomes 120.
    EXPECT_EQ(readSettings(TIniFile::fromText("[ftp_host]\ntimeout=-1\n"), noEnvironment, "x")->ftp.timeoutSeconds, 120);
}

}  // namespace
