// What the launchers of the system's FTP servers (vsftpd, pure-ftpd,
// proftpd) share: free ports on loopback, the wait for a server to answer,
// and the sessions a server started, to end them by their ids.
#pragma once

#include <cstdint>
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
