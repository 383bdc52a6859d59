/*
 * An SFTP version 3 client that runs over any ByteStream and lets several threads send requests on
 * one session. Each request gets an id from nextId; send registers it and queues its packet, and
 * awaitReply waits for the reply with that id. Whichever thread finds no reader takes the stream
 * (reading_), writes the queued bytes, reads replies and files them in arrived_ for the threads
 * that wait, while the others sleep on replied_. pipelined keeps a window of requests in flight
 * and hands the replies back in the order sent; listing, statting, uploading and downloading are
 * built on it. A protocol error or stream failure is kept in broken_ and closes the stream, so
 * every later send and await raises it again; start() must run before any other request.
 */
#include "platform/sftpclient/sftp_client.h"

#include "platform/system/errors.h"
#include "platform/system/files.h"
#include "platform/system/interruption.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <utility>

namespace {

// Extension names as the server lists them in its VERSION; each is checked with hasExtension
// before it is used.
constexpr const char* limitsExtension = "limits@openssh.com";
constexpr const char* posixRenameExtension = "posix-rename@openssh.com";
constexpr const char* fsyncExtension = "fsync@openssh.com";

// READDIRs in flight per folder: the next one is on its way while a batch of names is taken in.
constexpr size_t readDirectoryWindow = 4;
// Entries after which a folder counts as large: READDIRs go in a window.
constexpr size_t largeDirectory = 100;
// Folders a reading of many holds open at once.
constexpr size_t maxOpenDirectories = 32;
// More entries than any real folder holds: a server that never says EOF.
constexpr size_t maxDirectoryEntries = 10'000'000;

std::string typeName(SftpPacketType type) { return sftpPacketName(type); }

// The attributes that set a file's modification and access times, both to seconds.
SftpAttributes timesOnly(uint32_t seconds) {
    SftpAttributes times;
    times.accessTime = seconds;
    times.modifiedTime = seconds;
    return times;
}

}  // namespace

// Sends nothing: start(), or sendInit and then start, opens the session.
SftpClient::SftpClient(ByteStream& stream, SftpClientSettings settings) : stream_(stream), settings_(settings) {}

// initSent_ is set before the write, so start() never sends a second INIT, even when this write
// failed.
void SftpClient::sendInit() {
    initSent_ = true;
    ReplyDeadline deadline(stream_, settings_.replyTimeout);
    write(encodeSftpInit(protocolVersion), "INIT");
}

// Reads the VERSION straight from the stream, outside the reader hand-over, since no other request
// can be in flight before it.
void SftpClient::start() {
    if (!initSent_) sendInit();
    SftpVersion version;
    {
        ReplyDeadline deadline(stream_, settings_.replyTimeout);
        const std::string packet = readPacket("INIT");
        // A VERSION that cannot be decoded closes the stream before the error goes on.
        try {
            version = decodeSftpVersion(packet);
        } catch (const ESftpProtocolError& e) {
            stream_.close();
            throw;
        }
    }
    // outOfStep marks the session broken and closes it, so a server on another version leaves
    // nothing usable.
    if (version.version != protocolVersion)
        outOfStep("the server answered version " + std::to_string(version.version) + " to version 3");
    serverVersion_ = version.version;
    for (auto& [name, data] : version.extensions) extensions_.emplace(name, data);
    // The limits request goes through the normal call path, so it is the first request with an id.
    if (hasExtension(limitsExtension)) {
        const uint32_t limitsId = nextId();
        const SftpReply reply = call(encodeSftpExtended(limitsId, limitsExtension, {}), limitsId, limitsExtension);
        // An EXTENDED_REPLY sets limits_, a STATUS leaves limits_ empty, and any other type breaks
        // the session.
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

// Without limits, or with a maxWriteLength of 0, defaultWriteLength is used. Otherwise the length
// is capped by the server, by our own maxWriteLength, and by the packet limit less a 281-byte
// header (length, type, id, handle length, a 256-byte handle, offset, data length). For example, a
// maxPacketLength of 32768 caps it at 32487. It is never below 1024, and a packet limit of 281 or
// less is ignored.
size_t SftpClient::writeLength() const {
    if (!limits_ || limits_->maxWriteLength == 0) return defaultWriteLength;
    uint64_t length = std::min<uint64_t>(limits_->maxWriteLength, maxWriteLength);
    // The WRITE packet as a whole must fit the server's packet limit too.
    constexpr uint64_t writeHeader = 4 + 1 + 4 + 4 + 256 + 8 + 4;
    if (limits_->maxPacketLength > writeHeader)
        length = std::min(length, limits_->maxPacketLength - writeHeader);
    return static_cast<size_t>(std::max<uint64_t>(length, 1024));
}

// The reply must be NAME with exactly one entry; any other count breaks the session.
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

// Shared by STAT and LSTAT; only the packet type differs.
std::optional<SftpAttributes> SftpClient::statLike(SftpPacketType type, const std::string& path) {
    const uint32_t id = nextId();
    const std::string what = typeName(type) + " " + path;
    return attributesOrNothing(call(encodeSftpPathRequest(type, id, path), id, what), what);
}

// NO_SUCH_FILE becomes nullopt. Any other error status raises ESftpStatus through expectType, and
// a reply that is neither STATUS nor ATTRS breaks the session.
std::optional<SftpAttributes> SftpClient::attributesOrNothing(const SftpReply& reply, const std::string& what) {
    if (reply.type == SftpPacketType::Status && reply.status.code == SftpCode::NoSuchFile) return std::nullopt;
    expectType(reply, SftpPacketType::Attrs, what);
    return reply.attributes;
}

// pipelined hands the replies over in the order the requests went, so results[i] answers paths[i].
// An error other than NO_SUCH_FILE stops new LSTATs; the ones already sent are still awaited, then
// the error is raised.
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
        [&](const SftpReply& reply, const std::string& what, size_t) {
            results.push_back(attributesOrNothing(reply, what));
        });
    return results;
}

