// The invoice component's result codes (the signing library's scale), in one
// table; a step writes a code by name, never as a literal.
#pragma once
#include <cstdint>

namespace ruvel14 {

enum ResultCode : int16_t {
    kRunning = 777,        // set when a call starts; left when it fails with an HRESULT
    kSuccess = 1,
    kNoCertificate = -3,   // no certificate matched and the chooser gave none
    kXmlProblem = -7,      // parse, schema or template problem
    kDomException = -8,    // DOM exception during the schema validation
    kNotCovered = -9,      // the signature does not cover the body and/or the signed properties
};

}  // namespace ruvel14
