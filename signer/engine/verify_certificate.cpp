#include "signer/engine/verify_certificate.h"

#include <memory>

#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/enc/XSECCryptoKey.hpp>

#include "signer/engine/cert_checks.h"
#include "signer/engine/keyinfo.h"
#include "signer/engine/utilities.h"

namespace veldoran {

bool takeUpSignerCertificate(ResultRecord& result, CertInfoRecord& entry, std::string& certificateText,
                             xercesc::DOMElement* keyInfo, DSIGSignature& signature, int32_t outputType,
                             morvik::crypt::Certificate& signer) {
    const bool revocation = hasOption(outputType, OT_CHECK_REVOCATION);
    morvik::crypt::Certificate certificate = resolveVerificationKey(keyInfo, signature, revocation, &result);
    if (!certificate) {
        recordCode(result, kCertificateNotCreated);
        return false;
    }
    // The signature verifies with the key of the certificate it reports,
    // whatever other key its KeyInfo carries: set here again, where the
    // certificate is reported, so it holds whichever kind KeyInfo is.
    std::unique_ptr<XSECCryptoKey> key(publicKeyObject(certificate));
    if (!key) {
        recordCode(result, kCertificateNotCreated);
        return false;
    }
    signature.setSigningKey(key.release());
    certificateText = base64FromBytes(certificate.der());

    entry = buildCertRecord(certificate);
    copyToField(entry.status, "XXXX");
    entry.error = 0;
    signer = certificate;
    return true;
}

void checkSignerCertificate(ResultRecord& result, CertInfoRecord& entry, const morvik::crypt::Certificate& signer,
                            int32_t outputType, bool valueHolds, const FetchBudget& budget) {
    if (!hasOption(outputType, OT_SKIP_TIME_CHECK)) entry.status[0] = checkTimeValidity(signer) ? '1' : '0';
    if (!hasOption(outputType, OT_SKIP_CHAIN_CHECK)) {
        std::string crlHolder;  // only sign and encrypt write it into KeyInfo
        const bool revocation = valueHolds && hasOption(outputType, OT_CHECK_REVOCATION);
        checkCertificateChain(result, signer, entry.status, revocation, crlHolder, budget);
    }
}

}  // namespace veldoran
