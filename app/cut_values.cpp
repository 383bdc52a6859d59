#include "app/cut_values.h"

#include "platform/smtpclient/mail_message.h"
#include "platform/system/text.h"

#include <algorithm>

namespace {

bool sameRecipient(const TIdEMailAddressItem& a, const TIdEMailAddressItem& b) {
    return a.Address == b.Address && a.Name == b.Name;
}

bool sameRecipients(const std::vector<TIdEMailAddressItem>& a, const std::vector<TIdEMailAddressItem>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameRecipient);
}

// The recipient the cut fell inside would be mailed at a wrong address, so
// `to` loses it. Returns the recipients left out ("" for none).
std::string dropCutRecipient(std::string& to, const std::string& rest) {
    std::vector<TIdEMailAddressItem> kept = parseRecipients(to);
    const std::vector<TIdEMailAddressItem> all = parseRecipients(to + rest);
    if (sameRecipients(kept, all)) return "";
    // The list is read in order: the kept recipients lead the whole list,
    // and only the last of them can be one cut short.
    const bool cutInside = !kept.empty() && !sameRecipient(kept.back(), all[kept.size() - 1]);
    if (cutInside) {
        kept.pop_back();
        // Back to the comma after the last whole recipient (a comma inside a
        // quoted name is no such comma: the recipients before it differ).
        size_t comma = to.rfind(',');
        while (comma != std::string::npos && !sameRecipients(parseRecipients(to.substr(0, comma)), kept))
            comma = comma == 0 ? std::string::npos : to.rfind(',', comma - 1);
        to.resize(comma == std::string::npos ? 0 : comma);
    }
    std::string leftOut;
    for (size_t i = kept.size(); i < all.size(); ++i) {
        if (!leftOut.empty()) leftOut += ", ";
        leftOut += all[i].Address;
        if (cutInside && i == kept.size()) leftOut += " (cut at the limit)";
    }
    return leftOut;
}

}  // namespace

void noteCutValues(const TIniFile& ini, Settings& settings) {
    const std::string limit = std::to_string(TIniFile::maxValueLength);
    for (const TIniFile::CutValue& cut : ini.CutValues()) {
        const bool recipients = equalsIgnoringCase(cut.section, "mail") && equalsIgnoringCase(cut.key, "to");
        const std::string leftOut = recipients ? dropCutRecipient(settings.mail.to, cut.rest) : "";
        settings.warnings.push_back("Warning: [" + cut.section + "] " + cut.key + " is longer than " + limit +
                                    " characters; " +
                                    (leftOut.empty() ? "only its first " + limit + " are read."
                                                     : "these recipients are left out: " + leftOut));
    }
}
