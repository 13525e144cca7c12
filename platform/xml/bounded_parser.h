// The one parser of outside XML in both components: it refuses, while it
// reads, documents beyond the bounds below.
#pragma once
#include <cstddef>
#include <string>
#include <unordered_map>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/XMLBuffer.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "platform/base/parse_limits.h"
#include "platform/xml/document_text.h"
#include "platform/xml/parse_arena.h"

namespace morvik::xml {

// What one parsed input may make the parser build: the settings of
// platform/base/parse_limits.h.
using base::ParseLimits;
using base::parseLimits;

// The refusal texts, followed by the bound that was passed.
enum class Bound { Depth, Expansion, Attribute, ExpansionCount, AttributeCount };
constexpr Bound kEveryBound[] = {Bound::Depth, Bound::Expansion, Bound::Attribute, Bound::ExpansionCount,
                                 Bound::AttributeCount};
const char* boundPrefix(Bound bound);
std::string boundText(Bound bound, size_t limit);
// The refusal of a reference to an external entity. No external entity is
// ever read, and one counted as empty would make a reader that resolves it
// see other content than was checked.
std::string unreadEntityText(const XMLCh* name);

// Thrown out of the parser's callbacks once the refusal is reported to the
// error handler: the parse stops there, before the rest of a hostile
// document is read. Callers catch it beside the parser's own exceptions.
struct ParseRefused {};

// Constructed before the parser and destroyed after it and its document.
struct ParseArenaHolder {
    ParseArena arena_;
};

// The DOM parser of outside input. Its documents live in its own arena and
// go with it.
class XmlInputParser : private ParseArenaHolder,
                       public xercesc::XercesDOMParser,
                       private xercesc::XMLBufferFullHandler {
public:
    XmlInputParser();
    // A document taken over would outlive the arena it lives in.
    xercesc::DOMDocument* adoptDocument() = delete;
    void setLimits(const ParseLimits& limits);

    void startDocument() override;
    void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId, const XMLCh* const elemPrefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList, const XMLSize_t attrCount,
                      const bool isEmpty, const bool isRoot) override;
    void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                    const XMLCh* const elemPrefix) override;
    void startEntityReference(const xercesc::XMLEntityDecl& entDecl) override;
    void endEntityReference(const xercesc::XMLEntityDecl& entDecl) override;
    void entityDecl(const xercesc::DTDEntityDecl& entityDecl, const bool isPEDecl, const bool isIgnored) override;
    void attDef(const xercesc::DTDElementDecl& elemDecl, const xercesc::DTDAttDef& attDef, const bool ignoring) override;
    void doctypeDecl(const xercesc::DTDElementDecl& elemDecl, const XMLCh* const publicId, const XMLCh* const systemId,
                     const bool hasIntSubset, const bool hasExtSubset) override;
    void endAttList(const xercesc::DTDElementDecl& elemDecl) override;
    void endIntSubset() override;
    // The rest of what a document type brings: the DOM builds it only when
    // the parse makes a document of its own (see readIntoTypeOf).
    void startIntSubset() override;
    void startAttList(const xercesc::DTDElementDecl& elemDecl) override;
    void elementDecl(const xercesc::DTDElementDecl& decl, const bool isIgnored) override;
    void notationDecl(const xercesc::XMLNotationDecl& notDecl, const bool isIgnored) override;
    void doctypeComment(const XMLCh* const comment) override;
    void doctypePI(const XMLCh* const target, const XMLCh* const data) override;
    void doctypeWhitespace(const XMLCh* const chars, const XMLSize_t length) override;
    void startExtSubset() override;
    void endExtSubset() override;
    void TextDecl(const XMLCh* const versionStr, const XMLCh* const encodingStr) override;
    void resetDocType() override;
    void error(const unsigned int errCode, const XMLCh* const msgDomain, const xercesc::XMLErrorReporter::ErrTypes errType,
               const XMLCh* const errorText, const XMLCh* const systemId, const XMLCh* const publicId,
               const XMLFileLoc lineNum, const XMLFileLoc colNum) override;

protected:
    // For content parsed into a document that has its type already: the
    // subset written before the content declares the document's entities
    // and attributes to the scanner, the DOM builds none of it again, and
    // references in the content take the document's own entities.
    void readIntoTypeOf(xercesc::DOMDocument* document) { existingType_ = document->getDoctype(); }
    bool buildsDocumentType() const { return existingType_ == nullptr; }

private:
    [[noreturn]] void refuse(const std::string& text);
    void chargeExpansion(size_t characters);
    // The scanner's buffer of an attribute value reached the bound: the
    // rest of the value is not read.
    bool bufferFull(xercesc::XMLBuffer& buffer) override;
    void restoreDeclaredType(const xercesc::DTDElementDecl& elemDecl, xercesc::XMLAttr& attribute);
    void addAttributes(xercesc::DOMElement* element, const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                       XMLSize_t attrCount);

    ParseLimits limits_ = parseLimits();
    size_t depth_ = 0;
    size_t expanded_ = 0;
    size_t longestEntity_ = 0;
    bool expansionCountCut_ = false;
    // The scanner counts expansions against its security manager.
    xercesc::SecurityManager expansionCount_;
    xercesc::SecurityManager cutLimit_;
    SubsetLiterals subsetLiterals_;
    bool readingSubset_ = false;
    xercesc::DOMDocumentType* existingType_ = nullptr;
    // The declared types of attributes the scanner is told are CDATA: see
    // endAttList.
    std::unordered_map<const xercesc::XMLAttDef*, xercesc::XMLAttDef::AttTypes> declaredTypes_;
};

// Outside input never loads an external DTD or entity (each is answered
// with nothing), and the parser's count of entity expansions is bounded.
// An XmlInputParser has these settings from its construction.
void applySafeParsing(xercesc::XercesDOMParser& parser);

}  // namespace morvik::xml
