// Reading the XML input of an operation and writing its XML output.
#pragma once
#include <functional>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/SecurityManager.hpp>

#include "platform/xml/document_text.h"
#include "platform/xml/parse_errors.h"
#include "signer/engine/parse_arena.h"
#include "signer/engine/records.h"

namespace veldoran {

// Parser errors are reported as the invoice component reports them.
using morvik::xml::DOMTreeErrorReporter;
using morvik::xml::formatParseError;

// What one parsed input may make the parser build. Settings of the
// environment, read by parseLimits() only:
//   MORVIK_MAX_XML_DEPTH               element nesting, default 1000 levels
//                                      (canonicalisation costs the XML
//                                      security library the square of it)
//   MORVIK_MAX_ENTITY_EXPANSION_CHARS  text that entity references and DTD
//                                      attribute defaults add, default 8000000
//   MORVIK_MAX_ATTRIBUTE_CHARS         one attribute value, default 1000000
//                                      (canonicalising a long value costs the
//                                      XML security library its square)
struct ParseLimits {
    size_t maxDepth;
    size_t maxEntityExpansion;
    size_t maxAttributeValue;
};
ParseLimits parseLimits();

// Constructed before the parser and destroyed after it and its document.
struct ParseArenaHolder {
    ParseArena arena_;
};

// The DOM parser of the operations: it refuses, while it reads, documents
// beyond the limits above, so that hostile input never builds a huge tree.
// Its documents live in its own arena and go with it.
class XmlInputParser : private ParseArenaHolder, public xercesc::XercesDOMParser {
public:
    XmlInputParser() : XercesDOMParser(nullptr, &arena_) {}
    // A document taken over would outlive the arena it lives in.
    xercesc::DOMDocument* adoptDocument() = delete;
    void setLimits(const ParseLimits& limits) { limits_ = limits; }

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
    void error(const unsigned int errCode, const XMLCh* const msgDomain, const xercesc::XMLErrorReporter::ErrTypes errType,
               const XMLCh* const errorText, const XMLCh* const systemId, const XMLCh* const publicId,
               const XMLFileLoc lineNum, const XMLFileLoc colNum) override;

private:
    [[noreturn]] void refuse(int stringId, size_t limit);
    void chargeExpansion(size_t characters);

    ParseLimits limits_ = parseLimits();
    size_t depth_ = 0;
    size_t expanded_ = 0;
    size_t longestEntity_ = 0;
    bool expansionCountCut_ = false;
    xercesc::SecurityManager cutLimit_;
    morvik::xml::SubsetLiterals subsetLiterals_;
};

// Parses a file name, URL or "XML:" text into the caller's parser. On failure
// records -7 or -8 and returns false. Outside input never loads an external
// DTD or entity, and the limits above hold: while reading with an
// XmlInputParser; with any other parser only the entity count is bounded
// while reading, and depth and attribute length are checked right after.
// A file name is record text in the encoding that outputType names (see
// fileSystemName); only regular files are read.
bool parseXmlInput(xercesc::XercesDOMParser& parser, const char* input, ResultRecord& result,
                   int32_t outputType = 0);

// Writes `node` in `encoding` (UTF-8 when null) into result.xml / xmlLen.
// Failures are the XML library's exceptions.
void serializeToResult(const xercesc::DOMNode* node, const XMLCh* encoding, ResultRecord& result);
// The same serialisation, handed to `take` before its buffer is released.
void serializeDocument(const xercesc::DOMNode* node, const XMLCh* encoding,
                       const std::function<void(const char*, size_t)>& take);

// Applies the safe defaults above to a parser; parseXmlInput calls it, and
// so does any other code that parses outside XML.
void applySafeParsing(xercesc::XercesDOMParser& parser);

// UTF-16 text of the XML library to the ANSI code page and back.
std::string toAnsi(const XMLCh* text);
std::u16string fromAnsi(const std::string& text);

}  // namespace veldoran
