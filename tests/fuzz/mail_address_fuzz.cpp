// The recipients text, the address rule and the header of a report mail,
// over arbitrary subject, sender, recipients and body texts.
//
// What must hold whatever the texts are:
// - reading recipients and addresses never raises;
// - no header line holds CR, LF or NUL, so no text can add a header line;
// - continuation lines start with a blank and no line is blank only;
// - the lines of one field, joined again, give "Name: value" unchanged;
// - a line longer than 78 characters holds a single word that cannot be cut,
//   (or blanks only), every word of the subject and of a display name fits a line of its own,
//   and only an address (written as given) makes a line longer than 998;
// - the subject and every display name decode back to the text they came
//   from (encoded words or a quoted string), each encoded word at most 75
//   characters and, for UTF-8, whole characters;
// - the body splits into lines without line ends that give the text back.
#include "fuzz_check.h"
#include "platform/smtpclient/mail_header.h"
#include "platform/smtpclient/mail_message.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::optional<std::string> fromBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        unsigned value = 0;
        int padding = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            size_t digit = 0;
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++padding;
            } else if (padding > 0 || (digit = alphabet.find(c)) == std::string::npos) {
                return std::nullopt;
            }
            value = value << 6 | static_cast<unsigned>(digit);
        }
        out += static_cast<char>(value >> 16 & 0xFF);
        if (padding < 2) out += static_cast<char>(value >> 8 & 0xFF);
        if (padding < 1) out += static_cast<char>(value & 0xFF);
    }
    return out;
}

// The text of one "=?charset?B?...?=" word, checked as it is decoded.
std::optional<std::string> decodedWord(const std::string& word) {
    for (const std::string charset : {"UTF-8", "ISO-8859-1"}) {
        const std::string prefix = "=?" + charset + "?B?";
        if (word.size() < prefix.size() + 2 || word.compare(0, prefix.size(), prefix) != 0 ||
            word.compare(word.size() - 2, 2, "?=") != 0)
            continue;
        check(word.size() <= 75, "an encoded word is at most 75 characters");
        std::optional<std::string> bytes = fromBase64(word.substr(prefix.size(), word.size() - prefix.size() - 2));
        check(bytes.has_value(), "an encoded word holds base64");
        check(!bytes->empty(), "an encoded word holds something");
        if (charset == "UTF-8") check(isValidUtf8(*bytes), "a UTF-8 word holds whole characters");
        return bytes;
    }
    return std::nullopt;
}

// Unstructured text as a reader sees it: encoded words decoded, the blanks
// between two neighbouring encoded words dropped.
std::string decodedText(const std::string& value) {
    std::string out;
    std::string pendingBlanks;
    bool lastWasEncoded = false;
    size_t pos = 0;
    while (pos < value.size()) {
        if (isBlank(value[pos])) {
            pendingBlanks += value[pos++];
            continue;
        }
        size_t end = pos;
        while (end < value.size() && !isBlank(value[end])) ++end;
        const std::string word = value.substr(pos, end - pos);
        pos = end;
        const std::optional<std::string> decoded = decodedWord(word);
        if (!(decoded && lastWasEncoded)) out += pendingBlanks;
        pendingBlanks.clear();
        out += decoded ? *decoded : word;
        lastWasEncoded = decoded.has_value();
    }
    return out + pendingBlanks;
}

// A display name as written in a header: a quoted string or encoded words.
std::string decodedPhrase(const std::string& phrase) {
    if (phrase.empty() || phrase.front() != '"') {
        // Encoded words only, joined by single blanks.
        std::string out;
        size_t pos = 0;
        while (pos <= phrase.size()) {
            size_t end = phrase.find(' ', pos);
            if (end == std::string::npos) end = phrase.size();
            const std::optional<std::string> decoded = decodedWord(phrase.substr(pos, end - pos));
            check(decoded.has_value(), "a name that is not quoted is encoded words");
            out += *decoded;
            pos = end + 1;
        }
        return out;
    }
    check(phrase.size() >= 2 && phrase.back() == '"', "a quoted name ends with its quote");
    std::string out;
    for (size_t i = 1; i + 1 < phrase.size(); ++i) {
        char c = phrase[i];
        check(c != '"', "a quote inside a quoted name is escaped");
        if (c == '\\') {
            check(i + 2 < phrase.size(), "an escape has a character after it");
            c = phrase[++i];
        }
        out += c;
    }
    return out;
}

