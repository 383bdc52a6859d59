#include "platform/sftpclient/sftp_client.h"

#include "platform/system/errors.h"
#include "platform/system/files.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <utility>

namespace {

constexpr const char* limitsExtension = "limits@openssh.com";
constexpr const char* posixRenameExtension = "posix-rename@openssh.com";
constexpr const char* fsyncExtension = "fsync@openssh.com";

// READDIRs in flight: the next one is on its way while a batch of names is taken in.
constexpr size_t readDirectoryWindow = 4;
// More entries than any real folder holds: a server that never says EOF.
constexpr size_t maxDirectoryEntries = 10'000'000;

std::string typeName(SftpPacketType type) { return sftpPacketName(type); }

}  // namespace

SftpClient::SftpClient(ByteStream& stream, SftpClientSettings settings) : stream_(stream), settings_(settings) {}

void SftpClient::start() {
    send(encodeSftpInit(protocolVersion), "INIT");
    SftpVersion version;
    {
        ReplyDeadline deadline(stream_, settings_.replyTimeout);
        const std::string packet = readPacket("INIT");
        try {
            version = decodeSftpVersion(packet);
        } catch (const ESftpProtocolError& e) {
            stream_.close();
            throw;
        }
    }
    if (version.version != protocolVersion)
        outOfStep("the server answered version " + std::to_string(version.version) + " to version 3");
    serverVersion_ = version.version;
    for (auto& [name, data] : version.extensions) extensions_.emplace(name, data);
    if (hasExtension(limitsExtension)) {
        const uint32_t limitsId = nextId();
        const SftpReply reply = call(encodeSftpExtended(limitsId, limitsExtension, {}), limitsId, limitsExtension);
        if (reply.type == SftpPacketType::ExtendedReply) {
            try {
                limits_ = decodeSftpLimits(reply.data);
            } catch (const ESftpProtocolError& e) {
                stream_.close();
                throw;
            }
        } else if (reply.type != SftpPacketType::Status) {
            outOfStep(typeName(reply.type) + " in reply to " + limitsExtension);
        }
        // A refusal leaves the defaults.
    }
}

size_t SftpClient::writeLength() const {
    if (!limits_ || limits_->maxWriteLength == 0) return defaultWriteLength;
    uint64_t length = std::min<uint64_t>(limits_->maxWriteLength, maxWriteLength);
    // The WRITE packet as a whole must fit the server's packet limit too.
    constexpr uint64_t writeHeader = 4 + 1 + 4 + 4 + 256 + 8 + 4;
    if (limits_->maxPacketLength > writeHeader)
        length = std::min(length, limits_->maxPacketLength - writeHeader);
    return static_cast<size_t>(std::max<uint64_t>(length, 1024));
}

std::string SftpClient::realPath(const std::string& path) {
    const uint32_t id = nextId();
    const std::string what = "REALPATH " + path;
    const SftpReply reply = call(encodeSftpPathRequest(SftpPacketType::RealPath, id, path), id, what);
    expectType(reply, SftpPacketType::Name, what);
    if (reply.names.size() != 1) outOfStep(std::to_string(reply.names.size()) + " names in reply to " + what);
    return reply.names.front().filename;
}

std::optional<SftpAttributes> SftpClient::stat(const std::string& path) { return statLike(SftpPacketType::Stat, path); }

std::optional<SftpAttributes> SftpClient::lstat(const std::string& path) { return statLike(SftpPacketType::Lstat, path); }

std::optional<SftpAttributes> SftpClient::statLike(SftpPacketType type, const std::string& path) {
    const uint32_t id = nextId();
    const std::string what = typeName(type) + " " + path;
    return attributesOrNothing(call(encodeSftpPathRequest(type, id, path), id, what), what);
}

std::optional<SftpAttributes> SftpClient::attributesOrNothing(const SftpReply& reply, const std::string& what) {
    if (reply.type == SftpPacketType::Status && reply.status.code == SftpCode::NoSuchFile) return std::nullopt;
    expectType(reply, SftpPacketType::Attrs, what);
    return reply.attributes;
}

