// TMainForm: construction, the timer, the run and the close handler, and the
// members that hand the walk, the connection and the sync pass to their subsystems.
#include "app/Unit1.h"

#include "app/on_done.h"
#include "app/run_metrics.h"
#include "app/run_record.h"
#include "app/sftp_settings.h"
#include "platform/net/rate_limiter.h"
#include "platform/system/atomic_file.h"

#include "ftp/connection.h"
#include "ftp/ftp_remote_folder.h"
#include "ftp/listing_parser.h"
#include "ftp/listing_path.h"
#include "sftp/sftp_remote_folder.h"
#include "sync/acting.h"
#include "sync/folder_sync.h"
#include "sync/file_sync.h"
#include "platform/system/dir_search.h"
#include "platform/system/interruption.h"
#include "platform/system/locale_format.h"
#include "platform/system/run_lock.h"
#include "report/LogFileForm.h"
#include "report/Mail.h"
#include "tree/DirectoryList.h"
#include "tree/age_rule.h"
#include "tree/walker.h"

#include <algorithm>
#include <chrono>
#include <ctime>

TMainForm* MainForm = nullptr;

namespace {

int64_t epochMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the walk finds goes to the main form: folders are created on the
// server (in folder mode they are only noted: the folder pass creates the
// missing ones), files join the file list with the path the server is asked about.
class MainFormWalkSink : public WalkSink {
public:
    MainFormWalkSink(TMainForm& form, LocalFolderList* folders) : form_(form), folders_(folders) {}
    void enterDirectory(const std::string& ftpDir) override {
        if (folders_ != nullptr)
            folders_->enter(ftpDir);
        else
            form_.createFtpDirectory(ftpDir);
    }
    std::string serverName(const std::string& localName) const override { return mapName(form_.nameList, localName); }
    void addFile(TFileInfo record) override {
        if (folders_ != nullptr) folders_->addFile(form_.fileList.size());
        else record.listPath = escapeSpaces(record.remotePath);
        for (const std::string& unread : unreadFolders_)
            if (isBelow(record.remotePath, unread)) record.inUnreadFolder = true;
        form_.fileList.push_back(std::move(record));
    }
    void folderUnread(const std::string& ftpDir) override {
        if (folders_ != nullptr) folders_->markUnread(ftpDir);
        if (std::find(unreadFolders_.begin(), unreadFolders_.end(), ftpDir) != unreadFolders_.end()) return;
        unreadFolders_.push_back(ftpDir);
        // The folder's files found before the failure are the last ones recorded.
        for (auto file = form_.fileList.rbegin(); file != form_.fileList.rend() && isBelow(file->remotePath, ftpDir);
             ++file)
            file->inUnreadFolder = true;
    }

private:
    static bool isBelow(const std::string& path, const std::string& folder) {
        return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
               (path[folder.size()] == '/' || folder.back() == '/');
    }

    TMainForm& form_;
    LocalFolderList* folders_;
    std::vector<std::string> unreadFolders_;  // below these nothing is deleted
};

}  // namespace

TMainForm::TMainForm() : TForm("MainForm") {
    Timer1.OnTimer = [this] { Timer1Timer(); };
    if (Application != nullptr) Application->addTimer(&Timer1);
    readConfig();
}

TMainForm::~TMainForm() {
    if (Application != nullptr) Application->removeTimer(&Timer1);
}

void TMainForm::Timer1Timer() {
    Timer1.setEnabled(false);
    Button1Click();
}

void TMainForm::Button1Click() {
    FrontEnd* frontEnd = Application != nullptr ? &Application->frontEnd() : nullptr;
    if (frontEnd != nullptr) frontEnd->runStarted();
    runTime_ = encodeDateTime(Clock::now());
    runStartedAtMs_ = epochMilliseconds();
    for (const std::string& warning : startWarnings_) LogFile->log(0, warning);
    reportFileFailures();
    LogFile->log(0, "Processing directory " + localRoot);
    warnOfUncheckedCertificates();
    outcome_.dryRun = Options.dryRun;
    outcome_.countsMissing = sync_.listing == ListingMode::Folder && sync_.deleteMissing;
    try {
        // The ssh handshake goes on while the walk does.
        if (server_.sftp) remoteFolder().connectSoon();
        processDirectory(localRoot, ftpRoot);
        LogFile->log(0, std::to_string(fileList.size()) + " files found");
        DirectoryList->closeList();
        LogFile->log(0, "sync with ftp directory " + ftpRoot);
        syncWithFtp();
    } catch (const ERunInterrupted& interruption) {
        // The rest is skipped; the summary and the mail tell what was done.
        settleInterruption();
        DirectoryList->closeList();
        LogFile->logCritical(interruption.what());
        outcome_.interruptedBy = interruption.signal();
    } catch (const std::exception& failure) {
        // The window shows its box and waits; unattended, the reason goes to
        // the log and the mail, where somebody will read it.
        if (frontEnd == nullptr || frontEnd->waitsForUser()) throw;
        endAfterFailure(failure.what());
    }
    for (const std::string& line : summaryLines(outcome_)) LogFile->log(0, line);
    reportFileFailures();
    finishRun();
}

