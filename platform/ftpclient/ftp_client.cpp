#include "platform/ftpclient/ftp_client.h"

#include "platform/net/errors.h"
#include "platform/net/rate_limiter.h"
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
// How long a reply that may follow a 426 is awaited: servers that send one
// send it together with the 426.
constexpr WaitLimit lateReplyGrace{500};

// A line break or NUL inside a command would end it early and let the rest
// (a path, a user name) reach the server as a command of its own.
void refuseUnsafeCommand(const std::string& line) {
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw EIdException("Refused to send a command holding a line break or NUL");
}

bool isAccepted(int code, std::initializer_list<int> accepted) {
    return std::find(accepted.begin(), accepted.end(), code) != accepted.end();
}

// "|2|address|port|" for the EPRT command (IPv6).
std::string eprtArgumentOf(const Endpoint& endpoint) {
    return "|2|" + endpoint.address + "|" + std::to_string(endpoint.port) + "|";
}

// "h1,h2,h3,h4,p1,p2" for the PORT command.
std::string portArgumentOf(const Endpoint& endpoint) {
    std::string numbers = endpoint.address;
    std::replace(numbers.begin(), numbers.end(), '.', ',');
    return numbers + "," + std::to_string(endpoint.port / 256) + "," + std::to_string(endpoint.port % 256);
}

}  // namespace

std::vector<char>& TIdFTP::transferBuffer(size_t size) {
    // Kept from transfer to transfer: a fresh zeroed buffer per file cost
    // more than a small listing or upload itself.
    if (transferBuffer_.size() < size) transferBuffer_.resize(size);
    return transferBuffer_;
}

std::unique_ptr<TIdFTP> TIdFTP::sibling() const {
    auto other = std::make_unique<TIdFTP>(*connector_);
    other->Host = Host;
    other->Port = Port;
    other->User = User;
    other->Password = Password;
    other->Passive = Passive;
    other->TransferType = TransferType;
    other->Timeout = Timeout;
    other->Tls = Tls;
    other->TlsOptions = TlsOptions;
    other->Limiter = Limiter;
    return other;
}

bool TIdFTP::Connected() const { return control_ != nullptr && control_->isOpen(); }

void TIdFTP::closeControl() {
    if (control_ != nullptr) control_->close();
}

void TIdFTP::Connect() {
    if (Connected()) throw EIdException("Already connected.");
    const uint16_t port = checkedPort(Port);
    systemDesc_.clear();
    try {
        try {
            control_ = connector_->connect(Host, port, Timeout);
        } catch (const EIdReadTimeout& timeout) {
            timedOut(timeout, "the connection to the server");
        }
        control_->setKeepAlive();
        // A new control connection starts a new family of TLS sessions.
        sessions_ = std::make_unique<TlsSessionFamily>();
        if (Tls == FtpTls::Implicit) control_ = startTls(std::move(control_), Host, TlsOptions, sessions_.get());
        awaited_ = "the greeting";
        logIn();
    } catch (...) {
        closeControl();
        throw;
    }
}

void TIdFTP::logIn() {
    expectReply({220});
    if (Tls == FtpTls::Explicit) {
        // The password must not cross in plain text: the upgrade comes first.
        sendAndExpect("AUTH TLS", {234});
        control_ = startTls(std::move(control_), Host, TlsOptions, sessions_.get());
    }
    const Reply user = sendAndExpect("user " + User, {230, 331});
    if (user.code == 331) sendAndExpect("pass " + Password, {230});
    if (Tls != FtpTls::None) {
        sendAndExpect("PBSZ 0", {200});
        sendAndExpect("PROT P", {200});
    }
    sendAndExpect(TransferType == TIdFTPTransferType::ftBinary ? "type I" : "type A", {200});
    const Reply syst = sendAndExpect("syst", {200, 215, 500});
    // The code has three digits, so the last line is at least three long.
    systemDesc_ = syst.code == 500 ? "Unknown" : withoutPassword(syst.lastLine().substr(3));
}

