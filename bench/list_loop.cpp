// The floor for a run over an unchanged tree in the default (file) mode: what
// the program sends, and nothing more, on one control connection. It logs
// in (USER, PASS, TYPE I, SYST), sends one MKD per folder, parents first,
// whatever the reply (the walk asks for every folder it meets), then for
// each file PASV, LIST with the program's escaped blanks, and reads the
// listing to its end. Nothing is parsed beyond the reply codes and the PASV
// address.
//
//   bench_list_loop HOST PORT USER PASSWORD PATHS_FILE
// PATHS_FILE holds the files' server paths, one a line, in the walk's order;
// the folders are those that hold them, from the top one down ("/a/b/f"
// gives "/a" and "/a/b"). Prints the time from connect to the last LIST's
// final reply.
#include "platform/net/reply_reader.h"
#include "platform/net/tcp_stream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

class Control {
public:
    explicit Control(TcpStream stream) : stream_(std::move(stream)) {}
    Reply read() {
        return readReply([this] { return stream_.readLine(); });
    }
    // The command alone; its reply is read later.
    void send(const std::string& line) { stream_.writeAll(line + "\r\n"); }
    Reply command(const std::string& line) {
        send(line);
        return read();
    }

private:
    TcpStream stream_;
};

Reply expect(const Reply& reply, int low, int high, const std::string& what) {
    if (reply.code < low || reply.code > high)
        throw std::runtime_error(what + ": " + (reply.lines.empty() ? "no reply" : reply.lastLine()));
    return reply;
}

Endpoint pasvEndpoint(const std::string& line) {
    const size_t open = line.find('(');
    int n[6] = {};
    if (open == std::string::npos ||
        std::sscanf(line.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) != 6)
        throw std::runtime_error("unreadable PASV reply: " + line);
    return Endpoint{std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." +
                        std::to_string(n[3]),
                    static_cast<uint16_t>(n[4] * 256 + n[5])};
}

// The folders that hold the paths, each once, a parent before its children.
std::vector<std::string> foldersOf(const std::vector<std::string>& paths) {
    std::vector<std::string> folders;
    std::unordered_set<std::string> seen;
    for (const std::string& path : paths) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            std::string folder = path.substr(0, slash);
            if (seen.insert(folder).second) folders.push_back(std::move(folder));
        }
    }
    return folders;
}

// A blank becomes "\ ", as the program names a file to LIST.
std::string escapedBlanks(const std::string& path) {
    std::string escaped;
    for (char c : path) {
        if (c == ' ') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_list_loop HOST PORT USER PASSWORD PATHS_FILE\n");
        return 2;
    }
    std::vector<std::string> paths;
    {
        std::ifstream in(argv[5]);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) paths.push_back(line);
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        Control control(TcpStream::connect(argv[1], static_cast<uint16_t>(std::atoi(argv[2]))));
        expect(control.read(), 220, 220, "greeting");
        if (expect(control.command(std::string("USER ") + argv[3]), 230, 331, "USER").code == 331)
            expect(control.command(std::string("PASS ") + argv[4]), 230, 230, "PASS");
        expect(control.command("TYPE I"), 200, 200, "TYPE");
        control.command("SYST");

        // A folder that is there already answers with an error: ignored.
        const std::vector<std::string> folders = foldersOf(paths);
        long created = 0;
        for (const std::string& folder : folders)
            if (control.command("MKD " + folder).code == 257) ++created;

        long lines = 0;
        long missing = 0;
        std::vector<char> buffer(64 * 1024);
        for (const std::string& path : paths) {
            const Endpoint target = pasvEndpoint(expect(control.command("PASV"), 227, 227, "PASV").lastLine());
            // As the program does: the command first, then the data connection.
            control.send("LIST " + escapedBlanks(path));
            TcpStream data = TcpStream::connect(target.address, target.port);
            const Reply preliminary = control.read();
            if (preliminary.code >= 400) {
                ++missing;
                continue;
            }
            expect(preliminary, 100, 199, "LIST " + path);
            bool lineOpen = false;
            while (size_t got = data.readSome(buffer.data(), buffer.size())) {
                for (size_t i = 0; i < got; ++i) {
                    if (buffer[i] == '\n') {
                        if (lineOpen) ++lines;
                        lineOpen = false;
                    } else if (buffer[i] != '\r') {
                        lineOpen = true;
                    }
                }
            }
            if (lineOpen) ++lines;
            data.close();
            expect(control.read(), 200, 299, "LIST " + path + " final reply");
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        control.command("QUIT");
        std::printf("list_folders=%zu\nfolders_created=%ld\nlist_paths=%zu\nlist_lines=%ld\nlist_missing=%ld\n"
                    "list_seconds=%.6f\n",
                    folders.size(), created, paths.size(), lines, missing, seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_list_loop: %s\n", e.what());
        return 1;
    }
}