std::vector<std::optional<SftpAttributes>> SftpClient::lstatMany(const std::vector<std::string>& paths) {
    std::vector<std::optional<SftpAttributes>> results;
    results.reserve(paths.size());
    size_t sent = 0;
    pipelined(
        settings_.batchWindow,
        [&](uint32_t id) -> std::optional<Request> {
            if (sent == paths.size()) return std::nullopt;
            const std::string& path = paths[sent++];
            return Request{encodeSftpPathRequest(SftpPacketType::Lstat, id, path), "LSTAT " + path};
        },
        [&](const SftpReply& reply, const std::string& what) { results.push_back(attributesOrNothing(reply, what)); });
    return results;
}

std::vector<SftpDirectoryEntry> SftpClient::readDirectory(const std::string& path) {
    const uint32_t openId = nextId();
    const std::string handle = openHandle(encodeSftpPathRequest(SftpPacketType::OpenDir, openId, path), openId,
                                          "OPENDIR " + path);
    std::vector<SftpDirectoryEntry> entries;
    bool ended = false;
    try {
        pipelined(
            readDirectoryWindow,
            [&](uint32_t id) -> std::optional<Request> {
                if (ended) return std::nullopt;
                return Request{encodeSftpHandleRequest(SftpPacketType::ReadDir, id, handle), "READDIR " + path};
            },
            [&](const SftpReply& reply, const std::string& what) {
                if (reply.type == SftpPacketType::Status && reply.status.code == SftpCode::Eof) {
                    ended = true;
                    return;
                }
                expectType(reply, SftpPacketType::Name, what);
                for (const SftpName& name : reply.names) {
                    if (name.filename == "." || name.filename == "..") continue;
                    entries.push_back({name.filename, sftpFileTypeOf(name.attributes, name.longName),
                                       name.attributes.size, name.attributes.modifiedTime, name.attributes});
                }
                if (entries.size() > maxDirectoryEntries) outOfStep("a listing of " + path + " without end");
            });
    } catch (const ESftpStatus&) {
        closeHandleQuietly(handle);
        throw;
    }
    closeHandle(handle, "CLOSE " + path);
    return entries;
}

void SftpClient::makeDirectory(const std::string& path) {
    const uint32_t id = nextId();
    callExpectingOk(encodeSftpMakeDir(id, path, {}), id, "MKDIR " + path);
}

void SftpClient::removeDirectory(const std::string& path) {
    const uint32_t id = nextId();
    callExpectingOk(encodeSftpPathRequest(SftpPacketType::RemoveDir, id, path), id, "RMDIR " + path);
}

void SftpClient::remove(const std::string& path) {
    const uint32_t id = nextId();
    callExpectingOk(encodeSftpPathRequest(SftpPacketType::Remove, id, path), id, "REMOVE " + path);
}

void SftpClient::rename(const std::string& from, const std::string& to) {
    const uint32_t id = nextId();
    callExpectingOk(encodeSftpRename(id, from, to), id, "RENAME " + from);
}

void SftpClient::posixRename(const std::string& from, const std::string& to) {
    if (!hasExtension(posixRenameExtension))
        throw ESftpStatus(SftpCode::OpUnsupported, std::string(posixRenameExtension) + " is not offered by the server");
    const uint32_t id = nextId();
    callExpectingOk(encodeSftpExtended(id, posixRenameExtension, {from, to}), id, posixRenameExtension + (" " + from));
}

void SftpClient::setModifiedTime(const std::string& path, int64_t seconds) {
    // Version 3 carries times as unsigned 32-bit seconds.
    if (seconds < 0 || seconds > std::numeric_limits<uint32_t>::max())
        throw EIdException("A modification time SFTP cannot carry: " + std::to_string(seconds));
    SftpAttributes times;
    times.accessTime = static_cast<uint32_t>(seconds);
    times.modifiedTime = static_cast<uint32_t>(seconds);
    const uint32_t id = nextId();
    callExpectingOk(encodeSftpSetStat(id, path, times), id, "SETSTAT " + path);
}

