/*
 * Builds a test PKI in memory with OpenSSL. Keys come from Key::generate, and makeCert turns a
 * CertProfile into a signed X.509 v3 certificate: parsed subject, serial, validity relative to
 * now, and extensions. Authority wraps a CA certificate and issues leaves, intermediates and
 * revocation lists through buildCrl. StandardPki::make chains these calls into a fixed root,
 * intermediate, leaves and two lists. Every failure is thrown as std::runtime_error by check.
 */
#include "tools/testpki/testpki.h"

#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace testpki {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

template <typename Write>
std::string pemOf(Write write) {
    // Writes into a memory BIO; the write callback must return non-zero on success. The bytes are
    // copied into the string before the BIO is freed.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio && write(bio.get()), "PEM encoding");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

template <typename T, int (*Encode)(const T*, unsigned char**)>
std::string derOf(const T* object) {
    // With a null output pointer, the i2d function allocates the buffer itself; it is freed once
    // copied.
    unsigned char* out = nullptr;
    int n = Encode(object, &out);
    check(n > 0, "DER encoding");
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return s;
}

// Parses "/CN=a+OU=b/C=SI" into RDNs. A leading slash is optional and empty RDNs such as "//" are
// skipped. The caller owns the returned name.
X509_NAME* parseName(const std::string& text) {
    X509_NAME* name = X509_NAME_new();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '/') ++i;
        size_t end = text.find('/', i);
        if (end == std::string::npos) end = text.size();
        std::string rdn = text.substr(i, end - i);
        i = end;
        size_t start = 0;
        bool first = true;
        // In "CN=a+OU=b", CN is added with set 0, which opens a new RDN, and OU with set -1, which
        // joins it to that same RDN.
        while (start <= rdn.size() && !rdn.empty()) {
            size_t plus = rdn.find('+', start);
            std::string ava = rdn.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
            size_t eq = ava.find('=');
            check(eq != std::string::npos, "name attribute without '='");
            std::string key = ava.substr(0, eq), value = ava.substr(eq + 1);
            check(X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(value.data()),
                                             static_cast<int>(value.size()), -1, first ? 0 : -1) == 1,
                  "name attribute");
            first = false;
            if (plus == std::string::npos) break;
            start = plus + 1;
        }
    }
    return name;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    // The issuer and subject certificates in the context let "hash" and "keyid:always" compute key
    // identifiers.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

void setSerial(X509* cert, const std::string& serial) {
    BIGNUM* bn = nullptr;
    if (serial.empty()) {
        unsigned char bytes[12];
        check(RAND_bytes(bytes, sizeof bytes) == 1, "random serial");
        // The top bit is cleared so the DER integer stays positive with no pad byte. Setting the
        // low bit keeps the first byte non-zero, so the serial is always 12 significant bytes.
        bytes[0] &= 0x7f;
        bytes[0] |= 0x01;
        bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    } else {
        // Given bytes are taken as an unsigned big-endian number.
        bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr);
    }
    ASN1_INTEGER* i = BN_to_ASN1_INTEGER(bn, nullptr);
    X509_set_serialNumber(cert, i);
    ASN1_INTEGER_free(i);
    BN_free(bn);
}

// DSA signs with SHA-1, which matches its 160-bit q; RSA and EC keys use SHA-256.
const EVP_MD* digestFor(const Key& key) { return key.type() == KeyType::Dsa ? EVP_sha1() : EVP_sha256(); }

