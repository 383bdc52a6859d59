// The OpenSSL pieces TlsStream is built from: owning pointers for OpenSSL's
// objects, its error texts, and the BIO that carries TLS records over a
// ByteStream.
#pragma once

#include "platform/net/byte_stream.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <exception>
#include <memory>
#include <string>

template <auto Free>
struct OpenSslFree {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, OpenSslFree<SSL_SESSION_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;

// The reason of the earliest error in this thread's OpenSSL error queue
// ("unexpected eof while reading"), or fallback when the queue is empty.
// Empties the queue.
std::string takeOpenSslError(const std::string& fallback);

// What a stream BIO shares with its owner. OpenSSL is C: a failure of the
// stream cannot pass through it, so the BIO keeps it here for the owner to
// raise again once the OpenSSL call has returned.
struct StreamLink {
    ByteStream* stream = nullptr;
    std::exception_ptr failure;
    bool ended = false;  // the stream has ended (read 0 bytes)

    // Raises the kept failure, if there is one, and forgets it.
    void rethrowFailure();
};

// A blocking BIO whose reads and writes go to link.stream, so the stream's
// time-out limits every wait of the TLS layer. link must outlive the BIO.
BioPtr makeStreamBio(StreamLink& link);
