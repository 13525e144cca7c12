#include "platform/xml/bounded_parser.h"

#include <algorithm>
#include <vector>

#include <xercesc/dom/impl/DOMAttrImpl.hpp>
#include <xercesc/dom/impl/DOMAttrMapImpl.hpp>
#include <xercesc/dom/impl/DOMCasts.hpp>
#include <xercesc/dom/impl/DOMDocumentImpl.hpp>
#include <xercesc/dom/impl/DOMDocumentTypeImpl.hpp>
#include <xercesc/dom/impl/DOMElementImpl.hpp>
#include <xercesc/dom/impl/DOMEntityImpl.hpp>
#include <xercesc/dom/impl/DOMNodeIDMap.hpp>
#include <xercesc/dom/impl/DOMNodeVector.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLErrorCodes.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/DTD/DTDAttDef.hpp>
#include <xercesc/validators/DTD/DTDElementDecl.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

#include "platform/base/codepage.h"

using namespace xercesc;

namespace morvik::xml {
namespace {

// Answers every external entity (DTD, entity, schema location hint) with
// nothing, so that parsing outside XML never reaches the network or the disk.
class RefuseExternalEntities : public EntityResolver {
public:
    InputSource* resolveEntity(const XMLCh* const, const XMLCh* const) override {
        static const XMLByte nothing[1] = {0};
        return new MemBufInputSource(nothing, 0, u"refused-external-entity", false);
    }
};

RefuseExternalEntities& refuser() {
    static RefuseExternalEntities r;
    return r;
}

// A static object, not a heap one: the library may be unloaded and loaded
// again, and a pointer kept in a static would leak each time. Parsers of
// other kinds have the default count; an XmlInputParser has its own.
SecurityManager& expansionLimit() {
    static SecurityManager manager;
    static const bool limited = (manager.setEntityExpansionLimit(parseLimits().maxEntityExpansions), true);
    (void)limited;
    return manager;
}

// The list behind an element's attribute map, kept in the order of their
// names.
struct AttributeList : DOMAttrMapImpl {
    static DOMNodeVector* of(DOMAttrMapImpl& map) { return map.*(&AttributeList::fNodes); }
};

// The scanner's buffer of attribute values, which it fills before any
// callback sees the attribute.
struct ScannerBuffers : XMLScanner {
    static XMLBuffer& attributeValue(XMLScanner& scanner) { return scanner.*(&ScannerBuffers::fAttValueBuf); }
};

// The DOM checks names by the XML 1.0 tables of names, which lack the
// characters above U+FFFF that the parser accepts; those of XML 1.1 have
// them. In force while the parser builds DOM nodes for one name.
class WideNames {
public:
    WideNames(DOMDocument* document, const XMLCh* name) {
        bool wide = false;
        for (const XMLCh* c = name; c && *c; ++c) wide = wide || (*c >= 0xD800 && *c < 0xE000);
        if (!wide || !document) return;
        document_ = document;
        version_ = document->getXmlVersion() ? document->getXmlVersion() : u"1.0";
        document->setXmlVersion(u"1.1");
    }
    ~WideNames() {
        if (document_) document_->setXmlVersion(version_.c_str());
    }

private:
    DOMDocument* document_ = nullptr;
    std::u16string version_;
};

// The second step of normalising a value of a type other than CDATA: runs
// of spaces become one, leading and trailing ones go. Only the space
// itself: a tab or line end written as a character reference stays.
std::u16string collapsedSpaces(const XMLCh* value) {
    std::u16string out;
    for (const XMLCh* c = value; *c; ++c) {
        if (*c == u' ' && (out.empty() || out.back() == u' ')) continue;
        out += *c;
    }
    if (!out.empty() && out.back() == u' ') out.pop_back();
    return out;
}

}  // namespace

const char* boundPrefix(Bound bound) {
    switch (bound) {
    case Bound::Depth: return "Document is nested deeper than the allowed number of levels: ";
    case Bound::Expansion: return "Entity expansion exceeds the allowed number of characters: ";
    case Bound::Attribute: return "Attribute value is longer than the allowed number of characters: ";
    case Bound::ExpansionCount: return "Entity expansion exceeds the allowed number of references: ";
    case Bound::AttributeCount: return "Element has more than the allowed number of attributes: ";
    }
    return "";
}

std::string boundText(Bound bound, size_t limit) { return boundPrefix(bound) + std::to_string(limit); }

std::string unreadEntityText(const XMLCh* name) {
    return "Reference to an external entity that was not read: " +
           base::utf16ToAnsi(std::u16string_view(name ? name : u""));
}

XmlInputParser::XmlInputParser() : XercesDOMParser(nullptr, &arena_) {
    applySafeParsing(*this);
    setLimits(limits_);
}

void XmlInputParser::setLimits(const ParseLimits& limits) {
    limits_ = limits;
    expansionCount_.setEntityExpansionLimit(limits.maxEntityExpansions);
    setSecurityManager(&expansionCount_);
}

void XmlInputParser::startDocument() {
    depth_ = 0;
    expanded_ = 0;
    longestEntity_ = 0;
    expansionCountCut_ = false;
    subsetLiterals_.clear();
    readingSubset_ = false;
    declaredTypes_.clear();
    XercesDOMParser::startDocument();
    if (existingType_) fDocumentType = static_cast<DOMDocumentTypeImpl*>(existingType_);
    // A manager set since (see applySafeParsing) gives way to the bound.
    if (getScanner()->getSecurityManager() != &expansionCount_) getScanner()->setSecurityManager(&expansionCount_);
    ScannerBuffers::attributeValue(*getScanner()).setFullHandler(this, limits_.maxAttributeValue);
}

bool XmlInputParser::bufferFull(XMLBuffer&) { refuse(boundText(Bound::Attribute, limits_.maxAttributeValue)); }

void XmlInputParser::refuse(const std::string& refusal) {
    const std::u16string text = base::ansiToUtf16(refusal);
    if (ErrorHandler* handler = getErrorHandler()) {
        const Locator* at = getScanner()->getLocator();
        handler->fatalError(SAXParseException(text.c_str(), *at));
    }
    throw ParseRefused();
}

void XmlInputParser::chargeExpansion(size_t characters) {
    expanded_ += characters;
    if (expanded_ > limits_.maxEntityExpansion) refuse(boundText(Bound::Expansion, limits_.maxEntityExpansion));
}

void XmlInputParser::startElement(const XMLElementDecl& elemDecl, const unsigned int urlId,
                                  const XMLCh* const elemPrefix, const RefVectorOf<XMLAttr>& attrList,
                                  const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) {
    if (++depth_ > limits_.maxDepth) refuse(boundText(Bound::Depth, limits_.maxDepth));
    if (attrCount > limits_.maxAttributes) refuse(boundText(Bound::AttributeCount, limits_.maxAttributes));
    const auto* declared = declaredTypes_.empty() ? nullptr : dynamic_cast<const DTDElementDecl*>(&elemDecl);
    size_t defaulted = 0;
    for (XMLSize_t i = 0; i < attrCount; ++i) {
        const XMLAttr* attribute = attrList.elementAt(i);
        if (declared) restoreDeclaredType(*declared, const_cast<XMLAttr&>(*attribute));
        const size_t length = XMLString::stringLen(attribute->getValue());
        if (length > limits_.maxAttributeValue) refuse(boundText(Bound::Attribute, limits_.maxAttributeValue));
        // A DTD default is copied into every element that lacks the attribute.
        if (!attribute->getSpecified()) defaulted += length;
    }
    if (defaulted) chargeExpansion(defaulted);
    // Without declared attributes and type information, the attributes are
    // added here: the DOM builder searches those already added for each
    // one, which costs the square of their number.
    if (attrCount && getDoNamespaces() && !elemDecl.hasAttDefs() && !getCreateSchemaInfo() && !getPSVIHandler()) {
        XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, 0, false, isRoot);
        addAttributes(static_cast<DOMElement*>(getCurrentNode()), attrList, attrCount);
        if (isEmpty) endElement(elemDecl, urlId, isRoot, elemPrefix);
        return;
    }
    XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
    if (elemDecl.hasAttDefs() && getDoNamespaces())
        dropMisboundDefaults(dynamic_cast<DOMElement*>(getCurrentNode()));
}