// A refusal (missing folder, no permission) is raised as an ESftpStatus. The entries never hold
// "." or "..".
std::vector<SftpDirectoryEntry> SftpClient::readDirectory(const std::string& path) {
    DirectoryReading reading = std::move(readDirectories({path}).front());
    if (reading.refusal) throw *reading.refusal;
    return std::move(reading.entries);
}

// Each folder goes through OPENDIR, READDIRs and CLOSE, all in one pipeline. A reply's tag encodes
// the folder and the step as folder*3+step: folder 5's READDIR has tag 16, and 16/3 = 5 while 16%3
// = 1 is Read. A failure to open a folder or to read it is recorded in that folder's reading and
// does not stop the others; only protocol errors end the whole call.
std::vector<SftpClient::DirectoryReading> SftpClient::readDirectories(const std::vector<std::string>& paths) {
    enum class Ask { Open, Read, Close };
    struct Folder {
        std::string handle;
        size_t readsInFlight = 0;
        size_t readsDue = 0;  // in ready, not yet sent
        bool ended = false;  // EOF, a refusal, or no handle: no further READDIR
        bool closing = false;
    };
    // readings and folders are indexed like paths, so the result matches the input order.
    std::vector<DirectoryReading> readings(paths.size());
    std::vector<Folder> folders(paths.size());
    // Due READDIRs and CLOSEs are served before any new OPENDIR, so folders that are open get
    // finished before more are opened.
    std::deque<std::pair<size_t, Ask>> ready;  // requests a reply has made due
    size_t opened = 0;
    // Counted up when OPENDIR is sent, and down when the open fails or when the folder's CLOSE is
    // sent.
    size_t open = 0;  // handles held now: bounded, as a server's handles are
    const auto tagOf = [](size_t folder, Ask ask) { return folder * 3 + static_cast<size_t>(ask); };
    // Two READDIRs at first: a small folder (most are) gives its names and
    // its EOF in one round trip; a large one then gets a wider window.
    const auto askReads = [&](size_t index) {
        Folder& folder = folders[index];
        // With 150 entries taken in and one READDIR in flight, the window is 4, so three more
        // become due.
        const size_t window = readings[index].entries.size() >= largeDirectory ? readDirectoryWindow : 2;
        // Counting the due ones as well as those in flight keeps each reply from queuing a second
        // full window.
        while (folder.readsInFlight + folder.readsDue < window) {
            ++folder.readsDue;
            ready.emplace_back(index, Ask::Read);
        }
    };
    const auto refuse = [&](size_t index, const SftpStatus& status) {
        // Only the first refusal is kept; later ones for the same folder are dropped.
        if (!readings[index].refusal) readings[index].refusal.emplace(status.code, status.message);
    };
    pipelined(
        settings_.batchWindow,
        [&](uint32_t id) -> std::optional<Request> {
            while (!ready.empty()) {
                const auto [index, ask] = ready.front();
                ready.pop_front();
                const std::string& handle = folders[index].handle;
                // The listing is whole at EOF: the CLOSE's answer is not waited for.
                if (ask == Ask::Close) {
                    // The handle counts as released once its CLOSE is sent, since that reply is
                    // never awaited.
                    --open;
                    // The last field, false, marks the request unawaited: pipelined keeps no slot
                    // for it, send puts its id in unawaited_, and readCycle drops its reply.
                    return Request{encodeSftpHandleRequest(SftpPacketType::Close, id, handle), "CLOSE " + paths[index],
                                   tagOf(index, ask), false};
                }
                // readsDue drops even for a skipped request, so askReads keeps counting right
                // after the folder ends.
                --folders[index].readsDue;
                if (folders[index].ended) continue;  // a READDIR made due before the end was seen
                ++folders[index].readsInFlight;
                return Request{encodeSftpHandleRequest(SftpPacketType::ReadDir, id, handle), "READDIR " + paths[index],
                               tagOf(index, ask)};
            }
            // A nullopt ends this round of requests; pipelined asks again after the next reply,
            // when a CLOSE may have freed a handle slot.
            if (opened == paths.size() || open >= maxOpenDirectories) return std::nullopt;
            ++open;
            const size_t index = opened++;
            return Request{encodeSftpPathRequest(SftpPacketType::OpenDir, id, paths[index]), "OPENDIR " + paths[index],
                           tagOf(index, Ask::Open)};
        },
        [&](const SftpReply& reply, const std::string& what, size_t tag) {
            // Decodes the tag built by tagOf.
            const size_t index = tag / 3;
            Folder& folder = folders[index];
            DirectoryReading& reading = readings[index];
            switch (static_cast<Ask>(tag % 3)) {
                case Ask::Open:
                    // Only a HANDLE starts the reading; the first two READDIRs become due.
                    if (reply.type == SftpPacketType::Handle) {
                        folder.handle = reply.handle;
                        askReads(index);
                        return;
                    }
                    // A failed open holds no handle, so no CLOSE is queued; a STATUS of OK or any
                    // other reply type breaks the session.
                    --open;
                    folder.ended = true;
                    if (reply.type != SftpPacketType::Status || reply.status.code == SftpCode::Ok)
                        outOfStep(typeName(reply.type) + " where HANDLE was expected in reply to " + what);
                    // missing tells a folder that is not there apart from one that was refused.
                    reading.missing = reply.status.code == SftpCode::NoSuchFile;
                    refuse(index, reply.status);
                    return;
                case Ask::Read:
                    --folder.readsInFlight;
                    // A NAME that comes after the folder ended falls through below: its names are
                    // dropped, and it may be the last reply that lets the CLOSE go.
                    if (reply.type == SftpPacketType::Name && !folder.ended) {
                        for (const SftpName& name : reply.names) {
                            if (name.filename == "." || name.filename == "..") continue;
                            reading.entries.push_back({name.filename, sftpFileTypeOf(name.attributes, name.longName),
                                                       name.attributes.size, name.attributes.modifiedTime,
                                                       name.attributes});
                        }
                        // A server that never answers EOF would make the list grow without bound;
                        // past ten million entries the session is broken.
                        if (reading.entries.size() > maxDirectoryEntries)
                            outOfStep("a listing of " + paths[index] + " without end");
                        askReads(index);
                        return;
                    }
                    // EOF ends the folder without a refusal; any other error status is recorded as
                    // the refusal; a STATUS of OK breaks the session, as any type but NAME does.
                    if (reply.type == SftpPacketType::Status && reply.status.code != SftpCode::Ok) {
                        if (reply.status.code != SftpCode::Eof) refuse(index, reply.status);
                    } else if (reply.type != SftpPacketType::Name) {
                        outOfStep(typeName(reply.type) + " where NAME was expected in reply to " + what);
                    }
                    folder.ended = true;
                    // Closed once: when the last READDIR in flight is answered.
                    if (folder.readsInFlight == 0 && !folder.closing) {
                        folder.closing = true;
                        ready.emplace_back(index, Ask::Close);
                    }
                    return;
                // Never reached, since CLOSE replies are dropped in readCycle.
                case Ask::Close: return;  // never awaited
            }
        });
    return readings;
}

