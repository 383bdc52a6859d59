// The process group a shell command runs in, owned from its start: ended
// and reaped on every way out.
#pragma once

#include "platform/system/shell_command.h"

#include <sys/types.h>

// How many processes of the group are alive (exited ones awaiting their
// reaper aside), or -1 when /proc cannot tell.
int liveGroupMembers(pid_t group);

class CommandGroup {
public:
    // The shell, started as the leader of a group of its own.
    explicit CommandGroup(pid_t shell) : shell_(shell) {}
    ~CommandGroup() {
        if (!reaped_) end();
    }
    CommandGroup(const CommandGroup&) = delete;
    CommandGroup& operator=(const CommandGroup&) = delete;

    // Whether the shell has exited (without waiting). It is not reaped yet:
    // while it stays a zombie its process id, which names the group, cannot
    // be given to another process.
    bool exited();
    // SIGTERM to every process of the group, SIGKILL to those left after a
    // grace, then every child of ours in the group reaped: the shell, and
    // any orphan of the group handed to us as its reaper.
    void end();
    // Once exited: how.
    ShellCommandEnd outcome() const;

private:
    void reapGroup();

    pid_t shell_;
    bool exited_ = false;
    bool reaped_ = false;
    ShellCommandEnd outcome_;
};