// issuer null: self-signed with `key`.
Cert makeCert(const CertProfile& profile, const Key& key, const Cert* issuer) {
    X509* x = X509_new();
    check(x != nullptr, "X509_new");
    // Version value 2 means X.509 v3, which extensions require.
    X509_set_version(x, 2);
    setSerial(x, profile.serial);
    X509_NAME* subject = parseName(profile.subject);
    X509_set_subject_name(x, subject);
    // The issuer name is copied from the subject before the parsed subject is freed.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->get()) : subject);
    X509_NAME_free(subject);
    X509_gmtime_adj(X509_getm_notBefore(x), profile.notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(x), profile.notAfterOffset);
    X509_set_pubkey(x, key.get());
    // When self-signed, the certificate acts as its own issuer for the key-identifier contexts.
    X509* issuerCert = issuer ? issuer->get() : x;
    addExtension(x, issuerCert, NID_basic_constraints, profile.ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (profile.ca) addExtension(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    if (profile.subjectKeyIdentifier) addExtension(x, issuerCert, NID_subject_key_identifier, "hash");
    // The authority key identifier is added only for issued certificates.
    if (issuer && profile.authorityKeyIdentifier) addExtension(x, issuerCert, NID_authority_key_identifier, "keyid:always");
    if (!profile.email.empty()) addExtension(x, issuerCert, NID_subject_alt_name, "email:" + profile.email);
    if (!profile.subjectAltName.empty()) addExtension(x, issuerCert, NID_subject_alt_name, profile.subjectAltName);
    if (!profile.extendedKeyUsage.empty()) addExtension(x, issuerCert, NID_ext_key_usage, profile.extendedKeyUsage);
    // Raw bytes become the extension value as they stand, non-critical and unparsed, which lets a
    // malformed extension be built.
    if (!profile.rawCrlDistributionPoints.empty()) {
        ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(profile.rawCrlDistributionPoints.data()),
                              static_cast<int>(profile.rawCrlDistributionPoints.size()));
        X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_crl_distribution_points, 0, os);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(os);
    } else if (!profile.crlDistributionPoints.empty()) {
        CRL_DIST_POINTS* points = sk_DIST_POINT_new_null();
        for (const auto& uris : profile.crlDistributionPoints) {
            DIST_POINT* dp = DIST_POINT_new();
            dp->distpoint = DIST_POINT_NAME_new();
            // Type 0 is fullName. Each inner list becomes one distribution point holding its URIs
            // as GENERAL_NAMEs.
            dp->distpoint->type = 0;
            dp->distpoint->name.fullname = GENERAL_NAMES_new();
            for (const std::string& uri : uris) {
                GENERAL_NAME* g = GENERAL_NAME_new();
                ASN1_IA5STRING* s = ASN1_IA5STRING_new();
                ASN1_STRING_set(s, uri.data(), static_cast<int>(uri.size()));
                GENERAL_NAME_set0_value(g, GEN_URI, s);
                sk_GENERAL_NAME_push(dp->distpoint->name.fullname, g);
            }
            sk_DIST_POINT_push(points, dp);
        }
        // The stack is DER-encoded into the certificate, then freed with all its points.
        X509_add1_ext_i2d(x, NID_crl_distribution_points, points, 0, X509V3_ADD_DEFAULT);
        sk_DIST_POINT_pop_free(points, DIST_POINT_free);
    }
    // Signing comes last because the signature covers every field set above. The signer is the
    // issuer's key, or the subject's own key when there is no issuer, while the returned Cert
    // keeps the subject key.
    const Key& signer = issuer ? issuer->key() : key;
    check(X509_sign(x, signer.get(), digestFor(signer)) > 0, "signing a certificate");
    return Cert(x, key);
}

}  // namespace

// Lowercase, two digits per byte: the byte 0xA5 gives "a5".
std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// ---- Key

