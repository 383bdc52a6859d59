// Reading the configuration: the settings value, and TMainForm::readConfig,
// which puts it into the form's members and the FTP client.
#include "app/Unit1.h"
#include "app/settings.h"

#include "platform/system/files.h"
#include "platform/system/host_name.h"

#include <cstdlib>
#include <sys/stat.h>

namespace {

const char* const configFileName = "orbPush.ini";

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

std::optional<Settings> readSettings(const TIniFile& ini, const EnvironmentLookup& environment,
                                     const std::string& defaultSender) {
    if (!ini.SectionExists("ftp_host")) return std::nullopt;
    Settings s;
    s.localRoot = ini.ReadString("local", "path", "./");
    s.ftpRoot = ini.ReadString("ftp_host", "path", "/");
    s.ftp.port = ini.ReadInteger("ftp_host", "port", 21);
    s.ftp.host = ini.ReadString("ftp_host", "hostname", "");
    s.ftp.user = ini.ReadString("ftp_host", "username", "");
    s.ftp.password = ini.ReadString("ftp_host", "password", "");
    s.passwordInFile = !s.ftp.password.empty();
    // A scheduler can keep the password out of the file.
    if (std::optional<std::string> fromEnvironment = environment("ORBPUSH_FTP_PASSWORD"))
        s.ftp.password = *fromEnvironment;
    s.ftp.passive = ini.ReadInteger("ftp_host", "passive", 0) != 0;
    s.sync.ftpType = ini.ReadInteger("ftp_host", "ftp_type", 0);
    s.sync.daysToKeep = ini.ReadInteger("ftp_host", "days_to_keep", 730);
    s.log.fileName = ini.ReadString("local", "log", "");
    s.dirListFileName = ini.ReadString("local", "dir", "");
    s.log.debugLevel = ini.ReadInteger("local", "debug", 0);
    s.mail.host = ini.ReadString("mail", "host", "");
    s.mail.port = ini.ReadInteger("mail", "port", 25);
    s.mail.to = ini.ReadString("mail", "to", "");
    s.mail.from = ini.ReadString("mail", "from", defaultSender);
    if (ini.SectionExists("ftp_directory_exceptions")) {
        for (const std::string& key : ini.ReadSection("ftp_directory_exceptions"))
            s.directoryNames.push_back(TFileNamePair{key, ini.ReadString("ftp_directory_exceptions", key, "")});
    }
    return s;
}

std::string TMainForm::configPath() { return currentDirectory() + "/" + configFileName; }

bool TMainForm::readConfig() {
    const std::string path = configPath();
    TIniFile ini(path);
    Memo1.Add(path);
    const std::optional<Settings> settings = readSettings(ini, processEnvironment, "orbpush@" + localHostName());
    if (!settings) {
        Timer1.setEnabled(false);
        const std::string message =
            std::string("Can't open ") + configFileName + " file. Please, create one in the current directory.";
        Memo1.Add(message);
        if (Application != nullptr) Application->frontEnd().messageBox(message, "Error");
        return false;
    }
    apply(*settings);
    if (settings->passwordInFile && readableByOthers(path))
        Memo1.Add("Warning: " + path +
                  " holds the FTP password and can be read by other users; "
                  "restrict it (chmod 600) or set ORBPUSH_FTP_PASSWORD instead.");
    return true;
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
    ftpType = settings.sync.ftpType;
    daysToKeep = settings.sync.daysToKeep;
    logFileName = settings.log.fileName;
    dirListFileName = settings.dirListFileName;
    debugLevel = settings.log.debugLevel;
    mailHost = settings.mail.host;
    mailPort = settings.mail.port;
    mailTo = settings.mail.to;
    mailFrom = settings.mail.from;
    for (const TFileNamePair& pair : settings.directoryNames) addNamePair(nameList, pair.localName, pair.ftpName);
}

SyncPolicy TMainForm::syncPolicy() const { return SyncPolicy{ftpType, daysToKeep}; }
LogSettings TMainForm::logSettings() const { return LogSettings{logFileName, debugLevel}; }
MailSettings TMainForm::mailSettings() const { return MailSettings{mailHost, mailPort, mailTo, mailFrom}; }
