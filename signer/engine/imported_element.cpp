#include "signer/engine/imported_element.h"

using namespace xercesc;

namespace veldoran {
namespace {

// The node itself, without its children; every attribute an element has,
// whether the document gave it or its DTD defaulted it.
DOMNode* shallowCopy(DOMDocument* into, const DOMNode* node) {
    DOMNode* copy = into->importNode(node, false);
    if (node->getNodeType() != DOMNode::ELEMENT_NODE) return copy;
    const DOMNamedNodeMap* attributes = node->getAttributes();
    auto* element = static_cast<DOMElement*>(copy);
    for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
        auto* a = static_cast<const DOMAttr*>(attributes->item(i));
        if (!a->getSpecified()) element->setAttributeNodeNS(static_cast<DOMAttr*>(into->importNode(a, true)));
    }
    return copy;
}

}  // namespace

DOMElement* importExpanded(DOMDocument* into, const DOMElement* element) {
    auto* top = static_cast<DOMElement*>(shallowCopy(into, element));
    DOMNode* to = top;  // where the copies of n and its siblings go
    const DOMNode* n = element->getFirstChild();
    while (n) {
        bool descend = false;
        if (n->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE) {
            descend = n->hasChildNodes();  // what it stands for takes its place
        } else {
            DOMNode* copy = to->appendChild(shallowCopy(into, n));
            if (n->getNodeType() == DOMNode::ELEMENT_NODE && n->hasChildNodes()) {
                to = copy;
                descend = true;
            }
        }
        if (descend) {
            n = n->getFirstChild();
            continue;
        }
        while (n != element && !n->getNextSibling()) {
            n = n->getParentNode();
            if (n != element && n->getNodeType() == DOMNode::ELEMENT_NODE) to = to->getParentNode();
        }
        if (n == element) break;
        n = n->getNextSibling();
    }
    return top;
}

}  // namespace veldoran
