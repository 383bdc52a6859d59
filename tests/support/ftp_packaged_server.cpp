#include "ftp_packaged_server.h"

#include "platform/net/tcp_stream.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace fs = std::filesystem;

namespace {

const char* const bashBinary = "/bin/bash";
const char* const setprivBinary = "/usr/bin/setpriv";
const char* const opensslBinary = "/usr/bin/openssl";
// Passive data ports of one server. A listing or a transfer takes one; a
// test with a few dozen of them stays well inside.
constexpr uint16_t passivePortCount = 32;

// The launcher that knows where the packages were unpacked and how each
// server is configured (the benchmarks start theirs through it too).
std::string launcher() {
    return fs::weakly_canonical(fs::path(ORBPUSH_TEST_SUPPORT_DIR) / "../../scripts/ftp-servers").string();
}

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

// A port nobody holds now, from the system's ephemeral range.
uint16_t freePort() {
    TcpListener listener = TcpListener::listenOn("127.0.0.1");
    return listener.endpoint().port;
}

// The first of passivePortCount free ports in a row, below the ephemeral
// range (where the system's own picks do not land), from a random start so
// servers side by side rarely try the same range.
uint16_t freePassiveRange() {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> start(20000, 30000);
    for (int attempt = 0; attempt < 50; ++attempt) {
        const auto first = static_cast<uint16_t>(start(random));
        bool allFree = true;
        for (uint16_t port = first; allFree && port < first + passivePortCount; ++port) allFree = canBind(port);
        if (allFree) return first;
    }
    throw std::runtime_error("no free range of passive ports");
}

bool accepts(uint16_t port) {
    try {
        tcpConnector().connect("127.0.0.1", port, WaitLimit{1000});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The processes below parent, from /proc.
std::vector<pid_t> descendantsOf(pid_t parent) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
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

std::string fileTextOrNothing(const std::string& path) { return fs::exists(path) ? readFile(path) : std::string(); }

}  // namespace

const char* PackagedFtpServer::nameOf(Kind kind) { return kind == Kind::PureFtpd ? "pure-ftpd" : "proftpd"; }

std::string PackagedFtpServer::whyItCannotRun(Kind kind) {
    const std::string name = nameOf(kind);
    if (::geteuid() != 0) return name + " needs root here (it confines its user to the served folder)";
    const std::string script = launcher();
    for (const std::string& tool : {std::string(bashBinary), std::string(setprivBinary), std::string(opensslBinary), script})
        if (!fs::exists(tool)) return tool + " is missing";
    // The launcher tells whether the unpacked server loads.
    ChildProcess check({bashBinary, script, "check", name});
    std::string reason;
    try {
        for (;;) reason += (reason.empty() ? "" : " ") + check.readLine(std::chrono::seconds(20));
    } catch (const std::runtime_error&) {
        // the output ended
    }
    if (check.wait(std::chrono::seconds(20)) == 0) return {};
    return reason.empty() ? name + " cannot run here (scripts/ftp-servers check " + name + ")" : reason;
}

PackagedFtpServer::PackagedFtpServer(Kind kind, const std::string& user, const std::string& password)
    : kind_(kind), root_(folder_ / "root"), state_(folder_ / "state") {
    // proftpd looks the served folder up as the user, through this one.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    makeDirs(root_);
    makeDirs(state_);
    port_ = freePort();
    const uint16_t passive = freePassiveRange();
    // setpriv: killed when the test process dies; the launcher's shell hands
    // its process over to the server, so stopping it stops the server.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        setprivBinary, "--pdeathsig", "KILL", bashBinary, launcher(), "serve", nameOf(kind), state_, root_, user,
        password, std::to_string(port_), std::to_string(passive), std::to_string(passive + passivePortCount - 1)});

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port_)) {
        bool ended = false;
        try {
            process_->wait(std::chrono::milliseconds(1));
            ended = true;
        } catch (const std::runtime_error&) {
        }
        if (ended) throw std::runtime_error(std::string(nameOf(kind)) + " ended at start-up: " + log());
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(std::string(nameOf(kind)) + " does not accept connections on port " +
                                     std::to_string(port_) + ": " + log());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PackagedFtpServer::~PackagedFtpServer() {
    // The sessions are processes of their own that outlive the listener;
    // they go with it, by their ids, known only while the listener lives.
    const std::vector<pid_t> sessions = descendantsOf(process_->pid());
    process_.reset();
    for (pid_t session : sessions) ::kill(session, SIGKILL);
}

std::string PackagedFtpServer::log() const {
    return fileTextOrNothing(state_ + "/server.out") + fileTextOrNothing(state_ + "/proftpd.log") +
           fileTextOrNothing(state_ + "/proftpd.commands.log");
}
