/*
 * Checks the SFTP packet codec against hand-built wire bytes. Requests are encoded and compared
 * byte for byte as hex. Replies are decoded from bodies and compared field by field, while
 * malformed, truncated, padded or random bodies must raise ESftpProtocolError. Table-driven suites
 * pair a label with an input and an expectation, and PrintTo lets failures show that label.
 * Further tests cover the in-place write packet, the bounds on the length prefix, VERSION and
 * limits decoding, the file type of a listed entry and status naming.
 */
#include "platform/sftpclient/sftp_packet.h"

#include "tests/support/case_names.h"
#include "tests/support/sftp_wire.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

using namespace sftp_wire;

namespace {

// Failure messages name a row by its label, not its bytes.
template <class Case>
    requires requires(const Case& c) { c.label; }
// gtest finds this by argument-dependent lookup when it prints a parameter; the requires clause
// limits it to case structs that carry a label.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.label;
}

// --- Requests: the exact bytes a server receives. ---

struct EncodeCase {
    const char* label;
    std::string encoded;
    std::string expected;
};

// Only the two times are set, so the attribute flag word carries just the time bit 0x08, followed
// by the two times, as the setstat rows expect.
SftpAttributes timesOnly(uint32_t seconds) {
    SftpAttributes a;
    a.accessTime = seconds;
    a.modifiedTime = seconds;
    return a;
}

// Sets every field, so the flag word becomes 0x8000000f. The size has eight distinct bytes, so a
// swapped or truncated 64-bit field shows in the hex, and 0100644 is octal for a regular file with
// mode 644.
SftpAttributes everything() {
    SftpAttributes a;
    a.size = 0x0102030405060708ULL;
    a.uid = 1000;
    a.gid = 100;
    a.permissions = 0100644;
    a.accessTime = 1;
    a.modifiedTime = 2;
    a.extended = {{"type@example", "data"}};
    return a;
}

class SftpEncoding : public testing::TestWithParam<EncodeCase> {};

// Comparing hex strings makes a mismatch readable as bytes instead of raw characters.
TEST_P(SftpEncoding, GivesTheBytesOfThePacket) { EXPECT_EQ(hex(GetParam().encoded), hex(GetParam().expected)); }

// The init row is spelled out raw: a length of 5 (one type byte plus a four-byte version), then
// type 1, then version 3. The other rows build their expected frame with packet(). The open row
// expects its three flags as one word, 0x1a, and an empty attribute block. The posix rename row
// shows an extended request as type 200, the id, the extension name, then its arguments.
INSTANTIATE_TEST_SUITE_P(
    Table, SftpEncoding,
    testing::Values(
        EncodeCase{"init", encodeSftpInit(3), "\x00\x00\x00\x05\x01\x00\x00\x00\x03"s},
        EncodeCase{"lstat", encodeSftpPathRequest(SftpPacketType::Lstat, 7, "a b"),
                   packet(u8(7), u32(7), str("a b"))},
        EncodeCase{"readdir", encodeSftpHandleRequest(SftpPacketType::ReadDir, 9, "\x00\x01"s),
                   packet(u8(12), u32(9), str("\x00\x01"s))},
        EncodeCase{"open to write anew", encodeSftpOpen(1, "/f", SftpOpen::Write | SftpOpen::Create | SftpOpen::Truncate, {}),
                   packet(u8(3), u32(1), str("/f"), u32(0x1a), u32(0))},
        EncodeCase{"setstat of the times", encodeSftpSetStat(3, "/f", timesOnly(1700000000)),
                   packet(u8(9), u32(3), str("/f"), u32(0x08), u32(1700000000), u32(1700000000))},
        EncodeCase{"fsetstat of the times on a handle", encodeSftpFSetStat(3, "\x00h"s, timesOnly(1700000000)),
                   packet(u8(10), u32(3), str("\x00h"s), u32(0x08), u32(1700000000), u32(1700000000))},
        EncodeCase{"mkdir with no attributes", encodeSftpMakeDir(4, "/d", {}), packet(u8(14), u32(4), str("/d"), u32(0))},
        EncodeCase{"rename", encodeSftpRename(5, "/a", "/b"), packet(u8(18), u32(5), str("/a"), str("/b"))},
        EncodeCase{"posix rename", encodeSftpExtended(6, "posix-rename@openssh.com", {"/a", "/b"}),
                   packet(u8(200), u32(6), str("posix-rename@openssh.com"), str("/a"), str("/b"))},
        EncodeCase{"every attribute", encodeSftpMakeDir(8, "/d", everything()),
                   packet(u8(14), u32(8), str("/d"), u32(0x8000000f), u64(0x0102030405060708ULL), u32(1000), u32(100),
                          u32(0100644), u32(1), u32(2), u32(1), str("type@example"), str("data"))}),
    ByLabel());