void SftpClient::upload(ReadableFile& file, const std::string& remotePath, uint64_t offset, const Progress& progress) {
    if (offset > 0) file.seek(offset);
    upload([&file](char* buffer, size_t size) { return file.read(buffer, size); }, remotePath, offset, progress);
}

void SftpClient::upload(const Source& source, const std::string& remotePath, uint64_t offset, const Progress& progress) {
    // A continued upload must find the file it continues: no CREAT, no TRUNC.
    const uint32_t flags = offset == 0 ? SftpOpen::Write | SftpOpen::Create | SftpOpen::Truncate : SftpOpen::Write;
    const uint32_t openId = nextId();
    const std::string handle = openHandle(encodeSftpOpen(openId, remotePath, flags, {}), openId, "OPEN " + remotePath);
    const size_t length = writeLength();
    const std::string what = "WRITE " + remotePath;
    try {
        std::string buffer(length, '\0');
        std::deque<std::pair<uint64_t, size_t>> pieces;  // offset and size of each WRITE in flight
        uint64_t position = offset;
        bool ended = false;
        pipelined(
            std::max<size_t>(1, settings_.uploadWindow / length),
            [&](uint32_t id) -> std::optional<Request> {
                if (ended) return std::nullopt;
                size_t filled = 0;
                while (filled < length) {
                    const size_t got = source(buffer.data() + filled, length - filled);
                    if (got == 0) {
                        ended = true;
                        break;
                    }
                    filled += got;
                }
                if (filled == 0) return std::nullopt;
                pieces.emplace_back(position, filled);
                position += filled;
                return Request{encodeSftpWrite(id, handle, pieces.back().first, std::string_view(buffer.data(), filled)),
                               what};
            },
            [&](const SftpReply& reply, const std::string& replyTo) {
                const auto [at, size] = pieces.front();
                pieces.pop_front();
                expectOk(reply, replyTo, "writing at offset " + std::to_string(at));
                if (progress) progress(size);
            });
        if (settings_.fsyncUploads && hasExtension(fsyncExtension)) {
            const uint32_t id = nextId();
            callExpectingOk(encodeSftpExtended(id, fsyncExtension, {handle}), id, fsyncExtension + (" " + remotePath));
        }
    } catch (const ESftpStatus&) {
        closeHandleQuietly(handle);
        throw;
    } catch (const EInOutError&) {
        // The local file failed; the server's handle is still ours to close.
        closeHandleQuietly(handle);
        throw;
    }
    closeHandle(handle, "CLOSE " + remotePath);
}