void XmlInputParser::addAttributes(DOMElement* element, const RefVectorOf<XMLAttr>& attrList, XMLSize_t attrCount) {
    // The builder's order: by qualified name. Names are unique in a
    // well-formed start tag.
    std::vector<const XMLAttr*> sorted(attrCount);
    for (XMLSize_t i = 0; i < attrCount; ++i) sorted[i] = attrList.elementAt(i);
    std::sort(sorted.begin(), sorted.end(), [](const XMLAttr* a, const XMLAttr* b) {
        return XMLString::compareString(a->getQName(), b->getQName()) < 0;
    });
    DOMAttrMapImpl& map = *static_cast<DOMElementImpl*>(element)->fAttributes;
    map.reserve(attrCount);
    DOMNodeVector& list = *AttributeList::of(map);
    const XMLScanner& scanner = *getScanner();
    for (const XMLAttr* one : sorted) {
        unsigned int uriId = one->getURIId();
        const XMLCh* prefix = one->getPrefix();
        if ((!prefix || !*prefix) && XMLString::equals(one->getName(), XMLUni::fgXMLNSString))
            uriId = scanner.getXMLNSNamespaceId();
        const XMLCh* uri = uriId != scanner.getEmptyNamespaceId() ? scanner.getURIText(uriId) : nullptr;
        auto* attribute = static_cast<DOMAttrImpl*>(createAttrNS(uri, prefix, one->getName(), one->getQName()));
        DOMNodeImpl* node = castToNodeImpl(attribute);
        node->fOwnerNode = element;
        node->isOwned(true);
        list.addElement(attribute);
        attribute->setValueFast(one->getValue());
        if (one->getType() == XMLAttDef::ID) {
            if (!fDocument->fNodeIDMap) fDocument->fNodeIDMap = new (fDocument) DOMNodeIDMap(500, fDocument);
            fDocument->fNodeIDMap->add(attribute);
            attribute->fNode.isIdAttr(true);
        }
        attribute->setSpecified(one->getSpecified());
    }
}

