/*
 * Checks how readReply builds a Reply from lines it pulls one at a time from a callback, with
 * ReplyAssembler collecting the lines. A line whose three-character code is followed by a dash
 * opens a multi-line reply, which ends at a line starting with the same code, letter case aside,
 * and a blank, or at a line of fewer than four characters; the code is taken from that last line.
 * A table of raw lines fixes trimming, skipping of empty lines, parsing of the code and how many
 * lines each reply consumes, counted by readFrom. Other tests check the cap on kept lines, reuse
 * of the assembler after take, trimControls, and readReply over a loopback TcpStream pair with
 * cut, split and unfinished input.
 */
#include "platform/net/errors.h"
#include "case_names.h"
#include "platform/net/reply_reader.h"
#include "platform/net/tcp_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

// One table row: the raw lines fed in, the expected code and kept lines, and how many raw lines
// the reply should consume.
struct ReplyCase {
    const char* name;
    std::vector<std::string> rawLines;  // as they come off the wire, without LF
    int code;
    std::vector<std::string> lines;
    size_t consumed;  // raw lines the reply takes; the rest belong to the next one
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

// Feeds raw lines one by one and counts how many the reader took.
Reply readFrom(const std::vector<std::string>& rawLines, size_t& consumed) {
    // consumed counts calls to the callback, so after the call it tells how many raw lines the
    // reply used.
    consumed = 0;
    return readReply([&]() -> std::string {
        // A reader that asks past the last raw line fails here instead of reading out of range.
        if (consumed == rawLines.size()) throw std::runtime_error("reader asked for more lines than the reply has");
        return rawLines[consumed++];
    });
}

class ReplyRules : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyRules, AssemblesOneReply) {
    const ReplyCase& c = GetParam();
    size_t consumed = 0;
    // The raw lines after the consumed ones would begin the next reply; they are there to catch a
    // reader that takes too many.
    const Reply reply = readFrom(c.rawLines, consumed);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.lines, c.lines);
    EXPECT_EQ(consumed, c.consumed);
}

// "221 not the end" and "421 bye" neither end a reply nor set its code, "ab" ends one with code 0
// because it is too short for a code, and "231" ends one and gives its code 231.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyRules,
    testing::Values(
        ReplyCase{"SingleLine", {"220 Ready\r", "331 next"}, 220, {"220 Ready"}, 1},
        ReplyCase{"BareLfLine", {"200 Fine"}, 200, {"200 Fine"}, 1},
        ReplyCase{"MultiLineUntilCodeAndBlank",
                  {"220-Welcome\r", "220-still welcome\r", " indented text\r", "221 not the end\r", "220 Ready\r", "331 next"},
                  220,
                  {"220-Welcome", "220-still welcome", "indented text", "221 not the end", "220 Ready"},
                  5},
        ReplyCase{"ShortLineEndsMultiLine", {"230-Hello", "ab", "230 later"}, 0, {"230-Hello", "ab"}, 2},
        ReplyCase{"ThreeCharLineEndsMultiLineWithItsCode", {"230-Hello", "231"}, 231, {"230-Hello", "231"}, 2},
        ReplyCase{"EmptyLinesSkippedBeforeAndInside",
                  {"", "\r", "   \t", "220-a", "", " \r", "220 b"},
                  220,
                  {"220-a", "220 b"},
                  7},
        ReplyCase{"BlanksAndControlsTrimmed", {" \t220 Ready \x01\r"}, 220, {"220 Ready"}, 1},
        ReplyCase{"TrimmedLineStartsMultiLine", {"  215-first", "  215 last  "}, 215, {"215-first", "215 last"}, 2},
        ReplyCase{"CodeZeroWhenNotDigits", {"abc def"}, 0, {"abc def"}, 1},
        ReplyCase{"CodeZeroWhenDigitMissing", {"2x0 Bad"}, 0, {"2x0 Bad"}, 1},
        ReplyCase{"TerminatorIgnoresLetterCase", {"abc-first", "ABC last", "x"}, 0, {"abc-first", "ABC last"}, 2},
        ReplyCase{"DashLaterInLineIsNotMultiLine", {"220 a-b-c", "x"}, 220, {"220 a-b-c"}, 1},
        ReplyCase{"CodeFromLastLineNotFirst", {"220-greeting", "421 bye", "220 end"}, 220,
                  {"220-greeting", "421 bye", "220 end"}, 3},
        ReplyCase{"ShortFirstLineIsWholeReply", {"22", "220 x"}, 0, {"22"}, 1}), ByLabel());

