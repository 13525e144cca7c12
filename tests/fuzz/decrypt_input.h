// One input of the decrypt fuzzer: the bytes as "XML:" text decrypted in
// both forms by a recipient whose key is in "MY". What every input must give
// is what the template sign fuzzer checks (tests/fuzz/sign_template_input.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/sign_template_input.h"

namespace fuzzsupport {

// Puts the fuzz recipient's certificate and key into "MY" under the current
// per-user root.
void installDecryptRecipient();

// The in-place form (raw false) or the raw form of the input.
SignOutcome decryptDocument(const uint8_t* data, size_t size, bool raw);

}  // namespace fuzzsupport
