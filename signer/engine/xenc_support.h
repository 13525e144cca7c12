// What the encrypt and decrypt operations share beyond the library: the
// search for XML Encryption elements and the check that the crypto
// provider can serve a call.
#pragma once
#include <xercesc/dom/DOM.hpp>

namespace veldoran {

// The first element, in document order from `start` (itself included), with
// this local name in the XML Encryption namespace; null when there is none.
xercesc::DOMElement* findXENCNode(xercesc::DOMNode* start, const char16_t* localName);

// False when the library's crypto provider is missing or its random source
// cannot give key material: the call then ends with -11.
bool cryptoProviderAvailable();

}  // namespace veldoran
