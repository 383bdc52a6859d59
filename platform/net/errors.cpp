/*
 * Builds socket failures from an errno-style number and the system's strerror text for it.
 */
#include "platform/net/errors.h"

#include <cstring>

EIdSocketError::EIdSocketError(int errorNumber, const std::string& description)
    : EIdException("Socket Error # " + std::to_string(errorNumber) + "\r\n" + description),
      errorNumber_(errorNumber) {}

void throwSocketErrorNumber(int err) { throw EIdSocketError(err, std::strerror(err)); }
