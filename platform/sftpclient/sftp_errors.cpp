#include "platform/sftpclient/sftp_errors.h"

#include "platform/sftpclient/sftp_packet.h"

namespace {

std::string statusText(uint32_t code, const std::string& serverMessage, const std::string& context) {
    // A server may leave its message empty; the code's name still says it.
    std::string text = serverMessage.empty() ? sftpStatusName(code) : serverMessage + " (" + sftpStatusName(code) + ")";
    return context.empty() ? text : text + " " + context;
}

}  // namespace

ESftpStatus::ESftpStatus(uint32_t code, const std::string& serverMessage, const std::string& context)
    : EIdException(statusText(code, serverMessage, context)), code_(code), serverMessage_(serverMessage) {}