TEST(SftpWriteRoom, ReadsStraightIntoThePacketAndFitsItToTheBytesGiven) {
    // The sizes cover an empty write, one byte, part of the room, and the full 4096 reserved.
    for (const size_t given : {size_t{0}, size_t{1}, size_t{4000}, size_t{4096}}) {
        const std::string data = std::string(given, 'd');
        // The offset 0x100000000 needs the high 32 bits, so it is only right if the offset is
        // written as a full u64.
        SftpWriteRoom write = encodeSftpWriteRoom(2, "h", 0x100000000ULL, 4096);
        ASSERT_EQ(write.packet.size(), write.dataAt + 4096);
        std::copy(data.begin(), data.end(), write.packet.begin() + static_cast<std::ptrdiff_t>(write.dataAt));
        // Comparing with a freshly built packet checks that both the frame length and the data
        // string length now count only the given bytes. For example, with given 0 the result
        // equals a write whose data is an empty string.
        fitSftpWrite(write, given);
        EXPECT_EQ(hex(write.packet), hex(packet(u8(6), u32(2), str("h"), u64(0x100000000ULL), str(data))))
            << given << " bytes at a 64-bit offset";
    }
}

// --- Replies: well-formed packets decode to their fields. ---

struct ReplyCase {
    const char* label;
    std::string body;  // type byte first, no length field
    SftpReply expected;
};

// Empty message and language stand for an older server that sends only the code.
SftpReply statusReply(uint32_t id, uint32_t code, std::string message, std::string language) {
    SftpReply r;
    r.type = SftpPacketType::Status;
    r.id = id;
    r.status = {code, std::move(message), std::move(language)};
    return r;
}

SftpReply nameReply() {
    SftpReply r;
    r.type = SftpPacketType::Name;
    r.id = 4;
    SftpAttributes file;
    file.size = 12;
    file.permissions = 0100644;
    file.accessTime = 5;
    file.modifiedTime = 6;
    // The first entry's non-ASCII name must pass through as its bytes. The second entry has
    // default attributes, which the body encodes as a flag word of 0.
    r.names = {{"dé jà", "-rw-r--r-- 1 u g 12 Jan 1 dé jà", file}, {"sub", "drwxr-xr-x 2 u g 4096 Jan 1 sub", {}}};
    return r;
}

// 0x0d flags size, permissions and times but not uid/gid, matching the fields nameReply sets on
// its first entry.
const std::string nameBody = body(u8(104), u32(4), u32(2), str("dé jà"), str("-rw-r--r-- 1 u g 12 Jan 1 dé jà"),
                                  u32(0x0d), u64(12), u32(0100644), u32(5), u32(6), str("sub"),
                                  str("drwxr-xr-x 2 u g 4096 Jan 1 sub"), u32(0));

SftpReply handleReply() {
    SftpReply r;
    r.type = SftpPacketType::Handle;
    r.id = 2;
    // The length is given explicitly because the handle starts with a null byte, which would
    // otherwise end the literal.
    r.handle = std::string("\x00\xff", 2);
    return r;
}

SftpReply attrsReply() {
    SftpReply r;
    r.type = SftpPacketType::Attrs;
    r.id = 3;
    r.attributes = everything();
    return r;
}

