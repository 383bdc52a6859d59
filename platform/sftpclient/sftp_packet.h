// The packets of the SFTP protocol, version 3 (draft-ietf-secsh-filexfer-02,
// with OpenSSH's extensions): pure encoding and decoding, no I/O. Every
// packet on the wire is a uint32 length, a type byte and the type's fields;
// numbers are big-endian, strings a uint32 length and their bytes. A decoder
// never reads past its input: anything malformed raises ESftpProtocolError.
#pragma once

#include "platform/sftpclient/sftp_errors.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class SftpPacketType : uint8_t {
    Init = 1,
    Version = 2,
    Open = 3,
    Close = 4,
    Read = 5,
    Write = 6,
    Lstat = 7,
    Fstat = 8,
    SetStat = 9,
    FSetStat = 10,
    OpenDir = 11,
    ReadDir = 12,
    Remove = 13,
    MakeDir = 14,
    RemoveDir = 15,
    RealPath = 16,
    Stat = 17,
    Rename = 18,
    ReadLink = 19,
    Symlink = 20,
    Status = 101,
    Handle = 102,
    Data = 103,
    Name = 104,
    Attrs = 105,
    Extended = 200,
    ExtendedReply = 201,
};

// The flags of OPEN.
namespace SftpOpen {
inline constexpr uint32_t Read = 0x01;
inline constexpr uint32_t Write = 0x02;
inline constexpr uint32_t Append = 0x04;
inline constexpr uint32_t Create = 0x08;
inline constexpr uint32_t Truncate = 0x10;
inline constexpr uint32_t Exclusive = 0x20;
}  // namespace SftpOpen

// A file's attributes; each field present only when the packet carried it.
struct SftpAttributes {
    std::optional<uint64_t> size;
    std::optional<uint32_t> uid;  // uid and gid travel together
    std::optional<uint32_t> gid;
    std::optional<uint32_t> permissions;  // with the file type bits (S_IFMT)
    std::optional<uint32_t> accessTime;   // atime and mtime travel together
    std::optional<uint32_t> modifiedTime;
    std::vector<std::pair<std::string, std::string>> extended;

    bool operator==(const SftpAttributes&) const = default;
};

enum class SftpFileType { Regular, Directory, Symlink, Other, Unknown };

// The type from the permissions' file type bits; without them, from the
// first letter of a listing's long name ("d", "l", "-").
SftpFileType sftpFileTypeOf(const SftpAttributes& attributes, std::string_view longName = {});

// One entry of a NAME reply.
struct SftpName {
    std::string filename;
    std::string longName;  // as `ls -l` would show it; for people, not parsing
    SftpAttributes attributes;

    bool operator==(const SftpName&) const = default;
};

// VERSION: the server's version and its extensions (name, data) in order.
struct SftpVersion {
    uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> extensions;

    bool operator==(const SftpVersion&) const = default;
};

// STATUS: the code, the server's message and its language tag.
struct SftpStatus {
    uint32_t code = 0;
    std::string message;
    std::string language;

    bool operator==(const SftpStatus&) const = default;
};

// The reply to "limits@openssh.com"; 0 where the server sets no limit.
struct SftpLimits {
    uint64_t maxPacketLength = 0;
    uint64_t maxReadLength = 0;
    uint64_t maxWriteLength = 0;
    uint64_t maxOpenHandles = 0;

    bool operator==(const SftpLimits&) const = default;
};

// Any reply to a request, by its type; only the fields of that type are set.
struct SftpReply {
    SftpPacketType type = SftpPacketType::Status;
    uint32_t id = 0;
    SftpStatus status;            // Status
    std::string handle;           // Handle
    std::string data;             // Data; the bytes of an ExtendedReply
    std::vector<SftpName> names;  // Name
    SftpAttributes attributes;    // Attrs

    bool operator==(const SftpReply&) const = default;
};

// The longest packet (its length field) accepted from a server: OpenSSH's
// own bound of 256 KiB, and room for the header.
inline constexpr uint32_t sftpMaxPacketLength = 256 * 1024 + 1024;

// --- Encoding: whole packets, length field included. ---

std::string encodeSftpInit(uint32_t version);
// REALPATH, STAT, LSTAT, OPENDIR, REMOVE, RMDIR, READLINK: an id and a path.
std::string encodeSftpPathRequest(SftpPacketType type, uint32_t id, std::string_view path);
// CLOSE, READDIR, FSTAT: an id and a handle.
std::string encodeSftpHandleRequest(SftpPacketType type, uint32_t id, std::string_view handle);
std::string encodeSftpOpen(uint32_t id, std::string_view path, uint32_t flags, const SftpAttributes& attributes);
// READ: length bytes of the open file handle from offset on.
std::string encodeSftpRead(uint32_t id, std::string_view handle, uint64_t offset, uint32_t length);
// A WRITE whose data is read straight into the packet, with no copy: room
// bytes of it at packet[dataAt]; fitSftpWrite then gives the data its size
// (at most room) and the packet its length.
struct SftpWriteRoom {
    std::string packet;
    size_t dataAt = 0;
};
SftpWriteRoom encodeSftpWriteRoom(uint32_t id, std::string_view handle, uint64_t offset, size_t room);
void fitSftpWrite(SftpWriteRoom& write, size_t size);
std::string encodeSftpMakeDir(uint32_t id, std::string_view path, const SftpAttributes& attributes);
std::string encodeSftpSetStat(uint32_t id, std::string_view path, const SftpAttributes& attributes);
std::string encodeSftpFSetStat(uint32_t id, std::string_view handle, const SftpAttributes& attributes);
std::string encodeSftpRename(uint32_t id, std::string_view from, std::string_view to);
// EXTENDED: the extension's name, then its fields, each a string.
std::string encodeSftpExtended(uint32_t id, std::string_view name, const std::vector<std::string_view>& fields);

// The bytes of attributes as they travel inside a packet.
std::string encodeSftpAttributes(const SftpAttributes& attributes);

// --- Decoding. ---

// The length field of a packet from its first four bytes: between 1 and
// sftpMaxPacketLength, else ESftpProtocolError.
uint32_t decodeSftpPacketLength(std::string_view header);
// VERSION, from a packet without its length field (type byte first).
SftpVersion decodeSftpVersion(std::string_view packet);
// Any reply to a request, from a packet without its length field. A STATUS
// whose message and language a server left off is taken (older servers do).
SftpReply decodeSftpReply(std::string_view packet);
// The bytes of a "limits@openssh.com" reply.
SftpLimits decodeSftpLimits(std::string_view data);

// The name of a status code ("SSH_FX_NO_SUCH_FILE"), "SSH_FX_<n>" for an unknown one.
std::string sftpStatusName(uint32_t code);
// The name of a request type ("LSTAT"), for messages.
std::string sftpPacketName(SftpPacketType type);
