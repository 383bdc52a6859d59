// The digest of a whole local file, as hex, for comparing an upload with the
// hash a server reports of its copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class ReadableFile;

// The algorithm by the name servers give it ("SHA-256", "SHA-1", "MD5",
// "SHA-512", case and dashes aside); none when it is not one of them.
std::optional<std::string> digestAlgorithmOf(const std::string& serverName);

// The file's digest from its first byte (of its first length bytes, when
// given), lowercase hex; algorithm is a name digestAlgorithmOf gave. Raises
// EInOutError when the file cannot be read.
std::string hexDigestOf(ReadableFile& file, const std::string& algorithm,
                        std::optional<int64_t> length = std::nullopt);
