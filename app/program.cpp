#include "app/program.h"

#include "app/Unit1.h"
#include "report/LogFileForm.h"
#include "report/Mail.h"
#include "tree/DirectoryList.h"

#include <exception>

int runProgram(FrontEnd& frontEnd) {
    TApplication application(frontEnd);
    int status = 0;
    try {
        // The order is fixed: the main form reads the configuration, from which
        // the log and directory list forms take their file names.
        application.CreateForm(MainForm);
        application.CreateForm(LogFile);
        application.CreateForm(MailDialog);
        application.CreateForm(DirectoryList);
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
    return status;
}
