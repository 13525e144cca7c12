// The road of Preveri: the invoice validated against the configured schemas,
// verified by the signing library, then checked for what its signature must
// cover, with the signed properties' values copied into the result.
#pragma once
#include <string>

#include "Ruvel14COM.h"

namespace ruvel14 {

// The whole road after the result object is handed out with napaka 777:
// S_FALSE when the schema validation failed, the failing HRESULT when the
// signing library cannot be activated or called, S_OK otherwise (napaka 1
// unless a step wrote a code).
HRESULT runVerificationRoad(IRuvel14Prop* prop, IRuvel14Result* result);

// The invoice file (`file` as the caller named it, UTF-16) against the
// three schemas at their settings and nothing else: 0 when valid; 1 with
// napaka and tekstNapake set when not.
int validateInvoice(const std::u16string& file, IRuvel14Result* result);

// Verify through the signing library, activated by ProgID, with `file` and
// `options` unchanged: 0 when it was called (its findings are in the
// result); the failing HRESULT when it cannot be created or called.
HRESULT verifyWithSigningLibrary(const std::u16string& file, LONG options, IRuvel14Result* result);

// Whether the signature's SignedInfo covers the invoice body and the signed
// properties, each named by an Id no other element carries; when both are,
// the signed properties' values are copied. Findings in napaka and
// tekstNapake; always 0.
int checkSignedReferences(const std::u16string& file, IRuvel14Result* result);

}  // namespace ruvel14
