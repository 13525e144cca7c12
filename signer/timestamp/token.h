// What of a time-stamp token counts: the time-stamp information that the
// token's signature signs, and the signer's fitness to sign time-stamps;
// and what both time-stamp operations share.
#pragma once
#include <cstdint>
#include <string>

#include <xercesc/dom/DOM.hpp>

#include "platform/crypt/certificate.h"
#include "signer/engine/records.h"

namespace veldoran {

// The ts:TimeStampInfo that `signature` signs: the first one, in reference
// order, that a same-document reference ("#Id", canonicalisation transforms
// only) reaches, the reference naming one of the signature's own ds:Object
// elements, an element inside one, or the information itself. Null when
// the signature signs none: an unsigned copy elsewhere never counts.
xercesc::DOMElement* signedTimeStampInfo(xercesc::DOMElement* signature);

// The time-stamping extended key usage (1.3.6.1.5.5.7.3.8) is among the
// certificate's extended key usages.
bool hasTimeStampingUsage(const morvik::crypt::Certificate& certificate);

// Declares on `element` every namespace in scope there that only an
// ancestor declares, so that the element written alone keeps the bindings,
// and with them the canonical form, it had where it stood. False when
// there was none to add.
bool declareInScopeNamespaces(xercesc::DOMElement* element);

// The 20 bytes of the SHA-1 digest of the stamped data: "XML:" and its
// text, or a file name from a record (see fileSystemName), converted once.
// A file that cannot be read throws FileException.
std::string sha1OfData(const char* input, int32_t outputType);

// Runs one time-stamp operation's steps on a fresh result. These operations
// record every exception with code 0 (the XML security library's with its
// message, every other one with none), except the two faults the other
// operations name: data that cannot be read and a creation time that cannot
// be read are -62 with their texts.
ResultRecord runTimestampSteps(void (*steps)(const PropRecord&, ResultRecord&), const PropRecord& prop);

}  // namespace veldoran