// Sends empty attributes, so the server picks the mode; a non-OK status raises ESftpStatus.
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

// The plain version 3 RENAME.
void SftpClient::rename(const std::string& from, const std::string& to) {
    const uint32_t id = nextId();
    callExpectingOk(encodeSftpRename(id, from, to), id, "RENAME " + from);
}

// Fails locally with OP_UNSUPPORTED, sending nothing, when the server did not list the extension.
void SftpClient::posixRename(const std::string& from, const std::string& to) {
    if (!hasExtension(posixRenameExtension))
        throw ESftpStatus(SftpCode::OpUnsupported, std::string(posixRenameExtension) + " is not offered by the server");
    const uint32_t id = nextId();
    callExpectingOk(encodeSftpExtended(id, posixRenameExtension, {from, to}), id, posixRenameExtension + (" " + from));
}

// Only 0 to 4294967295 fit; -1 or 4294967296 raise EIdException before anything is sent.
uint32_t SftpClient::carriedTime(int64_t seconds) {
    // Version 3 carries times as unsigned 32-bit seconds.
    if (seconds < 0 || seconds > std::numeric_limits<uint32_t>::max())
        throw EIdException("A modification time SFTP cannot carry: " + std::to_string(seconds));
    return static_cast<uint32_t>(seconds);
}

