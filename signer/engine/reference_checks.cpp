#include "signer/engine/reference_checks.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGReferenceList.hpp>
#include <xsec/dsig/DSIGSignature.hpp>

#include "signer/engine/records.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;

namespace veldoran {
namespace {

// The attribute names the library resolves "#Id" by when Ids are found by
// name: its defaults, of which prepareSignature registers "Id" once more.
const char16_t* const kIdAttributeNames[] = {u"Id", u"id"};

// How many Ids one call adds to the DOM's table, far below what the table
// holds.
constexpr size_t kMaxIndexedIds = 200000;

// Digest methods accepted on verify: SHA-1 and SHA-2. (The library sets
// its constants when it starts, after static initialisation: hence their
// addresses.)
const XMLCh* const* const kDigestMethods[] = {
    &DSIGConstants::s_unicodeStrURISHA1,   &DSIGConstants::s_unicodeStrURISHA224, &DSIGConstants::s_unicodeStrURISHA256,
    &DSIGConstants::s_unicodeStrURISHA384, &DSIGConstants::s_unicodeStrURISHA512,
};

struct SignatureMethodRule {
    const XMLCh* const* uri;
    int hmacBits;  // full HMAC output; 0 for public-key methods
};
// Signature methods accepted on verify: each over SHA-1 or SHA-2.
const SignatureMethodRule kSignatureMethods[] = {
    {&DSIGConstants::s_unicodeStrURIRSA_SHA1, 0},     {&DSIGConstants::s_unicodeStrURIRSA_SHA224, 0},
    {&DSIGConstants::s_unicodeStrURIRSA_SHA256, 0},   {&DSIGConstants::s_unicodeStrURIRSA_SHA384, 0},
    {&DSIGConstants::s_unicodeStrURIRSA_SHA512, 0},   {&DSIGConstants::s_unicodeStrURIDSA_SHA1, 0},
    {&DSIGConstants::s_unicodeStrURIDSA_SHA256, 0},   {&DSIGConstants::s_unicodeStrURIECDSA_SHA1, 0},
    {&DSIGConstants::s_unicodeStrURIECDSA_SHA224, 0}, {&DSIGConstants::s_unicodeStrURIECDSA_SHA256, 0},
    {&DSIGConstants::s_unicodeStrURIECDSA_SHA384, 0}, {&DSIGConstants::s_unicodeStrURIECDSA_SHA512, 0},
    {&DSIGConstants::s_unicodeStrURIHMAC_SHA1, 160},  {&DSIGConstants::s_unicodeStrURIHMAC_SHA224, 224},
    {&DSIGConstants::s_unicodeStrURIHMAC_SHA256, 256}, {&DSIGConstants::s_unicodeStrURIHMAC_SHA384, 384},
    {&DSIGConstants::s_unicodeStrURIHMAC_SHA512, 512},
};

DOMElement* firstDsigChild(DOMElement* parent, const char16_t* localName) {
    for (DOMElement* e = parent ? parent->getFirstElementChild() : nullptr; e; e = e->getNextElementSibling())
        if (XMLString::equals(e->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) &&
            XMLString::equals(e->getLocalName(), localName))
            return e;
    return nullptr;
}

// Every reference of the signature, those of its manifests included
// (without recursion: manifests may nest deeply).
std::vector<const DSIGReference*> allReferences(const DSIGReferenceList* top) {
    std::vector<const DSIGReference*> out;
    std::vector<const DSIGReferenceList*> pending;
    if (top) pending.push_back(top);
    while (!pending.empty()) {
        const DSIGReferenceList* list = pending.back();
        pending.pop_back();
        for (DSIGReferenceList::size_type i = 0; i < list->getSize(); ++i) {
            const DSIGReference* r = list->item(i);
            if (!r) continue;
            out.push_back(r);
            if (r->isManifest() && r->getManifestReferenceList()) pending.push_back(r->getManifestReferenceList());
        }
    }
    return out;
}

bool isIdAttribute(const DOMAttr* a) {
    if (a->isId()) return true;
    const XMLCh* name = a->getLocalName() ? a->getLocalName() : a->getName();
    for (const char16_t* idName : kIdAttributeNames)
        if (XMLString::equals(name, idName)) return true;
    return false;
}

// Calls visit(element, insideEntityReference) for every element of the
// document, in document order; one walk, without recursion. Elements may sit
// inside entity references: every node is walked, not only element
// children, so that no parent is taken for an element.
template <typename Visit>
void eachElement(DOMDocument* document, Visit visit) {
    DOMElement* root = document ? document->getDocumentElement() : nullptr;
    int entityDepth = 0;
    for (DOMNode* n = root; n;) {
        const DOMNode::NodeType type = n->getNodeType();
        if (type == DOMNode::ELEMENT_NODE) visit(static_cast<DOMElement*>(n), entityDepth > 0);
        DOMNode* child =
            type == DOMNode::ELEMENT_NODE || type == DOMNode::ENTITY_REFERENCE_NODE ? n->getFirstChild() : nullptr;
        if (child) {
            if (type == DOMNode::ENTITY_REFERENCE_NODE) ++entityDepth;
            n = child;
            continue;
        }
        while (n != root && !n->getNextSibling()) {
            n = n->getParentNode();
            if (n->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE) --entityDepth;
        }
        if (n == root) break;
        n = n->getNextSibling();
    }
}

// For each Id, the number of elements that carry it; one look-up per Id attribute.
std::map<std::u16string, size_t> idCounts(DOMDocument* document, const std::vector<std::u16string>& ids) {
    std::map<std::u16string, size_t> counts;
    for (const std::u16string& id : ids) counts[id] = 0;
    std::vector<size_t*> seen;  // the counts one element has raised
    eachElement(document, [&](DOMElement* e, bool) {
        DOMNamedNodeMap* attributes = e->getAttributes();
        seen.clear();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            auto* a = static_cast<DOMAttr*>(attributes->item(i));
            if (!isIdAttribute(a)) continue;
            auto found = counts.find(a->getValue());
            // An element counts once, whether one or two of its attributes carry the Id.
            if (found == counts.end() || std::find(seen.begin(), seen.end(), &found->second) != seen.end()) continue;
            ++found->second;
            seen.push_back(&found->second);
        }
    });
    return counts;
}

// An attribute the library looks "#Id" up by, when it finds Ids by name.
bool resolvedByName(const DOMAttr* a) {
    for (const char16_t* idName : kIdAttributeNames)
        if (XMLString::equals(a->getName(), idName)) return true;
    return XMLString::equals(a->getNamespaceURI(), XMLUni::fgXMLURIName) && XMLString::equals(a->getLocalName(), u"id");
}

// The first same-document Id of the references that more than one element
// carries; empty when there is none.
std::u16string ambiguousId(const std::vector<const DSIGReference*>& references, DOMDocument* document) {
    std::vector<std::u16string> ids;
    for (const DSIGReference* r : references) {
        std::u16string id = referencedId(r->getURI());
        if (!id.empty()) ids.push_back(id);
    }
    if (ids.empty()) return {};
    std::map<std::u16string, size_t> counts = idCounts(document, ids);
    for (const std::u16string& id : ids)
        if (counts[id] > 1) return id;
    return {};
}

// The code's own message with a detail after it.
std::string textWith(ResultCode code, const std::string& detail) {
    return loadString(resultCodeStringId(code)) + ": " + detail;
}

bool isAcceptedDigest(const XMLCh* uri) {
    for (const XMLCh* const* accepted : kDigestMethods)
        if (XMLString::equals(uri, *accepted)) return true;
    return false;
}

// The HMAC output length the signature asks for in bits, or -1 when it
// names none; -2 when the text is not a whole number.
long hmacOutputLength(DOMElement* signatureElement) {
    DOMElement* method = firstDsigChild(firstDsigChild(signatureElement, u"SignedInfo"), u"SignatureMethod");
    DOMElement* length = firstDsigChild(method, u"HMACOutputLength");
    if (!length) return -1;
    std::string text = toAnsi(length->getTextContent());
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    if (b == std::string::npos || text.find_first_not_of("0123456789", b) <= e || e - b > 6) return -2;
    return std::stol(text.substr(b, e - b + 1));
}

Refusal refusedAlgorithm(const DSIGSignature& signature, DOMElement* element,
                         const std::vector<const DSIGReference*>& references) {
    const XMLCh* method = signature.getAlgorithmURI();
    const SignatureMethodRule* rule = nullptr;
    for (const SignatureMethodRule& r : kSignatureMethods)
        if (XMLString::equals(method, *r.uri)) rule = &r;
    if (!rule) return {kAlgorithmNotAllowed, textWith(kAlgorithmNotAllowed, toAnsi(method))};
    // A truncated HMAC is easier to forge; any other length is no HMAC of it.
    const long length = hmacOutputLength(element);
    if (length != -1 && (rule->hmacBits == 0 || length != rule->hmacBits))
        return {kAlgorithmNotAllowed, textWith(kAlgorithmNotAllowed, toAnsi(method) + " with HMACOutputLength " +
                                                        (length < 0 ? std::string("?") : std::to_string(length)))};
    for (const DSIGReference* r : references)
        if (!isAcceptedDigest(r->getAlgorithmURI()))
            return {kAlgorithmNotAllowed, textWith(kAlgorithmNotAllowed, toAnsi(r->getAlgorithmURI()))};
    return {};
}

}  // namespace

