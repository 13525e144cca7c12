// Certificates for the chooser tests, made with OpenSSL at test time: one
// shared EC key keeps making sixty of them fast.
#pragma once
#include <string>

#include "platform/crypt/certificate.h"

struct TestCertSpec {
    std::string subject = "Test Subject";  // common name, UTF-8
    std::string issuer = "Test Issuer";
    std::string serial = std::string("\x01\x02", 2);  // bytes, most significant first
    std::string notAfter = "20301231120000Z";         // UTC, as ASN.1 text
};

morvik::crypt::Certificate makeTestCertificate(const TestCertSpec& wanted);
// Adds it to the named store, with its private key when asked.
morvik::crypt::Certificate addToStore(const std::string& store, const TestCertSpec& wanted, bool withKey = false);
