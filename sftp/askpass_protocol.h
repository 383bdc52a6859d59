// What the password hand-over and the askpass program say to each other
// over their Unix-domain socket: the askpass side sends ssh's prompt and
// ends its writing; the other answers '+' and the password, or '-', and
// closes. Both read with a size limit and a deadline, so neither waits on a
// stuck or hostile peer.
#pragma once

#include "platform/net/tcp_stream.h"  // SocketHandle

#include <chrono>
#include <cstddef>
#include <string>

namespace askpass_protocol {

inline constexpr char granted = '+';
inline constexpr char refused = '-';
inline constexpr std::size_t promptLimit = 4096;
inline constexpr std::size_t answerLimit = 65536;
inline constexpr std::chrono::seconds timeLimit{10};

// Whether ssh asks for a password, rather than a passphrase of a key or a
// yes/no question (such as accepting a host key).
bool looksLikePasswordPrompt(const std::string& prompt);

// Everything until the peer ends its writing; raises std::runtime_error past
// limit bytes, at the deadline, or when stopFd (if >= 0) becomes readable.
std::string readUntilEnd(int fd, std::size_t limit, std::chrono::steady_clock::time_point until, int stopFd = -1);
// Sends all of data on a socket; raises std::system_error.
void sendAll(int socket, const std::string& data);
// A connected Unix-domain stream socket; raises std::system_error.
SocketHandle connectTo(const std::string& socketPath);

}  // namespace askpass_protocol
