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
// out of step, and every later request raises that failure.
//
// Once started, one client may serve many threads at once (the lanes of one
// ssh connection): their requests share the stream, and whichever thread is
// waiting holds it, writes what all have queued and reads for all, each reply
// going to the thread that awaits it. So requests of many files are in
// flight together and share each write and each wake-up of ssh and the
// server.
#pragma once

#include "platform/net/byte_stream.h"
#include "platform/sftpclient/sftp_errors.h"
#include "platform/sftpclient/sftp_packet.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

    // INIT 3 written now: the server's VERSION is on its way while the
    // caller does other work. start() sends it unless this did.
    void sendInit();
    // INIT 3, VERSION (a server below 3 is refused), its extensions recorded;
    // limits@openssh.com asked when offered.
    void start();
    uint32_t serverVersion() const { return serverVersion_; }
    // Whether the server named the extension in its VERSION.
    bool hasExtension(const std::string& name) const { return extensions_.contains(name); }
    const std::optional<SftpLimits>& limits() const { return limits_; }
    // Whether the session can still be spoken to: no failure closed it.
    bool usable() const { return usable_; }
    // Reads the replies no request waits for (a folder's CLOSE), within the
    // reply time-out, so the server never writes to a stream already
    // closed. For whoever ends the session, before it closes the stream.
    void settle() noexcept;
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
    // What the reading of one of many folders found.
    struct DirectoryReading {
        std::vector<SftpDirectoryEntry> entries;
        bool missing = false;                // the refusal says the server has no such folder
        std::optional<ESftpStatus> refusal;  // the server refused to read it
    };
    // Many folders read at once: their OPENDIR, READDIR and CLOSE requests
    // share one window, so a tree of small folders costs a few round trips
    // rather than three per folder. One folder's refusal is its own; a lost
    // stream or a protocol error raises, as for any request.
    std::vector<DirectoryReading> readDirectories(const std::vector<std::string>& paths);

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
    // seconds as version 3 carries a time; EIdException for one it cannot.
    static uint32_t carriedTime(int64_t seconds);

    // Writes source's bytes to remotePath from offset on: offset 0 creates or
    // empties the file (exclusive: creates it, and fails when the name exists
    // already, even as a link); a later offset continues a file that must exist
    // (the source then gives the bytes from offset on). Many WRITEs are in
    // flight; each answer is checked, and a refused one fails the upload
    // (ESftpStatus naming the offset) once the others are answered.
    //
    // Behind the last WRITE, without waiting for the answers: FSETSTAT of
    // modifiedTime (when given), fsync (if asked and offered) and CLOSE. The
    // server answers requests on one handle in order, so the time is set
    // after every byte is written; a small file costs two round trips. A
    // refused CLOSE or fsync fails the upload; a refused FSETSTAT does not:
    // it is returned, and the copy keeps the time of its upload. durable:
    // fsync before the CLOSE where offered, as for every upload with
    // fsyncUploads.
    std::optional<ESftpStatus> upload(const Source& source, const std::string& remotePath, uint64_t offset = 0,
                                      const Progress& progress = {},
                                      std::optional<uint32_t> modifiedTime = std::nullopt, bool durable = false,
                                      bool exclusive = false);
    // The same from a local file, read from offset on.
    std::optional<ESftpStatus> upload(ReadableFile& file, const std::string& remotePath, uint64_t offset = 0,
                                      const Progress& progress = {},
                                      std::optional<uint32_t> modifiedTime = std::nullopt, bool durable = false,
                                      bool exclusive = false);
    // The bytes of remotePath from its first on, in order, to sink: many
    // READs in flight. A read the server answers short before the end
    // raises ESftpStatus, as a refusal does: the bytes after it would not
    // follow on.
    using Sink = std::function<void(const char* bytes, size_t size)>;
    void download(const std::string& remotePath, const Sink& sink);

private:
    // One request of a pipelined run: the packet, what it asks (for
    // messages) and a tag of the caller's, handed back with the reply.
    struct Request {
        std::string packet;
        std::string what;
        size_t tag = 0;
        bool awaited = true;  // false: its reply is dropped when it comes
    };
    // The next request with the given id, or nothing when there is none now.
    using NextRequest = std::function<std::optional<Request>(uint32_t id)>;
    // Takes each reply, in the order the requests were sent.
    using OnReply = std::function<void(const SftpReply& reply, const std::string& what, size_t tag)>;

    uint32_t nextId();
    // Keeps up to window requests in flight, asking next for more as replies
    // come, until it has none and none is in flight (a reply may give next
    // something to ask). A refusal (ESftpStatus) or a local read failure
    // (EInOutError) stops new requests; the replies still due are awaited,
    // so the session stays in step, then it is raised.
    void pipelined(size_t window, const NextRequest& next, const OnReply& onReply);
    // Queues request id's packet (awaited: its reply is waited for; else
    // dropped when it comes). The queue is written by the thread that next
    // holds the stream, or at once once it fills a piece.
    void send(const std::string& packet, uint32_t id, const std::string& what, bool awaited = true);
    // Bytes to the stream; a time-out names what was being sent.
    void write(const std::string& bytes, const std::string& what);
    // The reply to request id, within the reply time-out: one another
    // thread read, or, holding the stream, the queue written and read now.
    SftpReply awaitReply(uint32_t id, const std::string& what);
    // Under mutex_, while another thread holds the stream: a while, or
    // until it lets go; ERunInterrupted once the run is interrupted.
    void waitForReader(std::unique_lock<std::mutex>& lock);
    // Under mutex_, the stream free: takes it, writes the queue, reads and
    // hands out what came, lets it go; raises the failure, if any.
    void readCycle(std::unique_lock<std::mutex>& lock, const std::optional<WaitDeadline>& until,
                   const std::string& what);
    // Holding the stream: writes bytes, then whatever is queued, until a
    // reply is there to read or until passes.
    void writeUntilReplies(std::string& bytes, const std::optional<WaitDeadline>& until, const std::string& what);
    // Under mutex_: lets the stream go after a failure or none; a failure
    // (but an interruption) breaks the session and closes the stream.
    void releaseStream(const std::exception_ptr& failure);
    // Under mutex_: the stream closed, what was queued or read dropped.
    void closeStream();
    // Holding the stream: at least one reply, and every other whole one already read.
    void readReplies(std::vector<SftpReply>& replies, const std::string& what);
    bool wholePacketBuffered() const;
    // One packet from the stream, without its length field.
    std::string readPacket(const std::string& what);
    // Until at least size bytes wait in input_ past inputPos_; the stream is
    // read in large pieces, so one read takes in many replies.
    void fillInput(size_t size, const std::string& what);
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
    // Set by start(), read only after it.
    uint32_t serverVersion_ = 0;
    bool initSent_ = false;
    std::map<std::string, std::string> extensions_;
    std::optional<SftpLimits> limits_;

    // Shared by the threads that use the client, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable replied_;  // a reader let the stream go
    uint32_t nextId_ = 1;
    std::map<uint32_t, SftpReply> arrived_;     // replies read, not yet taken, by id; only ids in flight
    std::map<uint32_t, std::string> inFlight_;  // id -> what it asked, for messages
    std::set<uint32_t> unawaited_;              // requests whose replies are dropped
    std::string outgoing_;                      // requests not yet written
    bool reading_ = false;                      // a thread holds the stream
    std::exception_ptr broken_;                 // the session's failure: every later request raises it
    std::atomic<bool> usable_{true};

    // Only the thread that holds the stream touches these.
    std::string input_;    // bytes read from the stream, not yet taken
    size_t inputPos_ = 0;  // where the bytes not yet taken begin
};
