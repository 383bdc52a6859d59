/*
 * Runs smtp_sink.py under the configured Python as a child process and reads its results back from
 * the files it writes. The constructor builds the command line from the options, starts the
 * process and takes the port from the first line the script prints. Each accepted message lies in
 * the folder as message-NNNN.eml with a .json of header facts; messageCount() counts those files
 * in sequence and message() parses the JSON with a small reader that knows only an object of
 * strings and arrays of strings. The command and session logs sit beside the folder and are read
 * as lines on demand.
 */
#include "smtp_real_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

std::string sinkScript() { return std::string(ORBPUSH_TEST_SUPPORT_DIR) + "/smtp_sink.py"; }

// The logs lie next to the message folder, which holds messages alone.
std::vector<std::string> sinkCommandLine(const std::string& folder, const SmtpRealServerOptions& options) {
    // The log paths are the folder plus suffixes, the same ones the constructor stores, so writer
    // and reader agree.
    std::vector<std::string> argv = {ORBPUSH_PYTHON, sinkScript(), "--dir", folder, "--idle-exit", "900",
                                     "--command-log", folder + ".commands", "--session-log", folder + ".sessions"};
    // TLS flags are passed only when a mode is chosen: StartTls maps to "starttls", Implicit to
    // "implicit".
    if (options.tls != SmtpRealServerOptions::Tls::None) {
        argv.insert(argv.end(),
                    {"--tls", options.tls == SmtpRealServerOptions::Tls::StartTls ? "starttls" : "implicit",
                     "--tls-cert", options.tlsCertificateFile, "--tls-key", options.tlsKeyFile});
    }
    if (!options.authUser.empty()) {
        std::string mechanisms;
        // Joined with commas: {"PLAIN", "LOGIN"} gives "PLAIN,LOGIN"; an empty list passes an
        // empty string.
        for (const std::string& mechanism : options.authMechanisms) mechanisms += (mechanisms.empty() ? "" : ",") + mechanism;
        argv.insert(argv.end(), {"--auth-user", options.authUser, "--auth-password", options.authPassword,
                                 "--auth-mechanisms", mechanisms});
    }
    if (options.cutTlsHandshake) argv.push_back("--cut-tls-handshake");
    return argv;
}

// A log not yet written reads as no lines rather than as an error.
std::vector<std::string> linesOf(const std::string& path) {
    return std::filesystem::exists(path) ? splitLines(readFile(path)) : std::vector<std::string>();
}

std::string messageBase(const std::string& folder, size_t index) {
    char name[32];
    // Numbered from 1 and zero-padded to four digits: index 0 gives folder + "/message-0001".
    std::snprintf(name, sizeof name, "/message-%04zu", index + 1);
    return folder + name;
}

uint16_t portFromLine(const std::string& line) {
    size_t used = 0;
    int port = 0;
    try {
        // stoi skips leading spaces and stops at the first non-digit, so "2525\n" gives 2525; a
        // line with no number leaves port at 0 and so throws with the line quoted.
        port = std::stoi(line, &used);
    } catch (const std::exception&) {
    }
    if (port <= 0 || port > 65535) throw std::runtime_error("SMTP sink: no port in \"" + line + "\"");
    return static_cast<uint16_t>(port);
}

// UTF-8 in one to four bytes by range: 0xE9 gives C3 A9, 0x20AC gives E2 82 AC.
void appendUtf8(std::string& out, unsigned codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | codePoint >> 6);
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | codePoint >> 12);
        out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | codePoint >> 18);
        out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Reads one JSON object whose values are strings or arrays of strings; numbers, nesting or other
// tokens end in fail(). A plain string is stored as a one-element list.
class FlatJsonReader {
public:
    explicit FlatJsonReader(const std::string& text) : text_(text) {}

