// Base64 (RFC 4648), for the SMTP AUTH exchange and the encoded words of
// mail headers.
#pragma once

#include <string>

std::string base64Encode(const std::string& bytes);
