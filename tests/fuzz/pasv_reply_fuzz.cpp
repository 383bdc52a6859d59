// The data address of a PASV reply, and the data port of an EPSV reply, read
// from an arbitrary last line. EIdException is the one failure either may
// raise; what they return must be well formed and must survive being written
// out and read again.
#include "fuzz_check.h"
#include "platform/net/errors.h"
#include "platform/ftpclient/ftp_pasv.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Four decimal numbers from 0 to 255 without leading zeros, joined by dots.
bool isDottedQuad(const std::string& address) {
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= address.size() || address[pos] != '.') return false;
            ++pos;
        }
        size_t begin = pos;
        int value = 0;
        while (pos < address.size() && address[pos] >= '0' && address[pos] <= '9' && pos - begin < 3)
            value = value * 10 + (address[pos++] - '0');
        if (pos == begin || value > 255 || (address[begin] == '0' && pos - begin > 1)) return false;
    }
    return pos == address.size();
}

// The EPSV reading of the same line (RFC 2428: "(|||port|)").
void checkEpsv(const std::string& line) {
    uint16_t port = 0;
    try {
        port = parseEpsvReply(line);
    } catch (const EIdException&) {
        return;
    }
    check(port >= 1, "a port is never 0");
    check(line.find('(') != std::string::npos && line.find(')') != std::string::npos, "the port is in parentheses");
    check(parseEpsvReply("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)") == port,
          "the port reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    checkEpsv(line);
    Endpoint endpoint;
    try {
        endpoint = parsePasvReply(line);
    } catch (const EIdException& e) {
        // what() ends at the first NUL of the message.
        check(std::string(e.what()).find(line.substr(0, line.find('\0'))) != std::string::npos, "the failure names the reply");
        return 0;
    }
    check(line.find(',') != std::string::npos, "six numbers need commas");
    check(isDottedQuad(endpoint.address), "the address is a dotted quad");

    std::string numbers = endpoint.address;
    for (char& c : numbers) c = c == '.' ? ',' : c;
    numbers += "," + std::to_string(endpoint.port / 256) + "," + std::to_string(endpoint.port % 256);
    for (const std::string& again : {"227 Entering Passive Mode (" + numbers + ").", "227 Entering Passive Mode " + numbers}) {
        const Endpoint back = parsePasvReply(again);
        check(back.address == endpoint.address && back.port == endpoint.port, "the address reads back the same");
    }
    return 0;
}
