#include "platform/net/errors.h"

EIdSocketError::EIdSocketError(int errorNumber, const std::string& description)
    : EIdException("Socket Error # " + std::to_string(errorNumber) + "\r\n" + description),
      errorNumber_(errorNumber) {}
