// An element of one document copied into another as its own document means
// it. The document type stays behind, so what it gave the element has to
// travel with the copy: entity references are replaced by what they stand
// for, and attributes the DTD defaulted are written out like the others.
#pragma once
#include <xercesc/dom/DOM.hpp>

namespace veldoran {

// A deep copy of `element`, owned by `into` and not yet placed in it. No
// recursion, whatever the depth.
xercesc::DOMElement* importExpanded(xercesc::DOMDocument* into, const xercesc::DOMElement* element);

}  // namespace veldoran
