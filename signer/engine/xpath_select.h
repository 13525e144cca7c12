// XPath over a Xerces document, evaluated by Xalan-C.
#pragma once
#include <string>

#include <xercesc/dom/DOM.hpp>

namespace veldoran {

// The first node that `expression` selects, the document element being the
// context node and no prefixes bound; null when it selects nothing. Errors
// of the expression are Xalan's exceptions.
xercesc::DOMNode* selectSingleNode(xercesc::DOMDocument* document, const std::u16string& expression);

}  // namespace veldoran
