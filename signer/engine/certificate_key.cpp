// The certificate road of the sign operation: the signer from "MY" (found
// from the caller's description or chosen by the user), its record and
// checks, its private key; then KeyInfo, and the status window.
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyDSA.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>

#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/dialogs/status_dialogs.h"
#include "signer/engine/cert_checks.h"
#include "signer/engine/cert_lookup.h"
#include "signer/engine/keyinfo.h"
#include "signer/engine/sign_key.h"

namespace veldoran {
namespace {

constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";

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
            key = std::make_unique<OpenSSLCryptoKeyRSA>(pkey);
            method = SignatureMethod::rsa;
        } else if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_DSA) {
            key = std::make_unique<OpenSSLCryptoKeyDSA>(pkey);
            method = SignatureMethod::dsa;
        } else {
            // Neither RSA nor DSA: no key object of the library can sign with it.
            recordCode(result, kNoPrivateKey);
            return false;
        }
        result.infoCount = 1;
        return true;
    }

    void appendKeyInfo(DSIGSignature& signature, int32_t outputType, const XSECCryptoKey& key) override {
        appendSignatureKeyInfo(certificate_, signature, outputType, key, crl_);
    }

    // The key object holds its own copy; ours goes once the signature is made.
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
