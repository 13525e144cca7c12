// The certificate side of verifying one signature: the signer found from
// KeyInfo, its key given to the signature, its record and trust checks.
#pragma once
#include <cstdint>
#include <string>

#include <xercesc/dom/DOMElement.hpp>

#include "signer/engine/records.h"

class DSIGSignature;

namespace veldoran {

// `keyInfo` may be null. On success the signature holds the key of the
// certificate reported in `entry` (whatever else KeyInfo carries),
// `certificateText` its DER in base64, and the status characters the checks
// that `outputType` asks for. False, after recording -14, when no
// certificate can be made.
bool takeUpSignerCertificate(ResultRecord& result, CertInfoRecord& entry, std::string& certificateText,
                             xercesc::DOMElement* keyInfo, DSIGSignature& signature, int32_t outputType);

}  // namespace veldoran
