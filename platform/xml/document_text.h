// What a parsed document must keep so that writing it back says what the
// input said: the literals of its internal DTD subset, its attributes
// without the parser's misbound copies of DTD defaults, and characters
// above U+FFFF in encodings that lack them.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/XMLBuffer.hpp>
#include <xercesc/framework/XMLFormatter.hpp>

namespace morvik::xml {

// The parser writes the internal subset back from its declarations, with
// attribute defaults as it expanded them: `"a&lt;b"` comes back as
// `"a<b"`. Each default is recorded right after the parser appended its
// declaration, and written escaped so that it means the same.
class SubsetLiterals {
public:
    void clear() { literals_.clear(); }
    // The parser appended one attribute definition from `from` to the end
    // of `subset`, with the default `value`.
    void attributeDefault(const xercesc::XMLBuffer& subset, size_t from, const XMLCh* value);
    // The subset with every recorded literal escaped.
    std::u16string apply(const xercesc::XMLBuffer& subset) const;

private:
    struct Literal {
        size_t at;      // where the text between the quotes starts
        size_t length;  // its length as the parser wrote it
        std::u16string escaped;
    };
    std::vector<Literal> literals_;
};

// An entity declaration of the internal subset that means what the
// declaration read did: a parameter entity keeps its "%", and the
// replacement text `value` (null for an external entity) is written
// escaped, so that reading it back gives the same text.
std::u16string entityDeclaration(bool parameter, const XMLCh* name, const XMLCh* publicId, const XMLCh* systemId,
                                 const XMLCh* notation, const XMLCh* value);

// With namespaces on, the parser adds a second copy of every DTD default
// of a prefixed attribute, bound to the XML namespace; the right copy is
// there already. Removes the wrong ones from `element`.
void dropMisboundDefaults(xercesc::DOMElement* element);

// Writes `node` in `encoding` into `target` with the parser library's
// writer, its defaults otherwise; characters above U+FFFF in text and
// attribute values that the encoding lacks are written as one character
// reference each (the writer alone would write half of each). False when
// the writer reported a failure.
bool writeDocumentText(const xercesc::DOMNode* node, const XMLCh* encoding, xercesc::XMLFormatTarget& target);

}  // namespace morvik::xml
