#include "app/on_done.h"

#include "platform/system/shell_command.h"
#include "platform/system/text.h"

namespace {

// The most of its output that goes to the log: enough for any message a
// command means to give, and a command that writes without end cannot fill
// the disk with the log.
constexpr size_t logBytes = 64 * 1024;
constexpr size_t logLines = 1000;

std::string counted(int count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void runOnDone(const OnDoneRun& run, RunLog& log) {
    ShellCommandRequest request;
    request.command = run.command;
    request.set = {{"ORBPUSH_EXIT_STATUS", std::to_string(run.exitStatus)}, {"ORBPUSH_CONFIG", run.configPath}};
    if (!run.recordPath.empty()) request.set.emplace_back("ORBPUSH_RECORD", run.recordPath);
    // A command of any kind has no business with the program's secrets.
    request.unset = {"ORBPUSH_FTP_PASSWORD", "ORBPUSH_MAIL_PASSWORD", "ORBPUSH_RECORD"};
    request.bound = run.bound;
    request.maxOutputBytes = logBytes;
    request.maxOutputLines = logLines;
    const ShellCommandEnd end =
        runShellCommand(request, [&](const std::string& line) { log.log(1, "on_done: " + printableLine(line)); });
    if (end.leftOutBytes > 0)
        log.log(1, "on_done: " + std::to_string(end.leftOutBytes) + " more bytes of output were left out of the log");
    if (end.leftRunning > 0)
        log.log(0, "on_done: the command left " + counted(end.leftRunning, "process", "processes") + " running; " +
                       (end.leftRunning == 1 ? "it was" : "they were") + " ended");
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