SftpReply extendedReply() {
    SftpReply r;
    r.type = SftpPacketType::ExtendedReply;
    r.id = 9;
    // Two u64 values are joined, because an extended reply's data is kept as the raw bytes after
    // the id.
    r.data = u64(1) + u64(2);
    return r;
}

SftpReply dataReply() {
    SftpReply r;
    r.type = SftpPacketType::Data;
    r.id = 5;
    r.data = "abc";
    return r;
}

const ReplyCase replyCases[] = {
    {"status with message", body(u8(101), u32(1), u32(2), str("No such file"), str("en")),
     statusReply(1, 2, "No such file", "en")},
    {"status of an older server without message", body(u8(101), u32(1), u32(0)), statusReply(1, 0, "", "")},
    {"handle", body(u8(102), u32(2), str("\x00\xff"s)), handleReply()},
    {"attrs with every field", body(u8(105), u32(3), u32(0x8000000f), u64(0x0102030405060708ULL), u32(1000), u32(100),
                                    u32(0100644), u32(1), u32(2), u32(1), str("type@example"), str("data")),
     attrsReply()},
    {"name with two entries", nameBody, nameReply()},
    {"data", body(u8(103), u32(5), str("abc")), dataReply()},
};

class SftpReplyDecoding : public testing::TestWithParam<ReplyCase> {};

TEST_P(SftpReplyDecoding, GivesTheFields) { EXPECT_EQ(decodeSftpReply(GetParam().body), GetParam().expected); }

// Any cut of a good reply is either still whole (a STATUS without its
// optional texts) or a protocol error; it never reads past its end.
TEST_P(SftpReplyDecoding, EveryCutIsAProtocolErrorOrStillWhole) {
    const std::string& whole = GetParam().body;
    // Each prefix from empty up to one byte short is tried. Only the status row with a message can
    // still decode, at the cut of 9 bytes (type, id and code), since its texts are optional.
    for (size_t size = 0; size < whole.size(); ++size) {
        try {
            const SftpReply reply = decodeSftpReply(std::string_view(whole.data(), size));
            EXPECT_EQ(reply.type, SftpPacketType::Status) << "cut at " << size;
        } catch (const ESftpProtocolError&) {
        }
    }
}

TEST_P(SftpReplyDecoding, TrailingBytesAreAProtocolError) {
    // One extra byte after a complete reply must be refused rather than ignored.
    EXPECT_THROW(decodeSftpReply(GetParam().body + "x"), ESftpProtocolError);
}

INSTANTIATE_TEST_SUITE_P(Table, SftpReplyDecoding, testing::ValuesIn(replyCases), ByLabel());

// An extension's reply is the extension's own to parse: its bytes, whatever they are.
TEST(SftpExtendedReplyDecoding, KeepsTheBytesAfterTheId) {
    EXPECT_EQ(decodeSftpReply(body(u8(201), u32(9), u64(1), u64(2))), extendedReply());
    EXPECT_EQ(decodeSftpReply(body(u8(201), u32(9))).data, "");
    // An id cut to two bytes is refused, even though empty data after a whole id is accepted.
    EXPECT_THROW(decodeSftpReply(body(u8(201), "\x00\x00"s)), ESftpProtocolError);
}

// --- Malformed replies. ---

struct MalformedCase {
    const char* label;
    std::string body;
};

class SftpMalformedReply : public testing::TestWithParam<MalformedCase> {};

TEST_P(SftpMalformedReply, IsAProtocolError) { EXPECT_THROW(decodeSftpReply(GetParam().body), ESftpProtocolError); }

