// A scripted SFTP server on the far end of an in-memory stream, for the
// faults a real server won't give: silence at any step, refusals, cut or
// malformed replies, replies out of order, a stream that ends mid-upload.
// The test's script (on a PeerThread) reads the client's requests and
// answers them as it likes.
#pragma once

#include "platform/sftpclient/sftp_packet.h"
#include "tests/support/common_memory_stream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ScriptedSftpServer {
public:
    // One request as the client sent it.
    struct Request {
        SftpPacketType type = SftpPacketType::Init;
        uint32_t id = 0;
        std::string fields;  // what follows the id

        // The first string field: the path or the handle.
        std::string firstString() const;
    };
    // A WRITE's fields.
    struct Write {
        std::string handle;
        uint64_t offset = 0;
        std::string data;
    };

    explicit ScriptedSftpServer(const MemoryStreamOptions& options = {});

    // The client's end, for SftpClient.
    ByteStream& client() { return *client_; }

    // The next request; a test failure and std::runtime_error when the
    // stream ends or the packet is no request.
    Request read();
    // The next request, a test failure unless it has the given type.
    Request expect(SftpPacketType type);
    static Write writeOf(const Request& request);

    // Reads INIT and answers VERSION 3 with the extensions; with limits, also
    // reads the limits@openssh.com request and answers it.
    void handshake(const std::vector<std::pair<std::string, std::string>>& extensions = {},
                   const std::optional<SftpLimits>& limits = std::nullopt);

    void send(const std::string& wholePacket);
    void status(uint32_t id, uint32_t code, const std::string& message = {});
    void handle(uint32_t id, const std::string& handle);
    void attrs(uint32_t id, const SftpAttributes& attributes);
    void names(uint32_t id, const std::vector<SftpName>& names);
    void extendedReply(uint32_t id, const std::string& data);
    // The reply packets the helpers above send, for scripts that reorder or cut them.
    static std::string statusPacket(uint32_t id, uint32_t code, const std::string& message = {});
    static std::string attrsPacket(uint32_t id, const SftpAttributes& attributes);

    // Says nothing more and reads whatever comes until the client closes its end.
    void silentUntilClosed();
    // Closes the server's end: the client reads the end of the stream.
    void hangUp() { server_->close(); }

private:
    std::string readExactly(size_t size);

    std::unique_ptr<ByteStream> client_;
    std::unique_ptr<ByteStream> server_;
};
