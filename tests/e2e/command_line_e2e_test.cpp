// The orbpush program's command line end to end: the options, a dry run that
// foretells the real run and changes nothing, the quiet console, the console
// when the display cannot be opened, and the status line on a terminal.
#include "case_names.h"
#include "config_builder.h"
#include "ftp_scripted_server.h"
#include "smtp_scripted_server.h"
#include "tree_fixture.h"

#include <algorithm>
#include <set>
#include <gtest/gtest.h>

namespace {

// Filled in by runOrbpush: status is what ChildProcess::wait returned and stays -1 until then, and
// out and err hold the whole captured standard output and standard error.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs orbpush with the arguments in folder through the shell, standard
// output and standard error caught in files; extra is put before the command
// (variables of the environment).
Outcome runOrbpush(const std::string& folder, const std::string& arguments, const std::string& extra = "") {
    // The two capture files are made inside this scratch folder and are read back below, before
    // scratch goes out of scope.
    TempDir scratch;
    const std::string out = scratch / "out", err = scratch / "err";
    // env -u drops DISPLAY and WAYLAND_DISPLAY so a run starts without a display, and LC_ALL=C
    // fixes the locale of the messages. extra comes after these, so an assignment such as
    // DISPLAY=:97 sets the variable again. Standard input is /dev/null and both outputs go to
    // files, so the program never sees a terminal.
    ChildProcess process({"/bin/sh", "-c",
                          "cd '" + folder + "' && env -u DISPLAY -u WAYLAND_DISPLAY LC_ALL=C " + extra + " '" +
                              ORBPUSH_BINARY + "' " + arguments + " >'" + out + "' 2>'" + err + "' </dev/null"});
    Outcome outcome;
    // Waits at most 60 seconds. The shell's status is the program's, because orbpush is the last
    // command it runs.
    outcome.status = process.wait(std::chrono::seconds(60));
    outcome.out = readFile(out);
    outcome.err = readFile(err);
    return outcome;
}

// A plain substring test. An empty part always holds, since finding an empty string gives 0.
bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps the commands whose first word, upper-cased, is in wanted, and rebuilds each with the
// upper-cased verb plus the original rest. So 'stor /www/new.txt' comes back as 'STOR
// /www/new.txt'. A command with no blank is its own verb, and the min leaves its rest empty.
std::vector<std::string> verbs(const std::vector<std::string>& commands, const std::set<std::string>& wanted) {
    std::vector<std::string> found;
    for (const std::string& command : commands) {
        std::string verb = command.substr(0, command.find(' '));
        std::transform(verb.begin(), verb.end(), verb.begin(), ::toupper);
        if (wanted.count(verb) != 0) found.push_back(verb + command.substr(std::min(command.size(), verb.size())));
    }
    return found;
}

// One row of the option table: arguments go on the command line as written, status is the expected
// exit status, and inOut and inErr are parts that must appear in the captured outputs. An empty
// part checks nothing.
struct OptionCase {
    const char* label;
    std::string arguments;
    int status;
    std::string inOut;
    std::string inErr;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

// The folder is a fresh, empty one, so no orbPush.ini is there, and any row that needs a
// configuration ends with the open failure.
TEST_P(Options, AnswerWithoutARun) {
    TempDir folder;
    const Outcome outcome = runOrbpush(folder.path(), GetParam().arguments);
    EXPECT_EQ(outcome.status, GetParam().status);
    EXPECT_TRUE(holds(outcome.out, GetParam().inOut)) << outcome.out;
    EXPECT_TRUE(holds(outcome.err, GetParam().inErr)) << outcome.err;
}

// Help and version answer on standard output with status 0. An unknown option or a stray argument
// ends with 64 and a message on standard error. A configuration that cannot be opened ends with 1,
// whether it was named by --config or looked for under its default name.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(OptionCase{"help", "--help", 0, "Usage: orbpush [OPTION]...", ""},
                      OptionCase{"version", "-V", 0, "orbpush 1.0.0\n", ""},
                      OptionCase{"unknown option", "--pasive", 64, "", "orbpush: unknown option '--pasive'\nTry 'orbpush --help'.\n"},
                      OptionCase{"stray argument", "site.ini", 64, "", "unexpected argument 'site.ini'"},
                      OptionCase{"missing configuration", "--config nothere.ini", 1, "",
                                 "Can't open nothere.ini file. Please, create one in the current directory."},
                      OptionCase{"no configuration here", "", 1, "", "Can't open orbPush.ini file."}),
    ByLabel());

