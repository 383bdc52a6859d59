/*
 * Buffered reading for ByteStream, plus reply deadlines. readSome hands out bytes already buffered
 * before receiving new ones, and fillBuffer and readLine build lines on top of it. ReplyDeadline
 * sets the stream's deadline to the earlier of its own bound and the one already set.
 */
#include "platform/net/byte_stream.h"

#include "platform/net/errors.h"
#include "platform/system/interruption.h"

#include <algorithm>
#include <cstring>

size_t ByteStream::readSome(char* buffer, size_t size) {
    throwIfInterrupted();
    if (!isOpen()) throw EIdConnClosedGracefully();
    if (bufferPos_ < buffer_.size()) {
        size_t n = std::min(size, buffer_.size() - bufferPos_);
        std::memcpy(buffer, buffer_.data() + bufferPos_, n);
        bufferPos_ += n;
        return n;
    }
    // The network is read only once the buffer is drained. The count returned may be smaller than
    // size.
    return receive(buffer, size);
}

bool ByteStream::inputWithin(WaitLimit limit) {
    if (bufferPos_ < buffer_.size()) return true;
    return isOpen() && inputArrives(limit);
}

void ByteStream::dropBuffered() {
    buffer_.clear();
    bufferPos_ = 0;
}

bool ByteStream::fillBuffer() {
    // Consumed bytes are dropped before appending, so the buffer holds only unread input.
    buffer_.erase(0, bufferPos_);
    bufferPos_ = 0;
    char chunk[16 * 1024];
    size_t got = readSome(chunk, sizeof chunk);
    // Zero bytes means the peer closed the connection. readLine then closes the stream and raises.
    if (got == 0) return false;
    buffer_.append(chunk, got);
    return true;
}

std::string ByteStream::readLine() {
    std::string line;
    for (;;) {
        if (bufferPos_ >= buffer_.size()) {
            if (!fillBuffer()) {
                close();
                throw EIdConnClosedGracefully();
            }
        }
        size_t lf = buffer_.find('\n', bufferPos_);
        size_t end = lf == std::string::npos ? buffer_.size() : lf;
        // Bytes past maxLineLength are read and thrown away, so an over-long line is cut but the
        // stream still ends up at the next line. The LF is not kept; a CR before it is.
        size_t room = maxLineLength - std::min(maxLineLength, line.size());
        line.append(buffer_, bufferPos_, std::min(room, end - bufferPos_));
        if (lf == std::string::npos) {
            bufferPos_ = buffer_.size();
            continue;
        }
        bufferPos_ = lf + 1;
        return line;
    }
}

uint16_t checkedPort(int port) {
    if (port < 1 || port > 65535) throw EIdException("Invalid port number: " + std::to_string(port));
    return static_cast<uint16_t>(port);
}

ReplyDeadline::ReplyDeadline(ByteStream& stream, WaitLimit limit) : ReplyDeadline(stream, deadlineIn(limit)) {}

ReplyDeadline::ReplyDeadline(ByteStream& stream, const std::optional<WaitDeadline>& bound)
    : stream_(stream), previous_(stream.deadline()) {
    std::optional<WaitDeadline> earliest = bound;
    // Example: an existing deadline 5 seconds away and a new bound of 30 seconds keep the 5
    // seconds. With no new bound, the existing deadline stays.
    if (previous_ && (!earliest || previous_->at < earliest->at)) earliest = previous_;
    stream_.setDeadline(earliest);
}
