// The main form: configuration, run counters, file list, name map, progress
// view and FTP client, with the run and its parts. Its member functions are
// defined by subsystem: the run and configuration in app/, the walk and the
// age rule in tree/, the connection, listing parser and sync pass in ftp/.
#pragma once

#include "app/Namelists.h"
#include "platform/forms.h"
#include "platform/ftp_client.h"
#include "tree/file_info.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class TMainForm : public TForm {
public:
    TMainForm();
    ~TMainForm() override;

    TMemo Memo1;
    TButton Button1{"IdFTP", false};
    TIdFTP IdFTP1;
    TTimer Timer1{1000};

    int32_t deletedCount = 0;
    int32_t replacedCount = 0;
    int32_t newCount = 0;
    int32_t foundCount = 0;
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

    // The walk and the age rule (tree/).
    bool processDirectory(const std::string& localDir, const std::string& ftpDir);
    bool isOld(const TFileInfo& record, int32_t days) const;

    // The FTP connection (ftp/connection.cpp).
    void connectFtp();
    bool disconnectFtp();
    bool createFtpDirectory(const std::string& ftpDir);

    // The listing line parser (ftp/listing_parser.cpp).
    void parseFileInfo(const std::string& line, TFileInfo& entry);
    void splitLine(const std::string& text, char delimiter, std::vector<std::string>& fields) const;
    int monthNumber(const std::string& name) const;

    // The sync pass (ftp/sync.cpp).
    void syncWithFtp();

    // The composed path of the configuration file.
    static std::string configPath();

private:
    // Directories being walked, from the root down, by device and inode:
    // a link back to one of them would make the walk endless.
    std::vector<std::pair<dev_t, ino_t>> walkStack_;
};

extern TMainForm* MainForm;
