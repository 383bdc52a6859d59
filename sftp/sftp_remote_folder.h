// The remote folder over SFTP: the user's own ssh as a child process
// (ProcessStream), our SFTP client on its standard input and output. One
// object is one ssh process; further() starts another. Host keys are checked
// strictly by ssh; a password, when one is set, reaches ssh only through
// its askpass program. Every SFTP status code stays here.
#pragma once

#include "platform/net/process_stream.h"
#include "platform/sftpclient/sftp_client.h"
#include "report/run_log.h"
#include "sftp/password_hand_over.h"
#include "sftp/ssh_command.h"
#include "sync/remote_folder.h"

#include <atomic>
#include <memory>
#include <string>

class RateLimiter;

struct SftpSettings {
    SshSettings ssh;
    std::string password;  // "" : ssh's keys and agent only (ssh.withPassword says which)
    // The longest wait for each SFTP reply; zero or less waits forever.
    WaitLimit replyTimeout{0};
    bool readsSizes = false;  // ftp_type 1 or 2: sizes are compared in the one-lookup-per-file mode
};

class SftpRemoteFolder : public RemoteFolder {
public:
    // limiter: the run's rate limit, shared by every connection (none when null).
    SftpRemoteFolder(SftpSettings settings, RunLog& log, RateLimiter* limiter);
    ~SftpRemoteFolder() override;

    void connect() override;
    // Starts ssh and sends INIT: the handshake goes on while the run walks
    // the local tree.
    void connectSoon() override;
    void reconnect() override;
    bool connected() const override;
    void disconnect() override;
    void setLog(RunLog& log) override { log_ = &log; }
    std::unique_ptr<RemoteFolder> further() override;
    // Requests of several files share one ssh: each lane is a worker's own
    // way to it, waiting only for its own replies.
    int lanes() const override { return lanesPerConnection; }
    std::unique_ptr<RemoteFolder> lane() override;
    static constexpr int lanesPerConnection = 8;
    RemoteAbilities abilities() override;

    std::string nameOf(RemoteOperation operation, const std::string& path) const override;
    bool refusedForGood(const std::exception& failure) const override;
    // Said at level 0: the comparison then falls back to the rule for
    // servers that keep upload times, which the report should show.
    Note timesNotSet(const std::string& reason) const override;

    FolderListing list(const std::string& folder) override;
    std::vector<Listed> listMany(const std::vector<std::string>& folders) override;
    std::unordered_set<std::string> linksIn(const std::string&) override { return {}; }
    std::vector<std::optional<int64_t>> sizesOf(const std::vector<std::string>& paths) override;
    std::vector<std::optional<int64_t>> timesOf(const std::vector<std::string>& paths) override;
    FileLookup lookUp(TFileInfo& entry, const Retrying& retrying) override;

    void makeFolder(const std::string& path) override;
    std::exception_ptr upload(ReadableFile& file, const std::string& name, const UploadRequest& request,
                              const std::function<void(size_t)>& progress) override;
    std::optional<bool> sameContent(ReadableFile&, const std::string&, int64_t) override { return std::nullopt; }
    void readBack(const std::string& path, const Sink& sink) override;
    void rename(const std::string& from, const std::string& to) override;
    void setTime(const std::string& path, int64_t modified) override;
    void deleteFile(const std::string& path) override;
    void removeFolder(const std::string& path) override;

    static const char* const VersionText;

    // What every connection shares: what the server turned out to offer.
    struct Shared;

private:
    struct Session;
    struct Connection;
    // owner: the connection is this object's to end (not a lane's).
    SftpRemoteFolder(SftpSettings settings, RunLog& log, RateLimiter* limiter, std::shared_ptr<Shared> shared,
                     std::shared_ptr<Connection> connection, bool owner);
    // The session to speak to, held for the length of one request;
    // EIdConnClosedGracefully when there is none that works.
    std::shared_ptr<Session> session() const;
    // Starts ssh, the client over it, and the client's INIT.
    std::shared_ptr<Session> launch() const;
    // ssh's own words about why the session ended, else failure's.
    static std::string whySshEnded(Session& session, const std::exception& failure);

    SftpSettings settings_;
    RunLog* log_;
    RateLimiter* limiter_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Connection> connection_;
    bool owner_;
    bool quietFirstConnect_ = false;
};
