// The digest methods the engine runs through OpenSSL itself, found by the
// names documents give them.
#pragma once
#include <openssl/evp.h>
#include <xercesc/util/XercesDefs.hpp>

namespace veldoran {

// By a DigestMethod's Algorithm; null for a method not in the table.
const EVP_MD* digestNamed(const XMLCh* uri);
// By an RSA-OAEP MGF's Algorithm; null for a method not in the table.
const EVP_MD* maskDigestNamed(const XMLCh* uri);

}  // namespace veldoran
