// The XML parser's error texts as both components report them.
#pragma once
#include <string>

#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

namespace morvik::xml {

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

}  // namespace morvik::xml
