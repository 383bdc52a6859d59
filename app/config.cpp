// TMainForm: reading the configuration file.
#include "app/Unit1.h"

#include "platform/files.h"
#include "platform/ini_file.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const configFileName = "orbPush.ini";

// The sender when the configuration names none: a local address.
std::string builtInSender() {
    std::vector<char> host(256, '\0');
    if (::gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') return "orbpush@localhost";
    return std::string("orbpush@") + host.data();
}

// The file can be read by users other than its owner.
bool readableByOthers(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace

std::string TMainForm::configPath() { return currentDirectory() + "/" + configFileName; }

bool TMainForm::readConfig() {
    const std::string path = configPath();
    TIniFile ini(path);
    Memo1.Add(path);
    if (!ini.SectionExists("ftp_host")) {
        Timer1.setEnabled(false);
        const std::string message =
            std::string("Can't open ") + configFileName + " file. Please, create one in the current directory.";
        Memo1.Add(message);
        if (Application != nullptr) Application->frontEnd().messageBox(message, "Error");
        return false;
    }

    localRoot = ini.ReadString("local", "path", "./");
    ftpRoot = ini.ReadString("ftp_host", "path", "/");
    IdFTP1.Port = ini.ReadInteger("ftp_host", "port", 21);
    IdFTP1.Host = ini.ReadString("ftp_host", "hostname", "");
    IdFTP1.User = ini.ReadString("ftp_host", "username", "");
    const std::string filePassword = ini.ReadString("ftp_host", "password", "");
    IdFTP1.Password = filePassword;
    // A scheduler can keep the password out of the file.
    if (const char* fromEnvironment = std::getenv("ORBPUSH_FTP_PASSWORD")) IdFTP1.Password = fromEnvironment;
    IdFTP1.Passive = ini.ReadInteger("ftp_host", "passive", 0) != 0;
    IdFTP1.TransferType = TIdFTPTransferType::ftBinary;
    ftpType = ini.ReadInteger("ftp_host", "ftp_type", 0);
    daysToKeep = ini.ReadInteger("ftp_host", "days_to_keep", 730);
    logFileName = ini.ReadString("local", "log", "");
    dirListFileName = ini.ReadString("local", "dir", "");
    debugLevel = ini.ReadInteger("local", "debug", 0);
    mailHost = ini.ReadString("mail", "host", "");
    mailPort = ini.ReadInteger("mail", "port", 25);
    mailTo = ini.ReadString("mail", "to", "");
    mailFrom = ini.ReadString("mail", "from", builtInSender());

    if (ini.SectionExists("ftp_directory_exceptions")) {
        for (const std::string& key : ini.ReadSection("ftp_directory_exceptions"))
            addNamePair(nameList, key, ini.ReadString("ftp_directory_exceptions", key, ""));
    }

    if (!filePassword.empty() && readableByOthers(path))
        Memo1.Add("Warning: " + path +
                  " holds the FTP password and can be read by other users; "
                  "restrict it (chmod 600) or set ORBPUSH_FTP_PASSWORD instead.");
    return true;
}
