#include "platform/ftpclient/ftp_client.h"

#include "platform/net/errors.h"
#include "platform/system/errors.h"
#include "platform/system/line_splitter.h"
#include "platform/ftpclient/ftp_pasv.h"
#include "platform/system/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

const char* const TIdFTP::VersionText = "orbPush FTP client 1.0";

namespace {

constexpr size_t listingChunkSize = 64 * 1024;
constexpr size_t uploadChunkSize = 256 * 1024;

// A line break or NUL inside a command would end it early and let the rest
// (a path, a user name) reach the server as a command of its own.
void refuseUnsafeCommand(const std::string& line) {
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw EIdException("Refused to send a command holding a line break or NUL");
}

bool isAccepted(int code, std::initializer_list<int> accepted) {
    return std::find(accepted.begin(), accepted.end(), code) != accepted.end();
}

// "h1,h2,h3,h4,p1,p2" for the PORT command.
std::string portArgumentOf(const Endpoint& endpoint) {
    std::string numbers = endpoint.address;
    std::replace(numbers.begin(), numbers.end(), '.', ',');
    return numbers + "," + std::to_string(endpoint.port / 256) + "," + std::to_string(endpoint.port % 256);
}

}  // namespace

bool TIdFTP::Connected() const { return control_ != nullptr && control_->isOpen(); }

void TIdFTP::closeControl() {
    if (control_ != nullptr) control_->close();
}

void TIdFTP::Connect() {
    if (Connected()) throw EIdException("Already connected.");
    const uint16_t port = checkedPort(Port);
    systemDesc_.clear();
    try {
        control_ = connector_->connect(Host, port, Timeout);
        logIn();
    } catch (...) {
        closeControl();
        throw;
    }
}

void TIdFTP::logIn() {
    expectReply({220});
    const Reply user = sendAndExpect("user " + User, {230, 331});
    if (user.code == 331) sendAndExpect("pass " + Password, {230});
    sendAndExpect(TransferType == TIdFTPTransferType::ftBinary ? "type I" : "type A", {200});
    const Reply syst = sendAndExpect("syst", {200, 215, 500});
    // The code has three digits, so the last line is at least three long.
    systemDesc_ = syst.code == 500 ? "Unknown" : withoutPassword(syst.lastLine().substr(3));
}

void TIdFTP::List(std::vector<std::string>& dest, const std::string& path) {
    dest.clear();
    try {
        runDataCommand(trimControls("list " + path), {125, 150}, {125, 150}, [&dest](ByteStream& data) {
            LineSplitter splitter(dest);
            std::vector<char> chunk(listingChunkSize);
            while (size_t got = data.readSome(chunk.data(), chunk.size())) splitter.feed(chunk.data(), got);
            splitter.finish();
        });
    } catch (...) {
        dest.clear();
        throw;
    }
}

void TIdFTP::Put(const std::string& localPath, const std::string& remotePath) {
    refuseUnsafeCommand("STOR " + remotePath);
    ReadableFile file = ReadableFile::open(localPath);
    Put(file, remotePath);
}

void TIdFTP::Put(ReadableFile& file, const std::string& remotePath) {
    const std::string commandLine = "STOR " + remotePath;
    runDataCommand(commandLine, {110, 125, 150}, {125, 150}, [&file](ByteStream& data) {
        std::vector<char> chunk(uploadChunkSize);
        while (size_t got = file.read(chunk.data(), chunk.size())) data.writeAll(chunk.data(), got);
    });
}

void TIdFTP::MakeDir(const std::string& path) { sendAndExpect("MKD " + path, {257}); }

void TIdFTP::Delete(const std::string& path) { sendAndExpect("DELE " + path, {250}); }

void TIdFTP::Quit() {
    if (Connected()) {
        try {
            sendCommand("Quit");
        } catch (const std::exception&) {
            // The connection is being ended anyway; a failed farewell changes nothing.
        }
    }
    closeControl();
}