// Four local files against a scripted server that has listings for three of them. new.txt has
// none, changed.txt is listed at 3 bytes although its content is 11, same.txt matches at 4 bytes,
// and ancient.txt is old on both sides.
class Runs : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirs(work + "/site/sub");
        makeDirs(work + "/conf");
        writeFileAt(work + "/site/new.txt", "new", DateTimeParts{2026, 12, 1, 10, 0, 0, 0});
        writeFileAt(work + "/site/sub/changed.txt", "changed now", DateTimeParts{2026, 12, 1, 10, 0, 0, 0});
        writeFileAt(work + "/site/same.txt", "same", DateTimeParts{2026, 12, 1, 10, 0, 0, 0});
        writeFileAt(work + "/site/ancient.txt", "ancient", DateTimeParts{2015, 1, 1, 10, 0, 0, 0});
        ftp.listing("/www/sub/changed.txt", "-rw-r--r-- 1 o s 3 Dec 1 10:00 changed.txt\r\n");
        ftp.listing("/www/same.txt", "-rw-r--r-- 1 o s 4 Dec 1 10:00 same.txt\r\n");
        ftp.listing("/www/ancient.txt", "-rw-r--r-- 1 o s 7 Jan 1 2015 ancient.txt\r\n");
    }

    // The configuration in conf/, its paths relative to the working folder.
    void writeConfig(const std::string& name = "conf/site.ini") {
        // The local path and the log are relative, so every run of this fixture must start in
        // work.
        writeFile(work + "/" + name, ConfigBuilder()
                                         .ftp(ftp.port())
                                         .set("ftp_host", "username", "u")
                                         .set("ftp_host", "password", "p")
                                         .set("ftp_host", "path", "/www")
                                         .set("ftp_host", "ftp_type", "1")
                                         .set("local", "path", "site")
                                         .set("local", "log", "run.log")
                                         .mail(mail.port()));
    }

    // Drops a fixed 20-character prefix from each log line so the tests compare the messages
    // alone. The min gives an empty message for a shorter line instead of letting substr throw.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> messages;
        for (const std::string& line : splitLines(readFile(work + "/run.log")))
            messages.push_back(line.substr(std::min<size_t>(20, line.size())));
        return messages;
    }

    // Declared before work, whose initializer uses it; members are built in declaration order.
    TempDir scratch;
    std::string work = scratch / "work";
    ScriptedFtpServer ftp;
    SmtpScriptedServer mail;
};

TEST_F(Runs, ADryRunChangesNothingSendsNoMailAndForetellsTheRealRun) {
    writeConfig();
    const Outcome dry = runOrbpush(work, "--dry-run --config conf/site.ini");
    EXPECT_EQ(dry.status, 0) << dry.err;
    ASSERT_TRUE(ftp.waitUntilIdle());
    // Every verb that could change the server. The dry run must send none of them in any letter
    // case, since verbs upper-cases what it reads.
    const std::set<std::string> changing{"MKD", "STOR", "DELE", "RNFR", "RNTO", "RMD", "MFMT", "SITE"};
    EXPECT_EQ(verbs(ftp.commands(), changing), std::vector<std::string>{});
    EXPECT_TRUE(mail.commands().empty());
    const std::vector<std::string> log = logMessages();
    std::vector<std::string> planned;
    std::copy_if(log.begin(), log.end(), std::back_inserter(planned),
                 [](const std::string& line) { return line.rfind("Dry run: File ", 0) == 0; });
    // In the order of the walk, which is the file system's.
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(planned, (std::vector<std::string>{
                           "Dry run: File site/ancient.txt is old but does exist on FTP! Deleting /www/ancient.txt",
                           "Dry run: File site/new.txt does not exist on FTP! Uploading to /www/new.txt",
                           "Dry run: File site/sub/changed.txt does not exist on FTP! Uploading to /www/sub/changed.txt",
                       }));
    // The summary counts one of each kind: one deletion, one new upload and one replacement.
    EXPECT_NE(std::find(log.begin(), log.end(), "Dry run: deleted from FTP: 1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Dry run: new files uploaded to FTP: 1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "Dry run: replaced files on FTP: 1"), log.end());
    EXPECT_TRUE(holds(dry.out, "Dry run: File site/new.txt does not exist on FTP! Uploading to /www/new.txt"));

    // The real run then does exactly what was foretold.
    const size_t before = ftp.commands().size();
    // The short -c form of --config, against the same server and tree as the dry run.
    const Outcome real = runOrbpush(work, "-c conf/site.ini");
    EXPECT_EQ(real.status, 0) << real.err;
    ASSERT_TRUE(ftp.waitUntilIdle());
    const std::vector<std::string> all = ftp.commands();
    // Only the commands after before belong to the real run. They are cut down to uploads and
    // deletions and sorted, so they can be compared with the foretold plan.
    std::vector<std::string> done = verbs({all.begin() + static_cast<long>(before), all.end()}, {"STOR", "DELE"});
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::string>{"DELE /www/ancient.txt", "STOR /www/new.txt", "STOR /www/sub/changed.txt"}));
    // Mail goes out for the real run; the dry run sent none.
    EXPECT_TRUE(mail.waitForMessages(1));
}

