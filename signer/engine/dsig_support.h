// What every signature object of this library needs from XML-Security-C
// beyond its defaults, and the search for XML Signature elements.
#pragma once
#include <xercesc/dom/DOM.hpp>

class DSIGReference;
class DSIGSignature;
class XSECProvider;
class XSECURIResolver;

namespace veldoran {

// The first element, in document order from `start` (itself included), with
// this local name in the XML Signature namespace; null when there is none.
xercesc::DOMElement* findDSIGNode(xercesc::DOMNode* start, const char16_t* localName);

// The element that a same-document URI ("#name", "#xpointer(id('name'))")
// names, found as the signature objects find Ids ("Id", "id", xml:id);
// null when it names no element.
xercesc::DOMElement* sameDocumentElement(xercesc::DOMDocument* document, const XMLCh* uri);

// Id attributes found by the name "Id", our URI resolver, and our base64
// step for references whose last transform is base64. Call on a new
// signature before references are made, and on a loaded one after load().
void prepareSignature(DSIGSignature& signature, XSECURIResolver& resolver);
// For a signature made from an existing element: prepareSignature's
// settings in place before load(), which already dereferences (a KeyInfo
// RetrievalMethod), then load() and the base64 step.
void loadSignature(DSIGSignature& signature, XSECURIResolver& resolver);
// Every signature the provider makes from now on starts with our resolver,
// never with the library's own (no timeouts, no size cap).
void useResolverFor(XSECProvider& provider, XSECURIResolver& resolver);
// The base64 step only, for references made after prepareSignature.
void useOwnBase64Transforms(DSIGSignature& signature);
// True when the reference's last transform is (now) our base64 step.
bool useOwnBase64Transform(DSIGReference& reference);

}  // namespace veldoran
