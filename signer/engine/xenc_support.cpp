#include "signer/engine/xenc_support.h"

#include <openssl/rand.h>
#include <xercesc/util/XMLString.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

using namespace xercesc;

namespace veldoran {

DOMElement* findXENCNode(DOMNode* start, const char16_t* localName) {
    // Iterative pre-order walk: deep documents must not exhaust the stack.
    DOMNode* n = start;
    while (n) {
        if (n->getNodeType() == DOMNode::ELEMENT_NODE &&
            XMLString::equals(n->getNamespaceURI(), DSIGConstants::s_unicodeStrURIXENC) &&
            XMLString::equals(n->getLocalName(), localName))
            return static_cast<DOMElement*>(n);
        if (n->getFirstChild()) {
            n = n->getFirstChild();
            continue;
        }
        while (n && n != start && !n->getNextSibling()) n = n->getParentNode();
        if (!n || n == start) break;
        n = n->getNextSibling();
    }
    return nullptr;
}

bool cryptoProviderAvailable() { return XSECPlatformUtils::g_cryptoProvider != nullptr && RAND_status() == 1; }

}  // namespace veldoran
