// The remote folder over FTP: FEAT once, MLSD where the server offers it
// (else CWD and LIST -a), SIZE and MDTM asked in batches, MFMT (or MDTM with
// a time) to set times, STOR (REST + STOR or APPE to go on with an upload,
// a hash command to check it), RNFR/RNTO, DELE, MKD, RMD, and in the
// one-lookup-per-file mode one LIST of each file's escaped path. Every reply
// code stays here.
#pragma once

#include "ftp/connection.h"
#include "platform/ftpclient/ftp_client.h"
#include "platform/net/retry.h"
#include "report/run_log.h"
#include "sync/remote_folder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The listings of all connections together hold no more bytes in flight.
constexpr int64_t maxListingBytesInFlight = int64_t{256} * 1024 * 1024;

// How the one-lookup-per-file mode reads the server's line about a file.
struct FileListingReading {
    bool readsLine = false;  // ftp_type 1 or 2: the Unix-style line is parsed
    int currentYear = 0;     // for dates listed without a year
};

class FtpRemoteFolder : public RemoteFolder {
public:
    // client is the run's own; log hears the connection's own lines.
    FtpRemoteFolder(TIdFTP& client, RunLog& log, RetryPolicy retry, int64_t nowUtc, FileListingReading reading = {});
    ~FtpRemoteFolder() override;

    void connect() override;
    void reconnect() override;
    bool connected() const override;
    void disconnect() override;
    void setLog(RunLog& log) override;
    std::unique_ptr<RemoteFolder> further() override;
    RemoteAbilities abilities() override;

    std::string nameOf(RemoteOperation operation, const std::string& path) const override;
    bool refusedForGood(const std::exception& failure) const override;
    Note timesNotSet(const std::string& reason) const override;

    FolderListing list(const std::string& folder) override;
    std::unordered_set<std::string> linksIn(const std::string& folder) override;
    std::vector<std::optional<int64_t>> sizesOf(const std::vector<std::string>& paths) override;
    std::vector<std::optional<int64_t>> timesOf(const std::vector<std::string>& paths) override;
    FileLookup lookUp(TFileInfo& entry, const Retrying& retrying) override;

    void makeFolder(const std::string& path) override;
    // FTP has no exclusive create: the temporary name nobody can foresee
    // stands in for it.
    std::exception_ptr upload(ReadableFile& file, const std::string& name, const UploadRequest& request,
                              const std::function<void(size_t)>& progress) override;
    std::optional<bool> sameContent(ReadableFile& file, const std::string& path, int64_t length) override;
    void readBack(const std::string& path, const Sink& sink) override;
    void rename(const std::string& from, const std::string& to) override;
    void setTime(const std::string& path, int64_t modified) override;
    void deleteFile(const std::string& path) override;
    void removeFolder(const std::string& path) override;

    // What every connection to the server shares: what FEAT said, and what
    // the server turned out not to take.
    struct Shared;

private:
    FtpRemoteFolder(std::unique_ptr<TIdFTP> owned, RunLog& log, RetryPolicy retry, std::shared_ptr<Shared> shared,
                    FileListingReading reading);

    std::unique_ptr<TIdFTP> owned_;  // a further connection's client
    TIdFTP& client_;
    RunLog* log_;
    FtpConnection connection_;
    std::shared_ptr<Shared> shared_;
    FileListingReading reading_;
    bool quietFirstConnect_ = false;  // a further connection, not yet connected
};
