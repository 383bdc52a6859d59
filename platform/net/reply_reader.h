// Numbered replies of line-based protocols (FTP, SMTP): bytes in as lines,
// whole replies out. Pure: no socket here, so every rule is testable alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct Reply {
    int code = 0;                    // first three characters of the last line; 0 when not digits
    std::vector<std::string> lines;  // trimmed, empty lines skipped
    const std::string& lastLine() const;
};

// Cuts blanks and control characters (codes 0 to 32) from both ends.
std::string trimControls(const std::string& text);

// The first word of a command line, in capitals: "list /a b" gives "LIST".
// Time-outs name it; only the first word, as the rest may be a path or a secret.
std::string commandVerb(const std::string& line);

// The number formed by the first three characters of a line; 0 when they are not digits.
int replyCodeOf(const std::string& line);

// Collects the lines of one reply. A reply whose first line has "-" as its
// fourth character goes on until a line that starts with the same three
// characters and a blank, or until a line shorter than four characters.
class ReplyAssembler {
public:
    // Takes one raw line (without its LF). Returns true when the reply is complete.
    bool addLine(const std::string& rawLine);
    // The completed reply; the assembler is empty afterwards.
    Reply take();

    // A reply that never ends keeps its first lines and its latest line only.
    static constexpr size_t maxKeptLines = 1000;

private:
    Reply reply_;
    bool multiLine_ = false;
    std::string terminator_;
};

// Reads one whole reply, pulling raw lines from nextLine (which raises when
// the connection ends).
Reply readReply(const std::function<std::string()>& nextLine);
