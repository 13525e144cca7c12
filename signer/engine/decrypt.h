// The decrypt operation: every EncryptedData of a document decrypted in
// place, or the raw bytes of the first one.
#pragma once
#include <cstddef>

#include "signer/engine/records.h"

namespace veldoran {

// Never throws: every failure is recorded in the result. The result's xml
// text belongs to the caller (FreeString).
ResultRecord decrypt(const PropRecord& prop);

// The most EncryptedData elements one in-place decryption takes (1000);
// the engine's tests lower it so that the bound is cheap to reach.
int maxDecryptedParts();
void setMaxDecryptedParts(int parts);

// For the engine's tests: sees the content key each decryption goes on with.
using ContentKeyObserver = void (*)(const unsigned char* key, size_t length);
void setContentKeyObserver(ContentKeyObserver observer);

}  // namespace veldoran
