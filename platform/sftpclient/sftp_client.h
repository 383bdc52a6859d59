// Our SFTP client (version 3, with OpenSSH's extensions) over any byte
// stream: a child `ssh ... -s sftp` through ProcessStream in the program, an
// in-memory stream or a bare sftp-server in the tests. Requests carry ids and
// replies are matched by them, so a server may answer in any order; batches
// and uploads keep many requests in flight.
//
// Failures: a refusal raises ESftpStatus (code and the server's message), a
// broken protocol ESftpProtocolError, a lost stream the stream's own
// EIdException kinds, a silent server EIdReadTimeout naming what was awaited.
// After a protocol error or a time-out the stream is closed: the session is
// out of step.
#pragma once

#include "platform/net/byte_stream.h"
#include "platform/sftpclient/sftp_errors.h"
#include "platform/sftpclient/sftp_packet.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class ReadableFile;

// One entry of a server folder.
struct SftpDirectoryEntry {
    std::string name;
    SftpFileType type = SftpFileType::Unknown;
    std::optional<uint64_t> size;
    std::optional<uint32_t> modifiedTime;  // seconds since 1970, UTC
    SftpAttributes attributes;             // everything the server told
};

struct SftpClientSettings {
    // The longest wait for each reply, and for each write to make progress;
    // zero or less waits forever (never in the program).
    WaitLimit replyTimeout{30000};
    // How many bytes of WRITE requests an upload keeps unanswered at most.
    size_t uploadWindow = 4 * 1024 * 1024;
    // How many requests a batch (lstatMany) keeps unanswered at most.
    size_t batchWindow = 64;
    // fsync@openssh.com before an upload's CLOSE, where the server offers it.
    bool fsyncUploads = false;
};

class SftpClient {
public:
    // Told the bytes of each piece of an upload once the server has taken it.
    using Progress = std::function<void(size_t bytes)>;
    // Fills buffer with up to size bytes of the upload; 0 at its end.
    using Source = std::function<size_t(char* buffer, size_t size)>;

    static constexpr uint32_t protocolVersion = 3;
    // Write size without limits@openssh.com, and the most we ever send in one WRITE.
    static constexpr size_t defaultWriteLength = 32 * 1024;
    static constexpr size_t maxWriteLength = 256 * 1024 - 1024;

    explicit SftpClient(ByteStream& stream, SftpClientSettings settings = {});
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    // INIT 3, VERSION (a server below 3 is refused), its extensions recorded;
    // limits@openssh.com asked when offered.
    void start();
    uint32_t serverVersion() const { return serverVersion_; }
    // Whether the server named the extension in its VERSION.
    bool hasExtension(const std::string& name) const { return extensions_.contains(name); }
    const std::optional<SftpLimits>& limits() const { return limits_; }
    // The bytes of one WRITE: the server's max write length where it told
    // one (at most maxWriteLength), else defaultWriteLength.
    size_t writeLength() const;

    // The absolute, canonical form of path ("." is the starting folder).
    std::string realPath(const std::string& path);
    // STAT (links followed) and LSTAT; nothing for a path that does not exist.
    std::optional<SftpAttributes> stat(const std::string& path);
    std::optional<SftpAttributes> lstat(const std::string& path);
    // LSTAT of every path, many in flight at once; the results in the order
    // of paths. Any refusal other than "no such file" raises.
    std::vector<std::optional<SftpAttributes>> lstatMany(const std::vector<std::string>& paths);
    // The entries of a server folder but "." and "..", in the server's order.
    std::vector<SftpDirectoryEntry> readDirectory(const std::string& path);

    void makeDirectory(const std::string& path);
    void removeDirectory(const std::string& path);
    void remove(const std::string& path);
    // RENAME: servers refuse it when `to` exists.
    void rename(const std::string& from, const std::string& to);
    // posix-rename@openssh.com: replaces `to`. Raises ESftpStatus
    // SSH_FX_OP_UNSUPPORTED, before sending anything, when not offered.
    void posixRename(const std::string& from, const std::string& to);
    // SETSTAT with the modification and access times both set to seconds.
    void setModifiedTime(const std::string& path, int64_t seconds);

    // Writes source's bytes to remotePath from offset on: offset 0 creates or
    // empties the file; a later offset continues a file that must exist
    // (the source then gives the bytes from offset on). Many WRITEs are in
    // flight; each answer is checked, and a refused one fails the upload
    // (ESftpStatus naming the offset) once the others are answered. Then
    // fsync (if asked and offered) and CLOSE, whose answer is checked too.
    void upload(const Source& source, const std::string& remotePath, uint64_t offset = 0, const Progress& progress = {});
    // The same from a local file, read from offset on.
    void upload(ReadableFile& file, const std::string& remotePath, uint64_t offset = 0, const Progress& progress = {});

private:
    // One request of a pipelined run: the packet and what it asks, for messages.
    struct Request {
        std::string packet;
        std::string what;
    };
    // The next request with the given id, or nothing when there are no more.
    using NextRequest = std::function<std::optional<Request>(uint32_t id)>;
    // Takes each reply, in the order the requests were sent.
    using OnReply = std::function<void(const SftpReply& reply, const std::string& what)>;

    uint32_t nextId() { return nextId_++; }
    // Keeps up to window requests in flight. A refusal (ESftpStatus) or a
    // local read failure (EInOutError) stops new requests; the replies still
    // due are awaited, so the session stays in step, then it is raised.
    void pipelined(size_t window, const NextRequest& next, const OnReply& onReply);
    // Sends one request packet, each write within the reply time-out.
    void send(const std::string& packet, const std::string& what);
    // The reply to request id: one that came early, or read now, within the
    // reply time-out.
    SftpReply awaitReply(uint32_t id, const std::string& what);
    // One packet from the stream, without its length field.
    std::string readPacket(const std::string& what);
    std::string readExactly(size_t size, const std::string& what);
    // One request, its reply awaited.
    SftpReply call(const std::string& packet, uint32_t id, const std::string& what);
    void callExpectingOk(const std::string& packet, uint32_t id, const std::string& what);
    // STATUS OK passes; another STATUS raises ESftpStatus, another packet
    // ESftpProtocolError.
    void expectOk(const SftpReply& reply, const std::string& what, const std::string& context = {});
    // A reply of the type passes; a refusal raises ESftpStatus, anything else ESftpProtocolError.
    void expectType(const SftpReply& reply, SftpPacketType type, const std::string& what);
    std::optional<SftpAttributes> statLike(SftpPacketType type, const std::string& path);
    // ATTRS, or nothing for "no such file".
    std::optional<SftpAttributes> attributesOrNothing(const SftpReply& reply, const std::string& what);
    std::string openHandle(const std::string& packet, uint32_t id, const std::string& what);
    void closeHandle(const std::string& handle, const std::string& what);
    // Closes a handle after a failure, hiding any further failure of its own.
    void closeHandleQuietly(const std::string& handle) noexcept;
    // A session out of step: the stream is closed, then ESftpProtocolError raised.
    [[noreturn]] void outOfStep(const std::string& failure);

    ByteStream& stream_;
    SftpClientSettings settings_;
    uint32_t nextId_ = 1;
    uint32_t serverVersion_ = 0;
    std::map<std::string, std::string> extensions_;
    std::optional<SftpLimits> limits_;
    // Replies that came before the one awaited, by id; only ids in flight.
    std::map<uint32_t, SftpReply> early_;
    std::map<uint32_t, std::string> inFlight_;  // id -> what it asked, for messages
};
