/*
 * The server thread in run accepts one connection at a time and hands it to a Session, whose serve
 * sends a greeting and then reads LF-terminated lines. Each command line is recorded, its verb
 * picked out, and its reply taken from answerFor, which counts calls per verb over the server's
 * whole life and prefers an answer scripted for that occurrence, then one for the verb, then the
 * built-in default. After a DATA reply starting with "3" the session collects message lines until
 * a lone "." and records the message. Scripts, records and counters sit behind mutex_, record
 * calls wake waiters on changed_, and one byte on the wake pipe stops both the accept loop and any
 * session read or pause.
 */
#include "smtp_scripted_server.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Cuts at the first space, then at a colon, then upper-cases, so "mail FROM:<a>" and "MAIL:x" both
// give "MAIL"; a line with no space, such as "quit", is taken whole and gives "QUIT".
std::string verbOf(const std::string& line) {
    std::string verb = line.substr(0, line.find(' '));
    // "MAIL FROM:<a>" and "RCPT TO:<a>" have the colon after the second word.
    verb = verb.substr(0, verb.find(':'));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return verb;
}

// Takes the text between the first '<' and the last '>': "MAIL FROM:<a@b> SIZE=9" gives "a@b",
// while "<>", a missing bracket or '>' before '<' all give an empty string.
std::string bracketedOf(const std::string& line) {
    size_t open = line.find('<');
    size_t close = line.rfind('>');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    return line.substr(open + 1, close - open - 1);
}

// Callers have already cut the LF, so this turns "EHLO x\r" into "EHLO x" and leaves a bare-LF
// line unchanged.
std::string withoutCarriageReturn(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// EHLO's reply is three lines joined by CR LF; answer adds the CR LF after the last one only.
SmtpAnswer defaultAnswer(const std::string& verb) {
    if (verb == "EHLO") return SmtpAnswer("250-scripted.test greets you\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME");
    if (verb == "HELO") return SmtpAnswer("250 scripted.test");
    if (verb == "RSET" || verb == "NOOP") return SmtpAnswer("250 2.0.0 Ok");
    if (verb == "MAIL") return SmtpAnswer("250 2.1.0 Ok");
    if (verb == "RCPT") return SmtpAnswer("250 2.1.5 Ok");
    if (verb == "DATA") return SmtpAnswer("354 End data with <CR><LF>.<CR><LF>");
    if (verb == ".") return SmtpAnswer("250 2.0.0 Ok: queued");
    if (verb == "QUIT") return SmtpAnswer::withClose("221 2.0.0 Bye");
    return SmtpAnswer("502 5.5.2 Command not recognized");
}

}  // namespace

// One connection: reads lines, answers as scripted, records what came.
class SmtpScriptedServer::Session {
public:
    // Holds a reference to the server, so it lives only as the temporary that run serves on the
    // server thread.
    Session(SmtpScriptedServer& server, SocketHandle socket) : server_(server), socket_(std::move(socket)) {}