void XmlInputParser::endElement(const XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                                const XMLCh* const elemPrefix) {
    XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
    if (depth_) --depth_;
}

void XmlInputParser::startEntityReference(const XMLEntityDecl& entDecl) {
    if (entDecl.isExternal()) refuse(unreadEntityText(entDecl.getName()));
    // An entity reference node is a level of the tree as well.
    if (++depth_ > limits_.maxDepth) refuse(boundText(Bound::Depth, limits_.maxDepth));
    chargeExpansion(entDecl.getValueLen());
    WideNames names(getDocument(), entDecl.getName());
    XercesDOMParser::startEntityReference(entDecl);
}

void XmlInputParser::endEntityReference(const XMLEntityDecl& entDecl) {
    XercesDOMParser::endEntityReference(entDecl);
    if (depth_) --depth_;
}

void XmlInputParser::entityDecl(const DTDEntityDecl& decl, const bool isPEDecl, const bool isIgnored) {
    if (!isPEDecl && !isIgnored && !decl.isExternal() && decl.getValueLen() > longestEntity_)
        longestEntity_ = decl.getValueLen();
    if (!buildsDocumentType()) return;
    // The document's entities are its general ones, each as first declared,
    // as the scanner reads them: a parameter entity of the same name or a
    // later declaration must not take its place.
    if (!isPEDecl && !isIgnored) {
        WideNames names(getDocument(), decl.getName());
        auto* entity = static_cast<DOMEntityImpl*>(fDocument->createEntity(decl.getName()));
        entity->setPublicId(decl.getPublicId());
        entity->setSystemId(decl.getSystemId());
        entity->setNotationName(decl.getNotationName());
        entity->setBaseURI(decl.getBaseURI());
        if (DOMNode* previous = fDocumentType->getEntities()->setNamedItem(entity)) previous->release();
    }
    if (readingSubset_)
        fInternalSubset.append(entityDeclaration(isPEDecl, decl.getName(), decl.getPublicId(), decl.getSystemId(),
                                                 decl.getNotationName(), decl.isExternal() ? nullptr : decl.getValue())
                                   .c_str());
}

void XmlInputParser::attDef(const DTDElementDecl& elemDecl, const DTDAttDef& def, const bool ignoring) {
    if (!buildsDocumentType()) return;
    const size_t from = fInternalSubset.getLen();
    XercesDOMParser::attDef(elemDecl, def, ignoring);
    if ((def.getDefaultType() == XMLAttDef::Default || def.getDefaultType() == XMLAttDef::Fixed) &&
        fInternalSubset.getLen() > from)
        subsetLiterals_.attributeDefault(fInternalSubset, from, def.getValue());
}

void XmlInputParser::doctypeDecl(const DTDElementDecl& elemDecl, const XMLCh* const publicId,
                                 const XMLCh* const systemId, const bool hasIntSubset, const bool hasExtSubset) {
    if (!buildsDocumentType()) return;
    WideNames names(getDocument(), elemDecl.getFullName());
    XercesDOMParser::doctypeDecl(elemDecl, publicId, systemId, hasIntSubset, hasExtSubset);
}

void XmlInputParser::endAttList(const DTDElementDecl& elemDecl) {
    if (buildsDocumentType()) {
        WideNames names(getDocument(), elemDecl.getFullName());
        XercesDOMParser::endAttList(elemDecl);
    }
    // The scanner collapses every kind of white space in values of these
    // types, a tab or line end written as a character reference included,
    // and leaves enumerations as they are written. Told the type is CDATA,
    // it does only the first step, which it does right; startElement does
    // the second and gives the attribute its type back. A validating parse
    // is left to the scanner, whose checks need the types.
    if (getValidationScheme() != Val_Never) return;
    XMLAttDefList& defs = elemDecl.getAttDefList();
    for (XMLSize_t i = 0; i < defs.getAttDefCount(); ++i) {
        XMLAttDef& def = defs.getAttDef(i);
        const XMLAttDef::AttTypes type = def.getType();
        if (type == XMLAttDef::CData || type > XMLAttDef::Enumeration) continue;
        declaredTypes_.emplace(&def, type);
        def.setType(XMLAttDef::CData);
    }
}