// Sets the access time to the same value as the modification time.
void SftpClient::setModifiedTime(const std::string& path, int64_t seconds) {
    const uint32_t id = nextId();
    callExpectingOk(encodeSftpSetStat(id, path, timesOnly(carriedTime(seconds))), id, "SETSTAT " + path);
}

// The local file is moved to offset so that local and remote positions agree for a continued
// upload.
std::optional<ESftpStatus> SftpClient::upload(ReadableFile& file, const std::string& remotePath, uint64_t offset,
                                              const Progress& progress, std::optional<uint32_t> modifiedTime,
                                              bool durable, bool exclusive) {
    if (offset > 0) file.seek(offset);
    return upload([&file](char* buffer, size_t size) { return file.read(buffer, size); }, remotePath, offset, progress,
                  modifiedTime, durable, exclusive);
}

// Returns the FSETSTAT's refusal, if any: a time that cannot be set does not fail an upload whose
// bytes arrived. Any other refusal, or a failure of the source, raises, after the handle is closed
// if its CLOSE has not gone yet.
std::optional<ESftpStatus> SftpClient::upload(const Source& source, const std::string& remotePath, uint64_t offset,
                                              const Progress& progress, std::optional<uint32_t> modifiedTime,
                                              bool durable, bool exclusive) {
    // A continued upload must find the file it continues: no CREAT, no TRUNC.
    // A new one made exclusively never opens what is there (a link's target).
    const uint32_t flags = offset > 0  ? SftpOpen::Write
                           : exclusive ? SftpOpen::Write | SftpOpen::Create | SftpOpen::Exclusive
                                       : SftpOpen::Write | SftpOpen::Create | SftpOpen::Truncate;
    const uint32_t openId = nextId();
    const std::string handle = openHandle(encodeSftpOpen(openId, remotePath, flags, {}), openId, "OPEN " + remotePath);
    // The window is uploadWindow divided by the piece length, at least 1: with 1 MiB and
    // 32768-byte pieces, 32 WRITEs are in flight.
    const size_t length = writeLength();
    const std::string writing = "WRITE " + remotePath;
    // What each request is, for its reply: a WRITE, the FSETSTAT, or one that must answer OK.
    enum Kind : size_t { Writing, SettingTime, Other };
    // The requests after the bytes, in the order they go.
    enum class Tail { Time, Sync, Close, Done };
    // fsync is skipped, without telling, when the server does not offer it.
    const bool syncs = (durable || settings_.fsyncUploads) && hasExtension(fsyncExtension);
    // The tail starts at the first step that applies: Time when a time is given, else Sync when
    // syncing, else Close.
    Tail tail = modifiedTime ? Tail::Time : Tail::Sync;
    if (tail == Tail::Sync && !syncs) tail = Tail::Close;
    std::optional<ESftpStatus> timeRefused;
    bool closeSent = false;
    try {
        // Replies arrive in the order sent, so the front entry always belongs to the next WRITE
        // reply; tail replies are not Writing and leave it alone.
        std::deque<std::pair<uint64_t, size_t>> pieces;  // offset and size of each WRITE in flight
        uint64_t position = offset;
        bool ended = false;
        pipelined(
            std::max<size_t>(1, settings_.uploadWindow / length),
            [&](uint32_t id) -> std::optional<Request> {
                if (!ended) {
                    // The bytes are read straight into the packet.
                    SftpWriteRoom write = encodeSftpWriteRoom(id, handle, position, length);
                    size_t filled = 0;
                    // A short read from the source does not end the upload; only a read of 0 does,
                    // after which a partly filled piece still goes.
                    while (filled < length) {
                        const size_t got = source(write.packet.data() + write.dataAt + filled, length - filled);
                        if (got == 0) {
                            ended = true;
                            break;
                        }
                        filled += got;
                    }
                    // An empty source sends no WRITE at all, yet the file is still created or
                    // truncated by the OPEN.
                    if (filled > 0) {
                        fitSftpWrite(write, filled);
                        pieces.emplace_back(position, filled);
                        position += filled;
                        return Request{std::move(write.packet), writing, Writing};
                    }
                }
                // Each tail request moves tail on one step, so the steps go once each, in order,
                // behind the WRITEs.
                switch (tail) {
                    case Tail::Time:
                        tail = syncs ? Tail::Sync : Tail::Close;
                        return Request{encodeSftpFSetStat(id, handle, timesOnly(*modifiedTime)),
                                       "FSETSTAT " + remotePath, SettingTime};
                    case Tail::Sync:
                        tail = Tail::Close;
                        return Request{encodeSftpExtended(id, fsyncExtension, {handle}),
                                       fsyncExtension + (" " + remotePath), Other};
                    case Tail::Close:
                        tail = Tail::Done;
                        closeSent = true;
                        return Request{encodeSftpHandleRequest(SftpPacketType::Close, id, handle),
                                       "CLOSE " + remotePath, Other};
                    case Tail::Done: break;
                }
                return std::nullopt;
            },
            [&](const SftpReply& reply, const std::string& replyTo, size_t kind) {
                // A refused FSETSTAT is kept to be returned; it is not raised.
                if (kind == SettingTime) {
                    if (reply.type != SftpPacketType::Status) outOfStep(typeName(reply.type) + " in reply to " + replyTo);
                    if (reply.status.code != SftpCode::Ok) timeRefused.emplace(reply.status.code, reply.status.message);
                    return;
                }
                // progress hears of each piece once the server has confirmed it, not when it is
                // sent.
                if (kind == Writing) {
                    const auto [at, size] = pieces.front();
                    pieces.pop_front();
                    expectOk(reply, replyTo, "writing at offset " + std::to_string(at));
                    if (progress) progress(size);
                    return;
                }
                // Both the fsync and the CLOSE must answer OK.
                expectOk(reply, replyTo);
            });
    } catch (const ESftpStatus&) {
        // pipelined has already awaited every reply in flight, so this CLOSE is the only request
        // on the wire; closeHandleQuietly does nothing on a broken session.
        if (!closeSent) closeHandleQuietly(handle);
        throw;
    } catch (const EInOutError&) {
        // The local file failed; the server's handle is still ours to close.
        if (!closeSent) closeHandleQuietly(handle);
        throw;
    }
    return timeRefused;
}

