// A byte stream to a child process: we write to its standard input and read
// its standard output (the SFTP client speaks to `ssh ... -s sftp` this way).
// Reads and writes wait as TcpStream's do: the stream's time-out, its
// deadline and the run's interruption bound every wait.
#pragma once

#include "platform/net/byte_stream.h"
#include "platform/net/errors.h"
#include "platform/net/tcp_stream.h"  // SocketHandle

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// The child ended by itself with a failure (a status other than 0, or a
// signal we did not send), and that broke the stream: "ssh ended with status
// 255: Connection closed by 127.0.0.1 port 2222", "ssh was ended by signal
// 9". The retry rules take it for the closed connection it is.
class EIdChildEnded : public EIdConnClosedGracefully {
public:
    // ending: "ssh ended with status 255"; lastErrorLine: the child's last
    // words on its standard error, on one line, or empty.
    EIdChildEnded(std::string ending, const std::string& lastErrorLine);
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& ending() const { return ending_; }

private:
    std::string ending_;
    std::string text_;
};

// What to start and how.
struct ProcessLaunch {
    // argv[0] is looked up in PATH; no shell ever sees the arguments.
    std::vector<std::string> argv;
    // What messages call the child ("ssh"); the file name of argv[0] when empty.
    std::string name;
    // Changes to the inherited environment: these names removed, then these
    // pairs set.
    std::vector<std::string> unsetEnvironment;
    std::vector<std::pair<std::string, std::string>> setEnvironment;
    // Where the child starts; ours when empty.
    std::string workingDirectory;
    // How long closing waits for the child to exit on its own once its input
    // is closed, and again after SIGTERM, before the next step.
    WaitLimit exitGrace{2000};
};

// Its reads, writes and waits are those of a socket (TcpStream), over the
// socket pair.
class ProcessStream : public TcpStream {
public:
    // Starts the child in a process group of its own, its standard input and
    // output one end of a socket pair (writes never raise SIGPIPE), its
    // standard error a pipe kept in errorText(). Raises EIdException "Cannot
    // start <program>: <reason>" when it cannot be started.
    explicit ProcessStream(const ProcessLaunch& launch);
    // Closes, as close() does.
    ~ProcessStream() override;
    ProcessStream(ProcessStream&&) = delete;
    ProcessStream& operator=(ProcessStream&&) = delete;

    // Closes the child's input and output, waits up to exitGrace for it to
    // exit, then sends SIGTERM to its process group, waits again, then
    // SIGKILL; the child is always reaped. Never raises; returns within about
    // twice exitGrace.
    void close() override;
    // A write to a child that has gone raises EIdChildEnded when it ended
    // with a failure, else EIdSocketError (EPIPE), and closes.
    using ByteStream::writeAll;
    void writeAll(const char* data, size_t size) override;
    // Nothing to wait for: a write to a child that has gone fails at once.
    void drain() override {}
    // A child has no address.
    Endpoint localEndpoint() const override { return {}; }
    Endpoint peerEndpoint() const override { return {}; }

    // The last bytes (up to errorTextLimit) the child wrote to its standard
    // error: ssh's own messages, for the log.
    std::string errorText() const;
    static constexpr size_t errorTextLimit = 8 * 1024;

    // Once the child has exited and is reaped: its exit code, or 128 + the
    // signal that ended it. Reaps a child that has exited without waiting.
    std::optional<int> exitStatus();
    pid_t pid() const { return pid_; }

protected:
    // At the end of the stream (or a reset one) the child is given up to
    // exitGrace to exit: when it ended with a failure, EIdChildEnded (and
    // the stream closes); one that ended with status 0, or lives on, ends
    // the stream as any peer does.
    size_t receive(char* buffer, size_t size) override;

private:
    class ErrorCollector;

    // Waits up to limit for the child to exit; whether it has been reaped.
    bool reapWithin(WaitLimit limit);
    void stopChild();
    void keepStatus(int raw);
    // Raises EIdChildEnded (closing the stream first) when the child has
    // been reaped and ended with a failure of its own.
    void raiseIfTheChildFailed();

    pid_t pid_ = -1;
    std::optional<int> rawStatus_;  // as waitpid gave it
    std::optional<int> exitStatus_;
    bool stoppedByUs_ = false;      // close() sent it a signal
    WaitLimit exitGrace_;
    std::string program_;
    std::string name_;
    std::unique_ptr<ErrorCollector> errors_;
};
