// Hands a password to the askpass program that ssh starts, so it is never on
// a command line, in a file or in ssh's environment. A Unix-domain socket in
// a fresh private directory (mode 0700, under $XDG_RUNTIME_DIR or /tmp) is
// served on a thread of its own; the password goes out once, to a peer of
// our own user id whose prompt asks for a password. Yes/no questions,
// passphrases and every request after the answered one get a refusal, so ssh
// fails instead of looping or accepting. The socket and its directory go
// away with the object.
#pragma once

#include "platform/net/tcp_stream.h"  // SocketHandle

#include <atomic>
#include <string>
#include <thread>

class PasswordHandOver {
public:
    // Raises std::system_error or std::runtime_error when the socket cannot
    // be made.
    explicit PasswordHandOver(std::string password);
    PasswordHandOver(const PasswordHandOver&) = delete;
    PasswordHandOver& operator=(const PasswordHandOver&) = delete;
    ~PasswordHandOver();

    // Where the askpass program connects; not a secret.
    const std::string& socketPath() const { return socketPath_; }
    const std::string& directory() const { return directory_; }
    // Whether the password has been handed out.
    bool answered() const { return answered_.load(); }

private:
    void serve();
    void answer(int connection);

    std::string password_;
    std::string directory_;
    std::string socketPath_;
    SocketHandle listener_;
    SocketHandle stopEvent_;
    std::atomic<bool> answered_{false};
    std::thread server_;
};