// The handle row uses 257 bytes, one past the 256 allowed. The count rows claim far more entries
// than their bytes could hold. 0x10 is no attribute flag the decoder accepts, and flags of 0x08
// promise two times while only one follows.
INSTANTIATE_TEST_SUITE_P(
    Table, SftpMalformedReply,
    testing::Values(MalformedCase{"empty", ""}, MalformedCase{"type without id", body(u8(101), "\x00\x00"s)},
                    MalformedCase{"a request type", body(u8(7), u32(1), str("/"))},
                    MalformedCase{"version where a reply belongs", body(u8(2), u32(3))},
                    MalformedCase{"unknown type", body(u8(250), u32(1))},
                    MalformedCase{"string longer than the packet", body(u8(102), u32(1), u32(100), "abc")},
                    MalformedCase{"string of four gigabytes", body(u8(103), u32(1), u32(0xffffffff))},
                    MalformedCase{"handle over 256 bytes", body(u8(102), u32(1), str(std::string(257, 'h')))},
                    MalformedCase{"name count beyond the packet", body(u8(104), u32(1), u32(1000000), str("a"), str("b"), u32(0))},
                    MalformedCase{"name count of four billion", body(u8(104), u32(1), u32(0xffffffff))},
                    MalformedCase{"extended attribute count beyond the packet",
                                  body(u8(105), u32(1), u32(0x80000000), u32(0x7fffffff), str("a"), str("b"))},
                    MalformedCase{"unknown attribute flags", body(u8(105), u32(1), u32(0x10))},
                    MalformedCase{"attributes cut in a time", body(u8(105), u32(1), u32(0x08), u32(1))}),
    ByLabel());

// Random bytes behind each reply type: decoded or refused, never out of bounds.
TEST(SftpGarbageReply, IsDecodedOrAProtocolErrorNeverMore) {
    // A fixed seed makes every run feed the same 20000 bodies, so a failure repeats.
    std::mt19937 random(2024);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> size(0, 64);
    const uint8_t types[] = {101, 102, 103, 104, 105, 201};
    for (int round = 0; round < 20000; ++round) {
        // The rounds cycle through the six reply type bytes, each followed by 0 to 64 random
        // bytes. Any exception other than ESftpProtocolError escapes and fails the test.
        std::string bytes(1, static_cast<char>(types[round % std::size(types)]));
        for (size_t i = size(random); i > 0; --i) bytes.push_back(static_cast<char>(byte(random)));
        try {
            decodeSftpReply(bytes);
        } catch (const ESftpProtocolError&) {
        }
    }
}

// --- Framing, VERSION, limits. ---

struct LengthCase {
    const char* label;
    std::string header;
    uint32_t expected;  // 0: a protocol error
};

class SftpPacketLength : public testing::TestWithParam<LengthCase> {};

TEST_P(SftpPacketLength, IsBounded) {
    const LengthCase& c = GetParam();
    // An expected length of 0 marks the rows that must be refused. This works because 0 itself is
    // never a valid length.
    if (c.expected == 0) {
        EXPECT_THROW(decodeSftpPacketLength(c.header), ESftpProtocolError);
    } else {
        EXPECT_EQ(decodeSftpPacketLength(c.header), c.expected);
    }
}

// Accepted lengths run from 1 up to sftpMaxPacketLength inclusive. Zero, anything above the limit,
// and a header shorter than four bytes are refused.
INSTANTIATE_TEST_SUITE_P(Table, SftpPacketLength,
                         testing::Values(LengthCase{"smallest", u32(1), 1}, LengthCase{"at the limit", u32(sftpMaxPacketLength), sftpMaxPacketLength},
                                         LengthCase{"zero", u32(0), 0}, LengthCase{"one over the limit", u32(sftpMaxPacketLength + 1), 0},
                                         LengthCase{"four gigabytes", u32(0xffffffff), 0}, LengthCase{"cut header", "\x00\x00\x01"s, 0}),
                         ByLabel());

TEST(SftpVersionDecoding, GivesTheVersionAndTheExtensionsInOrder) {
    // Extensions follow the version as pairs of name and data strings and must keep their order;
    // with none, the list is empty.
    const SftpVersion version = decodeSftpVersion(body(u8(2), u32(3), str("posix-rename@openssh.com"), str("1"),
                                                       str("limits@openssh.com"), str("1")));
    EXPECT_EQ(version, (SftpVersion{3, {{"posix-rename@openssh.com", "1"}, {"limits@openssh.com", "1"}}}));
    EXPECT_EQ(decodeSftpVersion(body(u8(2), u32(3))), (SftpVersion{3, {}}));
}

