/*
 * Maps the digest and signature-method choices to their XML Signature URIs and supplies the HMAC
 * key road. `signatureMethodUri` reads a table indexed by the enums' order: rows hmac, rsa, dsa;
 * columns sha1 to sha512. The HMAC road's only work is building the key; its KeyInfo and status
 * steps do nothing.
 */
#include "signer/engine/sign_key.h"

#include <cstring>

#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/enc/XSECCryptoKeyHMAC.hpp>
#include <xsec/enc/XSECCryptoProvider.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

namespace veldoran {

// `sha1` and any value outside the listed ones fall through to the SHA-1 URI.
const XMLCh* digestMethodUri(DigestMethod digest) {
    switch (digest) {
        case DigestMethod::sha256: return DSIGConstants::s_unicodeStrURISHA256;
        case DigestMethod::sha384: return DSIGConstants::s_unicodeStrURISHA384;
        case DigestMethod::sha512: return DSIGConstants::s_unicodeStrURISHA512;
        case DigestMethod::sha1: break;
    }
    return DSIGConstants::s_unicodeStrURISHA1;
}

const XMLCh* signatureMethodUri(SignatureMethod method, DigestMethod digest) {
    static const XMLCh* const table[3][4] = {
        {DSIGConstants::s_unicodeStrURIHMAC_SHA1, DSIGConstants::s_unicodeStrURIHMAC_SHA256,
         DSIGConstants::s_unicodeStrURIHMAC_SHA384, DSIGConstants::s_unicodeStrURIHMAC_SHA512},
        {DSIGConstants::s_unicodeStrURIRSA_SHA1, DSIGConstants::s_unicodeStrURIRSA_SHA256,
         DSIGConstants::s_unicodeStrURIRSA_SHA384, DSIGConstants::s_unicodeStrURIRSA_SHA512},
        {DSIGConstants::s_unicodeStrURIDSA_SHA1, DSIGConstants::s_unicodeStrURIDSA_SHA256, nullptr, nullptr},
    };
    // Example: rsa with sha384 reads table[1][2], the RSA-SHA384 URI; dsa with sha384 reads
    // table[2][2], which is null and throws.
    const XMLCh* uri = table[static_cast<int>(method)][static_cast<int>(digest)];
    if (!uri) throw XSECException(XSECException::UnknownSignatureAlgorithm, "No DSA signature method for this digest");
    return uri;
}

namespace {

class HmacKeyRoad : public SignKeyRoad {
public:
    bool acquireKey(ResultRecord&, const PropRecord& prop, std::unique_ptr<XSECCryptoKey>& key,
                    SignatureMethod& method) override {
        // The key object comes from the library's global crypto provider and is owned by the
        // unique pointer. `prop.hmacPassword` must be non-null; `steps` only picks this road for a
        // non-empty password.
        std::unique_ptr<XSECCryptoKeyHMAC> hmac(XSECPlatformUtils::g_cryptoProvider->keyHMAC());
        // The password goes straight from the caller's record into the key's
        // own buffer: no copy of it is left behind here.
        hmac->setKey(reinterpret_cast<unsigned char*>(prop.hmacPassword),
                     static_cast<unsigned int>(std::strlen(prop.hmacPassword)));
        // Converts to the base-class pointer, so the caller holds an HMAC key without knowing its
        // type.
        key = std::move(hmac);
        method = SignatureMethod::hmac;
        return true;
    }
    void appendKeyInfo(DSIGSignature&, int32_t, const XSECCryptoKey&) override {}
    void showStatus(int32_t) override {}
};

}  // namespace

std::unique_ptr<SignKeyRoad> makeHmacKeyRoad() { return std::make_unique<HmacKeyRoad>(); }

}  // namespace veldoran
