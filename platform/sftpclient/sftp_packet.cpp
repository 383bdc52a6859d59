/*
 * Encodes SFTP version 3 requests into whole wire packets and decodes the server's replies, with
 * no I/O. PacketWriter appends big-endian fields after a four-byte placeholder that finish later
 * fills with the length. Each request encoder chains its fields onto a writer from request, which
 * puts the type byte and request id first. PacketReader walks a string_view with a cursor and
 * throws ESftpProtocolError before any read would pass the end. decodeSftpPacketLength,
 * decodeSftpReply and decodeSftpLimits also end with expectEnd, so leftover bytes are rejected. A
 * WRITE takes two calls: encodeSftpWriteRoom leaves space the caller fills, and fitSftpWrite then
 * patches both length fields.
 */
#include "platform/sftpclient/sftp_packet.h"

#include <sys/stat.h>

namespace {

namespace AttrFlag {
constexpr uint32_t Size = 0x00000001;
constexpr uint32_t UidGid = 0x00000002;
constexpr uint32_t Permissions = 0x00000004;
constexpr uint32_t AcModTime = 0x00000008;
constexpr uint32_t Extended = 0x80000000;
// Any flag bit outside this set raises in PacketReader::attributes, since the fields it would add
// have no known layout and the rest of the packet could not be parsed.
constexpr uint32_t Known = Size | UidGid | Permissions | AcModTime | Extended;
}  // namespace AttrFlag

// Builds one packet; the length field is filled in at the end.
class PacketWriter {
public:
    // The four zero bytes hold the place of the length field that finish writes, so every packet
    // is length, type byte, then fields.
    explicit PacketWriter(SftpPacketType type) : bytes_(4, '\0') { byte(static_cast<uint8_t>(type)); }

    PacketWriter& byte(uint8_t value) {
        bytes_.push_back(static_cast<char>(value));
        return *this;
    }
    PacketWriter& u32(uint32_t value) {
        // Most significant byte first, so 0x01020304 goes out as 01 02 03 04.
        for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<uint8_t>(value >> shift));
        return *this;
    }
    PacketWriter& u64(uint64_t value) {
        // High word first: 2^32 + 5 goes out as 00 00 00 01 00 00 00 05.
        u32(static_cast<uint32_t>(value >> 32));
        return u32(static_cast<uint32_t>(value));
    }
    PacketWriter& string(std::string_view text) {
        u32(static_cast<uint32_t>(text.size()));
        bytes_.append(text);
        return *this;
    }
    PacketWriter& raw(std::string_view bytes) {
        bytes_.append(bytes);
        return *this;
    }
    // The flags follow from which optionals are set, and each field is written only under its
    // flag. For example, size 10 with permissions 0644 gives flags 0x5, then the u64 10, then the
    // u32 0644.
    PacketWriter& attributes(const SftpAttributes& a) {
        uint32_t flags = 0;
        if (a.size) flags |= AttrFlag::Size;
        if (a.uid || a.gid) flags |= AttrFlag::UidGid;
        if (a.permissions) flags |= AttrFlag::Permissions;
        if (a.accessTime || a.modifiedTime) flags |= AttrFlag::AcModTime;
        if (!a.extended.empty()) flags |= AttrFlag::Extended;
        u32(flags);
        if (a.size) u64(*a.size);
        // uid and gid share one flag, so when only one is set the other goes out as 0; the same
        // holds for the two times below.
        if (flags & AttrFlag::UidGid) u32(a.uid.value_or(0)).u32(a.gid.value_or(0));
        if (a.permissions) u32(*a.permissions);
        if (flags & AttrFlag::AcModTime) u32(a.accessTime.value_or(0)).u32(a.modifiedTime.value_or(0));
        if (flags & AttrFlag::Extended) {
            u32(static_cast<uint32_t>(a.extended.size()));
            for (const auto& [type, data] : a.extended) string(type).string(data);
        }
        return *this;
    }

    // The packet with its length field.
    std::string finish() {
        // The length counts everything after the length field itself. INIT with version 3 is 9
        // bytes in all, so its length is 5.
        const uint32_t length = static_cast<uint32_t>(bytes_.size() - 4);
        for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<char>(length >> (24 - 8 * i));
        // The bytes are moved out, which leaves the writer empty, so finish is called once per
        // packet.
        return std::move(bytes_);
    }

private:
    std::string bytes_;
};

// Reads fields from a packet, never past its end.
class PacketReader {
public:
    explicit PacketReader(std::string_view bytes) : bytes_(bytes) {}

    size_t left() const { return bytes_.size() - pos_; }
    bool atEnd() const { return left() == 0; }

