// An invoice parsed for a test to read or change, and written back as text.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

namespace testsupport {

// One parsed document that owns its parser.
struct InvoiceDocument {
    // Reinterprets a char16_t literal as XMLCh without converting it, so it depends on XMLCh being
    // a 16-bit UTF-16 unit; every name handed to Xerces in this struct goes through it.
    static const XMLCh* x(const char16_t* s) { return reinterpret_cast<const XMLCh*>(s); }

    // The DOM that doc points to belongs to this parser, so doc and every element that first and
    // all return stay valid only while this object lives.
    std::unique_ptr<xercesc::XercesDOMParser> parser = std::make_unique<xercesc::XercesDOMParser>();
    xercesc::DOMDocument* doc = nullptr;

    explicit InvoiceDocument(const std::string& text) {
        // Namespace processing is on so that getElementsByTagNameNS in first and all can match on
        // namespace URI; entity references stay in the tree as their own nodes instead of being
        // merged into text.
        parser->setDoNamespaces(true);
        parser->setCreateEntityReferenceNodes(true);
        xercesc::MemBufInputSource in(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "invoice");
        parser->parse(in);
        // The document is fetched only after parse returns, and parse reads the caller's text
        // where it lies.
        doc = parser->getDocument();
    }
    // The document as UTF-8 text.
    std::string text() const {
        using namespace xercesc;
        DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(x(u"LS"));
        DOMLSSerializer* s = impl->createLSSerializer();
        DOMLSOutput* out = impl->createLSOutput();
        MemBufFormatTarget target;
        out->setByteStream(&target);
        out->setEncoding(x(u"UTF-8"));
        s->write(doc, out);
        // The string is built from an explicit length, so zero bytes in the serialized output are
        // kept rather than ending the text.
        std::string r(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
        out->release();
        s->release();
        return r;
    }
    xercesc::DOMElement* first(const char16_t* ns, const char16_t* local) const {
        xercesc::DOMNodeList* l = doc->getElementsByTagNameNS(x(ns), x(local));
        // Returns the first match in document order, or null when no element has that namespace
        // and local name.
        return l->getLength() ? static_cast<xercesc::DOMElement*>(l->item(0)) : nullptr;
    }
    std::vector<xercesc::DOMElement*> all(const char16_t* ns, const char16_t* local) const {
        std::vector<xercesc::DOMElement*> r;
        xercesc::DOMNodeList* l = doc->getElementsByTagNameNS(x(ns), x(local));
        // The cast holds because the list holds only elements. They are collected in document
        // order, and an empty list gives an empty vector.
        for (XMLSize_t i = 0; i < l->getLength(); ++i) r.push_back(static_cast<xercesc::DOMElement*>(l->item(i)));
        return r;
    }
};

}  // namespace testsupport