std::string TIdFTP::withoutPassword(std::string text) const {
    // A server that repeats the password in a reply must not get it into a
    // log line or an error message.
    if (Password.empty()) return text;
    for (size_t at = text.find(Password); at != std::string::npos; at = text.find(Password, at + 3))
        text.replace(at, Password.size(), "***");
    return text;
}

void TIdFTP::sendCommand(const std::string& line) {
    refuseUnsafeCommand(line);
    if (!Connected()) throw EIdConnClosedGracefully();
    control_->writeAll(line + "\r\n");
}

Reply TIdFTP::readServerReply() {
    if (!Connected()) throw EIdConnClosedGracefully();
    return readReply([this] { return control_->readLine(); });
}

Reply TIdFTP::expectReply(std::initializer_list<int> accepted) {
    Reply reply = readServerReply();
    if (!isAccepted(reply.code, accepted)) {
        // After a refused 1xx reply the server still owes the command's final
        // reply; the connection is out of step and is dropped.
        if (reply.code >= 100 && reply.code < 200) closeControl();
        throw EIdProtocolReplyError(reply.code, withoutPassword(reply.lastLine()));
    }
    return reply;
}

Reply TIdFTP::sendAndExpect(const std::string& line, std::initializer_list<int> accepted) {
    sendCommand(line);
    return expectReply(accepted);
}

void TIdFTP::runDataCommand(const std::string& commandLine, std::initializer_list<int> preliminaryPassive,
                            std::initializer_list<int> preliminaryActive, const DataTransfer& transfer) {
    refuseUnsafeCommand(commandLine);
    if (!Connected()) throw EIdConnClosedGracefully();
    std::unique_ptr<ByteStream> data = Passive ? openPassiveData(commandLine, preliminaryPassive)
                             : openActiveData(commandLine, preliminaryActive);
    // The server now waits for the transfer and then answers; a failure here
    // leaves that answer unread, so the control connection is out of step
    // with the server and is dropped. The next connect starts clean.
    try {
        transfer(*data);
        data->close();  // the server sees the end of an upload
    } catch (...) {
        closeControl();
        throw;
    }
    readFinalReply();
}

std::unique_ptr<ByteStream> TIdFTP::openPassiveData(const std::string& commandLine, std::initializer_list<int> preliminary) {
    const Reply pasv = sendAndExpect("PASV", {227});
    Endpoint target = parsePasvReply(pasv.lastLine());
    // The data connection goes to the server we are talking to: an address
    // named in the reply could point the connection at any other host (a
    // server behind NAT also names an address that cannot be reached).
    target.address = control_->peerEndpoint().address;
    sendCommand(commandLine);
    std::unique_ptr<ByteStream> data;
    try {
        data = connector_->connect(target.address, target.port, Timeout);
    } catch (...) {
        closeControl();  // the command's replies are still to come: out of step
        throw;
    }
    expectReply(preliminary);
    return data;
}

std::unique_ptr<ByteStream> TIdFTP::openActiveData(const std::string& commandLine,
                                                   std::initializer_list<int> preliminary) {
    // Closed on every way out, so a refused command never leaves us waiting.
    std::unique_ptr<StreamListener> listener = connector_->listen(control_->localEndpoint().address);
    sendAndExpect("PORT " + portArgumentOf(listener->endpoint()), {200});
    sendAndExpect(commandLine, preliminary);
    try {
        // Only the server may deliver the data: a connection from any other
        // address is turned away and the wait goes on.
        const std::string serverAddress = control_->peerEndpoint().address;
        for (;;) {
            std::unique_ptr<ByteStream> data = listener->accept(Timeout);
            if (data->peerEndpoint().address == serverAddress) return data;
        }
    } catch (...) {
        closeControl();
        throw;
    }
}

void TIdFTP::readFinalReply() {
    const Reply finalReply = expectReply({225, 226, 250, 426});
    if (finalReply.code == 426) expectReply({226});  // aborted, but the closing 226 makes it done
}
