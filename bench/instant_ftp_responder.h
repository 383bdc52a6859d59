// An FTP responder that answers at once, for timing the walk alone: greeting
// 220, USER 331, PASS 230, TYPE 200, SYST 215, MKD 257, QUIT 221, anything
// else 500. No data connections. It runs in a thread of the benchmark
// process, listens on 127.0.0.1 on a port the system picks and serves one
// control connection after another until it is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class InstantFtpResponder {
public:
    InstantFtpResponder();
    ~InstantFtpResponder();
    InstantFtpResponder(const InstantFtpResponder&) = delete;
    InstantFtpResponder& operator=(const InstantFtpResponder&) = delete;

    uint16_t port() const { return port_; }
    // Commands answered so far, over all connections.
    long commands() const { return commands_.load(); }

private:
    void serve();
    void serveConnection(int fd);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> commands_{0};
    std::thread thread_;
};
