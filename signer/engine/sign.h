// The sign operation: one XML Signature per call, enveloping, enveloped,
// detached or over a template already in the document.
#pragma once
#include "signer/engine/records.h"

namespace veldoran {

// Never throws: every failure is recorded in the result. The result's xml
// text belongs to the caller (FreeString).
ResultRecord sign(const PropRecord& prop);

}  // namespace veldoran
