// The console's lines: each text is one line, its inner line breaks made
// blanks (a socket error's reason spans two), the breaks around it kept as
// blank lines, other controls shown as \xHH; on standard output, standard
// error and the journal alike.
#include "platform/ui/console_front_end.h"

#include "case_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace {

// A file the front end writes to, read back once it is done.
class CapturedStream {
public:
    // tmpfile gives an unnamed file that goes away once closed, so each test writes to a stream of
    // its own.
    CapturedStream() : file_(std::tmpfile()) {}
    ~CapturedStream() { std::fclose(file_); }
    // Copying is deleted so that the destructor never closes one FILE twice.
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    std::FILE* file() const { return file_; }
    // "device:inode", as systemd names the journal's stream.
    std::string journalName() const {
        // The device and inode of the open file; set as JOURNAL_STREAM, they make the front end
        // take this file for the journal.
        struct stat status {};
        ::fstat(::fileno(file_), &status);
        return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }
    std::string text() const {
        // Flushed first so the front end's buffered writes are in the file, then rewound to read
        // from the start.
        std::fflush(file_);
        std::rewind(file_);
        std::string all;
        char chunk[512];
        while (const size_t got = std::fread(chunk, 1, sizeof chunk, file_)) all.append(chunk, got);
        return all;
    }

private:
    std::FILE* file_;
};

const std::string socketError = "Socket Error # 104\r\nConnection reset by peer";

struct LineCase {
    std::string label;
    std::string text;
    std::string shown;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.label; }

// Unlike printableLine, the breaks around a text stay as blank lines: "\nDirectory: ./sub\n" gives
// an empty line, the heading and another empty line. CR LF counts as one break, so "\r\nDirectory:
// ./sub\r\n\r\n" gives one empty line before the heading and two after. An empty text still gives
// one empty line.
const LineCase lineCases[] = {
    {"a reason over two lines", "Can't upload a.txt: " + socketError,
     "Can't upload a.txt: Socket Error # 104 Connection reset by peer\n"},
    {"LF and CR alone", "one\ntwo\rthree", "one two three\n"},
    {"blank lines around a heading", "\nDirectory: ./sub\n", "\nDirectory: ./sub\n\n"},
    {"CR LF around a heading", "\r\nDirectory: ./sub\r\n\r\n", "\nDirectory: ./sub\n\n\n"},
    {"an empty line", "", "\n"},
    {"controls in a name", "esc\x1b[31mred\x07\tand a tab", "esc\\x1b[31mred\\x07\tand a tab\n"},
};

class ConsoleLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConsoleLines, AreOneLineEach) {
    const LineCase& c = GetParam();
    CapturedStream out;
    CapturedStream err;
    {
        ConsoleFrontEnd console(out.file(), err.file());
        console.progressLine(c.text);
        console.warning(c.text);
    }
    // Each stream must hold exactly the shown text, once.
    EXPECT_EQ(out.text(), c.shown);
    EXPECT_EQ(err.text(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Table, ConsoleLines, ::testing::ValuesIn(lineCases), ByLabel());

TEST(ConsoleJournal, GivesEachLineItsPriorityOnce) {
    CapturedStream out;
    CapturedStream err;
    ::setenv("JOURNAL_STREAM", out.journalName().c_str(), 1);
    {
        ConsoleFrontEnd console(out.file(), err.file());
        console.setQuiet(true);
        console.criticalLine("Can't list /site: " + socketError);
        console.reportLine("\nDirectory: ./sub\n");
    }
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(out.text(),
              "<3>Can't list /site: Socket Error # 104 Connection reset by peer\n<6>\n<6>Directory: ./sub\n<6>\n");
}

// errorBox and messageBox each write "caption: text" as one line on standard error, with inner
// breaks made blanks; nothing goes to standard output.
TEST(ConsoleErrors, AreOneLineOnStandardError) {
    CapturedStream out;
    CapturedStream err;
    {
        ConsoleFrontEnd console(out.file(), err.file());
        console.errorBox(socketError, "orbPush");
        console.messageBox("first\nsecond", "Error");
    }
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "orbPush: Socket Error # 104 Connection reset by peer\nError: first second\n");
}

}  // namespace
