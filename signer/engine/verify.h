// The verify operation: every XML Signature of one document.
#pragma once
#include "signer/engine/records.h"

namespace veldoran {

// Never throws: every outcome is in the result, one certInfo entry per
// verified signature. No xml text is produced.
ResultRecord verify(const PropRecord& prop);
// The same without reading a time-stamp token's details: what the
// signatures say, whatever the token's information holds.
ResultRecord verifySignaturesOnly(const PropRecord& prop);

}  // namespace veldoran
