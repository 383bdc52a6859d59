#include "app/program.h"

#include "app/Unit1.h"
#include "platform/system/interruption.h"
#include "platform/system/run_lock.h"
#include "report/LogFileForm.h"
#include "report/Mail.h"
#include "tree/DirectoryList.h"

#include <exception>
#include <optional>
#include <string>

void createForms(TApplication& application) {
    application.CreateForm(MainForm);
    application.CreateForm(LogFile, [](TLogFile& form) { form.configure(MainForm->logSettings()); });
    application.CreateForm(MailDialog, [](TMailDialog& form) {
        form.settings = MainForm->mailSettings();
        // The log and the report hand each other their lines.
        form.log = LogFile;
        LogFile->report = &form;
    });
    application.CreateForm(DirectoryList, [](TDirectoryList& form) { form.configure(MainForm->dirListFileName); });
}

int runProgram(FrontEnd& frontEnd) {
    // One run per configuration: a second start would interleave on the server.
    pid_t holder = 0;
    const std::optional<RunLock> lock = RunLock::take(TMainForm::configPath(), holder);
    if (!lock) {
        const std::string message = "Another run with this configuration is in progress (process " +
                                    std::to_string(holder) + ")";
        if (frontEnd.waitsForUser())
            frontEnd.messageBox(message, "Error");
        else
            frontEnd.warning(message);
        return 3;
    }
    TApplication application(frontEnd);
    int status = 0;
    try {
        createForms(application);
        status = application.Run();
    } catch (const ProcessExit& exit) {
        status = exit.status;
    } catch (const std::exception& e) {
        // A failure while the forms are created: the forms not yet created
        // and the message loop are skipped.
        frontEnd.errorBox(e.what(), application.Title());
        status = frontEnd.waitsForUser() ? 0 : 1;
    }
    application.releaseForms();
    // A signal that came during the run's last step (the report mail) still
    // ends the run with its status, as one that came earlier does.
    if (const int signal = interruptSignal(); signal != 0 && !frontEnd.waitsForUser() && status < 128)
        status = 128 + signal;
    return status;
}
