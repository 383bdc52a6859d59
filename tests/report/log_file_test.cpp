/*
 * Tests the run's log file through ProgramFixture, which writes a configuration and creates the
 * forms so that LogFile and MailDialog exist; the configuration and any fixed clock must be set
 * before createForms. Each file line gets a time stamp and is made one line, while the report mail
 * keeps the text as given. The configured debug level decides, line by line, whether a line
 * reaches the file and whether it reaches the report. A log name that cannot be used leaves the
 * run going, and the stamp reads the date before the time.
 */
#include "program_fixture.h"
#include "case_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Year, month, day, hour, minute, second, then zero; stamped "14:05:09 03/07/2004 ", with the day
// before the month.
const DateTimeParts july3{2004, 7, 3, 14, 5, 9, 0};

TEST(LogFile, LinesCarryTheStampAndAreOneLineEach) {
    ProgramFixture program;
    program.writeConfig("[ftp_host]\nhostname=h\n[local]\nlog=run.log\n");
    Clock::setFixed(july3);
    program.createForms();
    LogFile->log(0, "Can't upload a.txt: Socket Error # 32\r\nBroken pipe");
    LogFile->log(0, "");
    // Runs of breaks inside the text become one blank and those at its ends go, giving "x y z".
    LogFile->writeLine("\nx\ry\n\nz\r\n");
    EXPECT_EQ(program.fileText("run.log"), "14:05:09 03/07/2004 Can't upload a.txt: Socket Error # 32 Broken pipe\n"
                                           "14:05:09 03/07/2004 \n14:05:09 03/07/2004 x y z\n");
    // Nothing is left held back after writeLine.
    EXPECT_EQ(LogFile->lineBuffer, "");
    // The report mail keeps the reason's line break, as it always has.
    EXPECT_EQ(MailDialog->body, "Can't upload a.txt: Socket Error # 32\r\nBroken pipe\n\n");
}

struct LevelCase {
    int debugLevel;
    int level;
    bool toFile;
    bool toBody;
    std::string label() const { return "debug " + std::to_string(debugLevel) + " level " + std::to_string(level); }
};

class LogLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevels, DecideFileAndReport) {
    const LevelCase c = GetParam();
    ProgramFixture program;
    program.writeConfig("[ftp_host]\nhostname=h\n[local]\nlog=run.log\ndebug=" + std::to_string(c.debugLevel) + "\n");
    program.createForms();
    LogFile->log(c.level, "line");
    EXPECT_EQ(!program.fileText("run.log").empty(), c.toFile);
    EXPECT_EQ(MailDialog->body, c.toBody ? "line\n" : "");
}

// A line reaches the file only when its level is at most the debug level: 9 at 9 is written, 0 at
// -1 is not. It reaches the report only when its level is at most 0, whatever the debug level: 9
// at 9 is in the file but not the report.
INSTANTIATE_TEST_SUITE_P(Table, LogLevels,
                         ::testing::Values(LevelCase{0, 0, true, true}, LevelCase{0, 1, false, false},
                                           LevelCase{0, 9, false, false}, LevelCase{0, 10, false, false},
                                           LevelCase{9, 9, true, false}, LevelCase{9, 10, false, false},
                                           LevelCase{10, 10, true, false}, LevelCase{-1, 0, false, true},
                                           LevelCase{-1, -1, true, true}, LevelCase{-5, -1, false, true}), ByLabel());

TEST(LogFile, CriticalLinesReachTheReportEvenWithoutAFile) {
    ProgramFixture program;
    program.writeConfig("[ftp_host]\nhostname=h\n[local]\nlog=run.log\ndebug=-1\n");
    program.createForms();
    // With debug -1 the critical line is not written to the file, yet it reaches both the report
    // body and the critical text.
    LogFile->logCritical("disk on fire");
    EXPECT_EQ(program.fileText("run.log"), "");
    EXPECT_EQ(MailDialog->body, "disk on fire\n");
    EXPECT_EQ(MailDialog->criticalText, "Critical error: disk on fire\n");
}

TEST(LogFile, AppendsAcrossRunsAndCreatesAMissingFile) {
    ProgramFixture program;
    program.writeConfig("[ftp_host]\nhostname=h\n[local]\nlog=run.log\n");
    writeFile(program.dir / "run.log", "old line\n");
    for (int run = 0; run < 2; ++run) {
        program.createForms();
        LogFile->log(0, "run " + std::to_string(run));
        program.exitProgram();
    }
    EXPECT_EQ(program.logMessages(), (std::vector<std::string>{"", "run 0", "run 1"}));
    // The file is appended to, not truncated: the old line still opens it.
    EXPECT_EQ(program.fileText("run.log").substr(0, 9), "old line\n");
}

TEST(LogFile, UnusableNamesLeaveTheRunSilent) {
    // An empty name, a missing folder, a read-only file, /dev/full (where every write fails) and a
    // folder: log and logCritical still return true, and the report still gets both lines.
    for (const char* name : {"", "missing/dir/run.log", "readonly.log", "/dev/full", "adir"}) {
        ProgramFixture program;
        writeFile(program.dir / "readonly.log", "");
        ::chmod((program.dir / "readonly.log").c_str(), 0444);
        makeDirs(program.dir / "adir");
        program.writeConfig(std::string("[ftp_host]\nhostname=h\n[local]\nlog=") + name + "\n");
        program.createForms();
        EXPECT_TRUE(LogFile->log(0, "still going")) << name;
        EXPECT_TRUE(LogFile->logCritical("and this")) << name;
        EXPECT_EQ(MailDialog->body, "still going\nand this\n") << name;
    }
}

TEST(LogFile, TheDateIsReadBeforeTheTime) {
    // Two readings: a line written across midnight pairs the old date with the new time.
    EXPECT_EQ(TLogFile::timeStamp({2004, 7, 3, 23, 59, 59, 0}, {2004, 7, 4, 0, 0, 0, 0}), "00:00:00 03/07/2004 ");
    // "hh:mm:ss dd/mm/yyyy " is 8 + 1 + 10 + 1 = 20 characters.
    EXPECT_EQ(TLogFile::timeStamp(july3, july3).size(), 20u);
}

}  // namespace
