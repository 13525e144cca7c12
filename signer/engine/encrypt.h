// The encrypt operation: XML Encryption of a whole file or of chosen
// elements, with one Triple-DES content key per call sent to every
// recipient under its RSA key.
#pragma once
#include "signer/engine/records.h"

namespace veldoran {

// Never throws: every failure is recorded in the result. The result's xml
// text belongs to the caller (FreeString).
ResultRecord encrypt(const PropRecord& prop);

}  // namespace veldoran