// Sends READs at ever higher offsets, each piece writeLength bytes, and passes the data to sink in
// file order. After EOF, a short piece or a sink failure, no more READs go, the handle is closed,
// and the replies still due are awaited.
void SftpClient::download(const std::string& remotePath, const Sink& sink) {
    const uint32_t openId = nextId();
    const std::string handle =
        openHandle(encodeSftpOpen(openId, remotePath, SftpOpen::Read, {}), openId, "OPEN " + remotePath);
    // Pieces of the size the server takes in a WRITE: its reply fits a packet.
    const auto length = static_cast<uint32_t>(writeLength());
    const std::string reading = "READ " + remotePath;
    enum Kind : size_t { Reading, Closing };
    uint64_t position = 0;
    bool ended = false;      // the server said EOF: the reads after it only get it too
    bool cameShort = false;  // a piece came back short: any after it would leave a gap
    bool closeSent = false;
    std::exception_ptr sinkFailure;
    try {
        pipelined(
            std::max<size_t>(1, settings_.uploadWindow / length),
            [&](uint32_t id) -> std::optional<Request> {
                // position moves on when the READ is sent, not when its reply comes.
                if (!ended && !cameShort) {
                    Request read{encodeSftpRead(id, handle, position, length), reading, Reading};
                    position += length;
                    return read;
                }
                // Exactly one CLOSE is sent; after it next() has nothing more.
                if (closeSent) return std::nullopt;
                closeSent = true;
                return Request{encodeSftpHandleRequest(SftpPacketType::Close, id, handle), "CLOSE " + remotePath,
                               Closing};
            },
            [&](const SftpReply& reply, const std::string& replyTo, size_t kind) {
                // Only the CLOSE has this kind; it must answer OK.
                if (kind == Closing) return expectOk(reply, replyTo);
                if (reply.type == SftpPacketType::Status && reply.status.code == SftpCode::Eof) {
                    ended = true;
                    return;
                }
                // Once a sink has failed, ended is set, so data still due from earlier READs is
                // expected and is dropped on the next line.
                if (ended && !sinkFailure) outOfStep("data after the end in reply to " + replyTo);
                if (ended) return;
                expectType(reply, SftpPacketType::Data, replyTo);
                // Data after a short piece means a gap: with 32768-byte pieces, a first reply of
                // 1000 bytes followed by data for offset 32768 would lose bytes 1000 to 32767.
                if (cameShort)
                    throw ESftpStatus(SftpCode::Failure, "a read came back short", "reading " + remotePath);
                // A short piece stops further READs; the ones already sent should then answer EOF.
                if (reply.data.size() < length) cameShort = true;
                if (reply.data.empty() || sinkFailure) return;
                // The sink's failure stops the reading; the replies due are still read.
                try {
                    sink(reply.data.data(), reply.data.size());
                } catch (...) {
                    sinkFailure = std::current_exception();
                    ended = true;
                }
            });
    } catch (const ESftpStatus&) {
        if (!closeSent) closeHandleQuietly(handle);
        throw;
    }
    if (sinkFailure) std::rethrow_exception(sinkFailure);
}

