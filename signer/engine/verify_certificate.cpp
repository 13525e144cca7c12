// Until the certificate record, trust checks and KeyInfo resolution are in
// place, a certificate signature ends as one whose certificate cannot be
// made, so no caller mistakes it for a verified signature.
#include "signer/engine/verify_certificate.h"

namespace veldoran {

bool takeUpSignerCertificate(ResultRecord& result, CertInfoRecord&, std::string&, xercesc::DOMElement*,
                             DSIGSignature&, int32_t) {
    recordError(result, -14, 116);
    return false;
}

}  // namespace veldoran
