// An upload's source over a string, for the SFTP client's tests.
#pragma once

#include "platform/sftpclient/sftp_client.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

// Gives bytes (which must outlive it) in pieces of at most `piece` bytes, as
// a pipe or a slow file may give them.
inline SftpClient::Source sourceOf(const std::string& bytes, size_t piece = size_t{1} << 20) {
    auto position = std::make_shared<size_t>(0);
    return [&bytes, piece, position](char* buffer, size_t size) {
        const size_t n = std::min({size, piece, bytes.size() - *position});
        std::copy_n(bytes.data() + *position, n, buffer);
        *position += n;
        return n;
    };
}
