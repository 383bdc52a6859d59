// orbPush.ini texts for tests: a server on loopback and the keys a test
// sets, in place of hand-joined "key=value" strings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ConfigBuilder {
public:
    // [ftp_host] on 127.0.0.1 at port.
    ConfigBuilder& ftp(uint16_t port) {
        return set("ftp_host", "hostname", "127.0.0.1").set("ftp_host", "port", std::to_string(port));
    }
    // The usual mirror of the tests: the local folder "tree" onto "/site" of
    // the server at port, as user "u" with password "p", logged to run.log.
    static ConfigBuilder treeOnSite(uint16_t port) {
        return std::move(ConfigBuilder()
                             .ftp(port)
                             .set("ftp_host", "username", "u")
                             .set("ftp_host", "password", "p")
                             .set("ftp_host", "path", "/site")
                             .set("local", "path", "tree")
                             .set("local", "log", "run.log"));
    }
    // [mail] on 127.0.0.1 at port, to the given recipients.
    ConfigBuilder& mail(uint16_t port, const std::string& to = "ops@example.org") {
        return set("mail", "host", "127.0.0.1").set("mail", "port", std::to_string(port)).set("mail", "to", to);
    }
    // A key of a section; a key set again keeps its place and takes the new value.
    ConfigBuilder& set(const std::string& section, const std::string& key, const std::string& value) {
        for (Section& s : sections_) {
            if (s.name != section) continue;
            for (auto& entry : s.keys) {
                if (entry.first == key) {
                    entry.second = value;
                    return *this;
                }
            }
            s.keys.emplace_back(key, value);
            return *this;
        }
        sections_.push_back(Section{section, {{key, value}}});
        return *this;
    }

    std::string text() const {
        std::string text;
        for (const Section& s : sections_) {
            text += "[" + s.name + "]\n";
            for (const auto& [key, value] : s.keys) text += key + "=" + value + "\n";
        }
        return text;
    }
    operator std::string() const { return text(); }

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::vector<Section> sections_;
};
