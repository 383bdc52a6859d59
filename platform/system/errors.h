// The failures the system services raise (conversions, lists, files). Their
// message texts are the system's own: callers write them into log lines
// unchanged.
#pragma once

#include <stdexcept>
#include <string>

// A text that does not convert (a date-time that cannot be read, ...).
class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(const std::string& message) : std::runtime_error(message) {}
};

// An index outside a list: "List index out of bounds (%d)".
class EListError : public std::runtime_error {
public:
    explicit EListError(long index)
        : std::runtime_error("List index out of bounds (" + std::to_string(index) + ")") {}
};

// A file operation that failed (open, read, directory search).
class EInOutError : public std::runtime_error {
public:
    explicit EInOutError(const std::string& message) : std::runtime_error(message) {}
};
