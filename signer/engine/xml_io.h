// Reading the XML input of an operation and writing its XML output.
#pragma once
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "signer/engine/records.h"

namespace veldoran {

// The text of one parser error: "Error at file " id, "\r\nline " n,
// "\r\ncolumn " n, "\r\nMessage: " text; in the ANSI code page.
std::string formatParseError(const xercesc::SAXParseException& e);

// Collects one formatted text, followed by "\r\n\r\n", per error.
class DOMTreeErrorReporter : public xercesc::ErrorHandler {
public:
    DOMTreeErrorReporter() = default;
    ~DOMTreeErrorReporter() override = default;
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException& e) override;
    void fatalError(const xercesc::SAXParseException& e) override;
    void resetErrors() override { sawErrors_ = false; }

    bool sawErrors() const { return sawErrors_; }
    const std::string& text() const { return text_; }

private:
    bool sawErrors_ = false;
    std::string text_;
};

// Parses a file name, URL or "XML:" text into the caller's parser. On failure
// records -7 or -8 and returns false. Outside input never loads an external
// DTD or entity, and entity expansion is bounded. A file name is record text
// in the encoding that outputType names (see fileSystemName); only regular
// files are read.
bool parseXmlInput(xercesc::XercesDOMParser& parser, const char* input, ResultRecord& result,
                   int32_t outputType = 0);

// Writes `node` in `encoding` (UTF-8 when null) into result.xml / xmlLen.
// Failures are the XML library's exceptions.
void serializeToResult(const xercesc::DOMNode* node, const XMLCh* encoding, ResultRecord& result);

// Applies the safe defaults above to a parser; parseXmlInput calls it, and
// so does any other code that parses outside XML.
void applySafeParsing(xercesc::XercesDOMParser& parser);

// UTF-16 text of the XML library to the ANSI code page and back.
std::string toAnsi(const XMLCh* text);
std::u16string fromAnsi(const std::string& text);

}  // namespace veldoran
