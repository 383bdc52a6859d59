// The SFTP transport's settings from the [ftp_host] section.
#pragma once

#include "app/settings.h"
#include "sftp/sftp_remote_folder.h"

// Key and known-hosts files are made absolute (relative to the current
// folder, "~/" to $HOME), as ssh is given them.
SftpSettings sftpSettingsOf(const FtpSettings& server, bool readsSizes);
