// Certificates and revocation lists as the signing code sees them: shared
// handles on OpenSSL objects that stay valid after the store that produced
// them is gone, with the properties the engine reads (thumbprint, serial
// bytes, validity, names, key identifier, public key).
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace morvik::crypt {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Outcome of asking for a certificate's private key.
enum class KeyStatus {
    Ok,
    NoKey,        // no key file, or the certificate does not come from a store
    Unprotected,  // the key file can be read by others, or is not ours
    Unreadable,   // the file is there but holds no usable key
    Mismatch,     // the key does not belong to the certificate
};

struct PrivateKey {
    KeyStatus status = KeyStatus::NoKey;
    PkeyPtr key;
    std::string error;
};

// -1 not yet valid, 0 valid, 1 no longer valid (the current time).
int compareValidity(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter);
// Bytes as lowercase hex digits, two a byte.
std::string lowerHex(const std::string& bytes);
// Broken-down UTC; false when the time does not convert.
bool toUtc(const ASN1_TIME* time, std::tm& out);

class Certificate {
public:
    Certificate() = default;
    // Takes one reference of its own; `storeDirectory` is where the private
    // key may live (empty: none).
    explicit Certificate(X509* x509, std::string storeDirectory = {});

    // DER (or PEM) bytes, as carried in a document: never has a private key.
    static Certificate fromBytes(const std::string& bytes);

    explicit operator bool() const { return x509_ != nullptr; }
    X509* x509() const { return x509_.get(); }
    bool operator==(const Certificate& other) const;

    std::string der() const;
    std::string pem() const;
    // SHA-1 of the DER encoding: 20 raw bytes, and as lowercase hex.
    std::string sha1() const;
    std::string thumbprintHex() const;
    // The serial number's content octets as encoded, most significant first
    // (a leading 00 stays when the encoding has it).
    std::string serialBytes() const;
    bool notBefore(std::tm& utc) const;
    bool notAfter(std::tm& utc) const;
    // As compareValidity, for this certificate at the current time.
    int timeValidity() const;

    std::string subjectDer() const;
    std::string issuerDer() const;
    X509_NAME* subjectName() const { return X509_get_subject_name(x509()); }
    X509_NAME* issuerName() const { return X509_get_issuer_name(x509()); }
    // UTF-8 texts: the simple display name and the X.500 string.
    std::string simpleDisplayName(bool issuer = false) const;
    std::string x500Name(bool issuer = false) const;

    // The encoded SubjectPublicKeyInfo; the public key (owned by the certificate).
    std::string publicKeyInfoDer() const;
    EVP_PKEY* publicKey() const { return X509_get0_pubkey(x509()); }
    std::string publicKeyAlgorithmOid() const;
    // The subject key identifier extension, else the SHA-1 of the encoded
    // public key info; empty when neither can be had.
    std::string keyIdentifier() const;
    // The authority key identifier's key id, empty when absent.
    std::string authorityKeyIdentifier() const;
    // True when `issuer`'s key verifies this certificate's signature.
    bool isSignedBy(const Certificate& issuer) const;

    const std::string& storeDirectory() const { return storeDirectory_; }
    // The key file <thumbprint>.key beside the certificate in its store:
    // PKCS #8, mode 0600 and owned by this user, else refused.
    PrivateKey privateKey() const;
    bool hasPrivateKey() const { return privateKey().status == KeyStatus::Ok; }

private:
    std::shared_ptr<X509> x509_;
    std::string storeDirectory_;
};

class Crl {
public:
    Crl() = default;
    explicit Crl(X509_CRL* crl);  // takes one reference of its own
    static Crl fromBytes(const std::string& bytes);  // DER or PEM

    explicit operator bool() const { return crl_ != nullptr; }
    X509_CRL* x509Crl() const { return crl_.get(); }
    std::string der() const;
    std::string pem() const;
    std::string sha1() const;
    std::string issuerDer() const;
    X509_NAME* issuerName() const { return X509_CRL_get_issuer(x509Crl()); }
    bool thisUpdate(std::tm& utc) const;
    bool nextUpdate(std::tm& utc) const;  // false when the list names none
    // Current: this update has passed and the next update has not (a list
    // without a next update stays current).
    bool isCurrent() const;
    // Negative, zero or positive as this list's this-update time is earlier,
    // the same or later than the other's.
    int compareThisUpdate(const Crl& other) const;
    bool isSignedBy(const Certificate& issuer) const;
    // The issuer's name matches and its key identifier, where both say one.
    bool isFrom(const Certificate& issuer) const;
    bool lists(const Certificate& subject) const;  // the serial is revoked here

private:
    std::shared_ptr<X509_CRL> crl_;
};

// Names matched as the certificate engine matches them: the same
// attributes in the same order, ignoring string types, letter case and
// repeated blanks.
bool sameName(X509_NAME* a, X509_NAME* b);
// A hash of the name's canonical form: names that match hash alike.
unsigned long nameHash(X509_NAME* name);

}  // namespace morvik::crypt
