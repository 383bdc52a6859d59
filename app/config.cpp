// Reading the configuration: the settings value, and TMainForm::readConfig,
// which puts it into the form's members and the FTP client.
#include "app/Unit1.h"
#include "app/cut_values.h"
#include "app/run_files.h"
#include "app/settings.h"
#include "platform/system/run_lock.h"

#include "platform/system/files.h"
#include "platform/system/host_name.h"
#include "platform/system/text.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const configFileName = "orbPush.ini";

// Why an existing file cannot be read (an errno), or 0 when it can be read
// or is not there at all.
int unreadableReason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// The file can be read by users other than its owner.
bool readableByOthers(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace

std::optional<std::string> processEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

namespace {

// The keys each section of the file knows; others are likely typing errors.
const std::map<std::string, std::set<std::string>>& knownKeys() {
    static const std::map<std::string, std::set<std::string>> keys = {
        {"local", {"path", "log", "dir", "debug", "record", "metrics", "on_done"}},
        {"ftp_host",
         {"path", "port", "hostname", "username", "password", "passive", "ftp_type", "days_to_keep", "timeout",
          "retries", "tls", "tls_verify", "tls_ca_file", "tls_fingerprint", "protocol", "identity_file", "known_hosts",
          "ssh_command"}},
        {"sync",
         {"listing", "connections", "temp_upload", "delete_missing", "exclude", "max_delete", "max_delete_percent",
          "resume", "rate_limit"}},
        {"mail",
         {"host", "port", "to", "from", "timeout", "retries", "tls", "tls_verify", "tls_ca_file", "tls_fingerprint",
          "username", "password"}},
    };
    return keys;
}

// Reads an integer, noting a value that does not read as a number (an empty
// one gives the default quietly, as documented).
int32_t readInteger(const TIniFile& ini, const std::string& section, const std::string& key, int32_t defaultValue,
                    std::vector<std::string>& warnings) {
    const std::string text = ini.ReadString(section, key, "");
    if (text.empty()) return defaultValue;
    if (std::optional<int32_t> value = readIniInteger(text)) return *value;
    warnings.push_back("Warning: [" + section + "] " + key + "=" + text + " is not a number; " +
                       std::to_string(defaultValue) + " is used.");
    return defaultValue;
}

void noteUnknownKeys(const TIniFile& ini, std::vector<std::string>& warnings) {
    for (const auto& [section, keys] : knownKeys()) {
        for (const std::string& key : ini.ReadSection(section)) {
            // Key names match without regard to letter case, as the reader matches them.
            if (std::any_of(keys.begin(), keys.end(),
                            [&key](const std::string& known) { return equalsIgnoringCase(known, key); }))
                continue;
            warnings.push_back("Warning: [" + section + "] " + key + "=" + ini.ReadString(section, key, "") +
                               " is not a known key; it is ignored.");
        }
    }
}

// The certificate checks of a section. A fingerprint that cannot be read
// refuses the run: ignoring it would trust any certificate.
TlsSettings readTlsOptions(const TIniFile& ini, const std::string& section, std::vector<std::string>& warnings,
                           std::string& refusal) {
    TlsSettings options;
    options.verify = readInteger(ini, section, "tls_verify", 1, warnings) != 0;
    options.caFile = ini.ReadString(section, "tls_ca_file", "");
    const std::string fingerprint = ini.ReadString(section, "tls_fingerprint", "");
    if (!fingerprint.empty()) {
        try {
            options.fingerprint = normalisedFingerprint(fingerprint);
        } catch (const std::exception& e) {
            if (refusal.empty()) refusal = "[" + section + "] tls_fingerprint: " + e.what();
        }
    }
    return options;
}

// The TLS mode of a section: one of the given words (letter case aside). A
// word nobody knows refuses the run rather than falling back to plain text.
int readTlsMode(const TIniFile& ini, const std::string& section, const std::vector<std::string>& words,
                std::string& refusal) {
    const std::string text = ini.ReadString(section, "tls", "none");
    for (size_t i = 0; i < words.size(); ++i)
        if (equalsIgnoringCase(text, words[i]) || (i == 0 && text.empty())) return static_cast<int>(i);
    if (refusal.empty())
        refusal = "[" + section + "] tls=" + text + " is not one of " + words[0] + ", " + words[1] + ", " + words[2];
    return 0;
}

// A time-out below zero has no meaning: the default, with a warning.
int32_t readTimeout(const TIniFile& ini, const std::string& section, std::vector<std::string>& warnings) {
    const int32_t seconds = readInteger(ini, section, "timeout", 120, warnings);
    if (seconds >= 0) return seconds;
    warnings.push_back("Warning: [" + section + "] timeout=" + std::to_string(seconds) + " is below 0; 120 is used.");
    return 120;
}

// The server names of [ftp_directory_exceptions]. A name that climbs out of
// the server folder or holds a path, and two local folders that would share
// one server name (each run would delete the other's files), refuse the run.
void readDirectoryNames(const TIniFile& ini, Settings& s) {
    const std::string section = "ftp_directory_exceptions";
    if (!ini.SectionExists(section)) return;
    for (const std::string& key : ini.ReadSection(section)) {
        const std::string name = ini.ReadString(section, key, "");
        // An empty name would put the folder's files in its parent's server folder.
        if (s.refusal.empty() && (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos))
            s.refusal = "[" + section + "] " + key + "=" + name + ": a server name may not be empty, . or .. or hold /";
        for (const TFileNamePair& earlier : s.directoryNames) {
            // Servers that ignore letter case would take both for one folder.
            if (s.refusal.empty() && equalsIgnoringCase(earlier.ftpName, name))
                s.refusal = "[" + section + "] " + earlier.localName + " and " + key +
                            " map to the same server name " + name;
        }
        s.directoryNames.push_back(TFileNamePair{key, name});
    }
}

// The [sync] section: how the server is compared and what a run may change.
void readSyncSection(const TIniFile& ini, Settings& s) {
    std::vector<std::string>& w = s.warnings;
    SyncPolicy& sync = s.sync;
    const std::string listing = ini.ReadString("sync", "listing", "file");
    if (listing.empty() || equalsIgnoringCase(listing, "file"))
        sync.listing = ListingMode::File;
    else if (equalsIgnoringCase(listing, "folder"))
        sync.listing = ListingMode::Folder;
    else if (s.refusal.empty())
        s.refusal = "[sync] listing=" + listing + " is not one of file, folder";
    const int32_t connections = readInteger(ini, "sync", "connections", 1, w);
    sync.connections = std::clamp(connections, 1, 16);
    if (sync.connections != connections)
        w.push_back("Warning: [sync] connections=" + std::to_string(connections) + " is outside 1 to 16; " +
                    std::to_string(sync.connections) + " is used.");
    sync.tempUpload = readInteger(ini, "sync", "temp_upload", 1, w) != 0;
    sync.deleteMissing = readInteger(ini, "sync", "delete_missing", 0, w) != 0;
    sync.resume = readInteger(ini, "sync", "resume", 1, w) != 0;
    const int32_t rateLimit = readInteger(ini, "sync", "rate_limit", 0, w);
    if (rateLimit < 0)
        w.push_back("Warning: [sync] rate_limit=" + std::to_string(rateLimit) + " is below 0; no limit is used.");
    sync.rateLimit = int64_t{std::max(0, rateLimit)} * 1024;
    sync.exclude = ExcludeRule::parse(ini.ReadString("sync", "exclude", ""));
    const std::string maxDelete = ini.ReadString("sync", "max_delete", "");
    if (!maxDelete.empty()) {
        const std::optional<int32_t> cap = readIniInteger(maxDelete);
        // A cap that cannot be read must not mean "no cap".
        if ((!cap || *cap < 0) && s.refusal.empty())
            s.refusal = "[sync] max_delete=" + maxDelete + " is not a number of 0 or more";
        if (cap && *cap >= 0) sync.maxDelete = *cap;
    }
    const std::string percent = ini.ReadString("sync", "max_delete_percent", "");
    if (!percent.empty()) {
        const std::optional<int32_t> share = readIniInteger(percent);
        // Like the cap: a share that cannot be read must not turn the check off.
        if ((!share || *share < 0 || *share > 100) && s.refusal.empty())
            s.refusal = "[sync] max_delete_percent=" + percent + " is not a number from 0 to 100";
        if (share && *share >= 0 && *share <= 100) sync.maxDeletePercent = *share;
    }
    if (sync.listing == ListingMode::File) {
        for (const char* key : {"connections", "temp_upload", "delete_missing", "max_delete_percent", "resume"})
            if (!ini.ReadString("sync", key, "").empty())
                w.push_back(std::string("Warning: [sync] ") + key + " works only with listing=folder; it is ignored.");
    }
}

}  // namespace

std::optional<Settings> readSettings(const TIniFile& ini, const EnvironmentLookup& environment,
                                     const std::string& defaultSender) {
    if (!ini.SectionExists("ftp_host")) return std::nullopt;
    Settings s;
    std::vector<std::string>& w = s.warnings;
    s.localRoot = ini.ReadString("local", "path", "./");
    s.ftpRoot = ini.ReadString("ftp_host", "path", "/");
    const std::string protocol = ini.ReadString("ftp_host", "protocol", "ftp");
    s.ftp.sftp = equalsIgnoringCase(protocol, "sftp");
    if (!s.ftp.sftp && !protocol.empty() && !equalsIgnoringCase(protocol, "ftp") && s.refusal.empty())
        s.refusal = "[ftp_host] protocol=" + protocol + " is not one of ftp, sftp";
    if (s.ftp.sftp) {
        // ssh brings its own encryption and data channel.
        for (const char* key : {"tls", "tls_verify", "tls_ca_file", "tls_fingerprint", "passive"})
            if (!ini.ReadString("ftp_host", key, "").empty())
                w.push_back(std::string("Warning: [ftp_host] ") + key + " works only with protocol=ftp; it is ignored.");
        s.ftp.sshCommand = ini.ReadString("ftp_host", "ssh_command", "ssh");
        if (s.ftp.sshCommand.empty()) s.ftp.sshCommand = "ssh";
        s.ftp.identityFile = ini.ReadString("ftp_host", "identity_file", "");
        s.ftp.knownHosts = ini.ReadString("ftp_host", "known_hosts", "");
    } else {
        s.ftp.tls = static_cast<FtpTls>(readTlsMode(ini, "ftp_host", {"none", "explicit", "implicit"}, s.refusal));
        s.ftp.tlsOptions = readTlsOptions(ini, "ftp_host", w, s.refusal);
        for (const char* key : {"identity_file", "known_hosts", "ssh_command"})
            if (!ini.ReadString("ftp_host", key, "").empty())
                w.push_back(std::string("Warning: [ftp_host] ") + key + " works only with protocol=sftp; it is ignored.");
    }
    // Implicit TLS has a port of its own, and so has SSH.
    s.ftp.port = readInteger(ini, "ftp_host", "port", s.ftp.sftp ? 22 : s.ftp.tls == FtpTls::Implicit ? 990 : 21, w);
    s.ftp.host = ini.ReadString("ftp_host", "hostname", "");
    s.ftp.user = ini.ReadString("ftp_host", "username", "");
    s.ftp.password = ini.ReadString("ftp_host", "password", "");
    s.passwordInFile = !s.ftp.password.empty();
    // A scheduler can keep the password out of the file.
    if (std::optional<std::string> fromEnvironment = environment("ORBPUSH_FTP_PASSWORD"))
        s.ftp.password = *fromEnvironment;
    s.ftp.passive = readInteger(ini, "ftp_host", "passive", 0, w) != 0;
    s.sync.ftpType = readInteger(ini, "ftp_host", "ftp_type", 0, w);
    s.sync.daysToKeep = readInteger(ini, "ftp_host", "days_to_keep", 730, w);
    s.ftp.timeoutSeconds = readTimeout(ini, "ftp_host", w);
    s.ftp.retries = readInteger(ini, "ftp_host", "retries", 0, w);
    s.log.fileName = ini.ReadString("local", "log", "");
    s.dirListFileName = ini.ReadString("local", "dir", "");
    s.recordFileName = ini.ReadString("local", "record", "");
    s.metricsFileName = ini.ReadString("local", "metrics", "");
    s.onDone = ini.ReadString("local", "on_done", "");
    if (!s.metricsFileName.empty() &&
        (s.metricsFileName.size() < 5 || s.metricsFileName.compare(s.metricsFileName.size() - 5, 5, ".prom") != 0))
        s.warnings.push_back("Warning: [local] metrics=" + s.metricsFileName +
                             " does not end in .prom, which node_exporter's textfile collector reads only");
    s.log.debugLevel = readInteger(ini, "local", "debug", 0, w);
    s.mail.host = ini.ReadString("mail", "host", "");
    s.mail.tls = static_cast<SmtpTls>(readTlsMode(ini, "mail", {"none", "starttls", "implicit"}, s.refusal));
    s.mail.tlsOptions = readTlsOptions(ini, "mail", w, s.refusal);
    s.mail.port = readInteger(ini, "mail", "port", s.mail.tls == SmtpTls::Implicit ? 465 : 25, w);
    s.mail.username = ini.ReadString("mail", "username", "");
    s.mail.password = ini.ReadString("mail", "password", "");
    s.passwordInFile = s.passwordInFile || !s.mail.password.empty();
    if (std::optional<std::string> fromEnvironment = environment("ORBPUSH_MAIL_PASSWORD"))
        s.mail.password = *fromEnvironment;
    s.mail.timeoutSeconds = readTimeout(ini, "mail", w);
    s.mail.retries = readInteger(ini, "mail", "retries", 0, w);
    s.mail.to = ini.ReadString("mail", "to", "");
    s.mail.from = ini.ReadString("mail", "from", defaultSender);
    readDirectoryNames(ini, s);
    readSyncSection(ini, s);
    noteCutValues(ini, s);
    noteUnknownKeys(ini, w);
    return s;
}

RunOptions TMainForm::Options;

std::string TMainForm::configPath() {
    const std::string& given = Options.configFile;
    if (given.empty()) return currentDirectory() + "/" + configFileName;
    // Relative to the current directory, as every other path of the run.
    return given[0] == '/' ? given : currentDirectory() + "/" + given;
}

bool TMainForm::readConfig() {
    const std::string path = configPath();
    const std::string name = Options.configFile.empty() ? std::string(configFileName) : Options.configFile;
    // A file that is there but cannot be read needs another remedy than a missing one.
    if (const int error = unreadableReason(path); error != 0) {
        Memo1.Add(path);
        refuseRun("Can't read " + name + ": " + std::strerror(error));
        return false;
    }
    TIniFile ini(path);
    Memo1.Add(path);
    std::optional<Settings> settings = readSettings(ini, processEnvironment, "orbpush@" + localHostName());
    if (!settings) {
        refuseRun("Can't open " + name + " file. Please, create one in the current directory.");
        return false;
    }
    // Without it the local folder is the current one and no log is kept: a
    // section lost to a typing error must not pass unseen.
    if (!ini.SectionExists("local")) {
        const std::string warning = "No [local] section in " + name;
        settings->warnings.push_back(warning);
        startWarnings_.push_back(warning);
    }
    for (const std::string& warning : settings->warnings) {
        if (Application != nullptr) Application->frontEnd().warning(warning);
    }
    // Zero or less would make every file old, and every server copy of one
    // would be deleted.
    if (settings->sync.daysToKeep < 1) {
        refuseRun("days_to_keep must be at least 1");
        return false;
    }
    if (!settings->refusal.empty()) {
        refuseRun(settings->refusal);
        return false;
    }
    if (const std::string clash = sameFileRefusal(runFilesOf(*settings), fileIdOf); !clash.empty()) {
        refuseRun(clash);
        return false;
    }
    apply(*settings);
    if (settings->passwordInFile && readableByOthers(path))
        Memo1.Add("Warning: " + path +
                  " holds a password and can be read by other users; "
                  "restrict it (chmod 600) or set ORBPUSH_FTP_PASSWORD and ORBPUSH_MAIL_PASSWORD instead.");
    return true;
}

std::vector<RunFile> TMainForm::runFilesOf(const Settings& settings) {
    const auto absolute = [](const std::string& path) { return path.empty() ? path : absolutePath(path); };
    std::vector<RunFile> files{{"the configuration", configPath()}};
    for (const std::string& lockFile : RunLock::lockFilesFor(configPath())) files.push_back({"the run lock", lockFile});
    files.push_back({"[local] log", absolute(settings.log.fileName)});
    files.push_back({"[local] dir", absolute(settings.dirListFileName)});
    files.push_back({"[local] record", absolute(settings.recordFileName)});
    files.push_back({"[local] metrics", absolute(settings.metricsFileName)});
    return files;
}

void TMainForm::refuseRun(const std::string& message) {
    Timer1.setEnabled(false);
    Memo1.Add(message);
    if (Application != nullptr) Application->frontEnd().messageBox(message, "Error");
}

void TMainForm::apply(const Settings& settings) {
    localRoot = settings.localRoot;
    ftpRoot = settings.ftpRoot;
    IdFTP1.Host = settings.ftp.host;
    IdFTP1.Port = settings.ftp.port;
    IdFTP1.User = settings.ftp.user;
    IdFTP1.Password = settings.ftp.password;
    IdFTP1.Passive = settings.ftp.passive;
    IdFTP1.TransferType = TIdFTPTransferType::ftBinary;
    IdFTP1.Timeout = std::chrono::seconds(std::max(0, settings.ftp.timeoutSeconds));
    IdFTP1.Tls = settings.ftp.tls;
    IdFTP1.TlsOptions = settings.ftp.tlsOptions;
    retry_ = RetryPolicy{std::max(0, settings.ftp.retries)};
    sync_ = settings.sync;
    ftpType = settings.sync.ftpType;
    daysToKeep = settings.sync.daysToKeep;
    logFileName = settings.log.fileName;
    dirListFileName = settings.dirListFileName;
    recordFileName_ = settings.recordFileName;
    metricsFileName_ = settings.metricsFileName;
    onDone_ = settings.onDone;
    server_ = settings.ftp;
    debugLevel = settings.log.debugLevel;
    mailHost = settings.mail.host;
    mailPort = settings.mail.port;
    mailTo = settings.mail.to;
    mailFrom = settings.mail.from;
    mail_ = settings.mail;
    for (const TFileNamePair& pair : settings.directoryNames) addNamePair(nameList, pair.localName, pair.ftpName);
}

SyncPolicy TMainForm::syncPolicy() const {
    SyncPolicy policy = sync_;
    policy.ftpType = ftpType;
    policy.daysToKeep = daysToKeep;
    policy.dryRun = Options.dryRun;
    return policy;
}
LogSettings TMainForm::logSettings() const { return LogSettings{logFileName, debugLevel}; }
MailSettings TMainForm::mailSettings() const {
    MailSettings settings = mail_;
    settings.host = mailHost;
    settings.port = mailPort;
    settings.to = mailTo;
    settings.from = mailFrom;
    return settings;
}
