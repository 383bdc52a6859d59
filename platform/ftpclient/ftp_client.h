// Our FTP client (RFC 959): one blocking control connection and at most one
// data connection at a time. It speaks exactly what the program needs:
// login, TYPE, SYST, LIST, STOR, MKD, DELE and QUIT, in active or passive
// mode; and for the listing of whole folders FEAT, CWD, MLSD (RFC 3659),
// MDTM, MFMT, RNFR/RNTO and RMD.
#pragma once

#include "platform/net/byte_stream.h"
#include "platform/net/errors.h"
#include "platform/net/reply_reader.h"
#include "platform/net/tls_stream.h"

#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <vector>

class RateLimiter;
class ReadableFile;

enum class TIdFTPTransferType { ftBinary, ftASCII };

// TLS on the control and data connections (RFC 4217): none, "AUTH TLS"
// after the greeting, or TLS from the first byte.
enum class FtpTls { None, Explicit, Implicit };

class TIdFTP {
public:
    // Settings, filled once by the configuration.
    std::string Host;
    int Port = 21;
    std::string User;
    std::string Password;  // never written to any log, message or failure text
    bool Passive = false;
    TIdFTPTransferType TransferType = TIdFTPTransferType::ftBinary;
    // The longest wait for the server: the connect, each reply as a whole
    // (from the moment it is awaited to its last line), a data connection's
    // set-up, and each read or write on a data connection that makes no
    // progress. Zero waits forever.
    WaitLimit Timeout{0};
    FtpTls Tls = FtpTls::None;
    TlsSettings TlsOptions;  // the certificate checks, against Host

    // Told the bytes of each piece of an upload once it is sent.
    std::function<void(size_t bytes)> OnWork;
    // The run's rate limit, shared by every connection; none when null.
    RateLimiter* Limiter = nullptr;

    static const char* const VersionText;  // the client version text

    // Connections come from the connector: plain TCP unless another is given.
    explicit TIdFTP(Connector& connector = tcpConnector()) : connector_(&connector) {}
    void setConnector(Connector& connector) { connector_ = &connector; }
    // A client for another connection to the same server: the same settings
    // and connector, no connection yet.
    std::unique_ptr<TIdFTP> sibling() const;
    TIdFTP(const TIdFTP&) = delete;
    TIdFTP& operator=(const TIdFTP&) = delete;

    // Connects and logs in: greeting 220; with explicit TLS "AUTH TLS" 234
    // and the handshake; "user " 230/331; "pass " after 331 only, 230; with
    // TLS "PBSZ 0" 200 and "PROT P" 200, so every data connection is TLS too;
    // "type I" 200; "syst" 200/215/500. On any failure the connection is
    // closed and the failure passes on; plain text is never a fallback.
    // Raises EIdException when already connected.
    void Connect();

    // True while the control connection is open; false before the first
    // connect, after Quit, after a failed connect, and once a closed
    // connection has been noticed.
    bool Connected() const;

    // "Unknown" after a 500 to syst; else the last syst reply line from its
    // fourth character on (so normally it begins with a blank).
    const std::string& SystemDesc() const { return systemDesc_; }

    // Keeps a listing line, or drops it as soon as it is cut.
    using LineFilter = std::function<bool(const std::string& line)>;

    // "list " + path (the line trimmed); the data received, cut into lines at
    // CR LF, lone LF and lone CR, replaces dest (also when the list fails).
    // A listing line over maxListingLine bytes or a listing over
    // maxListingBytes fails, so a broken or hostile server cannot make the
    // client's memory grow without bound. With a filter only the lines it
    // takes are kept.
    void List(std::vector<std::string>& dest, const std::string& path, const LineFilter& keep = {});
    // The same for any listing command line ("MLSD", "LIST -a").
    void ListWith(std::vector<std::string>& dest, const std::string& commandLine, const LineFilter& keep = {});
    static constexpr size_t maxListingLine = 64 * 1024;
    static constexpr size_t maxListingBytes = 256 * 1024 * 1024;

    // "STOR " + remotePath with the bytes of localPath, streamed from the file.
    // A local file that cannot be opened raises EInOutError before anything
    // is sent. The final reply is awaited once the server has taken in every
    // byte; a 426 with no 226 right behind it fails the upload at once.
    void Put(const std::string& localPath, const std::string& remotePath);
    // The same with a file opened already (by its open test).
    void Put(ReadableFile& file, const std::string& remotePath);
    // Continues an upload the server holds offset bytes of: "REST offset"
    // (350) right before "STOR" where the server restarts streams (FEAT
    // "REST STREAM"), else "APPE"; the file is sent from offset on.
    void PutFrom(ReadableFile& file, const std::string& remotePath, int64_t offset, bool restartStream);

    // "RETR " + remotePath: the file's bytes, as they come, to sink.
    void Get(const std::string& remotePath, const std::function<void(const char* bytes, size_t size)>& sink);

