// The verify operation: every XML Signature of one document.
#pragma once
#include "signer/engine/records.h"

namespace veldoran {

// Never throws: every outcome is in the result, one certInfo entry per
// verified signature. No xml text is produced.
ResultRecord verify(const PropRecord& prop);

}  // namespace veldoran
