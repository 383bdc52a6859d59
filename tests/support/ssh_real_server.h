// A real OpenSSH server for tests: Debian's sshd, unpacked into a cache
// folder by scripts/setup test (scripts/ssh-server fetch), never installed
// as a service. scripts/ssh-server serve runs it in the foreground on
// 127.0.0.1 at a free port, as an unprivileged user id of its own (so
// without privilege separation), for that one user, whose home is root():
// key login with the ED25519 key made here, and password login when a
// password is given (the user exists only in sshd's own mount namespace).
// Host and user keys are made with ssh-keygen for each server. That needs
// root and mount namespaces; whyItCannotRun() says what is missing (for
// GTEST_SKIP).
//
// The server and its sessions are stopped when the object goes away; it is
// killed should the test process die first.
#pragma once

#include "common_child_process.h"

#include <cstdint>
#include <memory>
#include <string>

class RealSshServer {
public:
    // Empty when the server can run here, else the reason it cannot.
    static std::string whyItCannotRun();

    // An empty password allows key login only. Raises std::runtime_error
    // when the server does not come up.
    explicit RealSshServer(const std::string& password = {});
    RealSshServer(const RealSshServer&) = delete;
    RealSshServer& operator=(const RealSshServer&) = delete;
    ~RealSshServer();

    static constexpr const char* host = "127.0.0.1";
    uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    // The served folder, the user's home, writable by the user.
    const std::string& root() const { return root_; }
    // The user's private key (no passphrase).
    const std::string& privateKeyFile() const { return userKey_; }
    // "[127.0.0.1]:PORT ssh-ed25519 AAAA...", the server's host key.
    std::string hostKeyLine() const;
    // A known_hosts file holding hostKeyLine().
    const std::string& knownHostsFile() const { return knownHosts_; }
    // A known_hosts file with another key for the same host and port.
    const std::string& wrongKnownHostsFile() const { return wrongKnownHosts_; }
    // What sshd wrote: its start-up, every connection, login and failure.
    std::string log() const;

private:
    void start(const std::string& password);

    TempDir folder_;
    std::string root_;
    std::string state_;
    std::string user_ = "orbtest";
    std::string userKey_;
    std::string knownHosts_;
    std::string wrongKnownHosts_;
    uint16_t port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};
