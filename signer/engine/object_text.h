// Large base64 text of enveloping objects, kept out of the DOM while a
// document to verify is read: one byte a character in blocks that are never
// copied, instead of two bytes a character in a text node that the parser
// grows and copies again and again. The base64 step of a reference to the
// object decodes it from there; the text goes back into the DOM wherever
// anything else would read it.
#pragma once
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "signer/engine/xml_io.h"

namespace veldoran {

// The text of one object, in blocks of kBytes; every block but the last is full.
struct AsideText {
    static constexpr size_t kBytes = 4 * 1024 * 1024;
    struct Unmap {
        void operator()(char* block) const;
    };
    std::vector<std::unique_ptr<char, Unmap>> blocks;
    size_t size = 0;

    size_t blockSize(size_t i) const { return std::min(kBytes, size - i * kBytes); }
    // Room for at least one more character at the end.
    char* end();
};

// The text kept aside for `node`, or null.
const AsideText* textSetAside(const xercesc::DOMNode* node);

class ObjectTextParser : public XmlInputParser {
public:
    // Texts shorter than this stay in the DOM.
    static constexpr size_t kAsideFrom = 256 * 1024;

    ObjectTextParser() = default;
    ~ObjectTextParser() override;
    ObjectTextParser(const ObjectTextParser&) = delete;
    ObjectTextParser& operator=(const ObjectTextParser&) = delete;

    void startDocument() override;
    void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId, const XMLCh* const elemPrefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList, const XMLSize_t attrCount,
                      const bool isEmpty, const bool isRoot) override;
    void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                    const XMLCh* const elemPrefix) override;
    void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override;
    void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override;
    void docComment(const XMLCh* const comment) override;
    void docPI(const XMLCh* const target, const XMLCh* const data) override;
    void startEntityReference(const xercesc::XMLEntityDecl& entDecl) override;

    // Puts each text kept aside back into the DOM unless the only readers
    // of its object are references to the object itself whose one transform
    // is base64.
    void restoreWhereRead(xercesc::DOMDocument* document);
    // Every text kept aside goes back into the DOM.
    void restoreAll();
    // The text kept aside for `element` is dropped: nothing reads it again.
    void discard(const xercesc::DOMElement* element);

protected:
    // The elements whose long text may be kept aside: enveloping objects.
    virtual bool keepsTextAside(const xercesc::DOMElement* element) const;

private:
    void takeCharacters(const XMLCh* chars, size_t length);
    // The text collected so far goes into the DOM, and collecting ends.
    void flush();
    void restore(AsideText& text, xercesc::DOMElement* element);
    void forgetAll();

    xercesc::DOMElement* collecting_ = nullptr;
    std::unique_ptr<AsideText> text_;
    std::string start_;  // the text collected while it is short
    std::u16string wide_;  // a short text on its way into the DOM
    std::vector<std::pair<xercesc::DOMElement*, std::unique_ptr<AsideText>>> aside_;
};

}  // namespace veldoran
