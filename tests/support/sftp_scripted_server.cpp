/*
 * Plays the server side of an SFTP exchange over an in-memory stream pair: the constructor keeps
 * both ends, client() hands one to the client, and the script reads and writes the other. read()
 * takes a four-byte big-endian length, then exactly that many bytes, and splits them into type, id
 * and the fields left; expect() and writeOf() build on it, with u32At and stringAt doing the
 * bounds-checked decoding. The reply helpers build whole packets with the sftp_wire helpers and
 * write each with send().
 */
#include "tests/support/sftp_scripted_server.h"

#include "platform/net/errors.h"
#include "tests/support/sftp_wire.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace sftp_wire;

namespace {

// Big-endian: the bytes 00 00 01 02 give 0x0102, that is 258. It throws rather than read past the
// end when fewer than four bytes remain at `at`.
uint32_t u32At(const std::string& bytes, size_t at) {
    if (at + 4 > bytes.size()) throw std::runtime_error("a request cut short");
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// An SFTP string is a four-byte length and then that many bytes; `at` moves past both so calls can
// be chained over one field list, e.g. 00 00 00 02 'a' 'b' gives "ab" and moves `at` by 6.
std::string stringAt(const std::string& bytes, size_t& at) {
    const uint32_t size = u32At(bytes, at);
    if (at + 4 + size > bytes.size()) throw std::runtime_error("a request's string cut short");
    std::string text = bytes.substr(at + 4, size);
    at += 4 + size;
    return text;
}

}  // namespace

// Uses a fresh cursor, so it reads from the start of fields every time, whatever was read from
// them before.
std::string ScriptedSftpServer::Request::firstString() const {
    size_t at = 0;
    return stringAt(fields, at);
}

// The client end is only reachable through client(); the server end stays with the script.
ScriptedSftpServer::ScriptedSftpServer(const MemoryStreamOptions& options) {
    auto [clientEnd, serverEnd] = makeMemoryStreamPair({}, {}, options);
    client_ = std::move(clientEnd);
    server_ = std::move(serverEnd);
}

// Loops because readSome may return fewer bytes than asked. A zero count is the end of the stream,
// reported as a gtest failure, so the test shows it, and as an exception, so the script stops.
std::string ScriptedSftpServer::readExactly(size_t size) {
    std::string bytes(size, '\0');
    size_t got = 0;
    while (got < size) {
        const size_t n = server_->readSome(bytes.data() + got, size - got);
        if (n == 0) {
            ADD_FAILURE() << "the client ended the stream where the script awaited a request";
            throw std::runtime_error("the client ended the stream");
        }
        got += n;
    }
    return bytes;
}

// The length counts the type byte and the four-byte id, hence the minimum of 5; above 1 MiB it is
// taken as garbage rather than allocated. For 00 00 00 09, then 03, then 00 00 00 07 and four more
// bytes, type is 3, id 7, and fields are those four bytes.
ScriptedSftpServer::Request ScriptedSftpServer::read() {
    const uint32_t length = u32At(readExactly(4), 0);
    if (length < 5 || length > 1024 * 1024) throw std::runtime_error("a request of " + std::to_string(length) + " bytes");
    const std::string bytes = readExactly(length);
    Request request;
    request.type = static_cast<SftpPacketType>(static_cast<uint8_t>(bytes[0]));
    request.id = u32At(bytes, 1);
    request.fields = bytes.substr(5);
    return request;
}

// Compares names so a failing expectation prints readable packet names; the request is returned
// even on a mismatch.
ScriptedSftpServer::Request ScriptedSftpServer::expect(SftpPacketType type) {
    Request request = read();
    EXPECT_EQ(sftpPacketName(request.type), sftpPacketName(type));
    return request;
}

ScriptedSftpServer::Write ScriptedSftpServer::writeOf(const Request& request) {
    Write write;
    size_t at = 0;
    write.handle = stringAt(request.fields, at);
    // The offset comes as two big-endian halves, high first: 00 00 00 01 followed by 00 00 00 10
    // gives 0x100000010.
    write.offset = (static_cast<uint64_t>(u32At(request.fields, at)) << 32) | u32At(request.fields, at + 4);
    at += 8;
    write.data = stringAt(request.fields, at);
    return write;
}

void ScriptedSftpServer::handshake(const std::vector<std::pair<std::string, std::string>>& extensions,
                                   const std::optional<SftpLimits>& limits) {
    // INIT has no id; the four bytes after its type are the client's version, which read() puts
    // into id.
    const Request init = read();
    EXPECT_EQ(init.type, SftpPacketType::Init);
    EXPECT_EQ(init.id, 3u) << "INIT carries the version where requests carry their id";
    // Built as a body so extension pairs can be appended before packet() prefixes the length.
    std::string version = body(u8(2), u32(3));
    for (const auto& [name, data] : extensions) version += str(name) + str(data);
    if (limits) version += str("limits@openssh.com") + str("1");
    send(packet(version));
    if (!limits) return;
    // With limits advertised, the script expects the client's EXTENDED request and answers with
    // four 64-bit values.
    const Request ask = expect(SftpPacketType::Extended);
    EXPECT_EQ(ask.firstString(), "limits@openssh.com");
    extendedReply(ask.id, u64(limits->maxPacketLength) + u64(limits->maxReadLength) + u64(limits->maxWriteLength) +
                              u64(limits->maxOpenHandles));
}

// Writes the bytes as given, so a script may send cut, malformed or reordered packets.
void ScriptedSftpServer::send(const std::string& wholePacket) { server_->writeAll(wholePacket); }

std::string ScriptedSftpServer::statusPacket(uint32_t id, uint32_t code, const std::string& message) {
    // Type 101: id, code, message and the language tag "en".
    return packet(u8(101), u32(id), u32(code), str(message), str("en"));
}

std::string ScriptedSftpServer::attrsPacket(uint32_t id, const SftpAttributes& attributes) {
    return packet(u8(105), u32(id), encodeSftpAttributes(attributes));
}

void ScriptedSftpServer::status(uint32_t id, uint32_t code, const std::string& message) {
    send(statusPacket(id, code, message));
}

// Type 102: the id and the handle as a string.
void ScriptedSftpServer::handle(uint32_t id, const std::string& handle) { send(packet(u8(102), u32(id), str(handle))); }

void ScriptedSftpServer::attrs(uint32_t id, const SftpAttributes& attributes) { send(attrsPacket(id, attributes)); }

// Type 104: a count, then for each entry its filename, long name and attributes.
void ScriptedSftpServer::names(uint32_t id, const std::vector<SftpName>& names) {
    std::string entries;
    for (const SftpName& name : names)
        entries += str(name.filename) + str(name.longName) + encodeSftpAttributes(name.attributes);
    send(packet(u8(104), u32(id), u32(static_cast<uint32_t>(names.size())), entries));
}

// Type 201: the data follows the id raw, with no length of its own.
void ScriptedSftpServer::extendedReply(uint32_t id, const std::string& data) { send(packet(u8(201), u32(id), data)); }

// Keeps consuming whatever the client sends, ending at the end of the stream or when reading
// throws EIdException.
void ScriptedSftpServer::silentUntilClosed() {
    char chunk[4096];
    try {
        while (server_->readSome(chunk, sizeof chunk) > 0) {
        }
    } catch (const EIdException&) {
        // The client's end went away: what silence waits for.
    }
}
