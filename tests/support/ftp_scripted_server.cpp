/*
 * Runs a scriptable FTP server on a kernel-chosen loopback port: the constructor binds the
 * listener and starts one thread that accepts a connection, serves it to its end, then accepts the
 * next. The scripting methods fill maps keyed by upper-cased verb and, for most, by the nth time
 * that verb arrives, counted across all connections; answer() consults them in a fixed order
 * before falling back to built-in replies and a real PASV or PORT data transfer. Shared maps, logs
 * and counters sit behind mutex_, and changed_ wakes tests waiting for commands, idleness or a
 * held command. Every wait is sliced so setting stopping_ ends the thread within about 50 ms.
 */
#include "ftp_scripted_server.h"

#include "platform/net/tcp_stream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Waits are cut into slices this long so that a stopping server is noticed soon.
constexpr std::chrono::milliseconds pollSlice(50);

// The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values, which
// it does not accept.
std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Only these four verbs open a data connection; NLST, MLSD and any other verb fall through to the
// 500 reply unless a script answers them.
bool isDataVerb(const std::string& verb) {
    return verb == "LIST" || verb == "STOR" || verb == "APPE" || verb == "RETR";
}

// stopped is checked at the top of each slice, so it wins over the other two whenever stopping_ is
// already set.
enum class Wait { ready, timedOut, stopped };

// Waits until fd is ready for events, the time-out passes or the server stops.
Wait waitFor(int fd, short events, std::chrono::milliseconds timeout, const std::atomic<bool>& stopping) {
    // The deadline is fixed once, so retries after EINTR or an empty slice use only the time left;
    // a 20 s time-out is at most about 400 polls of 50 ms.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (stopping) return Wait::stopped;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Wait::timedOut;
        pollfd request{fd, events, 0};
        const int rc = ::poll(&request, 1, static_cast<int>(std::min(left, pollSlice).count()));
        // An error or hang-up also counts as ready: the next call reports it.
        if (rc > 0 || (rc < 0 && errno != EINTR)) return Wait::ready;
    }
}

// The zeroed sin_port asks the kernel for a free port, which localPortOf reads back after bind.
SocketHandle listenOnLoopback(int backlog) {
    SocketHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::runtime_error("scripted FTP server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(socket.get(), backlog) != 0)
        throw std::runtime_error("scripted FTP server: cannot listen on 127.0.0.1");
    return socket;
}

// The getsockname result is not checked; on failure addr stays zeroed and the port read is 0.
uint16_t localPortOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// "h1,h2,h3,h4,p1,p2" of a PORT command.
bool parsePortArgument(const std::string& argument, sockaddr_in& target) {
    int numbers[6];
    char comma = 0;
    std::istringstream in(argument);
    for (int i = 0; i < 6; ++i) {
        if (i > 0 && (!(in >> comma) || comma != ',')) return false;
        if (!(in >> numbers[i]) || numbers[i] < 0 || numbers[i] > 255) return false;
    }
    const std::string address = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                                std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
    target = sockaddr_in{};
    target.sin_family = AF_INET;
    // p1 is the high byte and p2 the low byte of the port, both already bounded to 0..255 above.
    target.sin_port = htons(static_cast<uint16_t>(numbers[4] * 256 + numbers[5]));
    return ::inet_pton(AF_INET, address.c_str(), &target.sin_addr) == 1;
}

// Each line of a reply text followed by CR LF.
std::string wireFormOf(const std::string& text) {
    // getline splits on LF, one trailing CR per line is dropped and every line gets CR LF, so "150
    // Opening\n226 Done" and text already ending in CR LF give the same bytes; a final LF adds no
    // empty line, and an empty text gives no bytes, so sendReply then sends nothing and succeeds.
    std::string wire;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        wire += line + "\r\n";
    }
    return wire;
}

}  // namespace

// Per-connection state that lives only inside serve(). A data set-up is either pasvListener or
// portTarget: PASV clears the PORT target, PORT closes the listener, and each data command uses
// both up.
struct ScriptedFtpServer::Session {
    SocketHandle control;
    std::string pending;        // received bytes not yet cut into lines
    SocketHandle pasvListener;  // set by PASV until the next data command
    std::optional<sockaddr_in> portTarget;  // set by PORT until the next data command
    bool saidFarewell = false;  // the next command ends the connection
    // Looked up anew for every command in serve(); a nonzero value makes sendReply send one byte
    // at a time.
    std::chrono::milliseconds trickle{0};  // per byte of the replies to the current command
};

