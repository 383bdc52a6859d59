/*
 * Builds two error messages: a socket error's number and description split by CR LF, and a list
 * error's bad index.
 */
#include "platform/errors.h"

EIdSocketError::EIdSocketError(int errorNumber, const std::string& description)
    : EIdException("Socket Error # " + std::to_string(errorNumber) + "\r\n" + description),
      errorNumber_(errorNumber) {}

EListError::EListError(long index)
    : std::runtime_error("List index out of bounds (" + std::to_string(index) + ")") {}
