// The certificate road of the sign operation. Until it is built, signing
// without an HMAC password stops at the key step as if no certificate had
// been found, so no caller mistakes it for a signature.
#include "signer/engine/sign_key.h"

namespace veldoran {
namespace {

class CertificateKeyRoad : public SignKeyRoad {
public:
    bool acquireKey(ResultRecord& result, const PropRecord&, std::unique_ptr<XSECCryptoKey>&,
                    SignatureMethod&) override {
        recordError(result, -3, 110);
        return false;
    }
    void appendKeyInfo(DSIGSignature&, int32_t, const XSECCryptoKey&) override {}
    void showStatus(int32_t) override {}
};

}  // namespace

std::unique_ptr<SignKeyRoad> makeCertificateKeyRoad() { return std::make_unique<CertificateKeyRoad>(); }

}  // namespace veldoran
