// Reading the data address out of a server's answer to PASV. Pure text
// work, kept apart from the client so every rule can be tested alone.
#pragma once

#include "platform/net/byte_stream.h"

#include <string>

// The address and port named by the last line of a 227 reply. The six
// numbers are taken from between the first "(" and the next ")" when the line
// holds both, otherwise from the text after the line's last blank. They must
// be six decimal numbers from 0 to 255 separated by commas (blanks around a
// number are tolerated); address h1.h2.h3.h4, port p1 * 256 + p2.
// Raises EIdException when the numbers cannot be found or read.
Endpoint parsePasvReply(const std::string& lastLine);

// The port named by the last line of a 229 reply to EPSV (RFC 2428): the
// text between the first "(" and the next ")" is "|||port|", with any
// printable character in place of "|". Raises EIdException otherwise.
uint16_t parseEpsvReply(const std::string& lastLine);
