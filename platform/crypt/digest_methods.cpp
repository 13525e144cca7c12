/*
 * Maps the URIs that documents use to name digests onto OpenSSL digest getters. One table pairs
 * each digest URI with its MGF1 mask URI, and both public lookups scan that same table, each by a
 * different column.
 */
#include "platform/crypt/digest_methods.h"

namespace morvik::crypt {
namespace {

struct DigestMethod {
    std::u16string_view digestUri;
    std::u16string_view maskUri;
    const EVP_MD* (*md)();
};

constexpr DigestMethod kMethods[] = {
    {u"http://www.w3.org/2000/09/xmldsig#sha1", u"http://www.w3.org/2009/xmlenc11#mgf1sha1", EVP_sha1},
    {u"http://www.w3.org/2001/04/xmldsig-more#sha224", u"http://www.w3.org/2009/xmlenc11#mgf1sha224", EVP_sha224},
    {u"http://www.w3.org/2001/04/xmlenc#sha256", u"http://www.w3.org/2009/xmlenc11#mgf1sha256", EVP_sha256},
    {u"http://www.w3.org/2001/04/xmldsig-more#sha384", u"http://www.w3.org/2009/xmlenc11#mgf1sha384", EVP_sha384},
    {u"http://www.w3.org/2001/04/xmlenc#sha512", u"http://www.w3.org/2009/xmlenc11#mgf1sha512", EVP_sha512},
};

// `name` is a pointer to member that picks the column to compare against. The getter is called
// only for the matching row, and the result is null when no row matches.
const EVP_MD* byUri(std::u16string_view uri, std::u16string_view DigestMethod::*name) {
    for (const DigestMethod& m : kMethods)
        if (uri == m.*name) return m.md();
    return nullptr;
}

}  // namespace

const EVP_MD* digestNamed(std::u16string_view uri) { return byUri(uri, &DigestMethod::digestUri); }

const EVP_MD* maskDigestNamed(std::u16string_view uri) { return byUri(uri, &DigestMethod::maskUri); }

}  // namespace morvik::crypt
