// Searches of our own over a DOM tree: iterative, so that deep documents
// never exhaust the stack.
#pragma once
#include <xercesc/dom/DOM.hpp>

namespace veldoran {

// The first element at or below `start`, in document order, with this
// namespace and local name; null when there is none.
xercesc::DOMElement* findElementNS(xercesc::DOMNode* start, const XMLCh* namespaceUri, const XMLCh* localName);

}  // namespace veldoran
