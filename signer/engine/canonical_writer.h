// Canonical XML (inclusive, with or without comments) of a document or of
// one element's subtree, written in one walk of the DOM and read in pieces,
// optionally leaving out one element (an enveloped signature) with
// everything under it. No list of the document's nodes is built, and no
// ancestor is looked at except those above the start element, once.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>

class DSIGSignature;

namespace veldoran {

class CanonicalWriter {
public:
    // `top` is a document or an element; `left out` may be null.
    CanonicalWriter(const xercesc::DOMNode* top, const xercesc::DOMNode* leftOut, bool comments);

    // Up to `max` bytes of the canonical form; 0 once all of it was read.
    size_t read(unsigned char* out, size_t max);

    // The whole canonical form at once (tests, small subtrees).
    std::string all();

private:
    struct Binding {
        const XMLCh* prefix;  // "" for the default namespace
        const XMLCh* uri;
    };
    struct Level {
        const xercesc::DOMNode* node;
        size_t bindings;  // rendered bindings before this element's
    };

    void produce();
    void startElement(const xercesc::DOMElement* element);
    void endElement(const xercesc::DOMElement* element);
    void leaf(const xercesc::DOMNode* node);
    void apexContext(const xercesc::DOMElement* apex);
    const XMLCh* renderedUri(const XMLCh* prefix) const;

    const xercesc::DOMNode* top_;
    const xercesc::DOMNode* leftOut_;
    const bool comments_;
    const bool wholeDocument_;

    const xercesc::DOMNode* next_;  // next node to enter; null: go up
    std::vector<Level> stack_;
    std::vector<Binding> rendered_;  // namespace bindings in force in the output
    bool started_ = false;
    bool done_ = false;
    bool afterDocumentElement_ = false;

    // What the start element inherits from the ancestors left out.
    std::vector<Binding> apexNamespaces_;
    std::vector<const xercesc::DOMNode*> apexXmlAttributes_;

    // Scratch space of one start tag, kept to save allocations.
    std::vector<Binding> declared_;
    std::vector<const xercesc::DOMNode*> attributes_;

    std::string out_;
    size_t outPos_ = 0;
};

// Swaps, in every reference of `signature` that names the document ("") or
// an element by Id ("#name") and has only an enveloped-signature transform
// and/or one inclusive canonicalisation, the library's transforms for ones
// that run on CanonicalWriter. Other references keep the library's. The
// Transform elements stay exactly as they are. Call after the references
// are made or loaded, before signing or verifying.
void useOwnCanonicalisation(DSIGSignature& signature);

}  // namespace veldoran