std::u16string referencedId(const XMLCh* uri) {
    if (!uri || uri[0] != u'#') return {};
    std::u16string_view rest(uri + 1);
    constexpr std::u16string_view kOpen = u"xpointer(id(";
    if (rest.substr(0, kOpen.size()) == kOpen) {
        rest.remove_prefix(kOpen.size());
        if (rest.size() < 4) return {};
        const char16_t quote = rest.front();
        size_t close = rest.find(quote, 1);
        if ((quote != u'\'' && quote != u'"') || close == std::u16string_view::npos) return {};
        return std::u16string(rest.substr(1, close - 1));
    }
    if (rest.substr(0, 9) == u"xpointer(") return {};
    return std::u16string(rest);
}

void indexIdsByName(DOMDocument* document) {
    // The Ids the document's references and RetrievalMethods name, and for
    // each the element that carries it, whether another one does too, and
    // the attribute the library would find it by.
    struct Carrier {
        DOMElement* element = nullptr;
        bool alone = true;
        bool inTable = false;  // already an Id of the DOM's own
        DOMAttr* byName = nullptr;
    };
    std::unordered_map<std::u16string, Carrier> named;
    eachElement(document, [&](DOMElement* e, bool) {
        if (!XMLString::equals(e->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) ||
            (!XMLString::equals(e->getLocalName(), u"Reference") &&
             !XMLString::equals(e->getLocalName(), u"RetrievalMethod")))
            return;
        std::u16string id = referencedId(e->getAttributeNS(nullptr, u"URI"));
        if (!id.empty()) named.try_emplace(std::move(id));
    });
    if (named.empty()) return;
    std::u16string value;
    eachElement(document, [&](DOMElement* e, bool insideEntityReference) {
        DOMNamedNodeMap* attributes = e->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            auto* a = static_cast<DOMAttr*>(attributes->item(i));
            if (!isIdAttribute(a)) continue;
            value.assign(a->getValue());
            auto found = named.find(value);
            if (found == named.end()) continue;
            Carrier& c = found->second;
            if (c.element && c.element != e) c.alone = false;
            c.element = e;
            c.inTable = c.inTable || a->isId();
            // Elements inside entity references are read-only: the library walks to them.
            if (!c.byName && !insideEntityReference && resolvedByName(a)) c.byName = a;
        }
    });
    size_t added = 0;
    for (auto& entry : named) {
        const Carrier& c = entry.second;
        if (!c.alone || c.inTable || !c.byName) continue;
        // The DOM's table holds some 700,000 Ids: beyond a bound, or once it
        // is full, the rest are found by the walk as before.
        if (++added > kMaxIndexedIds) return;
        try {
            c.element->setIdAttributeNode(c.byName, true);
        } catch (const XMLException&) {
            return;
        }
    }
}

