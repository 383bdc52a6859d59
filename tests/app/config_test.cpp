/*
 * Drives the program's own start-up through ProgramFixture. Each test writes orbPush.ini into the
 * fixture's folder and builds the forms with createForms. It then inspects the global MainForm's
 * members, what the front end printed, and the message boxes it showed. A full configuration must
 * reach each member, and missing keys must leave their defaults. A missing, empty or hostless
 * configuration must stop with one Error box and Timer1 off. ORBPUSH_FTP_PASSWORD, when set, is
 * taken before the password in the file.
 */
#include "program_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// With only a host name, the front end prints just two lines: the configuration's path and the
// note about [local].
TEST(Config, OnlyAHostNameGivesEveryDefault) {
    ProgramFixture program;
    program.writeConfig("[ftp_host]\nhostname=ftp.example.org\n");
    program.createForms();
    const TMainForm& form = *MainForm;
    EXPECT_EQ(form.IdFTP1.Host, "ftp.example.org");
    EXPECT_EQ(form.IdFTP1.Port, 21);
    EXPECT_EQ(form.IdFTP1.User, "");
    EXPECT_FALSE(form.IdFTP1.Passive);
    EXPECT_EQ(form.IdFTP1.TransferType, TIdFTPTransferType::ftBinary);
    EXPECT_EQ(form.ftpRoot, "/");
    EXPECT_EQ(form.localRoot, "./");
    EXPECT_EQ(form.daysToKeep, 730);
    EXPECT_EQ(form.ftpType, 0);
    EXPECT_EQ(form.debugLevel, 0);
    EXPECT_EQ(form.logFileName, "");
    EXPECT_EQ(form.dirListFileName, "");
    EXPECT_EQ(form.mailHost, "");
    EXPECT_EQ(form.mailPort, 25);
    // rfind at position 0 tests only the prefix, so whatever follows orbpush@ in the default
    // sender is left open here.
    EXPECT_EQ(form.mailFrom.rfind("orbpush@", 0), 0u);
    EXPECT_EQ(form.nameList.size(), 0u);
    // An enabled timer marks an accepted configuration; in the refused cases below it stays off.
    EXPECT_TRUE(form.Timer1.Enabled());
    // Without [local] the current folder is mirrored and no log is kept: said.
    EXPECT_EQ(program.frontEnd.lines,
              (std::vector<std::string>{program.dir.path() + "/orbPush.ini", "No [local] section in orbPush.ini"}));
}

// [FTP_HOST] is read as [ftp_host]. Numbers take a 0x or $ prefix, so port=0x15 gives 21 and
// ftp_type=$1 gives 1. passive=2 turns passive on, while the word yes in the next test leaves it
// off.
TEST(Config, EveryKeyReachesItsMember) {
    ProgramFixture program;
    program.writeConfig(
        "[local]\npath=\nlog=my.log\ndir=list.txt\ndebug=9\n"
        "[FTP_HOST]\nhostname=h\npath=/www\nport=0x15\nusername=u\npassword=p\npassive=2\nftp_type=$1\n"
        "days_to_keep=\n"
        "[mail]\nhost=smtp\nport=2525\nto=a@x, b@y\nfrom=me@here\n"
        "[ftp_directory_exceptions]\nmy docs=mydocs\nDocs=papers\n");
    program.createForms();
    const TMainForm& form = *MainForm;
    EXPECT_EQ(form.localRoot, "");  // present but empty: not the default
    EXPECT_EQ(form.logFileName, "my.log");
    EXPECT_EQ(form.dirListFileName, "list.txt");
    EXPECT_EQ(form.debugLevel, 9);
    EXPECT_EQ(form.ftpRoot, "/www");
    EXPECT_EQ(form.IdFTP1.Port, 21);
    EXPECT_EQ(form.IdFTP1.User, "u");
    EXPECT_EQ(form.IdFTP1.Password, "p");
    EXPECT_TRUE(form.IdFTP1.Passive);
    EXPECT_EQ(form.ftpType, 1);
    EXPECT_EQ(form.daysToKeep, 730);  // empty integer: the default
    EXPECT_EQ(form.mailHost, "smtp");
    EXPECT_EQ(form.mailPort, 2525);
    EXPECT_EQ(form.mailTo, "a@x, b@y");
    EXPECT_EQ(form.mailFrom, "me@here");
    ASSERT_EQ(form.nameList.size(), 2u);
    // The lookup is exact in case: my docs and Docs map, while docs has no entry and comes back
    // unchanged.
    EXPECT_EQ(mapName(form.nameList, "my docs"), "mydocs");
    EXPECT_EQ(mapName(form.nameList, "Docs"), "papers");
    EXPECT_EQ(mapName(form.nameList, "docs"), "docs");
}