void XmlInputParser::restoreDeclaredType(const DTDElementDecl& elemDecl, XMLAttr& attribute) {
    const auto found = declaredTypes_.find(elemDecl.getAttDef(attribute.getQName()));
    if (found == declaredTypes_.end()) return;
    attribute.setType(found->second);
    // A default was normalised when it was declared.
    if (attribute.getSpecified()) attribute.setValue(collapsedSpaces(attribute.getValue()).c_str());
}

void XmlInputParser::endIntSubset() {
    readingSubset_ = false;
    if (buildsDocumentType()) {
        // Written back, the subset must mean what the input's did.
        const std::u16string subset = subsetLiterals_.apply(fInternalSubset);
        fInternalSubset.set(subset.c_str());
        XercesDOMParser::endIntSubset();
    }
    // References inside attribute values are expanded before any callback
    // sees them. Each expansion adds at most the longest entity's text, so
    // a cut of the parser's count of expansions bounds their total size.
    if (longestEntity_ == 0) return;
    const size_t allowed = limits_.maxEntityExpansion / longestEntity_;
    if (allowed >= limits_.maxEntityExpansions) return;
    cutLimit_.setEntityExpansionLimit(allowed);
    getScanner()->setSecurityManager(&cutLimit_);
    expansionCountCut_ = true;
}

void XmlInputParser::startIntSubset() {
    readingSubset_ = true;
    if (buildsDocumentType()) XercesDOMParser::startIntSubset();
}

void XmlInputParser::startAttList(const DTDElementDecl& elemDecl) {
    if (buildsDocumentType()) XercesDOMParser::startAttList(elemDecl);
}

void XmlInputParser::elementDecl(const DTDElementDecl& decl, const bool isIgnored) {
    if (buildsDocumentType()) XercesDOMParser::elementDecl(decl, isIgnored);
}

void XmlInputParser::notationDecl(const XMLNotationDecl& notDecl, const bool isIgnored) {
    if (buildsDocumentType()) XercesDOMParser::notationDecl(notDecl, isIgnored);
}

void XmlInputParser::doctypeComment(const XMLCh* const comment) {
    if (buildsDocumentType()) XercesDOMParser::doctypeComment(comment);
}

void XmlInputParser::doctypePI(const XMLCh* const target, const XMLCh* const data) {
    if (buildsDocumentType()) XercesDOMParser::doctypePI(target, data);
}

void XmlInputParser::doctypeWhitespace(const XMLCh* const chars, const XMLSize_t length) {
    if (buildsDocumentType()) XercesDOMParser::doctypeWhitespace(chars, length);
}

void XmlInputParser::startExtSubset() {
    if (buildsDocumentType()) XercesDOMParser::startExtSubset();
}

void XmlInputParser::endExtSubset() {
    if (buildsDocumentType()) XercesDOMParser::endExtSubset();
}

void XmlInputParser::TextDecl(const XMLCh* const versionStr, const XMLCh* const encodingStr) {
    if (buildsDocumentType()) XercesDOMParser::TextDecl(versionStr, encodingStr);
}

void XmlInputParser::resetDocType() {
    if (buildsDocumentType()) XercesDOMParser::resetDocType();
}

void XmlInputParser::error(const unsigned int errCode, const XMLCh* const msgDomain,
                           const XMLErrorReporter::ErrTypes errType, const XMLCh* const errorText,
                           const XMLCh* const systemId, const XMLCh* const publicId, const XMLFileLoc lineNum,
                           const XMLFileLoc colNum) {
    if (errCode == XMLErrs::EntityExpansionLimitExceeded) {
        const std::string bound = expansionCountCut_ ? boundText(Bound::Expansion, limits_.maxEntityExpansion)
                                                     : boundText(Bound::ExpansionCount, limits_.maxEntityExpansions);
        const std::u16string text = base::ansiToUtf16(bound);
        XercesDOMParser::error(errCode, msgDomain, errType, text.c_str(), systemId, publicId, lineNum, colNum);
        // A refusal like the others: the parse ends here, for every caller.
        throw ParseRefused();
    }
    XercesDOMParser::error(errCode, msgDomain, errType, errorText, systemId, publicId, lineNum, colNum);
}

void applySafeParsing(XercesDOMParser& parser) {
    parser.setLoadExternalDTD(false);
    parser.setSecurityManager(&expansionLimit());
    if (!parser.getEntityResolver() && !parser.getXMLEntityResolver()) parser.setEntityResolver(&refuser());
}

}  // namespace morvik::xml