// Fills the window by asking next for requests, then awaits the oldest and gives its reply to
// onReply, so replies are handled strictly in send order. An id is taken for each call to next,
// whether or not it makes a request. A source failure (EInOutError) from next or an ESftpStatus
// from onReply stops new requests; the replies already due are still awaited and dropped before
// the failure is raised. Any other exception leaves at once.
void SftpClient::pipelined(size_t window, const NextRequest& next, const OnReply& onReply) {
    struct Pending {
        uint32_t id;
        std::string what;
        size_t tag;
    };
    std::deque<Pending> pending;  // oldest first
    std::exception_ptr failure;
    for (;;) {
        while (!failure && pending.size() < window) {
            const uint32_t id = nextId();
            std::optional<Request> request;
            try {
                request = next(id);
            } catch (const EInOutError&) {
                failure = std::current_exception();
                break;
            }
            if (!request) break;
            // Unawaited requests (a folder's CLOSE) take no window slot and get no onReply.
            send(request->packet, id, request->what, request->awaited);
            if (request->awaited) pending.push_back({id, std::move(request->what), request->tag});
        }
        if (pending.empty()) break;
        const Pending awaited = std::move(pending.front());
        pending.pop_front();
        const SftpReply reply = awaitReply(awaited.id, awaited.what);
        // Still awaiting the replies after a failure keeps every later request's id matched to its
        // own reply.
        if (failure) continue;  // the rest is only awaited, to stay in step
        try {
            onReply(reply, awaited.what, awaited.tag);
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

// Skips the CLOSE when the session can no longer be used, and swallows its failure.
void SftpClient::closeHandleQuietly(const std::string& handle) noexcept {
    if (!usable()) return;
    try {
        closeHandle(handle, "CLOSE");
    } catch (...) {
        // The failure that made us close is the one to tell.
    }
}

SftpReply SftpClient::call(const std::string& packet, uint32_t id, const std::string& what) {
    send(packet, id, what);
    return awaitReply(id, what);
}

void SftpClient::callExpectingOk(const std::string& packet, uint32_t id, const std::string& what) {
    expectOk(call(packet, id, what), what);
}

// A reply of any type but STATUS breaks the session; a non-OK status raises ESftpStatus with
// context.
void SftpClient::expectOk(const SftpReply& reply, const std::string& what, const std::string& context) {
    if (reply.type != SftpPacketType::Status) outOfStep(typeName(reply.type) + " in reply to " + what);
    if (reply.status.code != SftpCode::Ok) throw ESftpStatus(reply.status.code, reply.status.message, context);
}

// An error STATUS raises ESftpStatus; a STATUS of OK or any other wrong type breaks the session.
void SftpClient::expectType(const SftpReply& reply, SftpPacketType type, const std::string& what) {
    if (reply.type == type) return;
    if (reply.type == SftpPacketType::Status && reply.status.code != SftpCode::Ok)
        throw ESftpStatus(reply.status.code, reply.status.message);
    outOfStep(typeName(reply.type) + " where " + typeName(type) + " was expected in reply to " + what);
}

// Taken under mutex_, so threads never share an id; the counter wraps at 2^32.
uint32_t SftpClient::nextId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextId_++;
}

// Raises the broken_ failure before anything is queued. The id is registered before the packet can
// go, so a reply read by another thread finds its place. A packet is only queued while the queue
// stays under 64 KiB, or while another thread holds the stream, since that thread writes the queue
// before it next reads. Otherwise this thread takes the stream and writes the queue and the packet
// itself: 60 KiB queued plus an 8 KiB WRITE, with no reader, go out here.
void SftpClient::send(const std::string& packet, uint32_t id, const std::string& what, bool awaited) {
    // Requests wait until a reply is awaited (or they fill a piece): many
    // go in one write, and ssh, sshd and the server each take them in one
    // wake-up instead of one each.
    constexpr size_t flushSize = 64 * 1024;
    std::unique_lock<std::mutex> lock(mutex_);
    if (broken_) std::rethrow_exception(broken_);
    if (awaited)
        inFlight_[id] = what;
    else
        unawaited_.insert(id);
    // A thread that holds the stream writes the queue before it next reads.
    if (outgoing_.size() + packet.size() < flushSize || reading_) {
        outgoing_ += packet;
        return;
    }
    // A large packet (an upload's WRITE) goes as it is, behind what is queued.
    reading_ = true;
    std::string queued;
    queued.swap(outgoing_);
    lock.unlock();
    std::exception_ptr failure;
    try {
        ReplyDeadline deadline(stream_, settings_.replyTimeout);
        if (!queued.empty()) write(queued, what);
        write(packet, what);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    releaseStream(failure);
    if (failure) std::rethrow_exception(failure);
}

// Only a time-out gets the request named; other failures come through as they are.
void SftpClient::write(const std::string& bytes, const std::string& what) {
    try {
        stream_.writeAll(bytes);
    } catch (const EIdReadTimeout& e) {
        // The stream closed itself: the server is out of step.
        throw EIdReadTimeout(std::string(e.what()) + " sending " + what);
    }
}

// The deadline is set once, so waiting behind another reader counts against the same time-out as
// reading.
SftpReply SftpClient::awaitReply(uint32_t id, const std::string& what) {
    // The whole of one reply within the time-out, however many reads it takes.
    const std::optional<WaitDeadline> until = deadlineIn(settings_.replyTimeout);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (const auto found = arrived_.find(id); found != arrived_.end()) {
            SftpReply reply = std::move(found->second);
            arrived_.erase(found);
            inFlight_.erase(id);
            return reply;
        }
        if (broken_) std::rethrow_exception(broken_);
        // Either another thread reads and this one sleeps, or this one becomes the reader; both
        // loop back to look for the reply.
        if (reading_)
            waitForReader(lock);
        else
            readCycle(lock, until, what);
    }
}

// Reads until every unawaited reply (the folders' CLOSEs) has come, so the session ends in step;
// any failure is swallowed.
void SftpClient::settle() noexcept {
    try {
        const std::optional<WaitDeadline> until = deadlineIn(settings_.replyTimeout);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!unawaited_.empty() && !broken_) {
            if (reading_)
                waitForReader(lock);
            else
                readCycle(lock, until, "CLOSE");
        }
    } catch (...) {
        // A session that fails now is ended anyway.
    }
}

// Wakes at least every 250 ms, so an interruption is seen even while another thread's reply is
// slow; the lock is released while checking.
void SftpClient::waitForReader(std::unique_lock<std::mutex>& lock) {
    // Another thread reads for everyone; a signal is looked at between its replies.
    replied_.wait_for(lock, std::chrono::milliseconds(250));
    lock.unlock();
    throwIfInterrupted();
    lock.lock();
}

// Must be called with the lock held and no other reader. The stream is used without the lock, so
// other threads can keep queuing.
void SftpClient::readCycle(std::unique_lock<std::mutex>& lock, const std::optional<WaitDeadline>& until,
                           const std::string& what) {
    // This thread holds the stream: it writes what is queued, then reads
    // what has come, for whichever thread it is.
    reading_ = true;
    std::string bytes;
    bytes.swap(outgoing_);
    lock.unlock();
    std::vector<SftpReply> replies;
    std::exception_ptr failure;
    try {
        ReplyDeadline deadline(stream_, until);
        writeUntilReplies(bytes, until, what);
        readReplies(replies, what);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    for (SftpReply& reply : replies) {
        // A reply nobody waits for (a folder's CLOSE) is dropped.
        if (unawaited_.erase(reply.id) > 0) continue;
        // A reply whose id is not in flight, or that came twice, breaks the session; the replies
        // after it are dropped.
        if (!inFlight_.contains(reply.id) || arrived_.contains(reply.id)) {
            if (!failure)
                failure = std::make_exception_ptr(
                    ESftpProtocolError("a reply to request " + std::to_string(reply.id) + ", which is not awaited"));
            break;
        }
        arrived_.emplace(reply.id, std::move(reply));
    }
    releaseStream(failure);
    if (failure) std::rethrow_exception(failure);
}

// The wait for input starts at 1 and doubles each pass to a cap of 20 (1, 2, 4, 8, 16, 20, ...).
// Between passes, interruption and the deadline are checked and newly queued requests are picked
// up.
void SftpClient::writeUntilReplies(std::string& bytes, const std::optional<WaitDeadline>& until,
                                   const std::string& what) {
    // While no reply comes, what other threads queue meanwhile goes too: a
    // request never waits for another's reply to be sent.
    WaitLimit wait{1};
    for (;;) {
        if (!bytes.empty()) write(bytes, what);
        bytes.clear();
        if (wholePacketBuffered() || stream_.inputWithin(wait)) return;
        throwIfInterrupted();
        if (until && std::chrono::steady_clock::now() >= until->at)
            throw EIdReadTimeout(timedOutText(until->granted) + " waiting for the reply to " + what);
        std::lock_guard<std::mutex> lock(mutex_);
        bytes.swap(outgoing_);
        wait = std::min(wait * 2, WaitLimit{20});
    }
}

// Called with the lock held. An interruption does not break the session, since the bytes read so
// far stay buffered; any other failure becomes broken_, if none is set yet, and closes the stream.
void SftpClient::releaseStream(const std::exception_ptr& failure) {
    reading_ = false;
    bool interrupted = false;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const ERunInterrupted&) {
            // The bytes read so far are kept: the session is still in step.
            interrupted = true;
        } catch (...) {
        }
        if (!interrupted && !broken_) broken_ = failure;
    }
    if (broken_) closeStream();
    replied_.notify_all();
}

