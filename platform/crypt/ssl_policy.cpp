/*
 * Decides whether a server's certificates belong to the intended host. It builds a chain from the
 * leaf, offering the ROOT and CA stores and the rest of what the server sent as candidates. It
 * adds a usage fault for each certificate below a trusted anchor and reports the first fault in a
 * fixed order. Only a fault-free chain reaches the host name or address check.
 */
#include "platform/crypt/ssl_policy.h"

#include <arpa/inet.h>

#include <memory>

#include <openssl/x509v3.h>

#include "platform/crypt/chain.h"
#include "platform/crypt/store.h"

namespace morvik::crypt {

const char* const kSslServerUsages[3] = {"1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1"};

namespace {

// Chain faults in the order the policy reports them: the first that the
// chain shows is the answer.
struct SslFault {
    uint32_t bits;
    SslPolicyError error;
};

// Row order decides the answer: a chain with both an untrusted root and an expired certificate
// reports UntrustedRoot. Several bits share one error.
constexpr SslFault kSslFaults[] = {
    {kTrustNotSignatureValid, SslPolicyError::BadSignature},
    {kTrustUntrustedRoot, SslPolicyError::UntrustedRoot},
    {kTrustPartialChain, SslPolicyError::PartialChain},
    {kTrustCyclic, SslPolicyError::PartialChain},
    {kTrustNotTimeValid, SslPolicyError::NotTimeValid},
    {kTrustNotTimeNested, SslPolicyError::NotTimeValid},
    {kTrustNotValidForUsage, SslPolicyError::WrongUsage},
    {kTrustInvalidBasicConstraints, SslPolicyError::InvalidChain},
    {kTrustInvalidNameConstraints, SslPolicyError::InvalidChain},
    {kTrustInvalidPolicy, SslPolicyError::InvalidChain},
    {kTrustInvalidExtension, SslPolicyError::InvalidChain},
};

struct EkuFree {
    void operator()(EXTENDED_KEY_USAGE* e) const { EXTENDED_KEY_USAGE_free(e); }
};

// No extension: any usage. Otherwise one of the server usages must be named.
bool allowsServerUse(const Certificate& certificate, bool& malformed) {
    // X509_get_ext_d2i sets critical to -1 when the extension is absent and -2 when it occurs more
    // than once.
    int critical = 0;
    std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(certificate.x509(), NID_ext_key_usage, &critical, nullptr)));
    if (!eku) {
        malformed = critical != -1;  // -1: absent; anything else: present but unreadable
        return !malformed;
    }
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        char oid[128];
        // Numeric dotted form, so the text compares with kSslServerUsages; an identifier that will
        // not print is skipped, not counted as malformed.
        if (OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku.get(), i), 1) <= 0) continue;
        for (const char* usage : kSslServerUsages)
            if (std::string(oid) == usage) return true;
    }
    // A readable extension that names only other usages denies server use without being malformed.
    return false;
}

bool matchesHost(const Certificate& certificate, const std::string& host) {
    unsigned char addr[sizeof(in6_addr)];
    // Only whether the text parses as IPv4 or IPv6 matters; the parsed bytes are not used.
    bool ip = inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
    if (ip && X509_check_ip_asc(certificate.x509(), host.c_str(), 0) == 1) return true;
    // A name; an address also as that exact address written as a name,
    // never through a wildcard ("*.0.0.1" names no address).
    return X509_check_host(certificate.x509(), host.c_str(), host.size(), ip ? X509_CHECK_FLAG_NO_WILDCARDS : 0,
                           nullptr) == 1;
}

}  // namespace

SslPolicyResult verifySslServer(const std::vector<Certificate>& peer, const std::string& host) {
    SslPolicyResult result;
    if (peer.empty() || !peer.front() || host.empty()) {
        result.error = SslPolicyError::NoCertificate;
        return result;
    }
    Store root = Store::open("ROOT");
    Store ca = Store::open("CA");
    const ChainCandidates candidates =
        chainCandidates(peer.front(), root, {&ca}, std::vector<Certificate>(peer.begin() + 1, peer.end()));
    BuiltChain built = buildChain(peer.front(), candidates.anchors, candidates.intermediates);
    if (!built.status.created) {
        result.error = SslPolicyError::NoChain;
        return result;
    }
    uint32_t bits = built.status.errorStatus;
    // The usage of every certificate below the anchor: what the chain allows
    // is what all of them allow.
    for (size_t i = 0; i < built.chain.size(); ++i) {
        // The top of a longer chain is exempt only when no untrusted-root or partial bit is set.
        // Example: leaf, intermediate, trusted root checks i=0 and i=1 and skips i=2.
        bool anchor = i + 1 == built.chain.size() && built.chain.size() > 1 &&
                      (bits & (kTrustUntrustedRoot | kTrustPartialChain)) == 0;
        bool malformed = false;
        if (!anchor && !allowsServerUse(built.chain[i], malformed))
            bits |= malformed ? kTrustInvalidExtension : kTrustNotValidForUsage;
    }
    result.trustStatus = bits;
    for (const SslFault& f : kSslFaults) {
        if (bits & f.bits) {
            result.error = f.error;
            return result;
        }
    }
    // Bits that no row names still reject the chain.
    if (bits != 0) {
        result.error = SslPolicyError::InvalidChain;
        return result;
    }
    // Checked last and only against the leaf, so WrongHost means the chain itself passed.
    if (!matchesHost(peer.front(), host)) result.error = SslPolicyError::WrongHost;
    return result;
}

const char* sslPolicyErrorText(SslPolicyError error) {
    switch (error) {
    case SslPolicyError::None: return "accepted";
    case SslPolicyError::NoCertificate: return "no server certificate";
    case SslPolicyError::NoChain: return "no chain could be built";
    case SslPolicyError::BadSignature: return "a signature of the chain is not valid";
    case SslPolicyError::UntrustedRoot: return "the chain ends in an untrusted root";
    case SslPolicyError::PartialChain: return "an issuer of the chain cannot be found";
    case SslPolicyError::NotTimeValid: return "a certificate of the chain is not time-valid";
    case SslPolicyError::WrongUsage: return "the certificate is not for a TLS server";
    case SslPolicyError::InvalidChain: return "the chain is not valid";
    case SslPolicyError::WrongHost: return "the certificate is for another host";
    }
    return "unknown";
}

}  // namespace morvik::crypt
