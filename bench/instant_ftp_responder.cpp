#include "instant_ftp_responder.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// send may write only part of the text, so the loop goes on until all of it is out, retrying after
// EINTR; MSG_NOSIGNAL makes a closed peer give false rather than SIGPIPE.
bool sendAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t sent = ::send(fd, p, left, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += sent;
        left -= static_cast<size_t>(sent);
    }
    return true;
}

std::string verbOf(const std::string& line) {
    // The verb is the text up to the first space, upper-cased so that "quit" matches QUIT; a line
    // without a space is taken whole.
    std::string verb = line.substr(0, line.find(' '));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return verb;
}

std::string answerTo(const std::string& verb) {
    if (verb == "USER") return "331 Password please.\r\n";
    if (verb == "PASS") return "230 Logged in.\r\n";
    if (verb == "TYPE") return "200 Type set.\r\n";
    if (verb == "SYST") return "215 UNIX Type: L8\r\n";
    if (verb == "MKD") return "257 Created.\r\n";
    if (verb == "QUIT") return "221 Goodbye.\r\n";
    return "500 Unknown command.\r\n";
}

}  // namespace

InstantFtpResponder::InstantFtpResponder() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a port; getsockname below reads the chosen one back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        ::close(listenFd_);
        throw std::runtime_error(std::string("listen on 127.0.0.1: ") + std::strerror(err));
    }
    // port_ is set before the thread starts, so port() is ready as soon as the constructor
    // returns.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

InstantFtpResponder::~InstantFtpResponder() {
    stop_ = true;
    // The thread is joined before listenFd_ is closed, because serve polls and accepts on that
    // descriptor.
    thread_.join();
    ::close(listenFd_);
}

void InstantFtpResponder::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Only one connection is served at a time; a second client waits in the listen backlog of
        // 8 until this one ends.
        serveConnection(fd);
        ::close(fd);
    }
}

void InstantFtpResponder::serveConnection(int fd) {
    if (!sendAll(fd, "220 Ready.\r\n")) return;
    std::string pending;
    char chunk[16 * 1024];
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 50);
        if (ready == 0) continue;
        if (ready < 0 && errno == EINTR) continue;
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        // A result of 0 means the peer closed the connection; that ends this connection and serve
        // closes the descriptor.
        if (got <= 0) return;
        pending.append(chunk, static_cast<size_t>(got));
        // Answers to every whole line received, in one send.
        std::string answers;
        bool quit = false;
        size_t start = 0;
        // Each complete line is answered. For example, pending "USER a\r\nPAS" gives one answer,
        // and "PAS" waits for the next recv.
        for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
            std::string line = pending.substr(start, lf - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string verb = verbOf(line);
            answers += answerTo(verb);
            ++commands_;
            if (verb == "QUIT") quit = true;
        }
        // Drops only the lines already answered; an unfinished line stays for the next chunk.
        pending.erase(0, start);
        if (!answers.empty() && !sendAll(fd, answers)) return;
        // QUIT ends the connection only after the whole batch is sent, so lines that followed it
        // in the same chunk are still answered.
        if (quit) return;
    }
}
