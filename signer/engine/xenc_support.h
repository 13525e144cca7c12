// What the encrypt and decrypt operations share beyond the library: the
// search for XML Encryption elements, the namespace bindings a part is
// encrypted and decrypted with, and the check that the crypto provider can
// serve a call.
#pragma once
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>

namespace veldoran {

// The first element, in document order from `start` (itself included), with
// this local name in the XML Encryption namespace; null when there is none.
xercesc::DOMElement* findXENCNode(xercesc::DOMNode* start, const char16_t* localName);

// A namespace binding: its prefix ("" for the default namespace) and URI
// ("" where the default namespace is undeclared).
struct NamespaceBinding {
    std::u16string prefix;
    std::u16string uri;
};

// The bindings in force at `node`, from its own declarations up, one per
// prefix, "xml" left out; none at the document node.
std::vector<NamespaceBinding> namespacesInScope(const xercesc::DOMNode* node);

// False when the library's crypto provider is missing or its random source
// cannot give key material: the call then ends with -11.
bool cryptoProviderAvailable();

}  // namespace veldoran
