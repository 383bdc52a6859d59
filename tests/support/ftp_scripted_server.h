// A scripted FTP server for tests: it runs in a thread of the test process,
// listens on 127.0.0.1 on a port the system picks, serves one control
// connection at a time (a new one may follow when one ends), records what the
// client sends and answers as the test scripts it.
//
// Without any script it behaves like a friendly server: greeting 220, USER
// 331, PASS 230, TYPE 200, SYST "215 UNIX Type: L8", MKD 257, DELE 250,
// QUIT 221 (then it closes), PASV and PORT set up data connections, LIST
// sends the listing scripted for its argument (empty when none) between
// "150 ..." and "226 ...", STOR stores the bytes it receives under its
// argument (APPE adds them to what it holds), RETR sends what it holds.
// Anything else gets
// "500 Unknown command.".
//
// Data connections: after PASV the server listens on 127.0.0.1 and, at the
// data command, first accepts the client's connection and only then sends
// the preliminary reply (as many servers do), so a client must connect
// before it waits for that reply. After PORT it sends the preliminary reply
// and then connects to the address given. A listing is sent and the data
// connection closed before the final reply; an upload is read to its end.
//
// Scripting (thread-safe, may be called at any time, chainable):
//   server.reply("SYST", "500 Not understood");             every SYST
//   server.replyFor("LIST", "/root/old.txt", "450 No such file");
//   server.replyAt("MKD", 2, "550 Exists");                  the 2nd MKD only
//   server.closeAt("LIST", 3);                              drop the control
//                                                           connection at the 3rd LIST
//   server.listing("/root/report.txt",
//       "-rw-r--r-- 1 owner staff 20480 Mar 7 09:15 report.txt\r\n");
//   server.greeting("220-Welcome\n220 Ready");
//   server.finalReply("426 Aborted\n226 Closing");          after each transfer
//   server.silentAt("LIST", 1, Silence::MidData);          half a listing, then nothing
//   server.holdAt("LIST", 1); ...; server.release();        the 1st LIST waits for the test
//   server.generatedListing("/root/big", line, 300 << 20);  made on the fly, never held whole
//   server.trickleAt("FEAT", 1, 200ms);                    the answer one byte at a time
//   server.readUploadsAt(400 * 1024);                       uploads taken at 400 KB/s
//
// Verbs match the command's first word without regard to letter case; the
// argument is the rest of the line after the first blank, exactly as sent.
// Numbers count a verb's arrivals over the server's whole life, across
// control connections, from 1. When several rules fit, the first of this
// order wins: closeAt, silentAt, farewellAt, replyAt, replyFor, reply, the
// built-in behaviour. holdAt only delays the answer the other rules give.
// A scripted reply to LIST or STOR takes the place of the whole transfer
// (no data flows), which is how a refused data command is scripted.
//
// Reply texts: lines separated by "\n"; each goes out followed by CR LF, so
// one text may hold a multi-line reply or several replies in a row. An empty
// text sends nothing.
//
// Bounded in time: every wait (accept, read, write) gives up after ioTimeout
// (10 s by default) and notes a problem (see problems()): a command that does
// not come ends the control connection, a data connection that does not come
// gets "425 ...". The destructor stops the thread within a fraction of a second.
#pragma once

#include "platform/net/tcp_stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Where a silent server stops talking (see silentAt).
enum class Silence {
    Reply,             // no reply to the command at all (for LIST or STOR: no preliminary reply)
    AfterPreliminary,  // LIST, STOR: the data connection and the preliminary reply, then nothing
    MidData,           // LIST: half the listing (or a few bytes), STOR: the first 64 KiB read, then nothing
    BeforeFinal,       // LIST, STOR: the whole transfer, then no final reply
};

class ScriptedFtpServer {
public:
    explicit ScriptedFtpServer(std::chrono::milliseconds ioTimeout = std::chrono::seconds(10));
    ScriptedFtpServer(const ScriptedFtpServer&) = delete;
    ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;
    ~ScriptedFtpServer();