    void serve() {
        SmtpAnswer greeting;
        {
            std::lock_guard lock(server_.mutex_);
            // The pre-increment numbers connections from 1, matching setGreeting(int); the notify
            // wakes waitForSessionsStarted.
            const int connection = static_cast<int>(++server_.sessionsStarted_);
            server_.changed_.notify_all();
            if (auto at = server_.greetingsAt_.find(connection); at != server_.greetingsAt_.end())
                greeting = at->second;
            else
                greeting = server_.greeting_.value_or(SmtpAnswer("220 scripted.test ESMTP ready"));
        }
        // An empty greeting sends nothing and goes on to read, while a closing greeting ends the
        // session before any command is read.
        if (!answer(greeting)) return;
        std::string line;
        while (readLine(line)) {
            if (inData_) {
                if (!takeDataLine(line)) return;
                continue;
            }
            // readLine always returns a line ending in LF, so dropping the last character removes
            // the LF and withoutCarriageReturn removes the CR: "RSET\r\n" becomes "RSET".
            std::string command = withoutCarriageReturn(line.substr(0, line.size() - 1));
            // Recorded before the reply is chosen, so commands() holds the line even when that
            // reply hangs up.
            server_.recordCommand(command);
            // A "." line outside the data phase gets verb "." and so draws the answer scripted for
            // the end of message data.
            std::string verb = verbOf(command);
            // MAIL starts a fresh envelope, dropping recipients of an earlier transaction on this
            // connection; RCPT is added whatever its reply, so refused recipients appear too.
            if (verb == "MAIL") message_ = SmtpReceivedMessage{bracketedOf(command), {}, {}, {}, false};
            if (verb == "RCPT") message_.recipients.push_back(bracketedOf(command));
            SmtpAnswer reply = server_.answerFor(verb);
            // Only a reply starting with '3' enters the data phase; a scripted "554" or silence
            // keeps the next lines being read as commands.
            if (verb == "DATA" && !reply.reply.empty() && reply.reply.front() == '3') inData_ = true;
            if (!answer(reply)) return;
        }
    }

private:
    // Handles one line of message data; false when the connection is to end.
    bool takeDataLine(const std::string& line) {
        // Ends the data on ".\r\n" or ".\n"; answerFor(".") counts message ends, so setAnswer(".",
        // 2, ...) targets the second message across all connections.
        if (withoutCarriageReturn(line.substr(0, line.size() - 1)) == ".") {
            inData_ = false;
            SmtpAnswer reply = server_.answerFor(".");
            message_.accepted = !reply.reply.empty() && reply.reply.front() == '2';
            // The message is recorded before its reply is sent, so waitForMessages can return
            // before the client has read the answer.
            server_.recordMessage(message_);
            // Only the data is cleared; mailFrom and recipients stay until the next MAIL.
            message_.rawData.clear();
            message_.content.clear();
            return answer(reply);
        }
        message_.rawData += line;
        // rawData keeps each line as sent, while content drops one leading dot: "..x\r\n" becomes
        // ".x\r\n"; front() is safe because every line ends in LF.
        message_.content += line.front() == '.' ? line.substr(1) : line;
        return true;
    }

    // Sends the reply; false when the connection is to end.
    bool answer(const SmtpAnswer& answer) {
        // An empty reply sends nothing, yet closeAfter is still honoured below, which is how
        // closeConnection hangs up silently.
        if (!answer.reply.empty()) {
            std::string text = answer.reply + "\r\n";
            size_t chunk;
            std::chrono::milliseconds gap(5);
            {
                std::lock_guard lock(server_.mutex_);
                // Read under the lock because the test thread may call setWriteChunkSize while a
                // session runs; 0 means the whole text in one write.
                chunk = server_.writeChunkSize_ == 0 ? text.size() : server_.writeChunkSize_;
            }
            // Trickling overrides any chunk size: "250 ok" plus CR LF is 8 bytes, sent as 8 writes
            // with 7 pauses, 1.4 s at 200 ms per byte.
            if (answer.trickle.count() > 0) {
                chunk = 1;
                gap = answer.trickle;
            }
            // Pauses fall only between pieces: with chunk 3, "250 ok\r\n" goes out as "250", "
            // ok", "\r\n" with two 5 ms pauses.
            for (size_t pos = 0; pos < text.size(); pos += chunk) {
                if (pos > 0 && !pause(gap)) return false;
                if (!writeAll(text.substr(pos, chunk))) return false;
            }
        }
        return !answer.closeAfter;
    }

    // Sleeps unless the server is stopped first; false when it is.
    bool pause(std::chrono::milliseconds duration) {
        // Sleeps by polling the wake pipe alone: a timeout means the full pause passed, a readable
        // pipe means the server is stopping, and an interrupted poll counts as a finished pause.
        pollfd wake{server_.wakeRead_.get(), POLLIN, 0};
        const int ready = ::poll(&wake, 1, static_cast<int>(duration.count()));
        return ready == 0 || (ready < 0 && errno == EINTR);
    }

