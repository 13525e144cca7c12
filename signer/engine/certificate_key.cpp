// The certificate road of the sign operation: the signer from "MY" (found
// from the caller's description or chosen by the user), its record and
// checks, its private key; then KeyInfo, and the status window.
#include <algorithm>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyDSA.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>
#include <xsec/enc/XSECCryptoException.hpp>

#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/dialogs/status_dialogs.h"
#include "signer/engine/cert_checks.h"
#include "signer/engine/cert_lookup.h"
#include "signer/engine/keyinfo.h"
#include "signer/engine/sign_key.h"
#include "signer/engine/utilities.h"

namespace veldoran {
namespace {

constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr int kDsaSubgroupBits = 160;
constexpr const char* kTextKeyCannotSign =
    "The certificate's key cannot sign: signing takes an RSA key, or a DSA key with a 160-bit q";

// The bits of a DSA key's q; 0 when it cannot be read.
int dsaSubgroupBits(const EVP_PKEY* key) {
    BIGNUM* q = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q)) return 0;
    const int bits = BN_num_bits(q);
    BN_free(q);
    return bits;
}

// The library's RSA key object signs with a copy of the key it makes for
// itself, so every signature would set up the key's blinding and modular
// contexts again. This one signs with the key of the key file itself (one
// per file, kept by the store while the file stays the same), where OpenSSL
// keeps them; the signature is the same PKCS #1 v1.5 value, written as the
// library writes it. Everything else is the library's.
class StoreRsaKey : public OpenSSLCryptoKeyRSA {
public:
    explicit StoreRsaKey(EVP_PKEY* key) : OpenSSLCryptoKeyRSA(key) {
        if (EVP_PKEY_up_ref(key)) key_.reset(key);
    }

    unsigned int signSHA1PKCS1Base64Signature(unsigned char* hashBuf, unsigned int hashLen, char* base64SignatureBuf,
                                              unsigned int base64SignatureBufLen,
                                              XSECCryptoHash::HashType type) const override {
        const EVP_MD* md = digestOf(type);
        if (!key_ || !md || hashLen != static_cast<unsigned int>(EVP_MD_get_size(md)))
            return OpenSSLCryptoKeyRSA::signSHA1PKCS1Base64Signature(hashBuf, hashLen, base64SignatureBuf,
                                                                     base64SignatureBufLen, type);
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
        std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key_.get())), '\0');
        size_t length = signature.size();
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
            EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, hashBuf,
                          hashLen) <= 0)
            throw XSECCryptoException(XSECCryptoException::RSAError, "OpenSSL:RSA::sign() - Error encrypting hash");
        // As the library's own key object writes it.
        const std::string text = base64InLinesOf64(reinterpret_cast<const unsigned char*>(signature.data()), length);
        if (text.empty() || text.size() > base64SignatureBufLen)
            throw XSECCryptoException(XSECCryptoException::RSAError, "OpenSSL:RSA - Error base64 encoding signature");
        std::copy(text.begin(), text.end(), base64SignatureBuf);
        return static_cast<unsigned int>(text.size());
    }

private:
    static const EVP_MD* digestOf(XSECCryptoHash::HashType type) {
        switch (type) {
        case XSECCryptoHash::HASH_SHA1: return EVP_sha1();
        case XSECCryptoHash::HASH_SHA224: return EVP_sha224();
        case XSECCryptoHash::HASH_SHA256: return EVP_sha256();
        case XSECCryptoHash::HASH_SHA384: return EVP_sha384();
        case XSECCryptoHash::HASH_SHA512: return EVP_sha512();
        default: return nullptr;  // the library's own road, and its own refusal
        }
    }

    morvik::crypt::PkeyPtr key_;
};

class CertificateKeyRoad : public SignKeyRoad {
public:
    bool acquireKey(ResultRecord& result, const PropRecord& prop, std::unique_ptr<XSECCryptoKey>& key,
                    SignatureMethod& method) override {
        const int32_t outputType = prop.outputType;
        if (hasOption(outputType, OT_CAPTION_SUFFIX)) {
            chooser_.selectionMode |= OT_CAPTION_SUFFIX;
            status_.dialogFlags |= OT_CAPTION_SUFFIX;
        }
        chooser_.requirePrivateKey = hasOption(outputType, OT_REQUIRE_PRIVATE_KEY);
        if (findSignerCertificate(result, prop, chooser_) != CChooseCertDlg::kChosen) {
            recordCode(result, kNoCertificate);
            return false;
        }
        if (chooser_.chooserResult != 1) {
            recordCode(result, static_cast<ResultCode>(chooser_.chooserResult));
            return false;
        }
        certificate_ = chooser_.selectedCertificates[0];
        CertInfoRecord& entry = result.certInfo[0];
        entry = buildCertRecord(certificate_);
        copyToField(entry.status, "XXXX");
        checkCertificateStatus(result, entry.status, status_, certificate_, hasOption(outputType, OT_CHECK_REVOCATION),
                               outputType, crl_);

        privateKey_ = certificate_.privateKey();
        EVP_PKEY* pkey = privateKey_.key.get();
        if (privateKey_.status != morvik::crypt::KeyStatus::Ok || !pkey) {
            recordCode(result, kNoPrivateKey);
            return false;
        }
        if (certificate_.publicKeyAlgorithmOid() == kRsaEncryption) {
            key = std::make_unique<StoreRsaKey>(pkey);
            method = SignatureMethod::rsa;
        } else if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_DSA && dsaSubgroupBits(pkey) == kDsaSubgroupBits) {
            key = std::make_unique<OpenSSLCryptoKeyDSA>(pkey);
            method = SignatureMethod::dsa;
        } else {
            // The library's DSA key object writes r and s of 160 bits each,
            // and it has no other key object that signs.
            recordErrorText(result, kNoPrivateKey, kTextKeyCannotSign);
            return false;
        }
        result.infoCount = 1;
        return true;
    }

    void appendKeyInfo(DSIGSignature& signature, int32_t outputType, const XSECCryptoKey& key) override {
        appendSignatureKeyInfo(certificate_, signature, outputType, key, crl_);
    }

    // The key object holds its own reference; ours goes once the signature is made.
    void releaseKeyProvider() override { privateKey_ = {}; }

    void showStatus(int32_t outputType) override {
        if (hasOption(outputType, OT_SHOW_STATUS)) status_.DoModal();
    }

private:
    CChooseCertDlg chooser_;
    CStatusSigDlg status_;
    morvik::crypt::Certificate certificate_;
    morvik::crypt::PrivateKey privateKey_;
    std::string crl_;
};

}  // namespace

std::unique_ptr<SignKeyRoad> makeCertificateKeyRoad() { return std::make_unique<CertificateKeyRoad>(); }

}  // namespace veldoran