    static constexpr const char* host = "127.0.0.1";
    uint16_t port() const { return port_; }

    // ---- scripting ----
    ScriptedFtpServer& greeting(const std::string& text);
    ScriptedFtpServer& reply(const std::string& verb, const std::string& text);
    ScriptedFtpServer& replyFor(const std::string& verb, const std::string& argument, const std::string& text);
    ScriptedFtpServer& replyAt(const std::string& verb, int nth, const std::string& text);
    // Ends the control connection when the nth command of this verb arrives
    // (verb "CONNECT": the nth connection is closed in place of the greeting),
    // after sending lastWords (nothing by default). A passive data connection
    // the client is opening at that moment is accepted first, so the client
    // meets the closed control connection rather than a refused data port.
    ScriptedFtpServer& closeAt(const std::string& verb, int nth = 1, const std::string& lastWords = {});
    // Answers the nth command of this verb with text (a 421, say) and then
    // nothing more: the control connection ends when the client sends its
    // next command, unanswered, as when a server's farewell and the client's
    // next command cross on the way.
    ScriptedFtpServer& farewellAt(const std::string& verb, int nth, const std::string& text);
    // Goes silent at the nth command of this verb (verb "CONNECT": the nth
    // connection gets no greeting): from the given point on nothing is sent
    // and nothing more is read from a data connection, while every connection
    // is kept open, until the client hangs up the control connection (or
    // ioTimeout passes, which is noted as a problem). Then that control
    // connection ends; the next one is served as usual.
    ScriptedFtpServer& silentAt(const std::string& verb, int nth = 1, Silence where = Silence::Reply);
    // The nth command of this verb is answered only once the test calls
    // release() (or ioTimeout passes, which is noted as a problem); the
    // answer is the one the other rules give.
    ScriptedFtpServer& holdAt(const std::string& verb, int nth = 1);
    void release();
    // Waits until a command is being held; false on time-out.
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The bytes LIST sends over the data connection for this argument.
    ScriptedFtpServer& listing(const std::string& path, const std::string& bytes);
    // A listing made while it is sent: pattern repeated until totalBytes have
    // gone (the last copy cut short), so a listing of hundreds of megabytes
    // costs the server no memory. A client that gives up midway is no problem.
    ScriptedFtpServer& generatedListing(const std::string& path, const std::string& pattern, size_t totalBytes);
    // A file the server holds, as if uploaded: RETR sends it (a file nobody
    // stored gets "550 No such file.").
    ScriptedFtpServer& file(const std::string& path, const std::string& bytes);
    // The reply before a transfer (default "150 Opening data connection.").
    ScriptedFtpServer& preliminaryReply(const std::string& text);
    // The reply after a transfer (default "226 Transfer complete.").
    ScriptedFtpServer& finalReply(const std::string& text);
    // The 227 reply; "{}" stands for the six numbers h1,h2,h3,h4,p1,p2,
    // "{port}" for the two port numbers p1,p2 alone.
    // Default "227 Entering Passive Mode ({})."
    ScriptedFtpServer& pasvReplyFormat(const std::string& format);
    // Data connections are refused: PASV names a port nobody listens on, and
    // in active mode the server never connects (it answers 425).
    ScriptedFtpServer& refuseDataConnections(bool on = true);
    // An upload is taken up to this many bytes, then the data and the control
    // connection are both dropped (0: uploads are taken whole).
    ScriptedFtpServer& cutUploadsAfter(size_t bytes);
    // Sends every reply in pieces of a few bytes with short pauses, so the
    // client must put lines together from several reads.
    ScriptedFtpServer& splitReplies(bool on = true);
    // Sends the answer to the nth command of this verb (verb "CONNECT": the
    // nth connection's greeting; a data command's preliminary and final
    // replies both) one byte at a time, perByte apart: a server that keeps
    // the client waiting without ever falling silent for long.
    ScriptedFtpServer& trickleAt(const std::string& verb, int nth, std::chrono::milliseconds perByte);
    // Takes uploads at this many bytes a second at most (0: as fast as they come).
    ScriptedFtpServer& readUploadsAt(size_t bytesPerSecond);

