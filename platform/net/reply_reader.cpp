/*
 * Assembles replies from lines. A first line whose fourth character is a dash opens a multi-line
 * reply. That reply ends at a line starting with the same three digits and a space. readReply
 * pulls lines until addLine reports the end. take() then returns the reply with its code from the
 * last line and resets the assembler.
 */
#include "platform/net/reply_reader.h"

#include "platform/system/text.h"

#include <cctype>

const std::string& Reply::lastLine() const {
    static const std::string empty;
    return lines.empty() ? empty : lines.back();
}

std::string trimControls(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    return text.substr(begin, end - begin);
}

std::string commandVerb(const std::string& line) {
    std::string verb = line.substr(0, line.find(' '));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return verb;
}

int replyCodeOf(const std::string& line) {
    // Any line without three leading digits gives code 0.
    if (line.size() < 3) return 0;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

bool ReplyAssembler::addLine(const std::string& rawLine) {
    std::string line = trimControls(rawLine);
    if (line.empty()) return false;
    // Past maxKeptLines the newest kept line is replaced, so the first lines and the final line
    // stay while the count stays bounded.
    if (reply_.lines.size() >= maxKeptLines) reply_.lines.pop_back();
    reply_.lines.push_back(line);
    if (reply_.lines.size() == 1) {
        multiLine_ = line.size() >= 4 && line[3] == '-';
        terminator_ = line.substr(0, 3) + " ";
        return !multiLine_;
    }
    return line.size() < 4 || equalsIgnoringCase(line.substr(0, 4), terminator_);
}

Reply ReplyAssembler::take() {
    Reply done = std::move(reply_);
    done.code = replyCodeOf(done.lastLine());
    reply_ = Reply{};
    multiLine_ = false;
    terminator_.clear();
    return done;
}

Reply readReply(const std::function<std::string()>& nextLine) {
    ReplyAssembler assembler;
    while (!assembler.addLine(nextLine())) {
    }
    return assembler.take();
}
