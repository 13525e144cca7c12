// The certificate side of verifying one signature: the signer found from
// KeyInfo, its key given to the signature, its record and trust checks.
#pragma once
#include <cstdint>
#include <string>

#include <xercesc/dom/DOMElement.hpp>

#include "platform/crypt/certificate.h"
#include "signer/engine/records.h"
#include "signer/engine/url_input.h"

class DSIGSignature;

namespace veldoran {

// `keyInfo` may be null. On success the signature holds the key of the
// certificate returned in `signer` and reported in `entry` (whatever else
// KeyInfo carries, status "XXXX"), and `certificateText` is its DER in
// base64. False, after recording -42 when "MY" cannot be opened or -14 when
// no certificate can be made.
bool takeUpSignerCertificate(ResultRecord& result, CertInfoRecord& entry, std::string& certificateText,
                             xercesc::DOMElement* keyInfo, DSIGSignature& signature, int32_t outputType,
                             morvik::crypt::Certificate& signer);

// The checks `outputType` asks for, into the entry's status characters.
// The revocation pass, the only one that fetches, runs only for a
// signature whose value holds (`valueHolds`), within `budget`.
void checkSignerCertificate(ResultRecord& result, CertInfoRecord& entry, const morvik::crypt::Certificate& signer,
                            int32_t outputType, bool valueHolds, const FetchBudget& budget);

}  // namespace veldoran