size_t elementsCarryingId(DOMDocument* document, const std::u16string& id) { return idCounts(document, {id})[id]; }

Refusal refusalBeforeSigning(const DSIGSignature& signature, DOMDocument* document) {
    std::vector<const DSIGReference*> references = allReferences(signature.getReferenceList());
    if (references.empty()) return {kNoReference, loadString(resultCodeStringId(kNoReference))};
    std::u16string id = ambiguousId(references, document);
    if (!id.empty()) return {kIdNotUnique, textWith(kIdNotUnique, toAnsi(id.c_str()))};
    return {};
}

Refusal refusalBeforeVerifying(const DSIGSignature& signature, DOMElement* element) {
    std::vector<const DSIGReference*> references = allReferences(signature.getReferenceList());
    // A signature over nothing says nothing about the document.
    if (references.empty()) return {kSignatureInvalid, loadString(resultCodeStringId(kNoReference))};
    if (Refusal r = refusedAlgorithm(signature, element, references)) return r;
    // Which of two elements the library digests is not what a reader of
    // the document sees; neither can be trusted.
    std::u16string id = ambiguousId(references, element->getOwnerDocument());
    if (!id.empty()) return {kSignatureInvalid, textWith(kIdNotUnique, toAnsi(id.c_str()))};
    return {};
}

}  // namespace veldoran