    uint8_t byte() {
        need(1, "a byte");
        return static_cast<uint8_t>(bytes_[pos_++]);
    }
    uint32_t u32() {
        need(4, "a 32-bit number");
        uint32_t value = 0;
        // The bytes are assembled big-endian, matching PacketWriter::u32.
        for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes_[pos_++]);
        return value;
    }
    uint64_t u64() {
        // The high word is read in its own statement because the order in which the operands of
        // one expression are evaluated is unspecified, which could swap the words.
        const uint64_t high = u32();
        return (high << 32) | u32();
    }
    std::string string() {
        const uint32_t length = u32();
        // The length is checked before substr, so a huge length from the wire raises instead of
        // being clipped to what is there.
        need(length, "a string of " + std::to_string(length) + " bytes");
        std::string text(bytes_.substr(pos_, length));
        pos_ += length;
        return text;
    }
    // A count of items each at least minItemSize bytes long, checked against
    // what is left, so no count can promise more than the packet holds.
    uint32_t count(size_t minItemSize, const char* what) {
        const uint32_t n = u32();
        // Dividing instead of multiplying n by minItemSize cannot overflow. With 10 bytes left and
        // items of at least 12 bytes, 10 / 12 is 0, so any nonzero count fails.
        if (n > left() / minItemSize)
            throw ESftpProtocolError(std::to_string(n) + " " + what + " do not fit in the packet");
        return n;
    }
    SftpAttributes attributes() {
        SftpAttributes a;
        const uint32_t flags = u32();
        // An unknown flag would leave the reader unable to find where the attributes end.
        if (flags & ~AttrFlag::Known) throw ESftpProtocolError("unknown attribute flags " + std::to_string(flags));
        if (flags & AttrFlag::Size) a.size = u64();
        if (flags & AttrFlag::UidGid) {
            a.uid = u32();
            a.gid = u32();
        }
        if (flags & AttrFlag::Permissions) a.permissions = u32();
        if (flags & AttrFlag::AcModTime) {
            a.accessTime = u32();
            a.modifiedTime = u32();
        }
        if (flags & AttrFlag::Extended) {
            // Eight bytes is the least one pair can take: two empty strings, each just a four-byte
            // length.
            const uint32_t n = count(8, "extended attributes");
            for (uint32_t i = 0; i < n; ++i) {
                // The type is read into a variable first, because two string() calls as arguments
                // of one call would run in an unspecified order.
                std::string type = string();
                a.extended.emplace_back(std::move(type), string());
            }
        }
        return a;
    }
    void expectEnd(const char* what) const {
        if (!atEnd()) throw ESftpProtocolError(std::to_string(left()) + " bytes too many in " + what);
    }

private:
    // This check precedes every read, which is what keeps pos_ within bytes_.
    void need(size_t size, const std::string& what) const {
        if (size > left()) throw ESftpProtocolError("the packet ends before " + what);
    }

    std::string_view bytes_;
    size_t pos_ = 0;
};

// Every request but INIT carries an id after its type, and the server echoes that id in its reply.
PacketWriter request(SftpPacketType type, uint32_t id) {
    PacketWriter writer(type);
    writer.u32(id);
    return writer;
}

}  // namespace

std::string encodeSftpInit(uint32_t version) { return PacketWriter(SftpPacketType::Init).u32(version).finish(); }

std::string encodeSftpPathRequest(SftpPacketType type, uint32_t id, std::string_view path) {
    return request(type, id).string(path).finish();
}

std::string encodeSftpHandleRequest(SftpPacketType type, uint32_t id, std::string_view handle) {
    return request(type, id).string(handle).finish();
}

std::string encodeSftpOpen(uint32_t id, std::string_view path, uint32_t flags, const SftpAttributes& attributes) {
    return request(SftpPacketType::Open, id).string(path).u32(flags).attributes(attributes).finish();
}

std::string encodeSftpRead(uint32_t id, std::string_view handle, uint64_t offset, uint32_t length) {
    return request(SftpPacketType::Read, id).string(handle).u64(offset).u32(length).finish();
}

// The data length goes out as 0 for now. dataAt points just past that field, and resize zero-fills
// room bytes for the caller to write into. Until fitSftpWrite runs, the length field counts no
// data.
SftpWriteRoom encodeSftpWriteRoom(uint32_t id, std::string_view handle, uint64_t offset, size_t room) {
    SftpWriteRoom write;
    write.packet = request(SftpPacketType::Write, id).string(handle).u64(offset).u32(0).finish();
    write.dataAt = write.packet.size();
    write.packet.resize(write.dataAt + room);
    return write;
}

