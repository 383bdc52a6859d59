// The main form: the configuration values, the run counters, the file list,
// the name map, the progress view and the FTP client, with the run and its
// parts. A thin front: each member hands its work to the subsystem that
// holds the logic (the walk in tree/, the connection, listing parser and
// sync pass in ftp/, the log and the report in report/).
#pragma once

#include "app/Namelists.h"
#include "app/command_line.h"
#include "app/run_files.h"
#include "app/run_outcome.h"
#include "app/settings.h"
#include "platform/net/rate_limiter.h"
#include "platform/net/retry.h"
#include "sync/remote_folder.h"
#include "sync/local_folders.h"
#include "sync/sync_policy.h"
#include "platform/ftpclient/ftp_client.h"
#include "platform/system/clock.h"
#include "platform/ui/forms.h"
#include "report/report_settings.h"
#include "tree/file_info.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <string>
#include <vector>

struct Settings;

class TMainForm : public TForm {
    RunOutcome outcome_;  // first: the counter references below refer to it

public:
    TMainForm();
    ~TMainForm() override;

    TMemo Memo1;
    TButton Button1{"IdFTP", false};
    TIdFTP IdFTP1;
    TTimer Timer1{1000};

    // How the run went, one value; the counters below are its own.
    const RunOutcome& outcome() const { return outcome_; }
    int32_t& deletedCount = outcome_.deletedCount;
    int32_t& replacedCount = outcome_.replacedCount;
    int32_t& newCount = outcome_.newCount;
    int32_t& foundCount = outcome_.foundCount;
    int32_t& failedCount = outcome_.failedCount;            // uploads and deletions that failed
    int32_t& failedFoundCount = outcome_.failedFoundCount;  // of those, the files the server had
    std::vector<TFileInfo> fileList;

    std::string localRoot;
    std::string ftpRoot;
    TFileNameList nameList;
    std::string logFileName;
    std::string dirListFileName;
    int32_t debugLevel = 0;
    int32_t ftpType = 0;
    int32_t daysToKeep = 0;
    std::string mailTo;
    std::string mailFrom;
    std::string mailHost;
    int32_t mailPort = 0;

    // Configuration (app/config.cpp).
    bool readConfig();

    // The run (app/Unit1.cpp).
    void Timer1Timer();
    void Button1Click();
    void FormClose() override;

    // The walk and the age rule.
    bool processDirectory(const std::string& localDir, const std::string& ftpDir);
    bool isOld(const TFileInfo& record, int32_t days) const;

    // The FTP connection.
    void connectFtp();
    bool disconnectFtp();
    bool createFtpDirectory(const std::string& ftpDir);

    // The listing line parser.
    void parseFileInfo(const std::string& line, TFileInfo& entry);
    void splitLine(const std::string& text, char delimiter, std::vector<std::string>& fields) const;
    int monthNumber(const std::string& name) const;

    // The sync pass.
    void syncWithFtp();

    // The configuration file's path, always absolute (below the current
    // directory when given relative).
    static std::string configPath();
    // What the command line asked for; set before the forms are created.
    static RunOptions Options;

    // The parts of the configuration the other forms and the subsystems take.
    SyncPolicy syncPolicy() const;
    LogSettings logSettings() const;
    MailSettings mailSettings() const;

private:
    void apply(const Settings& settings);
    // No run: the message on the progress view and in a box.
    void refuseRun(const std::string& message);
    // The files the run reads and writes, each by the key that names it.
    std::vector<RunFile> runFilesOf(const Settings& settings);
    // Says that the log or the directory list could not be written, once each.
    void reportFileFailures();
    // Says so on every run where TLS goes without certificate checks.
    void warnOfUncheckedCertificates();
    // Sends the report; a failure is a critical line. True when it went out.
    bool sendReport();
    // The report mail (not in a dry run), the run record, then the exit,
    // with the status the outcome gives.
    [[noreturn]] void finishRun();
    // Replaces the run record and the metrics, where they are configured;
    // says so when one cannot be written.
    void writeRunRecord(int status, bool mailSent);
    void writeRunFile(const std::string& what, const std::string& path, const std::string& text);
    // Unattended, a failure that ends the run is logged and mailed, then the
    // process ends with status 1.
    [[noreturn]] void endAfterFailure(const std::string& reason);
    // The run's own files (configuration, log, directory list), never uploaded.
    std::vector<std::pair<dev_t, ino_t>> ownFiles() const;
    // The run's time for the age rule: read once when the run starts; outside
    // a run, each call reads the clock.
    LocalDateTime runTime() const;

    std::optional<LocalDateTime> runTime_;
    RetryPolicy retry_;
    SyncPolicy sync_;  // the [sync] section; ftpType and daysToKeep live in the members above
    LocalFolderList localFolders_;  // folder mode: the walk's folders
    MailSettings mail_;
    // Warnings of the configuration that also open the log (and so the report).
    std::vector<std::string> startWarnings_;
    std::vector<std::string> fileFailuresSaid_;
    std::string recordFileName_;   // [local] record
    std::string metricsFileName_;  // [local] metrics
    std::string onDone_;           // [local] on_done
    FtpSettings server_;           // [ftp_host], for the SFTP transport
    // The run's server, over FTP or SFTP, made at its first use.
    std::unique_ptr<RemoteFolder> remote_;
    std::unique_ptr<RateLimiter> limiter_;  // [sync] rate_limit, shared by every connection
    RemoteFolder& remoteFolder();
    int64_t runStartedAtMs_ = 0;  // the run's start, for its record
};

extern TMainForm* MainForm;
