// The reply reader over arbitrary server output: the input is cut into
// lines at LF (a CR stays in its line, as it comes off the wire) and read
// twice, once through the assembler line by line and once through readReply
// with a line source that fails when the lines run out. Both must cut the
// same replies, and every reply must keep the rules of a numbered reply.
#include "fuzz_check.h"
#include "platform/net/errors.h"
#include "platform/net/reply_reader.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool isTrimmed(const std::string& line) {
    return !line.empty() && static_cast<unsigned char>(line.front()) > 32 && static_cast<unsigned char>(line.back()) > 32;
}

bool endsMultiLine(const std::string& first, const std::string& line) {
    if (line.size() < 4) return true;
    for (size_t i = 0; i < 3; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(first[i])))
            return false;
    }
    return line[3] == ' ';
}

// One reply as the assembler gave it, against the trimmed lines it was fed.
void checkReply(const Reply& reply, const std::vector<std::string>& fed) {
    check(!reply.lines.empty(), "a reply has a line");
    check(reply.lines.size() <= ReplyAssembler::maxKeptLines, "a reply keeps a bounded number of lines");
    check(reply.lines.front() == fed.front(), "the first line is kept");
    check(reply.lines.back() == fed.back(), "the latest line is kept");
    for (const std::string& line : reply.lines) check(isTrimmed(line), "lines are trimmed and not empty");
    check(reply.code == replyCodeOf(reply.lastLine()), "the code is that of the last line");
    check(reply.code >= 0 && reply.code <= 999, "a code has three digits");

    const std::string& first = fed.front();
    const bool multiLine = first.size() >= 4 && first[3] == '-';
    if (!multiLine) {
        check(fed.size() == 1, "a single-line reply ends with its first line");
        return;
    }
    if (fed.size() > 1) check(endsMultiLine(first, fed.back()), "a multi-line reply ends with its terminator");
    for (size_t i = 1; i + 1 < fed.size(); ++i)
        check(!endsMultiLine(first, fed[i]), "a multi-line reply does not end early");
}

bool sameReply(const Reply& a, const Reply& b) { return a.code == b.code && a.lines == b.lines; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> raw = linesOf(std::string(reinterpret_cast<const char*>(data), size));

    // Line by line through the assembler.
    std::vector<Reply> assembled;
    {
        ReplyAssembler assembler;
        std::vector<std::string> fed;
        for (const std::string& line : raw) {
            const std::string trimmed = trimControls(line);
            check(trimmed.empty() || isTrimmed(trimmed), "trimControls leaves no blank or control at the ends");
            if (!trimmed.empty()) fed.push_back(trimmed);
            if (!assembler.addLine(line)) continue;
            check(!fed.empty(), "only a line with text completes a reply");
            Reply reply = assembler.take();
            checkReply(reply, fed);
            assembled.push_back(std::move(reply));
            fed.clear();
        }
    }

    // The same lines through readReply, until the source runs dry.
    std::vector<Reply> read;
    size_t next = 0;
    auto nextLine = [&]() -> std::string {
        if (next >= raw.size()) throw EIdConnClosedGracefully();
        return raw[next++];
    };
    try {
        for (;;) read.push_back(readReply(nextLine));
    } catch (const EIdConnClosedGracefully&) {
    }
    check(read.size() == assembled.size(), "both ways find the same number of replies");
    for (size_t i = 0; i < read.size(); ++i) check(sameReply(read[i], assembled[i]), "both ways find the same replies");
    return 0;
}
