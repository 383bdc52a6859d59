/*
 * Helpers for tests that start real FTP servers: they pick free loopback ports, probe whether a
 * port answers, walk /proc for a process's descendants, wait for a started server to answer and
 * stop it with its sessions. waitUntilServing polls accepts() while checking that the child still
 * runs; stopWithSessions collects descendants before it drops the process, since they can be
 * traced to its id only while it lives.
 */
#include "ftp_server_host.h"

#include "platform/net/tcp_stream.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "common_child_process.h"

namespace fs = std::filesystem;

namespace {

// True only means the port was free at this moment; the socket is closed again, so another process
// may take the port before the caller binds it.
bool canBind(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

}  // namespace

uint16_t freePort() {
    TcpListener listener = TcpListener::listenOn("127.0.0.1");
    return listener.endpoint().port;
}

uint16_t freePassiveRange(uint16_t count) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> start(20000, 30000);
    // Up to 50 random starts between 20000 and 30000; for count 16 and start 25000 ports 25000 to
    // 25015 are tried, and the first port that cannot be bound abandons that start.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto first = static_cast<uint16_t>(start(random));
        bool allFree = true;
        for (uint16_t port = first; allFree && port < first + count; ++port) allFree = canBind(port);
        if (allFree) return first;
    }
    throw std::runtime_error("no free range of passive ports");
}

bool accepts(uint16_t port) {
    try {
        // Any failure, including the one-second limit passing, counts as not answering.
        tcpConnector().connect("127.0.0.1", port, WaitLimit{1000});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<pid_t> descendantsOf(pid_t parent) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = readFile(entry.path().string() + "/stat");
        } catch (const std::exception&) {
            continue;  // gone meanwhile
        }
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid) children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> waiting{parent};
    // A depth-first walk of the parent map yields children, grandchildren and further down.
    while (!waiting.empty()) {
        const pid_t next = waiting.back();
        waiting.pop_back();
        for (pid_t child : children[next]) {
            found.push_back(child);
            waiting.push_back(child);
        }
    }
    return found;
}

void waitUntilServing(ChildProcess& process, uint16_t port, const std::string& name,
                      const std::function<std::string()>& detail) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port)) {
        bool ended = false;
        try {
            // A wait of 1 ms that throws std::runtime_error is taken to mean the process still
            // runs; returning means it has ended.
            process.wait(std::chrono::milliseconds(1));
            ended = true;
        } catch (const std::runtime_error&) {
        }
        if (ended) throw std::runtime_error(name + " ended at start-up" + detail());
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(name + " does not accept connections on port " + std::to_string(port) + detail());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stopWithSessions(std::unique_ptr<ChildProcess>& process) {
    // Gathered first: once the server is gone its sessions are no longer found below its id.
    const std::vector<pid_t> sessions = descendantsOf(process->pid());
    process.reset();
    for (pid_t session : sessions) ::kill(session, SIGKILL);
}