TEST(ReplyRules, EndlessReplyKeepsFirstLinesAndLatest) {
    // 5002 raw lines in all: the opening line, 5000 continuation lines and the terminating "250
    // end".
    std::vector<std::string> raw{"250-start"};
    for (int i = 0; i < 5000; ++i) raw.push_back("250-line " + std::to_string(i));
    raw.push_back("250 end");
    size_t consumed = 0;
    const Reply reply = readFrom(raw, consumed);
    // Every raw line is consumed even though most are dropped, so the next reply starts in the
    // right place.
    EXPECT_EQ(consumed, raw.size());
    // Kept lines stop at maxKeptLines: the first ones in order, then the terminating line in last
    // place, so the code still comes from it.
    ASSERT_EQ(reply.lines.size(), ReplyAssembler::maxKeptLines);
    EXPECT_EQ(reply.lines.front(), "250-start");
    EXPECT_EQ(reply.lines[ReplyAssembler::maxKeptLines - 2], "250-line 997");
    EXPECT_EQ(reply.lines.back(), "250 end");
    EXPECT_EQ(reply.code, 250);
}

TEST(ReplyRules, AssemblerIsEmptyAgainAfterTake) {
    ReplyAssembler assembler;
    // addLine returns true only for the line that completes a reply; a line opening a multi-line
    // reply returns false.
    EXPECT_FALSE(assembler.addLine("220-a"));
    EXPECT_TRUE(assembler.addLine("220 b"));
    // take hands over the reply and leaves the assembler empty, so "331 c" below forms a one-line
    // reply of its own.
    EXPECT_EQ(assembler.take().lines.size(), 2u);
    EXPECT_TRUE(assembler.addLine("331 c"));
    const Reply next = assembler.take();
    EXPECT_EQ(next.code, 331);
    EXPECT_EQ(next.lines, std::vector<std::string>{"331 c"});
}

TEST(ReplyRules, TrimControlsCutsOnlyTheEnds) {
    // The length of 10 keeps the leading NUL in the string; characters up to 32 are trimmed at
    // both ends, while the blank inside stays.
    EXPECT_EQ(trimControls(std::string("\0 \t a b \r\n", 10)), "a b");
    EXPECT_EQ(trimControls(" \r\n"), "");
    EXPECT_EQ(trimControls("x\x7f"), "x\x7f");  // DEL is above 32 and stays
}

// A connected pair of loopback streams: what one side writes, the other reads.
struct LoopbackPair {
    TcpStream client;
    TcpStream server;
    // Port 0 lets the system choose; the client connects before accept runs, and the listener's
    // queue holds the connection until acceptStream takes it.
    LoopbackPair() {
        TcpListener listener = TcpListener::listenOn("127.0.0.1");
        client = TcpStream::connect("127.0.0.1", listener.endpoint().port);
        server = listener.acceptStream();
    }
};

TEST(ReplyFromStream, HugeLineIsCutButReadThrough) {
    LoopbackPair pair;
    const std::string huge(200000, 'x');
    // Written on its own thread, since a write this large can block until the client reads.
    std::thread writer([&] { pair.server.writeAll("220-" + huge + "\r\n220 Ready\r\n331 Next\r\n"); });
    auto nextLine = [&] { return pair.client.readLine(); };
    const Reply greeting = readReply(nextLine);
    const Reply next = readReply(nextLine);
    writer.join();

    ASSERT_EQ(greeting.lines.size(), 2u);
    // The huge line is cut to maxLineLength, but the rest of it is read and dropped, so the next
    // line is "220 Ready" instead of more x's.
    EXPECT_EQ(greeting.lines[0].size(), TcpStream::maxLineLength);
    EXPECT_EQ(greeting.lines[0].substr(0, 5), "220-x");
    EXPECT_EQ(greeting.lines[1], "220 Ready");
    EXPECT_EQ(greeting.code, 220);
    EXPECT_EQ(next.lines, std::vector<std::string>{"331 Next"});
}

TEST(ReplyFromStream, LinesSplitOverManyWritesAndMixedLineEnds) {
    LoopbackPair pair;
    const std::string wire = "230-one\r\n230-two\n230 three\r\n";
    std::thread writer([&] {
        // One byte per write with 1 ms pauses, so readLine has to join each line from many reads.
        for (char c : wire) {
            pair.server.writeAll(&c, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const Reply reply = readReply([&] { return pair.client.readLine(); });
    writer.join();
    // Both CR LF and a bare LF end a line, and the CR does not stay in the kept text.
    EXPECT_EQ(reply.lines, (std::vector<std::string>{"230-one", "230-two", "230 three"}));
    EXPECT_EQ(reply.code, 230);
}

TEST(ReplyFromStream, EndOfStreamInsideReplyIsGracefulCloseAndClosesStream) {
    LoopbackPair pair;
    // "220-second" has no line end and no terminating line follows, so the stream ends in the
    // middle of the reply.
    pair.server.writeAll("220-first line\r\n220-second");
    pair.server.close();
    EXPECT_THROW(
        {
            try {
                readReply([&] { return pair.client.readLine(); });
            } catch (const EIdConnClosedGracefully& e) {
                EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
                throw;
            }
        },
        EIdConnClosedGracefully);
    // Meeting the end also closes the client stream.
    EXPECT_FALSE(pair.client.isOpen());
}

}  // namespace