void fitSftpWrite(SftpWriteRoom& write, size_t size) {
    // Example: id 7, handle "h1" and offset 0 give a 27-byte header, so dataAt is 27. Fitting 100
    // bytes makes the packet 127 bytes, with 123 written at 0 and 100 written at 23.
    write.packet.resize(write.dataAt + size);
    const auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) write.packet[at + static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
    };
    put(0, static_cast<uint32_t>(write.packet.size() - 4));
    // The data length field is the four bytes just before dataAt.
    put(write.dataAt - 4, static_cast<uint32_t>(size));
}

std::string encodeSftpMakeDir(uint32_t id, std::string_view path, const SftpAttributes& attributes) {
    return request(SftpPacketType::MakeDir, id).string(path).attributes(attributes).finish();
}

std::string encodeSftpSetStat(uint32_t id, std::string_view path, const SftpAttributes& attributes) {
    return request(SftpPacketType::SetStat, id).string(path).attributes(attributes).finish();
}

std::string encodeSftpFSetStat(uint32_t id, std::string_view handle, const SftpAttributes& attributes) {
    return request(SftpPacketType::FSetStat, id).string(handle).attributes(attributes).finish();
}

std::string encodeSftpRename(uint32_t id, std::string_view from, std::string_view to) {
    return request(SftpPacketType::Rename, id).string(from).string(to).finish();
}

std::string encodeSftpExtended(uint32_t id, std::string_view name, const std::vector<std::string_view>& fields) {
    PacketWriter writer = request(SftpPacketType::Extended, id);
    writer.string(name);
    for (std::string_view field : fields) writer.string(field);
    return writer.finish();
}

std::string encodeSftpAttributes(const SftpAttributes& attributes) {
    // The attributes of a packet of no type, without its header.
    return PacketWriter(SftpPacketType::Init).attributes(attributes).finish().substr(5);
}

uint32_t decodeSftpPacketLength(std::string_view header) {
    PacketReader reader(header);
    const uint32_t length = reader.u32();
    // u32 rejects fewer than four bytes and expectEnd rejects more, so the header must be exactly
    // four bytes long.
    reader.expectEnd("a length field");
    // A length of zero leaves no room even for the type byte.
    if (length == 0) throw ESftpProtocolError("an empty packet");
    if (length > sftpMaxPacketLength)
        throw ESftpProtocolError("a packet of " + std::to_string(length) + " bytes, over the limit of " +
                                 std::to_string(sftpMaxPacketLength));
    return length;
}

SftpVersion decodeSftpVersion(std::string_view packet) {
    PacketReader reader(packet);
    const uint8_t type = reader.byte();
    if (type != static_cast<uint8_t>(SftpPacketType::Version))
        throw ESftpProtocolError("packet type " + std::to_string(type) + " where VERSION was expected");
    SftpVersion version;
    version.version = reader.u32();
    // Extensions run as name and data pairs up to the end. A name with no data after it throws at
    // the second string().
    while (!reader.atEnd()) {
        std::string name = reader.string();
        // The name is read first, for the same reason of unspecified argument order as in
        // attributes.
        version.extensions.emplace_back(std::move(name), reader.string());
    }
    return version;
}

SftpReply decodeSftpReply(std::string_view packet) {
    PacketReader reader(packet);
    SftpReply reply;
    const uint8_t type = reader.byte();
    // The byte is cast before it is checked. A value naming no reply type reaches the default case
    // and throws.
    reply.type = static_cast<SftpPacketType>(type);
    reply.id = reader.u32();
    switch (reply.type) {
        case SftpPacketType::Status:
            reply.status.code = reader.u32();
            // The message and language are each read only if bytes remain, so a STATUS that leaves
            // them off decodes with both empty.
            if (!reader.atEnd()) reply.status.message = reader.string();
            if (!reader.atEnd()) reply.status.language = reader.string();
            break;
        case SftpPacketType::Handle:
            reply.handle = reader.string();
            // OpenSSH's and the draft's bound; a longer handle is not a handle.
            if (reply.handle.size() > 256) throw ESftpProtocolError("a handle of " + std::to_string(reply.handle.size()) + " bytes");
            break;
        case SftpPacketType::Data:
            reply.data = reader.string();
            break;
        case SftpPacketType::Name: {
            // Twelve bytes is the least one entry can take: two empty strings plus the attribute
            // flags.
            const uint32_t n = reader.count(12, "names");
            // Reserving here is bounded, because count has already checked n against the bytes
            // left.
            reply.names.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                SftpName name;
                name.filename = reader.string();
                name.longName = reader.string();
                name.attributes = reader.attributes();
                reply.names.push_back(std::move(name));
            }
            break;
        }
        case SftpPacketType::Attrs:
            reply.attributes = reader.attributes();
            break;
        case SftpPacketType::ExtendedReply:
            // The layout of an extended reply depends on the extension, so the raw bytes after the
            // type byte and the id are kept. The early return skips expectEnd because nothing is
            // left unread.
            reply.data = std::string(packet.substr(5));
            return reply;
        default:
            throw ESftpProtocolError("packet type " + std::to_string(type) + " is no reply");
    }
    reader.expectEnd(sftpPacketName(reply.type).c_str());
    return reply;
}

