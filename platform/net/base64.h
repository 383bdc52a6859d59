// Base64 (RFC 4648), for the SMTP AUTH exchange.
#pragma once

#include <string>

std::string base64Encode(const std::string& bytes);
