/*
 * Makes X.509 v3 certificates with OpenSSL from a TestCertSpec: the serial from big-endian bytes,
 * subject and issuer as single common names, a fixed start of validity and the spec's end. Every
 * certificate carries, and is signed with, one P-256 key made on first use, which addToStore also
 * stores as the private key when asked.
 */
#include "tests/dialogs/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "platform/crypt/store.h"

namespace {

// Generated once, on the first call, and kept for the whole process.
EVP_PKEY* sharedKey() {
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    return key;
}

X509_NAME* commonName(const std::string& cn) {
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return name;
}

}  // namespace

morvik::crypt::Certificate makeTestCertificate(const TestCertSpec& wanted) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    // Big-endian bytes: the default bytes 01 02 give serial 258.
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(wanted.serial.data()), static_cast<int>(wanted.serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_NAME* subject = commonName(wanted.subject);
    X509_NAME* issuer = commonName(wanted.issuer);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "20000101000000Z");
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x), wanted.notAfter.c_str());
    X509_set_pubkey(x, sharedKey());
    if (!X509_sign(x, sharedKey(), EVP_sha256())) throw std::runtime_error("cannot sign test certificate");
    morvik::crypt::Certificate cert(x);
    X509_free(x);
    return cert;
}

morvik::crypt::Certificate addToStore(const std::string& storeName, const TestCertSpec& wanted, bool withKey) {
    morvik::crypt::Store store = morvik::crypt::Store::open(storeName);
    morvik::crypt::Certificate cert = makeTestCertificate(wanted);
    // Any result other than Added throws.
    if (store.addCertificate(cert) != morvik::crypt::AddResult::Added) throw std::runtime_error("cannot add");
    if (withKey && !store.addPrivateKey(cert, sharedKey())) throw std::runtime_error("cannot add key");
    return cert;
}
