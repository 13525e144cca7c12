/*
 * Plugs shared certificate decoding into the security library's OpenSSL provider: Provider hands
 * out a SharedCryptoX509 for every certificate object the library asks for. Loading base64 text
 * first looks the text up in the certificatesByText() cache. On a miss, the library's own
 * OpenSSLCryptoX509 decodes it and the result is kept under that text for later objects. Key-type
 * and public-key queries then read the shared certificate, and they throw the library's X509
 * errors when nothing has been loaded.
 */
#include "signer/engine/crypto_provider.h"

#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoProvider.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoX509.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/enc/XSECCryptoX509.hpp>
#include <xsec/utils/XSECSafeBuffer.hpp>

#include "platform/crypt/decoded_certificates.h"
#include "signer/engine/keyinfo.h"

namespace veldoran {
namespace {

using morvik::crypt::Certificate;

// Behaves as the library's own certificate object: the same key types, the
// same errors and the same text kept; only the decoding is shared.
class SharedCryptoX509 : public XSECCryptoX509 {
public:
    XSECCryptoKey::KeyType getPublicKeyType() const override {
        // Throws when nothing has been loaded, and also when the certificate has no public key.
        EVP_PKEY* key = loaded("getPublicKeyType called before X509 loaded").publicKey();
        if (!key) throw noPublicKey();
        switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_DSA: return XSECCryptoKey::KEY_DSA_PUBLIC;
        case EVP_PKEY_RSA: return XSECCryptoKey::KEY_RSA_PUBLIC;
        case EVP_PKEY_EC: return XSECCryptoKey::KEY_EC_PUBLIC;
        // Key types other than these three give KEY_NONE rather than an error.
        default: return XSECCryptoKey::KEY_NONE;
        }
    }

    XSECCryptoKey* clonePublicKey() const override {
        const Certificate& c = loaded("clonePublicKey called before X509 loaded");
        if (!c.publicKey()) throw noPublicKey();
        return publicKeyObject(c);
    }

    const XMLCh* getProviderName() const override { return DSIGConstants::s_unicodeStrPROVOpenSSL; }

    void loadX509Base64Bin(const char* buf, unsigned int len) override {
        const std::string text(buf, len);
        certificate_ = morvik::crypt::certificatesByText().find(text);
        if (!certificate_) {
            // The library's own decoding, its errors included.
            OpenSSLCryptoX509 decoded;
            decoded.loadX509Base64Bin(buf, len);
            certificate_ = Certificate(decoded.getOpenSSLX509());
            morvik::crypt::certificatesByText().keep(text, certificate_);
        }
        // The text is kept as given and is what getDEREncodingSB returns.
        der_.sbStrcpyIn(buf);
    }

    safeBuffer& getDEREncodingSB() override { return der_; }
    const safeBuffer& getDEREncodingSB() const override { return der_; }

private:
    const Certificate& loaded(const char* what) const {
        if (!certificate_)
            throw XSECCryptoException(XSECCryptoException::X509Error, std::string("OpenSSL:X509 - ").append(what).c_str());
        return certificate_;
    }
    static XSECCryptoException noPublicKey() {
        return XSECCryptoException(XSECCryptoException::X509Error, "OpenSSL:X509 - cannot retrieve public key from cert");
    }

    Certificate certificate_;
    safeBuffer der_;
};

class Provider : public OpenSSLCryptoProvider {
public:
    // A new object on every call; the objects share nothing but the cache.
    XSECCryptoX509* X509() const override { return new SharedCryptoX509; }
};

}  // namespace

XSECCryptoProvider* makeCryptoProvider() { return new Provider; }

}  // namespace veldoran