TEST_F(Runs, ConfigurationByAbsolutePathAndQuietOutput) {
    writeConfig("conf/elsewhere.ini");
    const Outcome quiet = runOrbpush(work, "--quiet --config '" + work + "/conf/elsewhere.ini'");
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    // Only the report's lines: the start, the count, the sync line, the counters, the end.
    const std::vector<std::string> lines = splitLines(quiet.out);
    // Checked first, so that front and back are never called on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Processing directory site");
    EXPECT_EQ(lines.back(), "done, exiting");
    // Quiet mode keeps per-file lines such as 'file does not exist' off the console, yet the
    // upload below still happened.
    for (const std::string& line : lines) EXPECT_FALSE(holds(line, "file does not exist")) << line;
    EXPECT_TRUE(ftp.storedFile("/www/new.txt").has_value());
}

// DISPLAY=:97 is set again after env -u removed it. The program reports on standard error that it
// cannot open that display, exits with 0 and prints the per-file lines on standard output.
TEST_F(Runs, ADisplayThatCannotBeOpenedLeavesTheRunOnTheConsole) {
    writeConfig();
    const Outcome outcome = runOrbpush(work, "-c conf/site.ini", "DISPLAY=:97");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(holds(outcome.err, "orbpush: the display :97 cannot be opened; the run stays on the console")) << outcome.err;
    EXPECT_TRUE(holds(outcome.out, "file does not exist! Uploading\n/www/new.txt\n")) << outcome.out;
}

// The status line shows on a terminal (a pseudo-terminal here) and is erased
// again; through a pipe it never appears.
TEST_F(Runs, TheStatusLineIsForATerminalOnly) {
    writeFile(work + "/site/big.bin", std::string(3 * 1024 * 1024, 'b'));
    writeConfig();
    // pty.fork gives the child a pseudo-terminal for its standard streams. The child moves to the
    // work folder and runs orbpush with -c. The parent reads the other end until a read fails or
    // returns nothing, then waits and writes every byte it read to its own standard output.
    const std::string script =
        "import os, pty, sys\n"
        "pid, fd = pty.fork()\n"
        "if pid == 0:\n"
        "    os.chdir(sys.argv[1])\n"
        "    os.execv(sys.argv[2], [sys.argv[2], '-c', 'conf/site.ini'])\n"
        "out = b''\n"
        "while True:\n"
        "    try:\n"
        "        chunk = os.read(fd, 65536)\n"
        "    except OSError:\n"
        "        break\n"
        "    if not chunk:\n"
        "        break\n"
        "    out += chunk\n"
        "os.waitpid(pid, 0)\n"
        "sys.stdout.buffer.write(out)\n";
    writeFile(scratch / "terminal.py", script);
    TempDir caught;
    // ORBPUSH_PYTHON is pasted in as a string literal. The script's output, the bytes the terminal
    // showed, goes to caught/tty.
    ChildProcess terminal({"/bin/sh", "-c",
                           "env -u DISPLAY -u WAYLAND_DISPLAY " ORBPUSH_PYTHON " '" + std::string(scratch / "terminal.py") +
                               "' '" + work + "' '" + ORBPUSH_BINARY + "' >'" + std::string(caught / "tty") + "'"});
    ASSERT_EQ(terminal.wait(std::chrono::seconds(60)), 0);
    const std::string onTerminal = readFile(caught / "tty");
    // A carriage return followed by the erase-to-end-of-line escape sequence is how a status line
    // is drawn over.
    EXPECT_TRUE(holds(onTerminal, "\r\x1b[K")) << "no status line drawn";
    EXPECT_TRUE(holds(onTerminal, " files, ")) << onTerminal.substr(0, 400);
    // Erased at the end: the last status drawn is followed by an erase.
    const size_t lastStatus = onTerminal.rfind(" files, ");
    EXPECT_TRUE(holds(onTerminal.substr(lastStatus), "\r\x1b[K"));

    // The same run through runOrbpush writes standard output to a file, and neither the erase nor
    // the status text appears there.
    const Outcome piped = runOrbpush(work, "-c conf/site.ini");
    EXPECT_FALSE(holds(piped.out, "\x1b[K"));
    EXPECT_FALSE(holds(piped.out, " files, "));
}

}  // namespace