void SftpClient::pipelined(size_t window, const NextRequest& next, const OnReply& onReply) {
    std::deque<std::pair<uint32_t, std::string>> pending;  // id and what it asked, oldest first
    std::exception_ptr failure;
    bool more = true;
    for (;;) {
        while (more && !failure && pending.size() < window) {
            const uint32_t id = nextId();
            std::optional<Request> request;
            try {
                request = next(id);
            } catch (const EInOutError&) {
                failure = std::current_exception();
                break;
            }
            if (!request) {
                more = false;
                break;
            }
            inFlight_[id] = request->what;
            send(request->packet, request->what);
            pending.emplace_back(id, std::move(request->what));
        }
        if (pending.empty()) break;
        const auto [id, what] = std::move(pending.front());
        pending.pop_front();
        const SftpReply reply = awaitReply(id, what);
        if (failure) continue;  // the rest is only awaited, to stay in step
        try {
            onReply(reply, what);
        } catch (const ESftpStatus&) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

std::string SftpClient::openHandle(const std::string& packet, uint32_t id, const std::string& what) {
    const SftpReply reply = call(packet, id, what);
    expectType(reply, SftpPacketType::Handle, what);
    return reply.handle;
}

void SftpClient::closeHandle(const std::string& handle, const std::string& what) {
    const uint32_t id = nextId();
    callExpectingOk(encodeSftpHandleRequest(SftpPacketType::Close, id, handle), id, what);
}

void SftpClient::closeHandleQuietly(const std::string& handle) noexcept {
    if (!stream_.isOpen()) return;
    try {
        closeHandle(handle, "CLOSE");
    } catch (...) {
        // The failure that made us close is the one to tell.
    }
}

SftpReply SftpClient::call(const std::string& packet, uint32_t id, const std::string& what) {
    inFlight_[id] = what;
    send(packet, what);
    return awaitReply(id, what);
}

void SftpClient::callExpectingOk(const std::string& packet, uint32_t id, const std::string& what) {
    expectOk(call(packet, id, what), what);
}

void SftpClient::expectOk(const SftpReply& reply, const std::string& what, const std::string& context) {
    if (reply.type != SftpPacketType::Status) outOfStep(typeName(reply.type) + " in reply to " + what);
    if (reply.status.code != SftpCode::Ok) throw ESftpStatus(reply.status.code, reply.status.message, context);
}

void SftpClient::expectType(const SftpReply& reply, SftpPacketType type, const std::string& what) {
    if (reply.type == type) return;
    if (reply.type == SftpPacketType::Status && reply.status.code != SftpCode::Ok)
        throw ESftpStatus(reply.status.code, reply.status.message);
    outOfStep(typeName(reply.type) + " where " + typeName(type) + " was expected in reply to " + what);
}

void SftpClient::send(const std::string& packet, const std::string& what) {
    ReplyDeadline deadline(stream_, settings_.replyTimeout);
    try {
        stream_.writeAll(packet);
    } catch (const EIdReadTimeout& e) {
        // The stream closed itself: the server is out of step.
        throw EIdReadTimeout(std::string(e.what()) + " sending " + what);
    }
}

SftpReply SftpClient::awaitReply(uint32_t id, const std::string& what) {
    if (const auto early = early_.find(id); early != early_.end()) {
        SftpReply reply = std::move(early->second);
        early_.erase(early);
        inFlight_.erase(id);
        return reply;
    }
    ReplyDeadline deadline(stream_, settings_.replyTimeout);
    for (;;) {
        const std::string packet = readPacket(what);
        SftpReply reply;
        try {
            reply = decodeSftpReply(packet);
        } catch (const ESftpProtocolError&) {
            stream_.close();
            throw;
        }
        if (reply.id == id) {
            inFlight_.erase(id);
            return reply;
        }
        // Another request's reply, come first: kept until it is awaited.
        if (!inFlight_.contains(reply.id) || early_.contains(reply.id))
            outOfStep("a reply to request " + std::to_string(reply.id) + ", which is not awaited");
        early_.emplace(reply.id, std::move(reply));
    }
}

std::string SftpClient::readPacket(const std::string& what) {
    std::string header = readExactly(4, what);
    uint32_t length = 0;
    try {
        length = decodeSftpPacketLength(header);
    } catch (const ESftpProtocolError&) {
        stream_.close();
        throw;
    }
    return readExactly(length, what);
}

std::string SftpClient::readExactly(size_t size, const std::string& what) {
    std::string bytes(size, '\0');
    size_t got = 0;
    try {
        while (got < size) {
            const size_t n = stream_.readSome(bytes.data() + got, size - got);
            if (n == 0) {
                stream_.close();
                throw EIdConnClosedGracefully();
            }
            got += n;
        }
    } catch (const EIdReadTimeout& e) {
        throw EIdReadTimeout(std::string(e.what()) + " waiting for the reply to " + what);
    }
    return bytes;
}

void SftpClient::outOfStep(const std::string& failure) {
    stream_.close();
    early_.clear();
    inFlight_.clear();
    throw ESftpProtocolError(failure);
}