// Drops buffered input and queued output, since neither can be used once the stream is closed.
void SftpClient::closeStream() {
    usable_ = false;
    stream_.close();
    input_.clear();
    inputPos_ = 0;
    outgoing_.clear();
}

// The first read may block; the loop only takes more replies while a whole packet is already
// buffered, so it never waits on a second one.
void SftpClient::readReplies(std::vector<SftpReply>& replies, const std::string& what) {
    // At least one reply, and every other one already in.
    // A reply that cannot be decoded breaks the session: readCycle closes the stream.
    do {
        replies.push_back(decodeSftpReply(readPacket(what)));
    } while (wholePacketBuffered());
}

// A packet is whole when its 4 length bytes and that many bytes more are in: a length of 9 needs
// 13 bytes buffered. A length that cannot be decoded counts as whole, so readPacket reports it.
bool SftpClient::wholePacketBuffered() const {
    const size_t buffered = input_.size() - inputPos_;
    if (buffered < 4) return false;
    try {
        return buffered - 4 >= decodeSftpPacketLength(std::string_view(input_).substr(inputPos_, 4));
    } catch (const ESftpProtocolError&) {
        return true;  // readPacket says what is wrong with it
    }
}

// Returns the body without its 4-byte length; a bad length closes the stream before the error goes
// on.
std::string SftpClient::readPacket(const std::string& what) {
    fillInput(4, what);
    uint32_t length = 0;
    try {
        length = decodeSftpPacketLength(std::string_view(input_).substr(inputPos_, 4));
    } catch (const ESftpProtocolError&) {
        stream_.close();
        throw;
    }
    fillInput(4 + static_cast<size_t>(length), what);
    std::string packet = input_.substr(inputPos_ + 4, length);
    inputPos_ += 4 + static_cast<size_t>(length);
    return packet;
}

