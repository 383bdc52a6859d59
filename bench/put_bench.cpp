// One upload through our FTP client (TIdFTP::Put), in passive mode:
// connect and log in, STOR the file, quit.
//
//   bench_put HOST PORT USER PASSWORD LOCAL_FILE REMOTE_PATH
// Prints the time from connect to the upload's final reply.
#include "platform/ftpclient/ftp_client.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: bench_put HOST PORT USER PASSWORD LOCAL_FILE REMOTE_PATH\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    try {
        TIdFTP ftp;
        ftp.Host = argv[1];
        ftp.Port = std::atoi(argv[2]);
        ftp.User = argv[3];
        ftp.Password = argv[4];
        ftp.Passive = true;
        const auto start = std::chrono::steady_clock::now();
        ftp.Connect();
        ftp.Put(argv[5], argv[6]);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ftp.Quit();
        std::printf("put_seconds=%.6f\n", seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_put: %s\n", e.what());
        return 1;
    }
}