size_t longestWord(const std::string& text) {
    size_t longest = 0;
    size_t run = 0;
    for (char c : text) {
        run = isBlank(c) ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

void checkAddressItem(const TIdEMailAddressItem& item) {
    const std::string text = item.headerText();
    check(text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos, "an address text holds no line break");
    const std::string address = withoutLineBreaks(item.Address);
    const std::string name = withoutLineBreaks(item.Name);
    if (name.empty()) {
        check(text == address, "without a name the text is the address");
        return;
    }
    const std::string tail = " <" + address + ">";
    check(text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0,
          "the address follows the name in angle brackets");
    const std::string phrase = text.substr(0, text.size() - tail.size());
    check(decodedPhrase(phrase) == name, "the name reads back as given");
    check(longestWord(phrase) < foldedLineLength, "every word of a name fits a continuation line");
}

bool hasAddressLongerThan(const std::vector<TIdEMailAddressItem>& items, size_t length) {
    return std::any_of(items.begin(), items.end(),
                       [&](const TIdEMailAddressItem& item) { return withoutLineBreaks(item.Address).size() > length; });
}

size_t wordsIn(const std::string& text) {
    size_t words = 0;
    for (size_t i = 0; i < text.size(); ++i) words += !isBlank(text[i]) && (i == 0 || isBlank(text[i - 1]));
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string subject = input.ConsumeRandomLengthString();
    const std::string from = input.ConsumeRandomLengthString();
    const std::string to = input.ConsumeRandomLengthString();
    const std::string body = input.ConsumeRandomLengthString();
    // Any moment from 1970 to the end of year 9999.
    const std::time_t date = input.ConsumeIntegralInRange<int64_t>(0, 253402300799);

    TIdMessage message;
    message.Subject = subject;
    message.From = TIdEMailAddressItem::parse(from);
    message.Recipients = parseRecipients(to);
    message.Date = date;
    message.setBodyText(body);

    checkAddressItem(message.From);
    check(message.Recipients.size() <= static_cast<size_t>(std::count(to.begin(), to.end(), ',')) + 1,
          "no more recipients than pieces");
    for (const TIdEMailAddressItem& recipient : message.Recipients) {
        check(!recipient.Address.empty() || !recipient.Name.empty() || to.find_first_of("<(") != std::string::npos,
              "a piece that is not empty names something");
        checkAddressItem(recipient);
    }

    // Group the physical lines into fields.
    const std::vector<std::string> lines = message.headerLines();
    std::vector<std::vector<std::string>> fields;
    for (const std::string& line : lines) {
        check(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos, "a header line holds no line break");
        check(!line.empty() && wordsIn(line) > 0, "a header line is not blank only");
        if (isBlank(line[0])) {
            check(!fields.empty(), "the first line is not a continuation");
            fields.back().push_back(line);
        } else {
            fields.push_back({line});
        }
    }

    std::string to_value;
    for (const TIdEMailAddressItem& recipient : message.Recipients) {
        if (!to_value.empty()) to_value += ", ";
        to_value += recipient.headerText();
    }
    static const char* const order[] = {"From", "Subject", "To", "Date", "X-Priority", "X-Mailer"};
    size_t nextName = 0;
    for (const std::vector<std::string>& field : fields) {
        std::string joined;
        for (const std::string& line : field) joined += line;
        const size_t colon = joined.find(": ");
        check(colon != std::string::npos, "a field is name, colon, blank, value");
        const std::string name = joined.substr(0, colon);
        const std::string value = joined.substr(colon + 2);
        while (nextName < std::size(order) && name != order[nextName]) ++nextName;
        check(nextName < std::size(order), "fields come in their order, each once");
        ++nextName;
        check(!value.empty(), "an empty field is left out");

        const bool holdsAddresses = name == "From" || name == "To";
        if (name == "From") check(value == message.From.headerText(), "From is the sender");
        if (name == "To") check(value == to_value, "To names every recipient");
        if (name == "Subject") {
            check(decodedText(value) == withoutLineBreaks(subject), "the subject reads back as given");
            check(longestWord(value) < foldedLineLength, "every word of the subject fits a continuation line");
        }

        for (size_t i = 0; i < field.size(); ++i) {
            const std::string& line = field[i];
            if (line.size() <= foldedLineLength) continue;
            const std::string rest = i == 0 ? line.substr(colon + 1) : line;
            // Blanks that end the value, or a value of blanks only, cannot be folded away.
            check(wordsIn(rest) <= 1, "a long line holds a single word");
            if (line.size() > 998) {
                std::vector<TIdEMailAddressItem> addresses = message.Recipients;
                addresses.push_back(message.From);
                check(holdsAddresses && hasAddressLongerThan(addresses, 998 - foldedLineLength),
                      "only an address makes a line longer than 998");
            }
        }
    }

    // The body: lines without line ends that give the text back.
    std::string normalized;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        normalized += body[i] == '\r' ? '\n' : body[i];
    }
    std::string rebuilt;
    for (size_t i = 0; i < message.Body.size(); ++i) {
        check(message.Body[i].find_first_of("\r\n") == std::string::npos, "a body line holds no line end");
        if (i > 0) rebuilt += '\n';
        rebuilt += message.Body[i];
    }
    if (!normalized.empty() && normalized.back() == '\n') rebuilt += '\n';
    check(rebuilt == normalized, "the body lines give the text back");

    const std::vector<std::string> all = message.messageLines();
    check(all.size() == lines.size() + 1 + message.Body.size(), "header, empty line, body");
    return 0;
}
