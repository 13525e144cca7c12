/*
 * Maps the Algorithm URI of a digest method, or of an RSA-OAEP mask generation function, to its
 * OpenSSL digest through one five-row table. Both lookups share byUri, which is given a pointer to
 * the URI member to compare, so each row serves both kinds of name.
 */
#include "signer/engine/digest_methods.h"

#include <xercesc/util/XMLString.hpp>
#include <xsec/dsig/DSIGConstants.hpp>

using xercesc::XMLString;

namespace veldoran {
namespace {

struct DigestMethod {
    const XMLCh* digestUri;
    const XMLCh* maskUri;
    // An OpenSSL accessor that is called only when a row matches.
    const EVP_MD* (*md)();
};

const DigestMethod* byUri(const XMLCh* uri, const XMLCh* DigestMethod::*name) {
    static const DigestMethod methods[] = {
        {DSIGConstants::s_unicodeStrURISHA1, DSIGConstants::s_unicodeStrURIMGF1_SHA1, EVP_sha1},
        {DSIGConstants::s_unicodeStrURISHA224, DSIGConstants::s_unicodeStrURIMGF1_SHA224, EVP_sha224},
        {DSIGConstants::s_unicodeStrURISHA256, DSIGConstants::s_unicodeStrURIMGF1_SHA256, EVP_sha256},
        {DSIGConstants::s_unicodeStrURISHA384, DSIGConstants::s_unicodeStrURIMGF1_SHA384, EVP_sha384},
        {DSIGConstants::s_unicodeStrURISHA512, DSIGConstants::s_unicodeStrURIMGF1_SHA512, EVP_sha512},
    };
    // A null uri matches no row, and the first row whose chosen URI equals uri wins.
    for (const DigestMethod& m : methods)
        if (uri && XMLString::equals(uri, m.*name)) return &m;
    return nullptr;
}

}  // namespace

const EVP_MD* digestNamed(const XMLCh* uri) {
    const DigestMethod* m = byUri(uri, &DigestMethod::digestUri);
    return m ? m->md() : nullptr;
}

const EVP_MD* maskDigestNamed(const XMLCh* uri) {
    const DigestMethod* m = byUri(uri, &DigestMethod::maskUri);
    return m ? m->md() : nullptr;
}

}  // namespace veldoran
