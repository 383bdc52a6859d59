// The configuration as one plain value, read by a pure function from the INI
// reader and the environment. Each subsystem is handed the part it needs.
#pragma once

#include "app/Namelists.h"
#include "sync/sync_policy.h"
#include "platform/ftpclient/ftp_client.h"
#include "platform/net/tls_stream.h"
#include "platform/system/ini_file.h"
#include "report/report_settings.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// TLS as a section of the file sets it.
struct TlsKeys {
    std::string mode;  // "none", "explicit"/"starttls", "implicit"
    TlsSettings options;
};

struct FtpSettings {
    std::string host;
    int32_t port = 21;
    std::string user;
    std::string password;
    bool passive = false;
    int32_t timeoutSeconds = 120;  // the longest wait for the server; 0 waits forever
    int32_t retries = 0;           // further tries after a transient failure
    FtpTls tls = FtpTls::None;
    TlsSettings tlsOptions;
    // protocol=sftp: the same mirror over SSH, through the user's ssh.
    bool sftp = false;
    std::string sshCommand = "ssh";
    std::string identityFile;  // as the file names it ("" ssh's own)
    std::string knownHosts;    // as the file names it ("" ssh's own)
};

struct Settings {
    std::string localRoot = "./";
    std::string ftpRoot = "/";
    FtpSettings ftp;
    SyncPolicy sync;
    LogSettings log;
    std::string dirListFileName;
    std::string recordFileName;   // the run record, replaced at the end of every run ("" none)
    std::string metricsFileName;  // the run's metrics (a .prom file), replaced alike ("" none)
    std::string onDone;           // a shell command run once the run is reported ("" none)
    MailSettings mail;
    // A setting that makes a run unsafe or meaningless: no run, this message.
    std::string refusal;
    std::vector<TFileNamePair> directoryNames;  // in the order of the file
    bool passwordInFile = false;                // the file itself holds the FTP password
    // Values that are not numbers and keys nobody reads, in words; the run
    // goes on with the defaults.
    std::vector<std::string> warnings;
};

// A variable of the environment, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> processEnvironment(const std::string& name);

// The settings of the file; nothing when it has no [ftp_host] section with
// at least one key. ORBPUSH_FTP_PASSWORD, when set, takes the place of the
// password key. defaultSender is the sender when the file names none.
std::optional<Settings> readSettings(const TIniFile& ini, const EnvironmentLookup& environment,
                                     const std::string& defaultSender);
