/*
 * Maps the [ftp_host] FtpSettings onto SftpSettings for the SSH transport, turning the key and
 * known-hosts paths into absolute paths on the way.
 */
#include "app/sftp_settings.h"

#include "platform/system/files.h"

#include <cstdlib>

namespace {

std::string fileForSsh(const std::string& path) {
    // An empty path stays empty, so ssh keeps its own default file.
    if (path.empty()) return path;
    // Only a leading "~/" is expanded; with HOME unset or empty the path goes on to absolutePath
    // instead.
    if (path.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        if (home != nullptr && *home != '\0') return std::string(home) + path.substr(1);
    }
    return absolutePath(path);
}

}  // namespace

SftpSettings sftpSettingsOf(const FtpSettings& server, bool readsSizes) {
    SftpSettings settings;
    settings.ssh.sshCommand = server.sshCommand;
    settings.ssh.host = server.host;
    settings.ssh.port = server.port;
    settings.ssh.user = server.user;
    settings.ssh.identityFile = fileForSsh(server.identityFile);
    settings.ssh.knownHostsFile = fileForSsh(server.knownHosts);
    // ssh's connect and keep-alives; with 0 (replies awaited forever) ssh
    // still notices a dead server, at the default's pace.
    settings.ssh.timeoutSeconds = server.timeoutSeconds > 0 ? server.timeoutSeconds : 120;
    settings.password = server.password;
    // A password is handed on only when the settings give one.
    settings.ssh.withPassword = !server.password.empty();
    // The reply timeout keeps the raw value, so 0 still means waiting forever here, while ssh's
    // own timeout above gets 120 in that case.
    settings.replyTimeout = std::chrono::seconds(server.timeoutSeconds);
    settings.readsSizes = readsSizes;
    return settings;
}
