// Internal DTD subsets of the shapes that writing a document back must
// keep, and the judge of what a document means: xmllint's reading of it
// with entities expanded and attribute defaults written out.
#pragma once
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_home.h"

namespace testsupport {

// "@E@" in `subset` is the element that carries `attributes` and `use`.
struct SubsetShape {
    const char* what;
    std::string subset;
    std::string attributes;
    std::string use;
};

inline std::vector<SubsetShape> subsetShapes(const std::string& element) {
    std::vector<SubsetShape> shapes = {
        {"a parameter and a general entity of one name", "<!ENTITY % z \"BAD\"><!ENTITY z \"GOOD\">", "", "&z;"},
        {"the general entity declared first", "<!ENTITY z \"GOOD\"><!ENTITY % z \"BAD\">", "", "&z;"},
        {"a parameter entity used in the subset, of the name of a general one the content uses",
         "<!ENTITY % z \"<!ENTITY w 'W1'><!ELEMENT @E@ ANY>\">%z;<!ENTITY z \"GOOD\"><!ENTITY w \"W2\">", "",
         "&z;&w;"},
        {"a general entity declared twice", "<!ENTITY z \"FIRST\"><!ENTITY z \"SECOND\">", "", "&z;"},
        {"an unparsed entity with NDATA and its notation",
         "<!NOTATION png PUBLIC \"-//Morvik//png\" \"image/png\"><!ENTITY logo SYSTEM \"logo.png\" NDATA png>"
         "<!ATTLIST @E@ img ENTITY #IMPLIED>",
         " img=\"logo\"", "x"},
        {"element and attribute-list declarations with defaults",
         "<!ELEMENT @E@ (#PCDATA|b)*><!ELEMENT b EMPTY><!ATTLIST @E@ d CDATA \"dv\" f CDATA #FIXED \"fv\" "
         "e (x|y) \"y\" g NMTOKEN #IMPLIED><!ATTLIST b k CDATA \"kv\">",
         "", "t<b/>"},
        {"comments and processing instructions between declarations",
         "<!-- before --><!ENTITY c \"C\"><?subset-pi some data?><!--after--><!ENTITY % p \"unused\">", "", "&c;"},
    };
    for (SubsetShape& s : shapes)
        for (size_t at = s.subset.find("@E@"); at != std::string::npos; at = s.subset.find("@E@", at))
            s.subset.replace(at, 3, element);
    return shapes;
}

// What xmllint reads in `file`: its internal subset (one declaration a
// line, the spaces inside comments left out) and the elements named, each
// with entities expanded and defaults written out. Empty when xmllint
// refuses the file.
inline std::string xmllintMeaning(const std::string& file, const std::vector<std::string>& elements) {
    const std::string expanded = file + ".expanded";
    std::string output;
    if (runCommand("xmllint --noent --dtdattr --output '" + expanded + "' '" + file + "'", &output) != 0)
        return "xmllint refused it: " + output;
    const std::string text = readFile(expanded);
    std::string meaning;
    const size_t from = text.find("<!DOCTYPE");
    const size_t to = text.find("]>", from);
    if (from != std::string::npos && to != std::string::npos)
        meaning = std::regex_replace(text.substr(from, to + 2 - from), std::regex("<!--\\s*(.*?)\\s*-->"), "<!--$1-->");
    for (const std::string& name : elements) {
        std::smatch m;
        if (std::regex_search(text, m, std::regex("<" + name + "[ >/][\\s\\S]*?</" + name + ">")))
            meaning += "\n" + m.str();
        else
            meaning += "\nno <" + name + ">";
    }
    return meaning;
}

}  // namespace testsupport