    bool writeAll(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test process; partial sends resume at done.
            ssize_t sent = ::send(socket_.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            // The client may already have gone (it does not wait for the reply to QUIT).
            if (sent <= 0) return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    // The next line with its LF; false at the end of the connection, after
    // idleTimeout without a byte, or when the server stops.
    bool readLine(std::string& line) {
        for (;;) {
            // buffer_ keeps bytes past the last returned line, so commands pipelined in one recv
            // come back one call at a time.
            size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                line = buffer_.substr(0, lf + 1);
                buffer_.erase(0, lf + 1);
                return true;
            }
            pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {server_.wakeRead_.get(), POLLIN, 0}};
            // Each poll restarts the idle wait, so the limit applies to the gap between arrivals,
            // not to the whole session.
            int ready = ::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(idleTimeout).count()));
            if (ready < 0 && errno == EINTR) continue;
            // A timeout or a stop wins even when socket data is also ready.
            if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return false;
            char chunk[4096];
            ssize_t got = ::recv(socket_.get(), chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            // recv returning 0 means the client closed; any bytes left in buffer_ without an LF
            // are dropped.
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    SmtpScriptedServer& server_;
    SocketHandle socket_;
    std::string buffer_;
    // True from a DATA reply starting with '3' until the "." line.
    bool inData_ = false;
    SmtpReceivedMessage message_;
};

SmtpScriptedServer::SmtpScriptedServer() {
    // Port 0 on the loopback address lets the kernel pick; getsockname then reads back the chosen
    // port.
    listener_ = SocketHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) throw std::runtime_error("scripted SMTP server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // The backlog of 8 holds further clients while run serves one session.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("scripted SMTP server: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("scripted SMTP server: no pipe");
    wakeRead_ = SocketHandle(wake[0]);
    wakeWrite_ = SocketHandle(wake[1]);

    // Started last, so run sees the listener and both pipe ends already set.
    thread_ = std::thread([this] { run(); });
}

SmtpScriptedServer::~SmtpScriptedServer() {
    char stop = 1;
    // The byte is never read, so the pipe stays readable and the accept poll, readLine and pause
    // all see it; join then waits for the current session to return.
    [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_.get(), &stop, 1);
    thread_.join();
}

void SmtpScriptedServer::run() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // A poll error other than EINTR also ends the thread.
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Sessions run one after another on this thread; the Session temporary and its socket
        // handle are destroyed before recordSessionEnd counts it.
        Session(*this, SocketHandle(fd)).serve();
        recordSessionEnd();
    }
}

void SmtpScriptedServer::setGreeting(SmtpAnswer answer) {
    std::lock_guard lock(mutex_);
    greeting_ = std::move(answer);
}

void SmtpScriptedServer::setGreeting(int connection, SmtpAnswer answer) {
    std::lock_guard lock(mutex_);
    greetingsAt_[connection] = std::move(answer);
}

void SmtpScriptedServer::setAnswer(const std::string& verb, SmtpAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[verb] = std::move(answer);
}

void SmtpScriptedServer::setAnswer(const std::string& verb, int occurrence, SmtpAnswer answer) {
    std::lock_guard lock(mutex_);
    answersAt_[{verb, occurrence}] = std::move(answer);
}

void SmtpScriptedServer::setWriteChunkSize(size_t bytes) {
    std::lock_guard lock(mutex_);
    writeChunkSize_ = bytes;
}

// The count rises before the lookup: with setAnswer("RCPT", 2, "550 ..."), the first RCPT gets its
// default 250, the second 550 and the third the per-verb or default answer; verbs must match
// exactly, in capitals.
SmtpAnswer SmtpScriptedServer::answerFor(const std::string& verb) {
    std::lock_guard lock(mutex_);
    int occurrence = ++seen_[verb];
    if (auto at = answersAt_.find({verb, occurrence}); at != answersAt_.end()) return at->second;
    if (auto every = answers_.find(verb); every != answers_.end()) return every->second;
    return defaultAnswer(verb);
}

void SmtpScriptedServer::recordCommand(const std::string& line) {
    std::lock_guard lock(mutex_);
    commands_.push_back(line);
    changed_.notify_all();
}

void SmtpScriptedServer::recordMessage(SmtpReceivedMessage message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    changed_.notify_all();
}

void SmtpScriptedServer::recordSessionEnd() {
    std::lock_guard lock(mutex_);
    ++sessionsEnded_;
    changed_.notify_all();
}

std::vector<std::string> SmtpScriptedServer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<SmtpReceivedMessage> SmtpScriptedServer::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

SmtpReceivedMessage SmtpScriptedServer::lastMessage() const {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) throw std::runtime_error("scripted SMTP server: no message received");
    return messages_.back();
}

size_t SmtpScriptedServer::sessionsEnded() const {
    std::lock_guard lock(mutex_);
    return sessionsEnded_;
}

size_t SmtpScriptedServer::sessionsStarted() const {
    std::lock_guard lock(mutex_);
    return sessionsStarted_;
}

// The predicate is checked first, so a count already reached, or 0, returns true at once; false
// means the timeout passed.
bool SmtpScriptedServer::waitForSessionsStarted(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sessionsStarted_ >= count; });
}

bool SmtpScriptedServer::waitForMessages(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

bool SmtpScriptedServer::waitForSessionsEnded(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sessionsEnded_ >= count; });
}
