// Certificates for the TLS tests, made fresh by each test process the first
// time they are asked for (no key is ever kept in the source tree), and
// written to a scratch folder that goes when the process ends.
#pragma once

#include <string>

struct TestCertificate {
    std::string certificateFile;  // PEM
    std::string keyFile;          // PEM, unencrypted
    std::string sha256;           // fingerprint of the DER form, "AB:CD:..."
};

struct TestCertificates {
    // A throwaway certificate authority: the caFile of the tests.
    TestCertificate authority;
    // A server certificate for localhost, 127.0.0.1 and ::1, issued by authority.
    TestCertificate signedServer;
    // A server certificate for the same names, issued by itself.
    TestCertificate selfSigned;
    // A file that holds no certificate, for a caFile that cannot be used.
    std::string notACertificateFile;
};

const TestCertificates& testCertificates();
