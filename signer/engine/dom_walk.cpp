/*
 * Walks the tree in preorder by following child, sibling and parent links rather than by
 * recursion.
 */
#include "signer/engine/dom_walk.h"

#include <xercesc/util/XMLString.hpp>

using namespace xercesc;

namespace veldoran {

DOMElement* findElementNS(DOMNode* start, const XMLCh* namespaceUri, const XMLCh* localName) {
    DOMNode* n = start;
    while (n) {
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && XMLString::equals(n->getNamespaceURI(), namespaceUri) &&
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

}  // namespace veldoran
