/*
 * Builds, on first request, a throwaway certificate authority, a server certificate it signs and a
 * self-signed server certificate, all with P-256 keys. Each is written into a scratch folder as a
 * PEM certificate and an unencrypted PEM key, beside a file that holds no certificate. issue()
 * makes and signs one certificate, pemOf() and fingerprintOf() turn it into file text and a
 * colon-joined SHA-256 fingerprint, saved() writes the two files, and make() puts the set
 * together. testCertificates() keeps the folder and the result in function-local statics, so the
 * work runs once per process and every later call returns the same paths.
 */
#include "tests/support/common_test_certificates.h"

#include "platform/net/tls_openssl.h"
#include "tests/support/common_child_process.h"  // TempDir, writeFile

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;

// Any failing step ends the whole set: the message names the step and adds the text
// takeOpenSslError gives for the error OpenSSL has queued.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("cannot make the test certificates: " + what + ": " + takeOpenSslError("?"));
}

// A key and the certificate made for it; issue() reads both from an issuer to name and sign a
// child, so the issuer must still exist during that call.
struct Issued {
    KeyPtr key;
    X509Ptr certificate;
};

// Signed by issuer, or by itself when issuer is null. extensions: NID and
// value pairs in the openssl configuration syntax.
Issued issue(const char* commonName, long serial, const Issued* issuer,
             std::initializer_list<std::pair<int, const char*>> extensions) {
    Issued made;
    made.key.reset(EVP_EC_gen("P-256"));  // quick to make, unlike RSA
    made.certificate.reset(X509_new());
    // Either allocation failing ends the run before any field is set.
    if (!made.key || !made.certificate) fail("key");
    X509* cert = made.certificate.get();
    // Version 3 is what allows the extensions added below.
    X509_set_version(cert, X509_VERSION_3);
    // make() gives each certificate its own serial: 1 for the authority, 2 and 3 for the two
    // servers.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // From an hour ago, for a clock a little behind the one that made it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    // Valid for seven days from now: 7 * 24 * 3600 = 604800 seconds.
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, made.key.get());
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orbPush tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                               -1, 0);
    X509* issuerCert = issuer != nullptr ? issuer->certificate.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    X509V3_CTX context;
    // The issuer and subject given here feed extension values such as "hash" for the subject key
    // identifier and "keyid:always" for the authority key identifier.
    X509V3_set_ctx(&context, issuerCert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        // Each extension is parsed from its text; a text OpenSSL cannot parse, or an add that
        // fails, ends the run with that text in the message.
        ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) fail(value);
    }
    // Signed with the issuer's private key, so the signature checks against the issuer's public
    // key; with no issuer the certificate signs itself.
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : made.key.get();
    if (X509_sign(cert, signingKey, EVP_sha256()) == 0) fail("signature");
    return made;
}

std::string pemOf(const Issued& issued, bool key) {
    // The PEM is written into a memory BIO and copied into a string before the BIO is freed, since
    // BIO_get_mem_data only points into the BIO's buffer.
    BioPtr memory(BIO_new(BIO_s_mem()));
    // key picks the private key, written with no cipher and no password, over the certificate.
    const int written = key ? PEM_write_bio_PrivateKey(memory.get(), issued.key.get(), nullptr, nullptr, 0, nullptr,
                                                       nullptr)
                            : PEM_write_bio_X509(memory.get(), issued.certificate.get());
    if (written != 1) fail("PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// SHA-256 over the DER encoding, worked out here rather than asked of the
// code under test.
std::string fingerprintOf(const Issued& issued) {
    unsigned char* der = nullptr;
    // i2d_X509 allocates the DER buffer because der starts null; it is freed right after hashing.
    const int size = i2d_X509(issued.certificate.get(), &der);
    if (size <= 0) fail("DER");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    const int hashed = EVP_Digest(der, static_cast<size_t>(size), digest, &digestSize, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (hashed != 1) fail("digest");
    // Upper-case hex pairs joined by colons: a 32-byte digest gives 32 pairs and 31 colons, 95
    // characters, and a byte 0xAB gives "AB".
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < digestSize; ++i) {
        if (i > 0) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

TestCertificate saved(const TempDir& folder, const std::string& name, const Issued& issued) {
    // The certificate goes to name.pem and the key to name.key inside folder.
    TestCertificate files{folder / (name + ".pem"), folder / (name + ".key"), fingerprintOf(issued)};
    writeFile(files.certificateFile, pemOf(issued, false));
    writeFile(files.keyFile, pemOf(issued, true));
    return files;
}

// Subject alternative names for both server certificates, so a client that checks the host name
// accepts localhost, the IPv4 loopback and the IPv6 loopback.
constexpr const char* serverNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

TestCertificates make(const TempDir& folder) {
    // A critical CA:TRUE constraint and keyCertSign usage let a verifier accept certificates this
    // one signs.
    const Issued authority = issue("orbPush test CA", 1, nullptr,
                                   {{NID_basic_constraints, "critical,CA:TRUE"},
                                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                    {NID_subject_key_identifier, "hash"}});
    // Same names and usages as selfSigned below; the two differ in their signer and in the
    // authority key identifier pointing back to the authority.
    const Issued signedServer = issue("localhost", 2, &authority,
                                      {{NID_basic_constraints, "critical,CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, "serverAuth"},
                                       {NID_subject_alt_name, serverNames},
                                       {NID_authority_key_identifier, "keyid:always"}});
    const Issued selfSigned = issue("localhost", 3, nullptr,
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_alt_name, serverNames}});
    TestCertificates made{saved(folder, "authority", authority), saved(folder, "signed-server", signedServer),
                          saved(folder, "self-signed", selfSigned), folder / "not-a-certificate.pem"};
    // Plain text, so loading it as a certificate file fails.
    writeFile(made.notACertificateFile, "no certificate here\n");
    return made;
}

}  // namespace

const TestCertificates& testCertificates() {
    // Declared before made, so the folder is built first and destroyed after the result that names
    // files inside it.
    static const TempDir folder;
    static const TestCertificates made = make(folder);
    return made;
}
