/*
 * Turns parser exceptions into CRLF-separated text and collects them in a DOM error reporter.
 * Errors and fatal errors both append, while warnings are dropped. resetErrors clears only the
 * flag, so the collected text keeps growing across parses.
 */
#include "platform/xml/parse_errors.h"

#include "platform/base/codepage.h"

namespace morvik::xml {

namespace {
// A null parser string becomes an empty string and is not converted.
std::string ansi(const XMLCh* text) { return text ? base::utf16ToAnsi(std::u16string_view(text)) : std::string(); }
}  // namespace

std::string formatParseError(const xercesc::SAXParseException& e) {
    std::string s = "Error at file ";
    s += ansi(e.getSystemId());
    s += "\r\nline ";
    s += std::to_string(e.getLineNumber());
    s += "\r\ncolumn ";
    s += std::to_string(e.getColumnNumber());
    s += "\r\nMessage: ";
    s += ansi(e.getMessage());
    return s;
}

void DOMTreeErrorReporter::error(const xercesc::SAXParseException& e) {
    sawErrors_ = true;
    text_ += formatParseError(e);
    text_ += "\r\n\r\n";
}

void DOMTreeErrorReporter::fatalError(const xercesc::SAXParseException& e) { error(e); }

}  // namespace morvik::xml
