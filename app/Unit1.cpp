// TMainForm: construction, the timer, the run and the close handler.
#include "app/Unit1.h"

#include "platform/locale_format.h"
#include "report/LogFileForm.h"
#include "report/Mail.h"
#include "tree/DirectoryList.h"

TMainForm* MainForm = nullptr;

TMainForm::TMainForm() : TForm("MainForm") {
    Timer1.OnTimer = [this] { Timer1Timer(); };
    if (Application != nullptr) Application->addTimer(&Timer1);
    readConfig();
    deletedCount = 0;
    replacedCount = 0;
    newCount = 0;
    foundCount = 0;
}

TMainForm::~TMainForm() {
    if (Application != nullptr) Application->removeTimer(&Timer1);
}

void TMainForm::Timer1Timer() {
    Timer1.setEnabled(false);
    Button1Click();
}

void TMainForm::Button1Click() {
    if (Application != nullptr) Application->frontEnd().runStarted();
    LogFile->log(0, "Processing directory " + localRoot);
    processDirectory(localRoot, ftpRoot);
    LogFile->log(0, std::to_string(fileList.size()) + " files found");
    DirectoryList->closeList();
    LogFile->log(0, "sync with ftp directory " + ftpRoot);
    syncWithFtp();
    LogFile->log(0, "deleted from FTP: " + std::to_string(deletedCount));
    LogFile->log(0, "new files uploaded to FTP: " + std::to_string(newCount));
    LogFile->log(0, "replaced files on FTP: " + std::to_string(replacedCount));
    LogFile->log(0, "already on FTP: " + std::to_string(foundCount - deletedCount - replacedCount));
    std::string subject = "orbPush report from " + formatShortDate(Clock::now());
    if (!MailDialog->sendReport(subject, "\n")) LogFile->logCritical("Error while sending email: " + MailDialog->lastError);
    LogFile->log(0, "done, exiting");
    Application->Halt(0);
}

void TMainForm::FormClose() { disconnectFtp(); }
