// What the launchers of the system's FTP servers (vsftpd, pure-ftpd,
// proftpd) share: free ports on loopback, the wait for a server to answer,
// and the sessions a server started, to end them by their ids.
#pragma once

#include "common_child_process.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A port nobody holds now, from the system's ephemeral range.
uint16_t freePort();
// The first of count free ports in a row, below the ephemeral range (where
// the system's own picks do not land), from a random start so servers side
// by side rarely try the same range.
uint16_t freePassiveRange(uint16_t count);
// Whether a server answers on 127.0.0.1 at port.
bool accepts(uint16_t port);
// The processes below parent, from /proc.
std::vector<pid_t> descendantsOf(pid_t parent);

// Waits, 10 s at most, until the server started as process answers at
// port; raises std::runtime_error naming it, with detail() after, when it
// ended at start-up or never answered.
void waitUntilServing(ChildProcess& process, uint16_t port, const std::string& name,
                      const std::function<std::string()>& detail);
// Stops the server and the sessions it started: processes of their own that
// outlive the listener, known by their ids only while it lives.
void stopWithSessions(std::unique_ptr<ChildProcess>& process);
