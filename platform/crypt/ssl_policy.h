// The SSL server policy: is this the certificate of the server we meant to
// reach? Its chain must lead to an anchor of the user's "ROOT" store (the
// intermediates taken from what the server sent and from "CA"), every
// certificate of it must be time-valid, its usage must allow a TLS server,
// and the host name or IP address must be the certificate's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypt/certificate.h"

namespace morvik::crypt {

enum class SslPolicyError {
    None,
    NoCertificate,  // the server sent none, or no host to check it against
    NoChain,        // no chain could be built at all
    BadSignature,   // a certificate of the chain is not signed by its issuer
    UntrustedRoot,  // the chain ends in a root that "ROOT" does not hold
    PartialChain,   // an issuer could not be found
    NotTimeValid,   // expired or not yet valid
    WrongUsage,     // the extended key usage allows no TLS server
    InvalidChain,   // basic constraints, name constraints or other extensions
    WrongHost,      // issued for another host name or address
};

struct SslPolicyResult {
    SslPolicyError error = SslPolicyError::None;
    uint32_t trustStatus = 0;  // the chain's trust bits (chain.h)
    explicit operator bool() const { return error == SslPolicyError::None; }
};

// The usages that make a certificate a TLS server's: server authentication
// and the two server-gated cryptography identifiers. A certificate without
// the extension may be used for anything.
extern const char* const kSslServerUsages[3];

// `peer`: the server's certificates, its own first. `host`: a DNS name or
// an IPv4/IPv6 literal (without brackets).
SslPolicyResult verifySslServer(const std::vector<Certificate>& peer, const std::string& host);

// A short English description of the error, for diagnostics.
const char* sslPolicyErrorText(SslPolicyError error);

}  // namespace morvik::crypt
