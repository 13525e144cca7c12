// The digest methods that documents name by URI, as OpenSSL digests: one
// table for every component that computes a digest a document names.
#pragma once
#include <openssl/evp.h>

#include <string_view>

namespace morvik::crypt {

// By a DigestMethod's Algorithm; null for a method not in the table.
const EVP_MD* digestNamed(std::u16string_view uri);
// By an RSA-OAEP MGF's Algorithm; null for a method not in the table.
const EVP_MD* maskDigestNamed(std::u16string_view uri);

}  // namespace morvik::crypt
