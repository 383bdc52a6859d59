/*
 * The machine's host name, with "localhost" when nothing is left.
 */
#include "platform/system/host_name.h"

#include <algorithm>
#include <unistd.h>

std::string localHostName() {
    char buffer[256] = {};
    std::string name;
    // One byte is held back so the zero-filled buffer always stays terminated.
    if (::gethostname(buffer, sizeof buffer - 1) == 0) name = buffer;
    std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) <= 32 || c == 127; });
    return name.empty() ? "localhost" : name;
}
