// The failures of the SFTP client, beside those of the stream it speaks over
// (a lost process or connection raises the stream's own EIdException kinds).
#pragma once

#include "platform/net/errors.h"

#include <cstdint>
#include <string>

// The status codes of version 3.
namespace SftpCode {
inline constexpr uint32_t Ok = 0;
inline constexpr uint32_t Eof = 1;
inline constexpr uint32_t NoSuchFile = 2;
inline constexpr uint32_t PermissionDenied = 3;
inline constexpr uint32_t Failure = 4;
inline constexpr uint32_t BadMessage = 5;
inline constexpr uint32_t NoConnection = 6;
inline constexpr uint32_t ConnectionLost = 7;
inline constexpr uint32_t OpUnsupported = 8;
}  // namespace SftpCode

// The server refused a request: its STATUS code and message. The text is the
// server's message and the code's name, and where that helps, what was
// being done: "No such file (SSH_FX_NO_SUCH_FILE)", "Failure
// (SSH_FX_FAILURE) writing at offset 65536".
class ESftpStatus : public EIdException {
public:
    ESftpStatus(uint32_t code, const std::string& serverMessage, const std::string& context = {});
    uint32_t code() const { return code_; }
    const std::string& serverMessage() const { return serverMessage_; }

private:
    uint32_t code_;
    std::string serverMessage_;
};

// The server broke the protocol: a malformed, oversized or unexpected
// packet. The session is out of step and of no further use.
class ESftpProtocolError : public EIdException {
public:
    explicit ESftpProtocolError(const std::string& message) : EIdException("SFTP protocol error: " + message) {}
};
