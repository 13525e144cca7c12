// A test PKI made at run time with OpenSSL: keys, authorities, leaf
// certificates of every kind the tests need, and revocation lists. Nothing
// here touches the per-user stores; tests put what they need there.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testpki {

enum class KeyType { Rsa, Dsa, Ec };

class Key {
public:
    // RSA 2048 bits, DSA 1024 bits with a 160-bit q (what DSA-SHA1 signs with),
    // EC on the P-256 curve.
    static Key generate(KeyType type);
    EVP_PKEY* get() const { return key_.get(); }
    KeyType type() const { return type_; }
    std::string pkcs8Pem() const;  // unencrypted
private:
    std::shared_ptr<EVP_PKEY> key_;
    KeyType type_ = KeyType::Rsa;
};

struct CertProfile {
    // "/CN=Ana Novak/O=Firma/C=SI"; "+" joins attributes of one RDN
    // ("/CN=Ana+OU=Prodaja"). Values are UTF-8.
    std::string subject = "/CN=Test";
    KeyType keyType = KeyType::Rsa;
    // Validity relative to now, in seconds.
    long notBeforeOffset = -86400;
    long notAfterOffset = 365L * 86400;
    bool ca = false;
    // Serial bytes, most significant first; empty: a fresh random serial.
    std::string serial;
    // Each inner list is one distribution point whose full name holds those URIs.
    std::vector<std::vector<std::string>> crlDistributionPoints;
    // Replaces the distribution-point extension with these raw bytes (a
    // malformed extension).
    std::string rawCrlDistributionPoints;
    bool subjectKeyIdentifier = true;
    bool authorityKeyIdentifier = true;
    std::string email;  // rfc822Name in the subject alternative name
    // The subject alternative name in OpenSSL's configuration form
    // ("DNS:localhost,IP:127.0.0.1"); not together with email.
    std::string subjectAltName;
    // The extended key usage extension in OpenSSL's configuration form
    // ("critical,timeStamping"); none when empty.
    std::string extendedKeyUsage;
};

class Cert {
public:
    X509* get() const { return cert_.get(); }
    const Key& key() const { return key_; }
    std::string der() const;
    std::string pem() const;
    std::string sha1() const;  // 20 raw bytes
    std::string sha1Hex() const;
    // Writes the PEM certificate to `path` (and the key beside it when keyPath is given).
    void write(const std::string& path) const;

    Cert() = default;
    Cert(X509* adopted, Key key);

private:
    std::shared_ptr<X509> cert_;
    Key key_;
};

struct Revoked {
    const Cert* cert;
    long revokedOffset = -3600;  // seconds from now
};

class Crl {
public:
    X509_CRL* get() const { return crl_.get(); }
    std::string der() const;
    std::string pem() const;
    Crl() = default;
    explicit Crl(X509_CRL* adopted);
private:
    std::shared_ptr<X509_CRL> crl_;
};

class Authority {
public:
    // A self-signed root.
    static Authority root(const std::string& subject, KeyType type = KeyType::Rsa);
    // A certificate of `profile` signed with its own key.
    static Cert selfSigned(const CertProfile& profile);
    // An intermediate signed by this authority.
    Authority intermediate(const std::string& subject, CertProfile profile = {}) const;
    // A certificate of `profile` signed by this authority.
    Cert issue(CertProfile profile) const;
    // A revocation list: this update and next update relative to now, in
    // seconds; nextUpdateOffset 0 leaves next update out.
    Crl crl(const std::vector<Revoked>& revoked, long thisUpdateOffset = -3600,
            long nextUpdateOffset = 7L * 86400, long number = 1) const;
    // A list signed with another key (its signature does not verify).
    Crl crlSignedBy(const Key& wrongKey, const std::vector<Revoked>& revoked) const;

    const Cert& cert() const { return cert_; }

private:
    Cert cert_;
};

// The standard set: RSA root and intermediate, leaves issued by the
// intermediate (RSA, DSA, expired, not yet valid, revoked), a current and a
// stale list of the intermediate. Every leaf's distribution point is
// `crlUrl` when given.
struct StandardPki {
    Authority root;
    Authority intermediate;
    Cert rsaLeaf, dsaLeaf, expiredLeaf, notYetValidLeaf, revokedLeaf;
    Crl currentCrl;  // lists revokedLeaf
    Crl staleCrl;    // next update passed
    static StandardPki make(const std::string& crlUrl = {});
};

std::string toHex(const std::string& bytes);

}  // namespace testpki
