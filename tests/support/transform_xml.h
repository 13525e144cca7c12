// Transform elements of signature templates, "ds:" bound to the XML
// Signature namespace where they are used.
#pragma once
#include <string>

namespace testsupport {

inline std::string xpath(const std::string& expression) {
    return "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><ds:XPath>" + expression +
           "</ds:XPath></ds:Transform>";
}

// An XPath Filter 2.0 transform of one expression; `kind` is intersect, subtract or union.
inline std::string filter(const std::string& kind, const std::string& expression) {
    return "<ds:Transform Algorithm=\"http://www.w3.org/2002/06/xmldsig-filter2\">"
           "<f:XPath xmlns:f=\"http://www.w3.org/2002/06/xmldsig-filter2\" Filter=\"" + kind + "\">" + expression +
           "</f:XPath></ds:Transform>";
}

}  // namespace testsupport
