#include "app/on_done.h"

#include "platform/system/shell_command.h"
#include "platform/system/text.h"

void runOnDone(const OnDoneRun& run, RunLog& log) {
    ShellCommandRequest request;
    request.command = run.command;
    request.set = {{"ORBPUSH_EXIT_STATUS", std::to_string(run.exitStatus)}, {"ORBPUSH_CONFIG", run.configPath}};
    if (!run.recordPath.empty()) request.set.emplace_back("ORBPUSH_RECORD", run.recordPath);
    // A command of any kind has no business with the program's secrets.
    request.unset = {"ORBPUSH_FTP_PASSWORD", "ORBPUSH_MAIL_PASSWORD", "ORBPUSH_RECORD"};
    request.bound = run.bound;
    const ShellCommandEnd end =
        runShellCommand(request, [&](const std::string& line) { log.log(1, "on_done: " + printableLine(line)); });
    switch (end.kind) {
        case ShellCommandEnd::Kind::Exited:
            if (end.code != 0) log.log(0, "The on_done command failed with status " + std::to_string(end.code));
            break;
        case ShellCommandEnd::Kind::Signalled:
            log.log(0, "The on_done command was ended by signal " + std::to_string(end.code));
            break;
        case ShellCommandEnd::Kind::TimedOut:
            log.log(0, "The on_done command did not end within " + std::to_string(run.bound.count()) +
                           " seconds and was stopped");
            break;
        case ShellCommandEnd::Kind::Interrupted:
            log.log(0, "The on_done command was stopped by signal " + std::to_string(end.code));
            break;
        case ShellCommandEnd::Kind::NotStarted:
            log.log(0, "The on_done command could not be started: " + end.problem);
            break;
    }
}