void TIdFTP::List(std::vector<std::string>& dest, const std::string& path, const LineFilter& keep) {
    ListWith(dest, trimControls("list " + path), keep);
}

void TIdFTP::ListWith(std::vector<std::string>& dest, const std::string& commandLine, const LineFilter& keep) {
    dest.clear();
    try {
        runDataCommand(commandLine, {125, 150}, {125, 150}, [this, &dest, &keep](ByteStream& data) {
            LineSplitter splitter(dest);
            if (keep) splitter.keepOnly(keep);
            std::vector<char>& chunk = transferBuffer(listingChunkSize);
            size_t total = 0;
            while (size_t got = data.readSome(chunk.data(), chunk.size())) {
                total += got;
                if (total > maxListingBytes) throw EIdException("The listing is longer than 256 MiB");
                splitter.feed(chunk.data(), got);
                if (splitter.longestLine() > maxListingLine)
                    throw EIdException("A listing line is longer than 64 KiB");
            }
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

void TIdFTP::Put(ReadableFile& file, const std::string& remotePath) { sendFile(file, "STOR " + remotePath); }

void TIdFTP::PutFrom(ReadableFile& file, const std::string& remotePath, int64_t offset, bool restartStream) {
    file.seek(offset);
    if (!restartStream) return sendFile(file, "APPE " + remotePath);
    refuseUnsafeCommand("STOR " + remotePath);
    restartLine_ = "REST " + std::to_string(offset);
    struct Forget {
        std::string& line;
        ~Forget() { line.clear(); }
    } forget{restartLine_};
    sendFile(file, "STOR " + remotePath);
}

void TIdFTP::sendRestart() {
    if (restartLine_.empty()) return;
    const std::string line = std::move(restartLine_);
    restartLine_.clear();
    sendAndExpect(line, {350});
}

void TIdFTP::sendFile(ReadableFile& file, const std::string& commandLine) {
    runDataCommand(commandLine, {110, 125, 150}, {125, 150}, [this, &file](ByteStream& data) {
        std::vector<char>& chunk = transferBuffer(uploadChunkSize);
        const size_t piece = Limiter != nullptr ? std::min(chunk.size(), Limiter->pieceSize()) : chunk.size();
        while (size_t got = file.read(chunk.data(), piece)) {
            if (Limiter != nullptr) Limiter->take(got);
            data.writeAll(chunk.data(), got);
            if (OnWork) OnWork(got);
        }
        // The final reply comes once the server has read everything: its wait
        // starts when the data has left, not when it was handed to the system.
        data.drain();
    });
}

void TIdFTP::Get(const std::string& remotePath, const std::function<void(const char* bytes, size_t size)>& sink) {
    runDataCommand("RETR " + remotePath, {125, 150}, {125, 150}, [this, &sink](ByteStream& data) {
        std::vector<char>& chunk = transferBuffer(uploadChunkSize);
        while (size_t got = data.readSome(chunk.data(), chunk.size())) sink(chunk.data(), got);
    });
}

std::string TIdFTP::HashReply(const std::string& verb, const std::string& path) {
    return sendAndExpect(verb + " " + path, {213, 250}).lastLine();
}

void TIdFTP::MakeDir(const std::string& path) { sendAndExpect("MKD " + path, {257}); }

void TIdFTP::Delete(const std::string& path) { sendAndExpect("DELE " + path, {250}); }

std::vector<std::string> TIdFTP::Features() {
    const Reply reply = sendAndExpect("FEAT", {211, 500, 502});
    std::vector<std::string> features;
    if (reply.code != 211 || reply.lines.size() < 3) return features;
    features.assign(reply.lines.begin() + 1, reply.lines.end() - 1);
    return features;
}

void TIdFTP::ChangeDir(const std::string& path) { sendAndExpect("CWD " + path, {250}); }

std::string TIdFTP::ModifiedTimeText(const std::string& path) {
    const Reply reply = sendAndExpect("MDTM " + path, {213});
    return trimControls(reply.lastLine().substr(3));
}

std::vector<Reply> TIdFTP::ModifiedTimeReplies(const std::vector<std::string>& paths) {
    return BatchedReplies("MDTM", paths);
}

std::vector<Reply> TIdFTP::SizeReplies(const std::vector<std::string>& paths) { return BatchedReplies("SIZE", paths); }

std::vector<Reply> TIdFTP::BatchedReplies(const std::string& verb, const std::vector<std::string>& paths) {
    std::string lines;
    for (const std::string& path : paths) {
        refuseUnsafeCommand(verb + " " + path);
        lines += verb + " " + path + "\r\n";
    }
    std::vector<Reply> replies;
    if (paths.empty()) return replies;
    if (!Connected()) throw EIdConnClosedGracefully();
    awaited_ = "the reply to " + verb;
    try {
        control_->writeAll(lines);
    } catch (const EIdReadTimeout& timeout) {
        timedOut(timeout, "sending " + verb);
    }
    replies.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        Reply reply = readServerReply();
        // The rest of the replies would never come, or come out of step.
        if (reply.code == 421 || (reply.code >= 100 && reply.code < 200)) {
            closeControl();
            throw EIdProtocolReplyError(reply.code, withoutPassword(reply.lastLine()));
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}

void TIdFTP::SetModifiedTime(const std::string& path, const std::string& timeText, bool useMfmt) {
    sendAndExpect((useMfmt ? "MFMT " : "MDTM ") + timeText + " " + path, {213, 200, 250});
}

void TIdFTP::Rename(const std::string& from, const std::string& to) {
    // Both lines are checked before the first is sent: a refused RNTO must
    // not leave a pending RNFR behind.
    refuseUnsafeCommand("RNTO " + to);
    sendAndExpect("RNFR " + from, {350});
    sendAndExpect("RNTO " + to, {250});
}

void TIdFTP::RemoveDir(const std::string& path) { sendAndExpect("RMD " + path, {250}); }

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

void TIdFTP::Abandon() { closeControl(); }

bool TIdFTP::OutOfStep() const { return control_ != nullptr && control_->unasked(); }

std::string TIdFTP::withoutPassword(std::string text) const {
    // A server that repeats the password in a reply must not get it into a
    // log line or an error message. A password of a few letters is not
    // masked: stars in place of every "L" of "UNIX Type: L8" would show the
    // password rather than hide it.
    if (Password.size() < 4) return text;
    for (size_t at = text.find(Password); at != std::string::npos; at = text.find(Password, at + 3))
        text.replace(at, Password.size(), "***");
    return text;
}

void TIdFTP::sendCommand(const std::string& line) {
    refuseUnsafeCommand(line);
    if (!Connected()) throw EIdConnClosedGracefully();
    const std::string verb = commandVerb(line);
    awaited_ = "the reply to " + verb;
    try {
        control_->writeAll(line + "\r\n");
    } catch (const EIdReadTimeout& timeout) {
        timedOut(timeout, "sending " + verb);
    }
}

void TIdFTP::timedOut(const EIdReadTimeout& timeout, const std::string& awaited) {
    // The stream closed itself: a reply may still come, out of step.
    closeControl();
    throw EIdReadTimeout(std::string(timeout.what()) + " waiting for " + awaited);
}

Reply TIdFTP::readServerReply() {
    if (!Connected()) throw EIdConnClosedGracefully();
    try {
        // The whole reply within the time-out, however the server spreads its bytes.
        const ReplyDeadline bound(*control_, Timeout);
        return readReply([this] { return control_->readLine(); });
    } catch (const EIdReadTimeout& timeout) {
        timedOut(timeout, awaited_);
    }
}

Reply TIdFTP::expectReply(std::initializer_list<int> accepted) {
    Reply reply = readServerReply();
    if (!isAccepted(reply.code, accepted)) {
        // After a refused 1xx reply the server still owes the command's final
        // reply; the connection is out of step and is dropped.
        if (reply.code >= 100 && reply.code < 200) closeControl();
        // 421: the server is closing the connection; the next command must not meet it half closed.
        if (reply.code == 421) closeControl();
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
    } catch (const EIdReadTimeout& timeout) {
        timedOut(timeout, "data of " + commandVerb(commandLine));
    } catch (...) {
        closeControl();
        throw;
    }
    readFinalReply();
}

std::unique_ptr<ByteStream> TIdFTP::openPassiveData(const std::string& commandLine, std::initializer_list<int> preliminary) {
    Endpoint target;
    if (extendedAddressing()) {
        target.port = parseEpsvReply(sendAndExpect("EPSV", {229}).lastLine());
    } else {
        target = parsePasvReply(sendAndExpect("PASV", {227}).lastLine());
    }
    // The data connection goes to the server we are talking to: an address
    // named in the reply could point the connection at any other host (a
    // server behind NAT also names an address that cannot be reached).
    target.address = control_->peerEndpoint().address;
    sendRestart();
    sendCommand(commandLine);
    std::unique_ptr<ByteStream> data;
    try {
        data = connector_->connect(target.address, target.port, Timeout);
    } catch (const EIdReadTimeout& timeout) {
        timedOut(timeout, "the data connection");
    } catch (...) {
        closeControl();  // the command's replies are still to come: out of step
        throw;
    }
    expectReply(preliminary);
    return secured(std::move(data));
}

std::unique_ptr<ByteStream> TIdFTP::secured(std::unique_ptr<ByteStream> data) {
    if (Tls == FtpTls::None) return data;
    try {
        return startTls(std::move(data), Host, TlsOptions, sessions_.get());
    } catch (const EIdReadTimeout& timeout) {
        timedOut(timeout, "the TLS handshake of the data connection");
    } catch (...) {
        closeControl();  // the command's final reply is still to come: out of step
        throw;
    }
}

std::unique_ptr<ByteStream> TIdFTP::openActiveData(const std::string& commandLine,
                                                   std::initializer_list<int> preliminary) {
    // Closed on every way out, so a refused command never leaves us waiting.
    std::unique_ptr<StreamListener> listener = connector_->listen(control_->localEndpoint().address);
    if (extendedAddressing())
        sendAndExpect("EPRT " + eprtArgumentOf(listener->endpoint()), {200});
    else
        sendAndExpect("PORT " + portArgumentOf(listener->endpoint()), {200});
    sendRestart();
    sendAndExpect(commandLine, preliminary);
    std::unique_ptr<ByteStream> data;
    try {
        // Only the server may deliver the data: a connection from any other
        // address is turned away and the wait goes on.
        const std::string serverAddress = control_->peerEndpoint().address;
        while (data == nullptr) {
            data = listener->accept(Timeout);
            if (data->peerEndpoint().address != serverAddress) data.reset();
        }
    } catch (const EIdReadTimeout& timeout) {
        timedOut(timeout, "the data connection");
    } catch (...) {
        closeControl();
        throw;
    }
    return secured(std::move(data));
}

bool TIdFTP::extendedAddressing() const { return control_->peerEndpoint().address.find(':') != std::string::npos; }

void TIdFTP::readFinalReply() {
    const Reply finalReply = expectReply({225, 226, 250, 426});
    lastFinalReply_ = finalReply.lastLine();
    if (finalReply.code != 426) return;
    // Some servers follow a 426 with the 226 that makes the transfer done; a
    // bare 426 is the server giving up, and nothing more is owed.
    const WaitLimit grace = Timeout.count() > 0 ? std::min(Timeout, lateReplyGrace) : lateReplyGrace;
    if (!control_->inputWithin(grace)) throw EIdProtocolReplyError(426, withoutPassword(lastFinalReply_));
    lastFinalReply_ = expectReply({226}).lastLine();
}
