// A scripted SMTP server for tests, run in a thread of the test process on
// 127.0.0.1 at a port the system picks. It answers every command with a
// plain default reply unless the test scripts another, records every command
// line and every message, and serves connections one after another until it
// is destroyed.
//
// Use:
//   SmtpScriptedServer server;                       // listening at once
//   server.setAnswer("RCPT", "550 5.1.1 No such user");   // every RCPT refused
//   server.setAnswer("RCPT", 2, "550 5.1.1 No such user");// only the second
//   server.setAnswer("MAIL", SmtpAnswer::closeConnection()); // hang up instead
//   server.setGreeting("554 5.3.2 Not now");
//   server.setGreeting(1, SmtpAnswer::silence());        // the first connection only
//   server.setAnswer(".", SmtpAnswer::silence());        // no word after the message
//   server.setAnswer("EHLO", SmtpAnswer::trickled("250 ok", 200ms)); // a byte at a time
//   ... client connects to 127.0.0.1:server.port() ...
//   server.waitForSessionsEnded(1);                  // the client has gone
//   server.commands();     // {"EHLO host", "RSET", "MAIL FROM:<a@b>", ...}
//   server.lastMessage();  // envelope, raw and un-stuffed data
//
// Verbs are the first word of a command, in capitals ("EHLO", "MAIL",
// "RCPT", "DATA", "QUIT", ...); the verb "." names the answer to the end of
// the message data. Defaults: greeting 220; EHLO a multi-line 250 naming
// "AUTH PLAIN LOGIN"; HELO, RSET, MAIL, RCPT, NOOP and "." 250; DATA 354;
// QUIT 221 and the connection closed; anything else 502. After DATA the
// server reads message data only when its answer to DATA began with "3".
//
// Bounded in time: a connection on which nothing arrives for idleTimeout is
// closed by the server, and the destructor stops the thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/tcp_stream.h"

// What the server does at one step of the dialogue.
struct SmtpAnswer {
    // Reply lines joined by "\r\n" ("250-first\r\n250 last"); a final CR LF
    // is added. Empty: nothing is sent.
    std::string reply;
    // Close the connection after sending the reply.
    bool closeAfter = false;
    // Each byte of the reply alone, this long after the one before (0: the
    // reply as written otherwise).
    std::chrono::milliseconds trickle{0};

    SmtpAnswer() = default;
    SmtpAnswer(const char* text) : reply(text) {}
    SmtpAnswer(std::string text) : reply(std::move(text)) {}

    // Hang up without a word.
    static SmtpAnswer closeConnection() { return withClose(""); }
    // Say nothing and keep the connection open: the client waits for a reply
    // that never comes, until it gives up and hangs up (or idleTimeout).
    static SmtpAnswer silence() { return SmtpAnswer(""); }
    // Reply, then hang up.
    static SmtpAnswer withClose(std::string text) {
        SmtpAnswer answer(std::move(text));
        answer.closeAfter = true;
        return answer;
    }
    // Reply one byte at a time: a server that keeps the client waiting
    // without ever falling silent for long.
    static SmtpAnswer trickled(std::string text, std::chrono::milliseconds perByte) {
        SmtpAnswer answer(std::move(text));
        answer.trickle = perByte;
        return answer;
    }
};

// One message the server received completely (up to the "." line).
struct SmtpReceivedMessage {
    std::string mailFrom;                 // between "<" and ">" of MAIL FROM
    std::vector<std::string> recipients;  // between "<" and ">" of each RCPT TO, refused ones too
    std::string rawData;  // the bytes after the DATA reply up to the final "." line, as sent (dot-stuffed)
    std::string content;  // rawData with the transparency dots removed
    bool accepted = false;  // the answer to the final "." began with "2"
};

class SmtpScriptedServer {
public:
    static constexpr std::chrono::seconds idleTimeout{10};
    static constexpr std::chrono::seconds defaultWait{10};

    SmtpScriptedServer();
    SmtpScriptedServer(const SmtpScriptedServer&) = delete;
    SmtpScriptedServer& operator=(const SmtpScriptedServer&) = delete;
    ~SmtpScriptedServer();

    uint16_t port() const { return port_; }

    // Scripting; set before the client connects.
    void setGreeting(SmtpAnswer answer);
    // The greeting of the n-th connection (1-based); wins over the one for every connection.
    void setGreeting(int connection, SmtpAnswer answer);
    // The answer to every command with this verb.
    void setAnswer(const std::string& verb, SmtpAnswer answer);
    // The answer to the n-th command with this verb (1-based, counted over
    // the server's whole life); wins over the answer for every command.
    void setAnswer(const std::string& verb, int occurrence, SmtpAnswer answer);
    // Sends every reply in writes of this many bytes with short pauses, so
    // the client must put lines together from pieces. 0: whole replies.
    void setWriteChunkSize(size_t bytes);

    // What was received, in order, over all connections.
    std::vector<std::string> commands() const;  // command lines without CR LF; message data not included
    std::vector<SmtpReceivedMessage> messages() const;
    SmtpReceivedMessage lastMessage() const;  // throws std::runtime_error when none arrived
    size_t sessionsEnded() const;
    size_t sessionsStarted() const;

    // Wait until that many messages were received completely / that many
    // connections ended. False when the time ran out.
    bool waitForMessages(size_t count, std::chrono::milliseconds timeout = defaultWait) const;
    bool waitForSessionsEnded(size_t count, std::chrono::milliseconds timeout = defaultWait) const;
    // Wait until that many connections were accepted.
    bool waitForSessionsStarted(size_t count, std::chrono::milliseconds timeout = defaultWait) const;

private:
    class Session;

    void run();
    SmtpAnswer answerFor(const std::string& verb);
    void recordCommand(const std::string& line);
    void recordMessage(SmtpReceivedMessage message);
    void recordSessionEnd();

    SocketHandle listener_;
    SocketHandle wakeRead_;
    SocketHandle wakeWrite_;
    uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<SmtpAnswer> greeting_;
    std::map<int, SmtpAnswer> greetingsAt_;
    std::map<std::string, SmtpAnswer> answers_;
    std::map<std::pair<std::string, int>, SmtpAnswer> answersAt_;
    std::map<std::string, int> seen_;
    size_t writeChunkSize_ = 0;
    std::vector<std::string> commands_;
    std::vector<SmtpReceivedMessage> messages_;
    size_t sessionsEnded_ = 0;
    size_t sessionsStarted_ = 0;

    std::thread thread_;
};
