/*
 * Carries TLS records over a ByteStream through a custom OpenSSL BIO. The BIO callbacks catch
 * every stream exception into the shared StreamLink and report plain failure to OpenSSL; the owner
 * calls rethrowFailure once the OpenSSL call returns. The BIO method is built once per process.
 */
#include "platform/net/tls_openssl.h"

#include "platform/net/errors.h"

#include <openssl/err.h>

std::string takeOpenSslError(const std::string& fallback) {
    // The earliest error is peeked before the whole queue is cleared, so follow-on errors are
    // dropped.
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    // Codes without a reason text get the full formatted string instead.
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

void StreamLink::rethrowFailure() {
    if (!failure) return;
    // Cleared before rethrowing, so one failure is raised only once.
    std::exception_ptr kept = failure;
    failure = nullptr;
    std::rethrow_exception(kept);
}

namespace {

StreamLink& linkOf(BIO* bio) { return *static_cast<StreamLink*>(BIO_get_data(bio)); }

int writeToStream(BIO* bio, const char* data, size_t size, size_t* written) {
    StreamLink& link = linkOf(bio);
    // With no retry flag set, OpenSSL takes a 0 as final, never as a call to retry: the stream
    // does all waiting itself.
    BIO_clear_retry_flags(bio);
    try {
        link.stream->writeAll(data, size);
        *written = size;
        return 1;
    } catch (...) {
        link.failure = std::current_exception();
        return 0;
    }
}

int readFromStream(BIO* bio, char* buffer, size_t size, size_t* got) {
    StreamLink& link = linkOf(bio);
    BIO_clear_retry_flags(bio);
    *got = 0;
    try {
        const size_t n = link.stream->readSome(buffer, size);
        if (n == 0) {
            // Zero bytes means the stream ended; noted for BIO_CTRL_EOF.
            link.ended = true;
            return 0;
        }
        *got = n;
        return 1;
    } catch (...) {
        link.failure = std::current_exception();
        return 0;
    }
}

long controlStream(BIO* bio, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1;  // every write went to the stream whole
    case BIO_CTRL_EOF:
        // How OpenSSL tells a peer that went away from a read that failed.
        return linkOf(bio).ended ? 1 : 0;
    default:
        return 0;
    }
}

BIO_METHOD* streamMethod() {
    static const std::unique_ptr<BIO_METHOD, OpenSslFree<BIO_meth_free>> method = [] {
        std::unique_ptr<BIO_METHOD, OpenSslFree<BIO_meth_free>> made(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "byte stream"));
        if (!made || BIO_meth_set_write_ex(made.get(), writeToStream) != 1 ||
            BIO_meth_set_read_ex(made.get(), readFromStream) != 1 ||
            BIO_meth_set_ctrl(made.get(), controlStream) != 1) {
            throw EIdTlsError("Cannot set up TLS: " + takeOpenSslError("no BIO method"));
        }
        return made;
    }();
    return method.get();
}

}  // namespace

BioPtr makeStreamBio(StreamLink& link) {
    BioPtr bio(BIO_new(streamMethod()));
    if (!bio) throw EIdTlsError("Cannot set up TLS: " + takeOpenSslError("no BIO"));
    BIO_set_data(bio.get(), &link);
    // Marks the BIO ready; OpenSSL does not read or write through an uninitialised BIO.
    BIO_set_init(bio.get(), 1);
    return bio;
}
