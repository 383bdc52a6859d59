// The address rule and the recipients text.
#include "platform/smtpclient/mail_header.h"
#include "platform/smtpclient/mail_message.h"
#include "platform/net/reply_reader.h"

namespace {

// Display names often come quoted, sometimes twice ("'Name'").
std::string withoutSurroundingQuotes(std::string name) {
    // The size check leaves a lone quote alone. The loop strips layer after layer, so "'Ann'"
    // wrapped in double quotes becomes Ann.
    while (name.size() > 1 && name.front() == name.back() && (name.front() == '"' || name.front() == '\'')) {
        name = name.substr(1, name.size() - 2);
    }
    return name;
}

}  // namespace

TIdEMailAddressItem TIdEMailAddressItem::parse(const std::string& text) {
    const std::string piece = trimControls(text);
    TIdEMailAddressItem item;
    size_t open;
    if (!piece.empty() && piece.back() == '>' && (open = piece.find('<')) != std::string::npos) {
        // "Name <addr>"
        item.Address = trimControls(piece.substr(open + 1, piece.size() - open - 2));
        item.Name = trimControls(piece.substr(0, open));
    } else if (!piece.empty() && piece.back() == ')' && (open = piece.find('(')) != std::string::npos) {
        // "addr (Name)"
        item.Name = trimControls(piece.substr(open + 1, piece.size() - open - 2));
        item.Address = trimControls(piece.substr(0, open));
    } else {
        // A bare address, and anything that closes a bracket it never opened.
        item.Address = piece;
    }
    // This runs for every branch; a bare address has an empty name, which stays empty.
    item.Name = withoutSurroundingQuotes(item.Name);
    return item;
}

std::string TIdEMailAddressItem::headerText() const {
    // Line breaks are removed from both parts so neither can end the header line.
    const std::string address = withoutLineBreaks(Address);
    const std::string name = withoutLineBreaks(Name);
    if (name.empty()) return address;
    return encodePhrase(name) + " <" + address + ">";
}

std::vector<TIdEMailAddressItem> parseRecipients(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    // Only an odd single quote means the scan is inside a quoted name. Once the quote closes, a
    // comma splits again, so "Doe, J" in quotes followed by <j@x>, then k@y, gives two pieces.
    int quotesInPiece = 0;
    for (char c : text) {
        // A comma inside "Name, First" <addr> belongs to the name.
        if (c == ',' && quotesInPiece != 1) {
            pieces.push_back(piece);
            piece.clear();
            quotesInPiece = 0;
            continue;
        }
        if (c == '"') ++quotesInPiece;
        piece += c;
    }
    // The text after the last comma is the final piece.
    pieces.push_back(piece);

    std::vector<TIdEMailAddressItem> recipients;
    for (const std::string& each : pieces) {
        std::string trimmed = trimControls(each);
        // Empty pieces, from ",," or a trailing comma, are dropped.
        if (!trimmed.empty()) recipients.push_back(TIdEMailAddressItem::parse(trimmed));
    }
    return recipients;
}
