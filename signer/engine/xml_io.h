// Reading the XML input of an operation and writing its XML output.
#pragma once
#include <functional>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "platform/xml/document_text.h"
#include "platform/xml/parse_errors.h"
#include "platform/xml/bounded_parser.h"
#include "signer/engine/parse_arena.h"
#include "signer/engine/records.h"

namespace veldoran {

// Parser errors are reported as the invoice component reports them.
using morvik::xml::DOMTreeErrorReporter;
using morvik::xml::formatParseError;

// The bounded parser and its settings, shared with the invoice component.
using morvik::xml::ParseArenaHolder;
using morvik::xml::ParseLimits;
using morvik::xml::parseLimits;
using morvik::xml::XmlInputParser;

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
// Failures are the XML library's exceptions. `written` runs once the text is
// written and before it is copied into the result: the tree may go there.
// `expected`, when known, is about the length of the text (a longer text is
// still written whole).
void serializeToResult(const xercesc::DOMNode* node, const XMLCh* encoding, ResultRecord& result,
                       const std::function<void()>& written = {}, size_t expected = 0);
// The same serialisation, handed to `take` before its buffer is released.
void serializeDocument(const xercesc::DOMNode* node, const XMLCh* encoding,
                       const std::function<void(const char*, size_t)>& take);

// The safe defaults of outside input; parseXmlInput applies them, and so
// does any other code that parses outside XML.
using morvik::xml::applySafeParsing;

// UTF-16 text of the XML library to the ANSI code page and back.
std::string toAnsi(const XMLCh* text);
std::u16string fromAnsi(const std::string& text);

}  // namespace veldoran
