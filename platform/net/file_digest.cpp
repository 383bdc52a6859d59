/*
 * Maps a server's digest name onto an OpenSSL digest name, then hashes a local file from its start
 * in 256 KiB reads and returns the digest as lowercase hex. Reading stops at the end of the file
 * or after the requested length, and the run's interruption is checked after each read.
 */
#include "platform/net/file_digest.h"

#include "platform/system/files.h"
#include "platform/system/interruption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

std::optional<std::string> digestAlgorithmOf(const std::string& serverName) {
    std::string plain;
    // Dashes and underscores drop out and letters go upper case, so "sha-256" and "SHA_256" both
    // become "SHA256".
    for (unsigned char c : serverName)
        if (c != '-' && c != '_') plain += static_cast<char>(std::toupper(c));
    if (plain == "SHA256") return "SHA256";
    if (plain == "SHA1") return "SHA1";
    if (plain == "MD5") return "MD5";
    if (plain == "SHA512") return "SHA512";
    return std::nullopt;
}

std::string hexDigestOf(ReadableFile& file, const std::string& algorithm, std::optional<int64_t> length) {
    const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
    if (md == nullptr) throw std::invalid_argument("unknown digest " + algorithm);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1)
        throw std::runtime_error("cannot start the digest " + algorithm);
    file.rewind();
    std::vector<char> buffer(256 * 1024);
    // Without a length the budget is the largest int64, so only a zero-byte read at the end of the
    // file ends the loop.
    int64_t left = length.value_or(std::numeric_limits<int64_t>::max());
    while (left > 0) {
        const size_t got = file.read(buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
        if (got == 0) break;
        throwIfInterrupted();
        EVP_DigestUpdate(context.get(), buffer.data(), got);
        left -= static_cast<int64_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(context.get(), digest, &digestLength);
    // Each byte becomes two hex digits, high nibble first.
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < digestLength; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}
