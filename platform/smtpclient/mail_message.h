// A mail message (RFC 822) and the address texts it is filled from.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

// One address with an optional display name.
struct TIdEMailAddressItem {
    std::string Name;     // display name, without surrounding quotes; may be empty
    std::string Address;  // the bare address

    // Reads "Name <addr>", "addr (Name)" or a bare address.
    static TIdEMailAddressItem parse(const std::string& text);
    // "\"Name\" <addr>" with a display name, the bare address without one.
    // A name outside printable ASCII is written as RFC 2047 encoded words;
    // CR, LF and NUL never reach the text.
    std::string headerText() const;
};

// The recipients text: cut at commas outside double quotes, trimmed, empty
// pieces dropped, each piece read by the address rule.
std::vector<TIdEMailAddressItem> parseRecipients(const std::string& text);

class TIdMessage {
public:
    std::string Subject;
    TIdEMailAddressItem From;
    std::vector<TIdEMailAddressItem> Recipients;
    std::vector<std::string> Body;  // lines, without line ends
    // The time the Date header names; the moment the header is built when unset.
    std::optional<std::time_t> Date;

    // Splits text into Body lines at CR, LF or CR LF; a final line end adds no empty line.
    void setBodyText(const std::string& text);

    // The header as physical lines (long ones folded), without line ends:
    // From, Subject, To, Date, X-Priority, X-Mailer; empty values left out.
    std::vector<std::string> headerLines() const;
    // The header lines, an empty line and the body lines: the message as it
    // goes into DATA, before dot-stuffing.
    std::vector<std::string> messageLines() const;
};

// The identification header's value.
inline constexpr const char* mailerIdentification = "orbPush report mailer 1.0";