void TMainForm::finishRun() {
    outcome_.criticalBeforeMail = LogFile->criticalLines.size();
    bool sent = false;
    if (!Options.dryRun) {
        sent = sendReport();
        outcome_.mailFailed = !sent && !mailHost.empty();  // no mail host configured is a choice, not a failure
        outcome_.recipientsRefused = !MailDialog->refusedRecipients.empty();
    }
    outcome_.criticalLines = LogFile->criticalLines;
    if (outcome_.fatalFailure.empty()) LogFile->log(0, "done, exiting");
    const int status = exitStatus(outcome_);
    writeRunRecord(status, sent);
    if (!onDone_.empty() && !Options.dryRun)
        runOnDone(OnDoneRun{onDone_, status, recordFileName_.empty() ? "" : absolutePath(recordFileName_),
                            configPath(), std::chrono::seconds(std::max(0, mail_.timeoutSeconds))},
                  *LogFile);
    FrontEnd* frontEnd = Application != nullptr ? &Application->frontEnd() : nullptr;
    // The console says why the run failed and ends with its status.
    if (!outcome_.fatalFailure.empty()) Application->ShowException(outcome_.fatalFailure);
    // The window ends as it always has.
    Application->Halt(frontEnd != nullptr && frontEnd->waitsForUser() ? 0 : status);
}

void TMainForm::reportFileFailures() {
    // Each said once: on standard error, where a scheduler keeps it, and as
    // a critical line, so the report tells and the status is 2.
    for (const std::string* failure : {&LogFile->failure, &DirectoryList->failure}) {
        if (failure->empty() || std::find(fileFailuresSaid_.begin(), fileFailuresSaid_.end(), *failure) !=
                                    fileFailuresSaid_.end())
            continue;
        fileFailuresSaid_.push_back(*failure);
        if (Application != nullptr) Application->frontEnd().warning(*failure);
        LogFile->logCritical(*failure);
    }
}

void TMainForm::warnOfUncheckedCertificates() {
    const auto unchecked = [](const TlsSettings& options) { return !options.verify && options.fingerprint.empty(); };
    std::vector<std::string> warnings;
    if (IdFTP1.Tls != FtpTls::None && unchecked(IdFTP1.TlsOptions))
        warnings.push_back("Warning: the FTP server's certificate is not checked (tls_verify=0)");
    if (mail_.tls != SmtpTls::None && unchecked(mail_.tlsOptions))
        warnings.push_back("Warning: the mail server's certificate is not checked (tls_verify=0)");
    for (const std::string& warning : warnings) {
        Memo1.Add(warning);
        LogFile->log(0, warning);
    }
}

bool TMainForm::sendReport() {
    std::string subject = "orbPush report from " + formatShortDate(Clock::now());
    if (MailDialog->sendReport(subject, "\n")) return true;
    // No mail host is a choice, not a failure: said plainly, once.
    if (mailHost.empty())
        LogFile->log(0, "No report was mailed: [mail] host is not set");
    else
        LogFile->logCritical("Error while sending email: " + MailDialog->lastError);
    return false;
}

void TMainForm::writeRunRecord(int status, bool mailSent) {
    if (recordFileName_.empty() && metricsFileName_.empty()) return;
    RunFacts facts;
    facts.version = ORBPUSH_VERSION;
    facts.configPath = configPath();
    facts.startedAtMs = runStartedAtMs_ != 0 ? runStartedAtMs_ : epochMilliseconds();
    facts.endedAtMs = epochMilliseconds();
    facts.exitStatus = status;
    facts.localFiles = static_cast<int64_t>(fileList.size());
    facts.uploadedBytes = Memo1.figures().bytesUploaded;
    facts.mailSent = mailSent;
    if (!recordFileName_.empty()) writeRunFile("run record", recordFileName_, runRecordJson(outcome_, facts));
    if (metricsFileName_.empty()) return;
    const std::string configName = facts.configPath.substr(facts.configPath.find_last_of('/') + 1);
    const std::optional<double> lastSuccess = lastSuccessIn(readWholeFile(metricsFileName_));
    writeRunFile("metrics file", metricsFileName_, runMetricsText(outcome_, facts, configName, lastSuccess));
}

