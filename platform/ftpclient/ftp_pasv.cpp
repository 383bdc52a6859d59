/*
 * Turns the last line of a PASV or EPSV reply into the data connection's address or port.
 * parsePasvReply narrows the line with numbersTextOf, splits that text at commas and reads each
 * field with readByte. A bad field, or too many or too few fields, ends in failPasv, which raises
 * EIdException quoting the whole line. parseEpsvReply checks the "|||port|" shape and the port's
 * range on its own.
 */
#include "platform/ftpclient/ftp_pasv.h"

#include "platform/net/errors.h"
#include "platform/system/text.h"

#include <array>

namespace {

[[noreturn]] void failPasv(const std::string& lastLine) {
    throw EIdException("Cannot read the data address in the PASV reply: " + lastLine);
}

// The part of the line that should hold the six numbers.
std::string numbersTextOf(const std::string& line) {
    // "227 Entering Passive Mode (192,168,1,2,19,137)" gives "192,168,1,2,19,137". A line without
    // a parenthesis pair, such as "227 ok 10,0,0,1,4,1", gives the text after its last blank.
    size_t open = line.find('(');
    if (open != std::string::npos) {
        size_t close = line.find(')', open + 1);
        if (close != std::string::npos) return line.substr(open + 1, close - open - 1);
    }
    size_t blank = line.find_last_of(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
}

// One field between commas: optional blanks, at least one digit, optional blanks.
bool readByte(const std::string& field, int& value) {
    size_t pos = 0;
    while (pos < field.size() && isBlank(field[pos])) ++pos;
    size_t digitsBegin = pos;
    value = 0;
    while (pos < field.size() && field[pos] >= '0' && field[pos] <= '9') {
        value = value * 10 + (field[pos] - '0');
        // The check runs after every digit, so "0256" fails once 256 is reached, while leading
        // zeros such as "007" still read as 7.
        if (value > 255) return false;  // also stops long digit runs from overflowing
        ++pos;
    }
    // A field with no digit fails here, such as the empty one between the commas of "1,,2".
    if (pos == digitsBegin) return false;
    while (pos < field.size() && isBlank(field[pos])) ++pos;
    return pos == field.size();
}

}  // namespace

Endpoint parsePasvReply(const std::string& lastLine) {
    const std::string text = numbersTextOf(lastLine);
    std::array<int, 6> numbers{};
    size_t count = 0;
    size_t begin = 0;
    for (;;) {
        size_t comma = text.find(',', begin);
        std::string field = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        // The count is tested before readByte, so a seventh field fails instead of being written
        // past the six-element array.
        if (count == numbers.size() || !readByte(field, numbers[count])) failPasv(lastLine);
        ++count;
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    // Fewer than six fields also fail.
    if (count != numbers.size()) failPasv(lastLine);

    Endpoint endpoint;
    endpoint.address = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                       std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
    // Example: 19 and 137 give 19 * 256 + 137 = 5001. The largest result, 255 * 256 + 255 = 65535,
    // still fits in uint16_t.
    endpoint.port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
    return endpoint;
}

uint16_t parseEpsvReply(const std::string& lastLine) {
    const auto fail = [&lastLine]() -> uint16_t {
        throw EIdException("Cannot read the data port in the EPSV reply: " + lastLine);
    };
    const size_t open = lastLine.find('(');
    // Without a "(" close stays npos, so the next test covers both a missing "(" and a missing
    // ")".
    const size_t close = open == std::string::npos ? open : lastLine.find(')', open + 1);
    if (close == std::string::npos) return fail();
    const std::string inside = lastLine.substr(open + 1, close - open - 1);
    // Three delimiters, the port, a fourth delimiter; all four the same.
    if (inside.size() < 5) return fail();
    const char delimiter = inside[0];
    if (inside[1] != delimiter || inside[2] != delimiter || inside.back() != delimiter) return fail();
    const std::string digits = inside.substr(3, inside.size() - 4);
    // At most five digits keeps the sum below 100000, far inside long. The range test then rejects
    // 0 and values such as 99999.
    if (digits.empty() || digits.size() > 5) return fail();
    long port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail();
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return fail();
    return static_cast<uint16_t>(port);
}