TEST(SftpVersionDecoding, RefusesWhatIsNoVersion) {
    // Refused in turn: a STATUS type, a version cut to one byte, an extension name without its
    // data, and a string claiming 40 bytes with five present.
    for (const std::string& bad : {body(u8(101), u32(3)), body(u8(2), "\x00"s), body(u8(2), u32(3), str("name-without-data")),
                                   body(u8(2), u32(3), u32(40), "short")})
        EXPECT_THROW(decodeSftpVersion(bad), ESftpProtocolError) << hex(bad);
}

TEST(SftpLimitsDecoding, GivesTheFourNumbersAndRefusesOthers) {
    // Limits are exactly four u64 values, 32 bytes in all; three values or one trailing byte are
    // refused.
    EXPECT_EQ(decodeSftpLimits(u64(262144) + u64(261120) + u64(261120) + u64(0)), (SftpLimits{262144, 261120, 261120, 0}));
    EXPECT_THROW(decodeSftpLimits(u64(1) + u64(2) + u64(3)), ESftpProtocolError);
    EXPECT_THROW(decodeSftpLimits(u64(1) + u64(2) + u64(3) + u64(4) + "x"), ESftpProtocolError);
}

// --- The type of a listed entry. ---

struct FileTypeCase {
    const char* label;
    std::optional<uint32_t> permissions;
    const char* longName;
    SftpFileType expected;
};

class SftpFileTypeOf : public testing::TestWithParam<FileTypeCase> {};

TEST_P(SftpFileTypeOf, ComesFromThePermissionsElseTheLongName) {
    // The type bits of the permissions decide when they are present, which is why the regular file
    // row ignores its long name of "drwx". Otherwise the first letter of the long name decides,
    // and with neither the result is Unknown.
    SftpAttributes a;
    a.permissions = GetParam().permissions;
    EXPECT_EQ(sftpFileTypeOf(a, GetParam().longName), GetParam().expected);
}

// A FIFO has type bits but maps to Other. 0755 alone has no type bits, so its long name is used.
INSTANTIATE_TEST_SUITE_P(
    Table, SftpFileTypeOf,
    testing::Values(FileTypeCase{"regular file", S_IFREG | 0644, "drwx", SftpFileType::Regular},
                    FileTypeCase{"directory", S_IFDIR | 0755, "", SftpFileType::Directory},
                    FileTypeCase{"symlink", S_IFLNK | 0777, "", SftpFileType::Symlink},
                    FileTypeCase{"fifo", S_IFIFO | 0644, "", SftpFileType::Other},
                    FileTypeCase{"bits without type and a directory's long name", 0755, "drwxr-xr-x 2 u g", SftpFileType::Directory},
                    FileTypeCase{"no permissions and a file's long name", std::nullopt, "-rw-r--r-- 1", SftpFileType::Regular},
                    FileTypeCase{"no permissions and a link's long name", std::nullopt, "lrwxrwxrwx 1", SftpFileType::Symlink},
                    FileTypeCase{"nothing to tell", std::nullopt, "", SftpFileType::Unknown}),
    ByLabel());

TEST(SftpStatusName, NamesKnownCodesAndNumbersOthers) {
    // Known codes map to their SSH_FX names, and an unknown code such as 31 becomes SSH_FX_
    // followed by the number.
    EXPECT_EQ(sftpStatusName(2), "SSH_FX_NO_SUCH_FILE");
    EXPECT_EQ(sftpStatusName(8), "SSH_FX_OP_UNSUPPORTED");
    EXPECT_EQ(sftpStatusName(31), "SSH_FX_31");
    // what() puts the message first, with the code name in parentheses. With an empty message, the
    // name comes first and is followed by the context text.
    EXPECT_EQ(std::string(ESftpStatus(3, "Permission denied").what()), "Permission denied (SSH_FX_PERMISSION_DENIED)");
    EXPECT_EQ(std::string(ESftpStatus(4, "", "writing at offset 0").what()), "SSH_FX_FAILURE writing at offset 0");
}

}  // namespace