Key Key::generate(KeyType type) {
    // Each call makes a fresh key. DSA first generates 1024/160-bit domain parameters, then a key
    // from them.
    Key k;
    k.type_ = type;
    EVP_PKEY* key = nullptr;
    if (type == KeyType::Rsa) {
        key = EVP_RSA_gen(2048);
    } else if (type == KeyType::Ec) {
        key = EVP_EC_gen("P-256");
    } else {
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr),
                                                                     EVP_PKEY_CTX_free);
        EVP_PKEY* params = nullptr;
        check(pctx && EVP_PKEY_paramgen_init(pctx.get()) > 0 &&
                  EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 1024) > 0 &&
                  EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160) > 0 &&
                  EVP_PKEY_paramgen(pctx.get(), &params) > 0,
              "DSA parameters");
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> kctx(EVP_PKEY_CTX_new(params, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY_free(params);
        check(kctx && EVP_PKEY_keygen_init(kctx.get()) > 0 && EVP_PKEY_keygen(kctx.get(), &key) > 0, "DSA key");
    }
    check(key != nullptr, "key generation");
    // Shared ownership lets copies of Key and Cert refer to one EVP_PKEY.
    k.key_.reset(key, EVP_PKEY_free);
    return k;
}

std::string Key::pkcs8Pem() const {
    // Unencrypted PKCS#8, as the null cipher and password show.
    return pemOf([this](BIO* b) { return PEM_write_bio_PKCS8PrivateKey(b, get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

// ---- Cert

Cert::Cert(X509* adopted, Key key) : cert_(adopted, X509_free), key_(std::move(key)) {}
std::string Cert::der() const { return derOf<X509, i2d_X509>(get()); }
std::string Cert::pem() const {
    return pemOf([this](BIO* b) { return PEM_write_bio_X509(b, get()); });
}
std::string Cert::sha1() const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The digest runs over the certificate's DER encoding; SHA-1 gives 20 bytes.
    check(X509_digest(get(), EVP_sha1(), md, &n) == 1, "thumbprint");
    return std::string(reinterpret_cast<char*>(md), n);
}
std::string Cert::sha1Hex() const { return toHex(sha1()); }

void Cert::write(const std::string& path) const {
    // Truncates any existing file; the stream state is checked after writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << pem();
    check(static_cast<bool>(out), "writing a certificate file");
}

// ---- Crl

Crl::Crl(X509_CRL* adopted) : crl_(adopted, X509_CRL_free) {}
std::string Crl::der() const { return derOf<X509_CRL, i2d_X509_CRL>(get()); }
std::string Crl::pem() const {
    return pemOf([this](BIO* b) { return PEM_write_bio_X509_CRL(b, get()); });
}

// ---- Authority

Authority Authority::root(const std::string& subject, KeyType type) {
    CertProfile profile;
    profile.subject = subject;
    profile.keyType = type;
    profile.ca = true;
    // Ten years of 365 days in seconds, with leap days ignored.
    profile.notAfterOffset = 10L * 365 * 86400;
    Authority a;
    a.cert_ = makeCert(profile, Key::generate(type), nullptr);
    return a;
}

Cert Authority::selfSigned(const CertProfile& profile) {
    return makeCert(profile, Key::generate(profile.keyType), nullptr);
}

Authority Authority::intermediate(const std::string& subject, CertProfile profile) const {
    // The subject and the CA flag override whatever the profile held.
    profile.subject = subject;
    profile.ca = true;
    Authority a;
    a.cert_ = issue(profile);
    return a;
}

// Every call generates a new key of profile.keyType, so two issues never share a key.
Cert Authority::issue(CertProfile profile) const { return makeCert(profile, Key::generate(profile.keyType), &cert_); }

static Crl buildCrl(const Cert& issuer, const Key& signer, const std::vector<Revoked>& revoked, long thisUpdateOffset,
                    long nextUpdateOffset, long number) {
    X509_CRL* crl = X509_CRL_new();
    // Version value 1 means a v2 list, which is needed for the extensions added below.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.get()));
    ASN1_TIME* t = X509_gmtime_adj(nullptr, thisUpdateOffset);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_free(t);
    // With an offset of 0, next update is left out.
    if (nextUpdateOffset != 0) {
        t = X509_gmtime_adj(nullptr, nextUpdateOffset);
        X509_CRL_set1_nextUpdate(crl, t);
        ASN1_TIME_free(t);
    }
    for (const Revoked& r : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        // Entries carry only the serial of each listed certificate and a revocation date relative
        // to now.
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(r.cert->get()));
        t = X509_gmtime_adj(nullptr, r.revokedOffset);
        X509_REVOKED_set_revocationDate(entry, t);
        ASN1_TIME_free(t);
        X509_CRL_add0_revoked(crl, entry);
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer.get(), nullptr, nullptr, crl, 0);
    // The authority key identifier comes from the issuer certificate; if it cannot be built, the
    // list simply goes without it.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always")) {
        X509_CRL_add_ext(crl, ext, -1);
        X509_EXTENSION_free(ext);
    }
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    ASN1_INTEGER_set(n, number);
    X509_CRL_add1_ext_i2d(crl, NID_crl_number, n, 0, 0);
    ASN1_INTEGER_free(n);
    // Sorting changes the signed content, so it has to happen before signing.
    X509_CRL_sort(crl);
    check(X509_CRL_sign(crl, signer.get(), digestFor(signer)) > 0, "signing a revocation list");
    return Crl(crl);
}

Crl Authority::crl(const std::vector<Revoked>& revoked, long thisUpdateOffset, long nextUpdateOffset, long number) const {
    return buildCrl(cert_, cert_.key(), revoked, thisUpdateOffset, nextUpdateOffset, number);
}

Crl Authority::crlSignedBy(const Key& wrongKey, const std::vector<Revoked>& revoked) const {
    // Issuer name and key identifier come from this authority, but the signature is made with
    // wrongKey. The times are fixed: this update an hour ago, next update in seven days, number 1.
    return buildCrl(cert_, wrongKey, revoked, -3600, 7L * 86400, 1);
}

// ---- StandardPki

StandardPki StandardPki::make(const std::string& crlUrl) {
    StandardPki p;
    p.root = Authority::root("/CN=Morvik Test Root/O=Morvik Test/C=SI");
    p.intermediate = p.root.intermediate("/CN=Morvik Test Intermediate/O=Morvik Test/C=SI");
    CertProfile leaf;
    // Every leaf profile below copies this one, so all leaves share the distribution point.
    if (!crlUrl.empty()) leaf.crlDistributionPoints = {{crlUrl}};
    leaf.subject = "/CN=Ana Novak/O=Morvik Test/C=SI";
    p.rsaLeaf = p.intermediate.issue(leaf);
    CertProfile dsa = leaf;
    dsa.subject = "/CN=Dsa Signer/O=Morvik Test/C=SI";
    dsa.keyType = KeyType::Dsa;
    p.dsaLeaf = p.intermediate.issue(dsa);
    CertProfile expired = leaf;
    expired.subject = "/CN=Expired Signer/O=Morvik Test/C=SI";
    // Valid from 30 days ago until one day ago.
    expired.notBeforeOffset = -30L * 86400;
    expired.notAfterOffset = -86400;
    p.expiredLeaf = p.intermediate.issue(expired);
    CertProfile future = leaf;
    future.subject = "/CN=Future Signer/O=Morvik Test/C=SI";
    // Valid only from 30 to 60 days ahead.
    future.notBeforeOffset = 30L * 86400;
    future.notAfterOffset = 60L * 86400;
    p.notYetValidLeaf = p.intermediate.issue(future);
    CertProfile revoked = leaf;
    revoked.subject = "/CN=Revoked Signer/O=Morvik Test/C=SI";
    p.revokedLeaf = p.intermediate.issue(revoked);
    // The pointer is read only while the list is built. The current list carries number 2, above
    // the stale list's 1.
    p.currentCrl = p.intermediate.crl({{&p.revokedLeaf}}, -3600, 7L * 86400, 2);
    // This update ten days ago and next update three days ago, so the list is already past its
    // next update.
    p.staleCrl = p.intermediate.crl({}, -10L * 86400, -3L * 86400, 1);
    return p;
}

}  // namespace testpki