void TMainForm::writeRunFile(const std::string& what, const std::string& path, const std::string& text) {
    const std::string failure = replaceFileAtomically(path, text);
    if (failure.empty()) return;
    // After the mail: standard error and the log are where it can still be read.
    const std::string line = "Can't write the " + what + " " + path + ": " + failure;
    if (Application != nullptr) Application->frontEnd().warning(line);
    LogFile->log(0, line);
}

void TMainForm::endAfterFailure(const std::string& reason) {
    LogFile->logCritical(reason);
    outcome_.fatalFailure = reason;
    finishRun();
}

void TMainForm::FormClose() {
    if (remote_) remote_->disconnect();
    disconnectFtp();
}

LocalDateTime TMainForm::runTime() const { return runTime_ ? *runTime_ : encodeDateTime(Clock::now()); }

bool TMainForm::processDirectory(const std::string& localDir, const std::string& ftpDir) {
    const AgeRule ageRule(daysToKeep, runTime());
    MainFormWalkSink sink(*this, sync_.listing == ListingMode::Folder ? &localFolders_ : nullptr);
    TreeWalker walker(sink, ageRule, *LogFile, Memo1, *DirectoryList);
    walker.passOver(ownFiles());
    walker.leaveOut(sync_.exclude);
    walker.walk(localDir, ftpDir);
    return true;
}

std::vector<std::pair<dev_t, ino_t>> TMainForm::ownFiles() const {
    std::vector<std::pair<dev_t, ino_t>> files;
    // The record and the metrics name the configuration and hold the
    // critical lines: never published.
    std::vector<std::string> paths{configPath(), logFileName, dirListFileName, recordFileName_, metricsFileName_};
    // The run lock's file, beside the configuration or in the working folder.
    for (const std::string& lockFile : RunLock::lockFilesFor(configPath())) paths.push_back(lockFile);
    for (const std::string& path : paths) {
        if (path.empty()) continue;
        if (auto identity = identityOf(path)) files.push_back(*identity);
    }
    return files;
}

bool TMainForm::isOld(const TFileInfo& record, int32_t days) const { return ::isOld(record.localTime, days, runTime()); }

void TMainForm::connectFtp() { FtpConnection(IdFTP1, *LogFile, retry_).connect(); }

bool TMainForm::disconnectFtp() { return FtpConnection::disconnect(IdFTP1); }

bool TMainForm::createFtpDirectory(const std::string& ftpDir) {
    const SyncPolicy policy = syncPolicy();
    Acting(policy, retry_, *LogFile, *LogFile, Memo1, [](std::function<void()> note) { note(); })
        .createFolder(remoteFolder(), ftpDir);
    return true;
}

RemoteFolder& TMainForm::remoteFolder() {
    if (remote_) return *remote_;
    const SyncPolicy policy = syncPolicy();
    // One budget for every connection's uploads.
    if (policy.rateLimit > 0) limiter_ = std::make_unique<RateLimiter>(policy.rateLimit);
    if (!server_.sftp) {
        IdFTP1.Limiter = limiter_.get();
        remote_ = std::make_unique<FtpRemoteFolder>(
            IdFTP1, *LogFile, retry_, static_cast<int64_t>(std::time(nullptr)),
            FileListingReading{policy.readsListing(), decodeDateTime(runTime()).year});
        return *remote_;
    }
    remote_ = std::make_unique<SftpRemoteFolder>(sftpSettingsOf(server_, policy.readsListing()), *LogFile,
                                                 limiter_.get());
    return *remote_;
}

void TMainForm::parseFileInfo(const std::string& line, TFileInfo& entry) {
    if (!syncPolicy().readsListing()) return;
    applyListingLine(line, entry, decodeDateTime(runTime()).year, *LogFile);
}

void TMainForm::splitLine(const std::string& text, char delimiter, std::vector<std::string>& fields) const {
    fields = ::splitLine(text, delimiter);
}

int TMainForm::monthNumber(const std::string& name) const { return ::monthNumber(name); }

void TMainForm::syncWithFtp() {
    const SyncPolicy policy = syncPolicy();
    const SyncCounters counters{foundCount, newCount, replacedCount, deletedCount, failedCount, failedFoundCount,
                                outcome_.deletedMissing, outcome_.heldBack};
    RemoteFolder& remote = remoteFolder();
    if (policy.listing == ListingMode::Folder) {
        FolderSync(remote, policy, retry_, *LogFile, Memo1, counters).run(fileList, localFolders_.folders());
        return;
    }
    FileSync(remote, policy, retry_, *LogFile, Memo1, counters).run(fileList);
}
