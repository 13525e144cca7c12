/*
 * Helpers for the encryption operations. findXENCNode narrows the shared element search to the XML
 * Encryption namespace. namespacesInScope walks from a node up through its element ancestors and
 * keeps the nearest binding for each prefix. cryptoProviderAvailable checks both the library's
 * crypto provider and the OpenSSL random source before a call relies on them.
 */
#include "signer/engine/xenc_support.h"

#include <openssl/rand.h>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include "platform/crypt/openssl_memory.h"
#include "signer/engine/dom_walk.h"

using namespace xercesc;

namespace veldoran {

DOMElement* findXENCNode(DOMNode* start, const char16_t* localName) {
    return findElementNS(start, DSIGConstants::s_unicodeStrURIXENC, localName);
}

std::vector<NamespaceBinding> namespacesInScope(const DOMNode* node) {
    std::vector<NamespaceBinding> seen;
    auto note = [&](const XMLCh* prefix, const XMLCh* uri) {
        std::u16string p = prefix ? prefix : u"";
        if (p == u"xml") return;
        // Ancestors are visited nearest first, so a prefix already noted shadows this outer
        // declaration and only the innermost binding is kept.
        for (const NamespaceBinding& s : seen)
            if (s.prefix == p) return;
        seen.push_back({p, uri ? uri : u""});
    };
    // The walk stops at the first parent that is not an element, so a document node yields an
    // empty list.
    for (const DOMNode* n = node; n && n->getNodeType() == DOMNode::ELEMENT_NODE; n = n->getParentNode()) {
        const DOMNamedNodeMap* attributes = n->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            const DOMNode* a = attributes->item(i);
            if (!XMLString::equals(a->getNamespaceURI(), XMLUni::fgXMLNSURIName)) continue;
            // A default declaration has the local name xmlns and is kept under the empty prefix.
            const bool isDefault = XMLString::equals(a->getLocalName(), u"xmlns");
            note(isDefault ? u"" : a->getLocalName(), a->getNodeValue());
        }
        // A name's own binding holds even where no attribute declares it.
        if (n->getNamespaceURI()) note(n->getPrefix(), n->getNamespaceURI());
    }
    return seen;
}

bool cryptoProviderAvailable() {
    if (XSECPlatformUtils::g_cryptoProvider == nullptr) return false;
    // The random source is set up on first use: short of memory that fails.
    morvik::crypt::forgetOpenSslErrors();
    // RAND_status gives 1 only once the generator has enough seed; on any other answer an
    // out-of-memory error left by OpenSSL is thrown, and otherwise the result is false.
    if (RAND_status() == 1) return true;
    morvik::crypt::throwIfOpenSslOutOfMemory();
    return false;
}

}  // namespace veldoran