SftpLimits decodeSftpLimits(std::string_view data) {
    PacketReader reader(data);
    SftpLimits limits;
    // The four u64 values make exactly 32 bytes; expectEnd rejects anything after them.
    limits.maxPacketLength = reader.u64();
    limits.maxReadLength = reader.u64();
    limits.maxWriteLength = reader.u64();
    limits.maxOpenHandles = reader.u64();
    reader.expectEnd("the limits");
    return limits;
}

SftpFileType sftpFileTypeOf(const SftpAttributes& attributes, std::string_view longName) {
    if (attributes.permissions) {
        // S_IFMT masks the file type bits out of the mode; a value with none of them set falls
        // through to the long name.
        switch (*attributes.permissions & S_IFMT) {
            case S_IFREG: return SftpFileType::Regular;
            case S_IFDIR: return SftpFileType::Directory;
            case S_IFLNK: return SftpFileType::Symlink;
            case 0: break;  // permission bits alone: the long name may still tell
            default: return SftpFileType::Other;
        }
    }
    // The first character is the type column of an ls -l style listing, such as "drwxr-xr-x".
    if (longName.empty()) return SftpFileType::Unknown;
    switch (longName.front()) {
        case '-': return SftpFileType::Regular;
        case 'd': return SftpFileType::Directory;
        case 'l': return SftpFileType::Symlink;
        case 'b': case 'c': case 'p': case 's': return SftpFileType::Other;
        default: return SftpFileType::Unknown;
    }
}

std::string sftpStatusName(uint32_t code) {
    static const char* const names[] = {
        "SSH_FX_OK",         "SSH_FX_EOF",           "SSH_FX_NO_SUCH_FILE",     "SSH_FX_PERMISSION_DENIED",
        "SSH_FX_FAILURE",    "SSH_FX_BAD_MESSAGE",   "SSH_FX_NO_CONNECTION",    "SSH_FX_CONNECTION_LOST",
        "SSH_FX_OP_UNSUPPORTED",
    };
    // Codes 0 to 8 have names; any other code is spelled out, so 9 becomes "SSH_FX_9".
    if (code < std::size(names)) return names[code];
    return "SSH_FX_" + std::to_string(code);
}

std::string sftpPacketName(SftpPacketType type) {
    switch (type) {
        case SftpPacketType::Init: return "INIT";
        case SftpPacketType::Version: return "VERSION";
        case SftpPacketType::Open: return "OPEN";
        case SftpPacketType::Close: return "CLOSE";
        case SftpPacketType::Read: return "READ";
        case SftpPacketType::Write: return "WRITE";
        case SftpPacketType::Lstat: return "LSTAT";
        case SftpPacketType::Fstat: return "FSTAT";
        case SftpPacketType::SetStat: return "SETSTAT";
        case SftpPacketType::FSetStat: return "FSETSTAT";
        case SftpPacketType::OpenDir: return "OPENDIR";
        case SftpPacketType::ReadDir: return "READDIR";
        case SftpPacketType::Remove: return "REMOVE";
        case SftpPacketType::MakeDir: return "MKDIR";
        case SftpPacketType::RemoveDir: return "RMDIR";
        case SftpPacketType::RealPath: return "REALPATH";
        case SftpPacketType::Stat: return "STAT";
        case SftpPacketType::Rename: return "RENAME";
        case SftpPacketType::ReadLink: return "READLINK";
        case SftpPacketType::Symlink: return "SYMLINK";
        case SftpPacketType::Status: return "STATUS";
        case SftpPacketType::Handle: return "HANDLE";
        case SftpPacketType::Data: return "DATA";
        case SftpPacketType::Name: return "NAME";
        case SftpPacketType::Attrs: return "ATTRS";
        case SftpPacketType::Extended: return "EXTENDED";
        case SftpPacketType::ExtendedReply: return "EXTENDED_REPLY";
    }
    // A value that names no enumerator, such as one cast from a byte off the wire, lands here.
    return "packet type " + std::to_string(static_cast<int>(type));
}