// The listener is bound and its port read before the thread starts, so port() is valid once the
// constructor returns; the backlog of 8 lets clients queue while an earlier connection is still
// served.
ScriptedFtpServer::ScriptedFtpServer(std::chrono::milliseconds ioTimeout) : ioTimeout_(ioTimeout) {
    SocketHandle listener = listenOnLoopback(8);
    port_ = localPortOf(listener.get());
    listenFd_ = listener.release();
    thread_ = std::thread([this] { run(); });
}

// Every wait on the server thread checks stopping_ at least once per slice, so join returns soon;
// the listener is closed only after the thread that polls it has ended.
ScriptedFtpServer::~ScriptedFtpServer() {
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
}

// ---- scripting ----

ScriptedFtpServer& ScriptedFtpServer::greeting(const std::string& text) {
    // Scripts may be changed while a session runs: each is read under the lock when its command
    // arrives.
    std::lock_guard lock(mutex_);
    greeting_ = text;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::reply(const std::string& verb, const std::string& text) {
    std::lock_guard lock(mutex_);
    // Keyed by verb alone, so it answers every occurrence; closeAt, replyAt and replyFor take
    // precedence over it (see scriptedReplyFor).
    replies_[upperCase(verb)] = text;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::replyFor(const std::string& verb, const std::string& argument,
                                               const std::string& text) {
    std::lock_guard lock(mutex_);
    // The argument must match exactly, case included, with everything after the first space of the
    // command line.
    repliesFor_[{upperCase(verb), argument}] = text;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::replyAt(const std::string& verb, int nth, const std::string& text) {
    std::lock_guard lock(mutex_);
    // nth counts from 1 and covers every connection since the server started, not only the current
    // one.
    repliesAt_[{upperCase(verb), nth}] = text;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::closeAt(const std::string& verb, int nth, const std::string& lastWords) {
    std::lock_guard lock(mutex_);
    // With verb "CONNECT", nth is the connection's number (its sessionCount at accept); empty
    // lastWords closes without sending anything.
    closesAt_[{upperCase(verb), nth}] = lastWords;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::farewellAt(const std::string& verb, int nth, const std::string& text) {
    std::lock_guard lock(mutex_);
    // The reply is sent and the connection kept open until the client's next command, which is
    // logged but ends the connection unanswered.
    farewellsAt_[{upperCase(verb), nth}] = text;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::silentAt(const std::string& verb, int nth, Silence where) {
    std::lock_guard lock(mutex_);
    silencesAt_[{upperCase(verb), nth}] = where;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::holdAt(const std::string& verb, int nth) {
    std::lock_guard lock(mutex_);
    // A hold makes the server thread wait before answering that command, until release(), a stop
    // or ioTimeout_.
    holdsAt_.insert({upperCase(verb), nth});
    return *this;
}

void ScriptedFtpServer::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    // released_ is set under the lock before the notify so a thread waiting on changed_ sees it; a
    // release made before the hold begins is lost, because holdIfScripted clears released_ when it
    // starts.
    changed_.notify_all();
}

bool ScriptedFtpServer::waitUntilHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // held_ is true only while the server thread sits in holdIfScripted, so a hold that has
    // already ended is not seen.
    return changed_.wait_for(lock, timeout, [&] { return held_; });
}

ScriptedFtpServer& ScriptedFtpServer::generatedListing(const std::string& path, const std::string& pattern,
                                                       size_t totalBytes) {
    std::lock_guard lock(mutex_);
    // An empty pattern becomes one space, since sendGenerated grows its chunk by repeating the
    // pattern and could not grow it from nothing.
    generatedListings_[path] = {pattern.empty() ? std::string(" ") : pattern, totalBytes};
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::listing(const std::string& path, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    listings_[path] = bytes;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::file(const std::string& path, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    // Seeds the same map uploads write to, so RETR can fetch it and a later STOR or APPE changes
    // it.
    stored_[path] = bytes;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::preliminaryReply(const std::string& text) {
    std::lock_guard lock(mutex_);
    // Used for every transfer that reaches its data connection; it is sent before or after the
    // connect depending on passive or active mode.
    preliminary_ = text;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::finalReply(const std::string& text) {
    std::lock_guard lock(mutex_);
    final_ = text;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::pasvReplyFormat(const std::string& format) {
    std::lock_guard lock(mutex_);
    // Only the first "{}" (replaced by all six numbers) and the first "{port}" (replaced by the
    // last two) are filled in.
    pasvFormat_ = format;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::refuseDataConnections(bool on) {
    std::lock_guard lock(mutex_);
    // Makes PASV advertise a port that is no longer listened on and every transfer answer 425
    // without a data connection.
    refuseData_ = on;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::cutUploadsAfter(size_t bytes) {
    std::lock_guard lock(mutex_);
    // 0 turns cutting off; otherwise an upload ends the whole session once this much has arrived.
    cutUploadAfter_ = bytes;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::splitReplies(bool on) {
    std::lock_guard lock(mutex_);
    // Replies then go out in pieces of at most three bytes, unless a trickle applies to the
    // command.
    splitReplies_ = on;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::trickleAt(const std::string& verb, int nth, std::chrono::milliseconds perByte) {
    std::lock_guard lock(mutex_);
    tricklesAt_[{upperCase(verb), nth}] = perByte;
    return *this;
}

ScriptedFtpServer& ScriptedFtpServer::readUploadsAt(size_t bytesPerSecond) {
    std::lock_guard lock(mutex_);
    uploadBytesPerSecond_ = bytesPerSecond;
    return *this;
}

std::chrono::milliseconds ScriptedFtpServer::trickleFor(const std::string& verb, int nth) const {
    std::lock_guard lock(mutex_);
    // Expects the verb already upper-cased, as all callers in serve() pass it.
    if (auto found = tricklesAt_.find({verb, nth}); found != tricklesAt_.end()) return found->second;
    return std::chrono::milliseconds(0);
}

// ---- observing ----

std::vector<std::string> ScriptedFtpServer::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

// The raw bytes the client sent on control connections, CR LF included, in arrival order.
std::string ScriptedFtpServer::transcript() const {
    std::lock_guard lock(mutex_);
    return transcript_;
}

// Finds both seeded files and uploads, the latter possibly partial after a cut or silence.
std::optional<std::string> ScriptedFtpServer::storedFile(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = stored_.find(path);
    if (found == stored_.end()) return std::nullopt;
    return found->second;
}

// Counts every accepted connection, including ones a CONNECT script closed at once.
int ScriptedFtpServer::sessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::vector<std::string> ScriptedFtpServer::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

// The count covers commands from all connections together.
bool ScriptedFtpServer::waitForCommands(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
}

bool ScriptedFtpServer::waitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // True once a connection was accepted and none is open; before the first connection this waits
    // out the whole time-out, and between two back-to-back connections it can already be true.
    return changed_.wait_for(lock, timeout, [&] { return sessions_ > 0 && !sessionOpen_; });
}

// ---- serving ----

void ScriptedFtpServer::noteProblem(const std::string& text) {
    // Problems are collected rather than thrown because they arise on the server thread; tests
    // read them through problems().
    std::lock_guard lock(mutex_);
    problems_.push_back(text);
}

// One connection at a time: a second client's connect waits in the listen backlog until serve()
// returns.
void ScriptedFtpServer::run() {
    while (!stopping_) {
        // A timed-out slice loops back to check stopping_; a failed accept is ignored and the loop
        // waits again.
        if (waitFor(listenFd_, POLLIN, pollSlice, stopping_) != Wait::ready) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) serve(fd);
    }
}

void ScriptedFtpServer::serve(int controlFd) {
    Session session;
    session.control = SocketHandle(controlFd);
    {
        std::lock_guard lock(mutex_);
        // sessions_ is raised first, so the first connection is number 1 for CONNECT scripts.
        ++sessions_;
        sessionOpen_ = true;
    }
    changed_.notify_all();

    std::string greetingText;
    std::optional<std::string> lastWords;
    int connection;
    {
        std::lock_guard lock(mutex_);
        greetingText = greeting_;
        connection = sessions_;
        if (auto found = closesAt_.find({"CONNECT", connection}); found != closesAt_.end()) lastWords = found->second;
    }
    bool open;
    // A CONNECT close wins over a CONNECT silence, which wins over the greeting; any Silence value
    // for CONNECT leaves the greeting unsent.
    if (lastWords) {
        if (!lastWords->empty()) sendReply(session, *lastWords);
        open = false;
    } else if (silenceFor("CONNECT", connection)) {
        open = waitForHangUp(session);
    } else {
        session.trickle = trickleFor("CONNECT", connection);
        open = sendReply(session, greetingText);
    }
    while (open) {
        std::optional<std::string> line = readControlLine(session);
        if (!line) break;
        // "RETR my file.txt" gives verb RETR and argument "my file.txt"; a line without a space
        // has an empty argument. The verb is upper-cased, but commands() keeps the line as sent.
        const size_t blank = line->find(' ');
        const std::string verb = upperCase(line->substr(0, blank));
        const std::string argument = blank == std::string::npos ? std::string() : line->substr(blank + 1);
        int nth;
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(*line);
            // Counted and logged before the farewell check, so the command that ends a farewell
            // connection still appears in commands() and uses up its nth.
            nth = ++verbCounts_[verb];
        }
        changed_.notify_all();
        if (session.saidFarewell) break;
        // The hold falls after the command is logged and before any reply, so a test that sees
        // held_ knows the command arrived unanswered.
        holdIfScripted(verb, nth);
        session.trickle = trickleFor(verb, nth);
        open = answer(session, verb, argument, nth);
    }

    session = Session{};  // closes the control connection and any data listener
    {
        std::lock_guard lock(mutex_);
        sessionOpen_ = false;
    }
    changed_.notify_all();
}

// Buffered lines come first, so several commands in one packet are answered one by one; a partial
// line waits in pending for its LF and is dropped if the client closes first. Only a time-out is
// noted as a problem; a stop or hang-up ends quietly.
std::optional<std::string> ScriptedFtpServer::readControlLine(Session& session) {
    for (;;) {
        const size_t lf = session.pending.find('\n');
        if (lf != std::string::npos) {
            std::string line = session.pending.substr(0, lf);
            session.pending.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        const Wait waited = waitFor(session.control.get(), POLLIN, ioTimeout_, stopping_);
        if (waited == Wait::timedOut) noteProblem("no command from the client in time");
        if (waited != Wait::ready) return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::recv(session.control.get(), chunk, sizeof chunk, 0);
        if (got <= 0) return std::nullopt;  // the client has gone
        session.pending.append(chunk, static_cast<size_t>(got));
        // The transcript grows per received chunk, before lines are cut.
        std::lock_guard lock(mutex_);
        transcript_.append(chunk, static_cast<size_t>(got));
    }
}

// Order: closeAt, replyAt, replyFor, then reply. For the second RETR of "a.txt", closeAt("RETR",
// 2) beats replyAt("RETR", 2), which beats replyFor("RETR", "a.txt"). close tells the caller to
// end the connection after sending.
std::optional<std::string> ScriptedFtpServer::scriptedReplyFor(const std::string& verb, const std::string& argument,
                                                               int nth, bool& close) const {
    std::lock_guard lock(mutex_);
    close = false;
    if (auto found = closesAt_.find({verb, nth}); found != closesAt_.end()) {
        close = true;
        return found->second;
    }
    if (auto found = repliesAt_.find({verb, nth}); found != repliesAt_.end()) return found->second;
    if (auto found = repliesFor_.find({verb, argument}); found != repliesFor_.end()) return found->second;
    if (auto found = replies_.find(verb); found != replies_.end()) return found->second;
    return std::nullopt;
}

std::optional<Silence> ScriptedFtpServer::silenceFor(const std::string& verb, int nth) const {
    std::lock_guard lock(mutex_);
    if (auto found = silencesAt_.find({verb, nth}); found != silencesAt_.end()) return found->second;
    return std::nullopt;
}

// The lock is held throughout except inside wait_for, which releases it so release() and
// waitUntilHeld can run meanwhile.
void ScriptedFtpServer::holdIfScripted(const std::string& verb, int nth) {
    std::unique_lock lock(mutex_);
    if (holdsAt_.count({verb, nth}) == 0) return;
    held_ = true;
    released_ = false;
    changed_.notify_all();
    const auto deadline = Clock::now() + ioTimeout_;
    // In slices, so that a stopping server is noticed soon.
    while (!released_ && !stopping_ && Clock::now() < deadline) changed_.wait_for(lock, pollSlice);
    // A stop does not count as a problem; only running out of ioTimeout_ does.
    if (!released_ && !stopping_) problems_.push_back("a held " + verb + " was not released in time");
    held_ = false;
}

// Plays a server that stopped answering: whatever the client sends is logged to the transcript and
// never answered, until it closes, the server stops or ioTimeout_ passes in all. Every path
// returns false, so the caller ends the session.
bool ScriptedFtpServer::waitForHangUp(Session& session) {
    const auto deadline = Clock::now() + ioTimeout_;
    for (;;) {
        // left may turn zero or negative; waitFor then reports timedOut unless stopping_ is set.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const Wait waited = waitFor(session.control.get(), POLLIN, left, stopping_);
        if (waited == Wait::stopped) return false;
        if (waited == Wait::timedOut) {
            noteProblem("the client did not give up on a silent server in time");
            return false;
        }
        char chunk[4096];
        const ssize_t got = ::recv(session.control.get(), chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // the client hung up
        std::lock_guard lock(mutex_);
        transcript_.append(chunk, static_cast<size_t>(got));
    }
}

// A closeAt reply skips silences and farewells; otherwise a silence, then a farewell, then a
// scripted reply, then the built-in answer applies. The result says whether the control connection
// stays open.
bool ScriptedFtpServer::answer(Session& session, const std::string& verb, const std::string& argument, int nth) {
    bool close = false;
    const std::optional<std::string> scripted = scriptedReplyFor(verb, argument, nth, close);
    if (!close) {
        if (const std::optional<Silence> silence = silenceFor(verb, nth)) {
            // A data verb silent at a later point goes through transfer, so the data connection
            // and preliminary reply happen first and the silence falls where scripted.
            if (isDataVerb(verb) && *silence != Silence::Reply) return transfer(session, verb, argument, silence);
            // A passive data connection on its way is taken, so the client
            // waits for the reply rather than meeting a refused port.
            SocketHandle data;
            // data stays open until waitForHangUp returns, when it goes out of scope.
            if (isDataVerb(verb) && session.pasvListener.valid()) data = acceptPassiveData(session);
            return waitForHangUp(session);
        }
        std::optional<std::string> farewell;
        {
            std::lock_guard lock(mutex_);
            if (auto found = farewellsAt_.find({verb, nth}); found != farewellsAt_.end()) farewell = found->second;
        }
        if (farewell) {
            SocketHandle data;
            if (isDataVerb(verb) && session.pasvListener.valid()) data = acceptPassiveData(session);
            session.pasvListener.reset();
            session.portTarget.reset();
            // The set-up is used up like a real transfer's, and the next command ends the session
            // in serve().
            session.saidFarewell = true;
            return sendReply(session, *farewell);
        }
    }
    // No closeAt, silence, farewell or scripted reply applies here.
    if (!scripted) return builtInAnswer(session, verb, argument);

    // A client in passive mode connects right after sending the data command;
    // taking that connection first keeps its connect from being refused, so
    // the client meets the scripted reply or the closed control connection.
    SocketHandle data;
    if (isDataVerb(verb) && session.pasvListener.valid()) data = acceptPassiveData(session);
    // Clearing also after a scripted PASV or PORT reply means no earlier listener or target
    // survives a refused set-up.
    if (isDataVerb(verb) || verb == "PASV" || verb == "PORT") {
        session.pasvListener.reset();  // the data set-up is used up or refused
        session.portTarget.reset();
    }

    const bool sent = sendReply(session, *scripted);
    // With close set the session ends even when the reply was sent.
    return sent && !close;
}

// Any user and password are accepted; PASV, PORT and the four data verbs are carried out, and any
// verb not listed gets 500.
bool ScriptedFtpServer::builtInAnswer(Session& session, const std::string& verb, const std::string& argument) {
    if (verb == "USER") return sendReply(session, "331 Password required for " + argument + ".");
    if (verb == "PASS") return sendReply(session, "230 User logged in.");
    if (verb == "TYPE") return sendReply(session, "200 Type set to " + argument + ".");
    if (verb == "SYST") return sendReply(session, "215 UNIX Type: L8");
    if (verb == "NOOP") return sendReply(session, "200 NOOP command successful.");
    if (verb == "MKD") return sendReply(session, "257 \"" + argument + "\" directory created.");
    if (verb == "DELE") return sendReply(session, "250 DELE command successful.");
    if (verb == "QUIT") {
        // QUIT ends the session whether or not its reply could be sent.
        sendReply(session, "221 Goodbye.");
        return false;
    }
    if (verb == "PASV") {
        session.portTarget.reset();
        // A new listener with backlog 1 on a kernel-chosen port replaces any earlier one.
        session.pasvListener = listenOnLoopback(1);
        const uint16_t dataPort = localPortOf(session.pasvListener.get());
        bool refuse;
        {
            std::lock_guard lock(mutex_);
            refuse = refuseData_;
        }
        // A port that nobody listens on any more: the client's connect is refused.
        if (refuse) session.pasvListener.reset();
        // Example: data port 50000 is 195 * 256 + 80, giving "127,0,0,1,195,80".
        const std::string numbers = "127,0,0,1," + std::to_string(dataPort / 256) + "," + std::to_string(dataPort % 256);
        std::string text;
        {
            std::lock_guard lock(mutex_);
            text = pasvFormat_;
        }
        if (size_t slot = text.find("{}"); slot != std::string::npos) text.replace(slot, 2, numbers);
        const std::string portNumbers = std::to_string(dataPort / 256) + "," + std::to_string(dataPort % 256);
        if (size_t slot = text.find("{port}"); slot != std::string::npos) text.replace(slot, 6, portNumbers);
        return sendReply(session, text);
    }
    if (verb == "PORT") {
        sockaddr_in target{};
        // A malformed argument leaves any earlier PASV or PORT set-up in place.
        if (!parsePortArgument(argument, target)) return sendReply(session, "501 Bad PORT argument.");
        session.pasvListener.reset();
        session.portTarget = target;
        return sendReply(session, "200 PORT command successful.");
    }
    if (isDataVerb(verb)) return transfer(session, verb, argument);
    return sendReply(session, "500 Unknown command.");
}

// Returns an invalid handle on time-out, on a stop, or once the control connection turns readable;
// a readable control socket may hold a new command or the client's close, and only a command is
// noted.
SocketHandle ScriptedFtpServer::acceptPassiveData(Session& session) {
    // Watches the control connection too: a client that gave up (closed) or
    // went on with another command will not connect, so waiting is pointless.
    const auto deadline = Clock::now() + ioTimeout_;
    while (!stopping_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            noteProblem("the client did not open the passive data connection in time");
            return SocketHandle();
        }
        pollfd requests[2] = {{session.pasvListener.get(), POLLIN, 0}, {session.control.get(), POLLIN, 0}};
        // A failed or empty poll just starts the next slice, bounded by the deadline.
        if (::poll(requests, 2, static_cast<int>(std::min(left, pollSlice).count())) <= 0) continue;
        if (requests[0].revents != 0)
            return SocketHandle(::accept4(session.pasvListener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char next;
        if (::recv(session.control.get(), &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
            noteProblem("the client sent a command instead of opening the passive data connection");
        return SocketHandle();
    }
    return SocketHandle();
}

// Passive wins; otherwise the server connects out to the PORT address with a blocking connect that
// has no time-out of its own.
SocketHandle ScriptedFtpServer::openDataConnection(Session& session) {
    if (session.pasvListener.valid()) return acceptPassiveData(session);
    if (!session.portTarget) return SocketHandle();
    SocketHandle data(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(data.get(), reinterpret_cast<const sockaddr*>(&*session.portTarget), sizeof(sockaddr_in)) != 0) {
        noteProblem(std::string("cannot connect to the client's PORT address: ") + std::strerror(errno));
        return SocketHandle();
    }
    return data;
}

// Returns whether the control connection stays open; silence picks the point where the server
// stops answering.
bool ScriptedFtpServer::transfer(Session& session, const std::string& verb, const std::string& argument,
                                 std::optional<Silence> silence) {
    // Without a set-up the reply is 425 and nothing else happens.
    if (!session.pasvListener.valid() && !session.portTarget) return sendReply(session, "425 Use PORT or PASV first.");
    std::optional<std::string> retrieved;
    // An unknown RETR path gets 550 before any data connection, and the set-up is dropped, so a
    // passive client's connect finds the listener closed.
    if (verb == "RETR") {
        retrieved = storedFile(argument);
        if (!retrieved) {
            session.pasvListener.reset();
            session.portTarget.reset();
            return sendReply(session, "550 No such file.");
        }
    }
    std::string preliminary, finalText, listingBytes;
    std::optional<std::pair<std::string, size_t>> generated;
    {
        std::lock_guard lock(mutex_);
        preliminary = preliminary_;
        finalText = final_;
        // Both are found by the exact argument; a generated listing wins below, and a path with
        // neither gets an empty listing.
        if (auto found = listings_.find(argument); found != listings_.end()) listingBytes = found->second;
        if (auto found = generatedListings_.find(argument); found != generatedListings_.end()) generated = found->second;
    }
    bool refuse;
    size_t cutAfter;
    {
        std::lock_guard lock(mutex_);
        refuse = refuseData_;
        cutAfter = cutUploadAfter_;
    }
    // Passive: the data connection first, then the preliminary reply, as many
    // servers do; a client that waits for the reply before it connects stalls
    // here. Active: the reply first, then the connection to the client.
    const bool passive = session.pasvListener.valid();
    // Active mode sends the preliminary reply first; with refuseData_ it is skipped and the client
    // gets only 425.
    if (!passive && !refuse && !sendReply(session, preliminary)) return false;
    SocketHandle data = refuse ? SocketHandle() : openDataConnection(session);
    // The set-up is used up whether or not the connection was made.
    session.pasvListener.reset();
    session.portTarget.reset();
    if (!data.valid()) return sendReply(session, "425 Cannot open data connection.");
    if (passive && !sendReply(session, preliminary)) return false;
    // The client has its data connection and preliminary reply but no data and no final reply.
    if (silence == Silence::AfterPreliminary) return waitForHangUp(session);

    if (verb == "LIST" && silence == Silence::MidData) {
        // Half the listing, or a few bytes of a line when there is none.
        const std::string part =
            listingBytes.empty() ? std::string("-rw-r--r-- 1 o") : listingBytes.substr(0, listingBytes.size() / 2);
        sendBytes(data.get(), part, false);
        return waitForHangUp(session);
    }
    // Reads 16 KiB chunks until at least 64 KiB have arrived, the sender pauses past ioTimeout_ or
    // closes, stores what came and then goes silent.
    if (verb == "STOR" && silence == Silence::MidData) {
        std::string received;
        std::vector<char> chunk(16 * 1024);
        while (received.size() < 64 * 1024 && waitFor(data.get(), POLLIN, ioTimeout_, stopping_) == Wait::ready) {
            const ssize_t got = ::recv(data.get(), chunk.data(), chunk.size(), 0);
            if (got <= 0) break;
            received.append(chunk.data(), static_cast<size_t>(got));
        }
        {
            std::lock_guard lock(mutex_);
            stored_[argument] = std::move(received);
        }
        return waitForHangUp(session);
    }

    // Downloads end with shutdown(SHUT_WR) so the client sees end of data before the final reply;
    // a failed delivery is noted and the final reply still follows.
    if (verb == "RETR") {
        if (!sendBytes(data.get(), *retrieved, false)) noteProblem("file " + argument + " not delivered");
        ::shutdown(data.get(), SHUT_WR);
    } else if (verb == "LIST" && generated) {
        // A client that stops reading ends the generated stream without a problem note.
        sendGenerated(data.get(), generated->first, generated->second);
        ::shutdown(data.get(), SHUT_WR);
    } else if (verb == "LIST") {
        if (!sendBytes(data.get(), listingBytes, false)) noteProblem("listing not delivered");
        ::shutdown(data.get(), SHUT_WR);
    } else {
        // STOR and APPE, with no silence in the data.
        std::string received;
        // Whole chunks are read until at least cutAfter bytes, so more can be stored: a 5000-byte
        // upload arriving at once with cutAfter 1000 stores all 5000.
        if (cutAfter > 0) {
            // Take some of the upload, then drop both connections.
            std::vector<char> chunk(64 * 1024);
            while (received.size() < cutAfter &&
                   waitFor(data.get(), POLLIN, ioTimeout_, stopping_) == Wait::ready) {
                const ssize_t got = ::recv(data.get(), chunk.data(), chunk.size(), 0);
                if (got <= 0) break;
                received.append(chunk.data(), static_cast<size_t>(got));
            }
            std::lock_guard lock(mutex_);
            stored_[argument] = std::move(received);
            // Returning false ends the session, so the control connection closes along with the
            // data connection.
            return false;
        }
        // An upload cut short or timed out is still stored as far as it arrived.
        if (!receiveToEnd(data.get(), received)) noteProblem("upload of " + argument + " not received to its end");
        std::lock_guard lock(mutex_);
        // APPE on an unknown path starts from an empty file.
        if (verb == "APPE")
            stored_[argument] += received;
        else
            stored_[argument] = std::move(received);
    }
    // The data connection is closed before the final reply goes out.
    data.reset();
    if (silence == Silence::BeforeFinal) return waitForHangUp(session);
    return sendReply(session, finalText);
}

// Builds a chunk of whole pattern copies of at least 1 MiB and sends it again and again, the last
// piece cut short: a 100-byte pattern gives 10486 copies, 1048600 bytes, and totalBytes 2500000
// goes as 1048600, 1048600 and 402800, ending mid-copy.
bool ScriptedFtpServer::sendGenerated(int fd, const std::string& pattern, size_t totalBytes) {
    // About a megabyte of whole copies, sent again and again.
    std::string chunk;
    while (chunk.size() < 1024 * 1024) chunk += pattern;
    size_t sent = 0;
    while (sent < totalBytes) {
        const size_t piece = std::min(chunk.size(), totalBytes - sent);
        // A client that stops reading has given up (or hit its limit).
        if (!sendBytes(fd, piece == chunk.size() ? chunk : chunk.substr(0, piece), false)) return false;
        sent += piece;
    }
    return true;
}

// Each piece is sent non-blocking after a POLLOUT wait; EAGAIN or EINTR retry, any other error or
// a time-out returns false. MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. In
// pieces, a 24-byte reply goes as 8 three-byte sends about 2 ms apart.
bool ScriptedFtpServer::sendBytes(int fd, const std::string& bytes, bool inPieces) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (waitFor(fd, POLLOUT, ioTimeout_, stopping_) != Wait::ready) return false;
        const size_t piece = inPieces ? std::min<size_t>(3, bytes.size() - done) : bytes.size() - done;
        const ssize_t sent = ::send(fd, bytes.data() + done, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += static_cast<size_t>(sent);
        if (inPieces) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads until the client closes the data connection, returning true then; a time-out, stop or
// error returns false with what arrived so far in received.
bool ScriptedFtpServer::receiveToEnd(int fd, std::string& received) {
    size_t rate;
    {
        std::lock_guard lock(mutex_);
        rate = uploadBytesPerSecond_;
    }
    // At a set rate, reads of a twentieth of a second's worth, each one when its time has come.
    std::vector<char> chunk(rate == 0 ? 256 * 1024 : std::max<size_t>(1, rate / 20));
    const auto start = Clock::now();
    for (;;) {
        if (rate > 0) {
            const auto due = start + std::chrono::microseconds(received.size() * 1000000 / rate);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
            if (wait.count() > 0 && !pauseFor(wait)) return false;
        }
        const Wait waited = waitFor(fd, POLLIN, ioTimeout_, stopping_);
        if (waited != Wait::ready) return false;
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        received.append(chunk.data(), static_cast<size_t>(got));
    }
}

// Sleeps in slices of at most 50 ms; the extra millisecond keeps the last slice from truncating to
// 0 ms and spinning. Returns false as soon as the server is stopping.
bool ScriptedFtpServer::pauseFor(std::chrono::milliseconds duration) const {
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) {
        if (stopping_) return false;
        std::this_thread::sleep_for(std::min(pollSlice, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            until - Clock::now() + std::chrono::milliseconds(1))));
    }
    return !stopping_;
}

// One byte per send, with a pause between bytes and none before the first: a 10-byte reply at 100
// ms a byte takes about 900 ms.
bool ScriptedFtpServer::sendTrickled(int fd, const std::string& bytes, std::chrono::milliseconds perByte) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && !pauseFor(perByte)) return false;
        if (waitFor(fd, POLLOUT, ioTimeout_, stopping_) != Wait::ready) return false;
        // A client that gave up has closed the connection: the send fails soon.
        if (::send(fd, bytes.data() + i, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return false;
    }
    return true;
}

bool ScriptedFtpServer::sendReply(Session& session, const std::string& text) {
    // A trickle for the current command, the greeting included, overrides splitReplies_.
    if (session.trickle.count() > 0) return sendTrickled(session.control.get(), wireFormOf(text), session.trickle);
    bool inPieces;
    {
        std::lock_guard lock(mutex_);
        inPieces = splitReplies_;
    }
    return sendBytes(session.control.get(), wireFormOf(text), inPieces);
}