    // ---- observing ----
    // Every command line received, without its line end, in order.
    std::vector<std::string> commands() const;
    // Every byte received on control connections, line ends included.
    std::string transcript() const;
    // The bytes of the latest STOR of this path, when there was one.
    std::optional<std::string> storedFile(const std::string& path) const;
    // Control connections accepted so far.
    int sessionCount() const;
    // Time-outs and other surprises met by the server; empty when all went well.
    std::vector<std::string> problems() const;

    // Waits until at least `count` commands have arrived; false on time-out.
    bool waitForCommands(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until a control connection has been accepted and none is open any
    // more (the client has gone); false on time-out.
    bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Session;

    void run();
    void serve(int controlFd);
    std::optional<std::string> readControlLine(Session& session);
    // The scripted reply for this command, if any; close tells whether the
    // control connection ends after it.
    std::optional<std::string> scriptedReplyFor(const std::string& verb, const std::string& argument, int nth,
                                                bool& close) const;
    // Each returns false when the control connection is to end.
    bool answer(Session& session, const std::string& verb, const std::string& argument, int nth);
    bool builtInAnswer(Session& session, const std::string& verb, const std::string& argument);
    bool transfer(Session& session, const std::string& verb, const std::string& argument,
                  std::optional<Silence> silence = std::nullopt);
    // Keeps quiet until the client hangs up the control connection; always false.
    bool waitForHangUp(Session& session);
    // Waits for release() when this command is to be held.
    void holdIfScripted(const std::string& verb, int nth);
    std::optional<Silence> silenceFor(const std::string& verb, int nth) const;
    bool sendGenerated(int fd, const std::string& pattern, size_t totalBytes);
    bool sendReply(Session& session, const std::string& text);
    SocketHandle acceptPassiveData(Session& session);
    SocketHandle openDataConnection(Session& session);
    bool sendBytes(int fd, const std::string& bytes, bool inPieces);
    bool sendTrickled(int fd, const std::string& bytes, std::chrono::milliseconds perByte);
    // Sleeps unless the server stops first; false when it stops.
    bool pauseFor(std::chrono::milliseconds duration) const;
    std::chrono::milliseconds trickleFor(const std::string& verb, int nth) const;
    bool receiveToEnd(int fd, std::string& received);
    void noteProblem(const std::string& text);

    const std::chrono::milliseconds ioTimeout_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string greeting_ = "220 Scripted FTP server ready.";
    std::map<std::string, std::string> replies_;                         // verb
    std::map<std::pair<std::string, std::string>, std::string> repliesFor_;  // verb, argument
    std::map<std::pair<std::string, int>, std::string> repliesAt_;       // verb, nth
    std::map<std::pair<std::string, int>, std::string> closesAt_;        // verb, nth -> last words
    std::map<std::pair<std::string, int>, Silence> silencesAt_;  // verb, nth
    std::set<std::pair<std::string, int>> holdsAt_;              // verb, nth
    std::map<std::pair<std::string, int>, std::string> farewellsAt_;  // verb, nth -> text
    std::map<std::pair<std::string, int>, std::chrono::milliseconds> tricklesAt_;  // verb, nth -> per byte
    size_t uploadBytesPerSecond_ = 0;
    bool held_ = false;
    bool released_ = false;
    std::map<std::string, std::string> listings_;
    std::map<std::string, std::pair<std::string, size_t>> generatedListings_;  // path -> pattern, size
    std::string preliminary_ = "150 Opening data connection.";
    std::string final_ = "226 Transfer complete.";
    std::string pasvFormat_ = "227 Entering Passive Mode ({}).";
    bool splitReplies_ = false;
    bool refuseData_ = false;
    size_t cutUploadAfter_ = 0;

    std::map<std::string, int> verbCounts_;
    std::vector<std::string> commands_;
    std::string transcript_;
    std::map<std::string, std::string> stored_;
    std::vector<std::string> problems_;
    int sessions_ = 0;
    bool sessionOpen_ = false;

    std::thread thread_;
};