    // "MKD " + path, 257.
    void MakeDir(const std::string& path);

    // "DELE " + path, 250.
    void Delete(const std::string& path);

    // "FEAT": the feature lines of a 211 reply (the first and last lines
    // dropped), each trimmed; none when the server does not know FEAT.
    std::vector<std::string> Features();
    // "CWD " + path, 250.
    void ChangeDir(const std::string& path);
    // "MDTM " + path, 213: the reply's text after the code.
    std::string ModifiedTimeText(const std::string& path);
    // "MDTM " for every path, sent in one go and answered in order (a round
    // trip for all of them rather than for each): the reply to each, whatever
    // its code. A 421 or a lost connection raises as for one command.
    std::vector<Reply> ModifiedTimeReplies(const std::vector<std::string>& paths);
    // "SIZE " for every path, in one go like ModifiedTimeReplies.
    std::vector<Reply> SizeReplies(const std::vector<std::string>& paths);
    // Sets a file's modification time (timeText "YYYYMMDDHHMMSS", UTC):
    // "MFMT time path" (RFC draft, FEAT "MFMT") or "MDTM time path".
    void SetModifiedTime(const std::string& path, const std::string& timeText, bool useMfmt);
    // "RNFR " + from, 350; "RNTO " + to, 250.
    void Rename(const std::string& from, const std::string& to);
    // "RMD " + path, 250.
    void RemoveDir(const std::string& path);
    // verb + " " + path for a hash of a file ("HASH", "XSHA256", ...): the
    // last line of the 213 or 250 reply.
    std::string HashReply(const std::string& verb, const std::string& path);
    // The last line of the final reply to the latest transfer ("226 ...").
    const std::string& LastFinalReply() const { return lastFinalReply_; }

    // "Quit", without waiting for the answer; then the connection is closed.
    void Quit();
    // Closes the control connection without a word (the server has gone).
    void Abandon();
    // Whether the server closed the control connection, or spoke, while the
    // client had asked nothing (after refusing an over-long command, say):
    // the next command would read a stale reply or fail.
    bool OutOfStep() const;

    // Every command line is refused with an EIdException, before anything is
    // sent, when it holds CR, LF or NUL: such a byte would let a path or a
    // name smuggle a second command onto the control connection.

private:
    using DataTransfer = std::function<void(ByteStream& data)>;

    // Writes one command line + CR LF; refuses line breaks and NUL.
    // "VERB path" for every path, sent in one go, each reply read in order.
    std::vector<Reply> BatchedReplies(const std::string& verb, const std::vector<std::string>& paths);
    void sendCommand(const std::string& line);
    Reply readServerReply();
    // Reads a reply and raises EIdProtocolReplyError unless its code is accepted.
    Reply expectReply(std::initializer_list<int> accepted);
    Reply sendAndExpect(const std::string& line, std::initializer_list<int> accepted);
    void logIn();
    // Sets up the data connection (passive or active), sends commandLine,
    // runs transfer on the data connection and reads the final reply.
    void runDataCommand(const std::string& commandLine, std::initializer_list<int> preliminaryPassive,
                        std::initializer_list<int> preliminaryActive, const DataTransfer& transfer);
    std::unique_ptr<ByteStream> openPassiveData(const std::string& commandLine, std::initializer_list<int> preliminary);
    std::unique_ptr<ByteStream> openActiveData(const std::string& commandLine, std::initializer_list<int> preliminary);
    void closeControl();
    void readFinalReply();
    // EPSV and EPRT (RFC 2428) on an IPv6 control connection, PASV and PORT on IPv4.
    bool extendedAddressing() const;
    // Raises the time-out again, saying what was awaited.
    [[noreturn]] void timedOut(const EIdReadTimeout& timeout, const std::string& awaited);
    // text with every occurrence of the password replaced by "***".
    std::string withoutPassword(std::string text) const;

    Connector* connector_;
    // A data connection, upgraded to TLS when the control connection is,
    // resuming the control connection's session as servers demand.
    std::unique_ptr<ByteStream> secured(std::unique_ptr<ByteStream> data);

    std::unique_ptr<ByteStream> control_;
    std::unique_ptr<TlsSessionFamily> sessions_;
    std::string awaited_;  // what the next reply answers, for a time-out's text
    std::string systemDesc_;
    std::string lastFinalReply_;
    // The buffer of data transfers, at least size bytes.
    std::vector<char>& transferBuffer(size_t size);
    std::vector<char> transferBuffer_;
    // Sent right before the next data command ("REST n"), with the reply it needs.
    std::string restartLine_;
    // Sends the file from where it stands with commandLine.
    void sendFile(ReadableFile& file, const std::string& commandLine);
    // Sends restartLine_, if any, and forgets it.
    void sendRestart();
};