    FlatJson read() {
        FlatJson result;
        expect('{');
        if (peek() == '}') return result;
        for (;;) {
            std::string key = readString();
            expect(':');
            // The entry is made before its value is read, so an empty array still leaves its key
            // with an empty list; a repeated key appends to the same list.
            std::vector<std::string>& values = result[key];
            if (peek() == '[') {
                ++pos_;
                if (peek() == ']') {
                    ++pos_;
                } else {
                    for (;;) {
                        values.push_back(readString());
                        if (peek() == ']') break;
                        expect(',');
                    }
                    ++pos_;
                }
            } else {
                values.push_back(readString());
            }
            if (peek() == '}') return result;
            expect(',');
        }
    }

private:
    // Skips whitespace so every token check tolerates spacing; running out of text is an error,
    // which also catches truncated input.
    char peek() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        if (pos_ >= text_.size()) fail();
        return text_[pos_];
    }
    void expect(char c) {
        if (peek() != c) fail();
        ++pos_;
    }
    [[noreturn]] void fail() { throw std::runtime_error("SMTP sink: unexpected JSON at " + std::to_string(pos_)); }

    unsigned readHex4() {
        if (pos_ + 4 > text_.size()) fail();
        unsigned value = static_cast<unsigned>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
        pos_ += 4;
        return value;
    }

    // The loop also stops at the end of the text, where the closing expect('"') then fails.
    std::string readString() {
        expect('"');
        std::string out;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) fail();
            char escaped = text_[pos_++];
            switch (escaped) {
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    unsigned codePoint = readHex4();
                    if (codePoint >= 0xD800 && codePoint < 0xDC00 && text_.compare(pos_, 2, "\\u") == 0) {
                        pos_ += 2;
                        codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (readHex4() - 0xDC00);
                    }
                    appendUtf8(out, codePoint);
                    break;
                }
                default: out += escaped; break;  // '"', '\\', '/'
            }
        }
        expect('"');
        return out;
    }

    // Held by reference: the text must outlive the reader, which parseFlatJson's argument does for
    // the call.
    const std::string& text_;
    size_t pos_ = 0;
};

// A missing key or an empty list gives ""; otherwise the first value.
std::string single(const FlatJson& json, const std::string& key) {
    auto found = json.find(key);
    return found == json.end() || found->second.empty() ? std::string() : found->second.front();
}

std::vector<std::string> list(const FlatJson& json, const std::string& key) {
    auto found = json.find(key);
    return found == json.end() ? std::vector<std::string>() : found->second;
}

}  // namespace

FlatJson parseFlatJson(const std::string& text) { return FlatJsonReader(text).read(); }

// Members start in declaration order, so the process is running before port_ is taken from its
// first output line.
SmtpRealServer::SmtpRealServer(const std::string& folder, const SmtpRealServerOptions& options)
    : folder_(folder),
      commandLog_(folder + ".commands"),
      sessionLog_(folder + ".sessions"),
      process_(sinkCommandLine(folder, options)),
      port_(portFromLine(process_.readLine())) {}

std::vector<std::string> SmtpRealServer::commands() const { return linesOf(commandLog_); }

std::vector<std::string> SmtpRealServer::sessionEvents() const { return linesOf(sessionLog_); }

bool SmtpRealServer::waitUntilClientsLeft(std::chrono::milliseconds timeout) const {
    // The lambda re-reads the session log at each check, so the wait sees events as they are
    // written.
    return waitUntilEveryConnectionEnded([this] { return sessionEvents(); }, timeout);
}

// Counts upward from message-0001.json and stops at the first missing number; only the .json is
// checked.
size_t SmtpRealServer::messageCount() const {
    size_t count = 0;
    while (std::filesystem::exists(messageBase(folder_, count) + ".json")) ++count;
    return count;
}

// Polls every 20 ms and succeeds once at least count messages exist, so extra messages still count
// as success.
bool SmtpRealServer::waitForMessages(size_t count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (messageCount() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

SinkMessage SmtpRealServer::message(size_t index) const {
    const std::string base = messageBase(folder_, index);
    FlatJson json = parseFlatJson(readFile(base + ".json"));
    SinkMessage message;
    message.mailFrom = single(json, "mail_from");
    message.rcptTos = list(json, "rcpt_tos");
    // The raw message comes from the .eml; every other field comes from the JSON keys.
    message.data = readFile(base + ".eml");
    message.subject = single(json, "subject");
    message.fromNames = list(json, "from_names");
    message.fromAddresses = list(json, "from_addresses");
    message.toNames = list(json, "to_names");
    message.toAddresses = list(json, "to_addresses");
    message.dateTimestamp = single(json, "date_timestamp");
    message.defects = list(json, "defects");
    message.authLogin = single(json, "auth_login");
    message.tlsVersion = single(json, "tls");
    return message;
}