TEST(Config, PassiveAsAWordStaysActive) {
    ProgramFixture program;
    program.writeConfig("[ftp_host]\npassive=yes\n");
    program.createForms();
    EXPECT_FALSE(MainForm->IdFTP1.Passive);
}

// Four inputs end the same way: no file at all, an empty file, an [ftp_host] without a hostname,
// and a [local] with no [ftp_host]. Each prints the path and one message, shows that message once
// as an Error box, and leaves the timer off.
TEST(Config, MissingOrEmptyConfigurationStopsBeforeAnyRun) {
    for (const char* content : {static_cast<const char*>(nullptr), "", "[ftp_host]\n", "[local]\npath=/x\n"}) {
        ProgramFixture program;
        if (content != nullptr) program.writeConfig(content);
        program.createForms();
        const std::string message = "Can't open orbPush.ini file. Please, create one in the current directory.";
        EXPECT_EQ(program.frontEnd.lines, (std::vector<std::string>{program.dir.path() + "/orbPush.ini", message}));
        ASSERT_EQ(program.frontEnd.messageBoxes.size(), 1u);
        EXPECT_EQ(program.frontEnd.messageBoxes[0].first, "Error");
        EXPECT_EQ(program.frontEnd.messageBoxes[0].second, message);
        EXPECT_FALSE(MainForm->Timer1.Enabled());
        EXPECT_EQ(MainForm->localRoot, "");  // nothing else read
        // The console loop ends at once with status 1; nothing was logged.
        EXPECT_EQ(program.application->Run(), 1);
        program.exitProgram();
    }
}

// A folder named orbPush.ini is there but cannot be read. The box then carries the system's reason
// instead of the "Can't open" text.
TEST(Config, AFileThatIsThereButCannotBeReadHasItsOwnMessage) {
    ProgramFixture program;
    makeDirs(program.dir / "orbPush.ini");
    program.createForms();
    EXPECT_EQ(program.frontEnd.messageBoxes,
              (std::vector<std::pair<std::string, std::string>>{{"Error", "Can't read orbPush.ini: Is a directory"}}));
    EXPECT_FALSE(MainForm->Timer1.Enabled());
}

TEST(Config, AByteOrderMarkKeepsTheLocalSection) {
    ProgramFixture program;
    // The byte order mark before the first header must not hide [local]. Its path and log are
    // read, and no "No [local] section" line follows the path.
    program.writeConfig("\xEF\xBB\xBF[local]\npath=/data\nlog=run.log\n[ftp_host]\nhostname=h\n");
    program.createForms();
    EXPECT_EQ(MainForm->localRoot, "/data");
    EXPECT_EQ(MainForm->logFileName, "run.log");
    EXPECT_EQ(program.frontEnd.lines, std::vector<std::string>{program.dir.path() + "/orbPush.ini"});
}

// Two separate fixtures: mode 0644 with the variable set, then mode 0600 without it.
TEST(Config, PasswordFromTheEnvironmentAndAWarningForAReadableFile) {
    {
        ProgramFixture program;
        program.writeConfig("[local]\npath=.\n[ftp_host]\nhostname=h\npassword=in-file\n");
        ::chmod((program.dir / "orbPush.ini").c_str(), 0644);
        ::setenv("ORBPUSH_FTP_PASSWORD", "from-env", 1);
        program.createForms();
        ::unsetenv("ORBPUSH_FTP_PASSWORD");
        EXPECT_EQ(MainForm->IdFTP1.Password, "from-env");
        ASSERT_EQ(program.frontEnd.lines.size(), 2u);
        // The warning about a file others can read must not repeat the password it holds.
        EXPECT_NE(program.frontEnd.lines[1].find("can be read by other users"), std::string::npos);
        EXPECT_EQ(program.frontEnd.lines[1].find("in-file"), std::string::npos);
    }
    {
        ProgramFixture program;
        program.writeConfig("[local]\npath=.\n[ftp_host]\nhostname=h\npassword=in-file\n");
        ::chmod((program.dir / "orbPush.ini").c_str(), 0600);
        program.createForms();
        // With the file readable by its owner alone, the file's password is used and only the path
        // line is printed.
        EXPECT_EQ(MainForm->IdFTP1.Password, "in-file");
        EXPECT_EQ(program.frontEnd.lines.size(), 1u);
    }
}

}  // namespace