// Consumed bytes are dropped only when more must be read: with inputPos_ at 10, the first 10 bytes
// are erased before reading. A read of 0 bytes means the peer closed; the stream is closed and
// EIdConnClosedGracefully raised.
void SftpClient::fillInput(size_t size, const std::string& what) {
    if (input_.size() - inputPos_ >= size) return;
    input_.erase(0, inputPos_);
    inputPos_ = 0;
    char piece[64 * 1024];
    try {
        while (input_.size() < size) {
            const size_t n = stream_.readSome(piece, sizeof piece);
            input_.append(piece, n);
            if (n == 0) {
                stream_.close();
                throw EIdConnClosedGracefully();
            }
        }
    } catch (const EIdReadTimeout& e) {
        throw EIdReadTimeout(std::string(e.what()) + " waiting for the reply to " + what);
    }
}

// Takes mutex_, so it must be called without the lock held. If another thread holds the stream,
// that thread closes it in releaseStream instead. The first failure stays in broken_, and waiters
// are woken to see it.
void SftpClient::outOfStep(const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    ESftpProtocolError error(failure);
    if (!broken_) broken_ = std::make_exception_ptr(error);
    // The thread that holds the stream closes it when it lets go.
    if (!reading_) closeStream();
    replied_.notify_all();
    throw error;
}
