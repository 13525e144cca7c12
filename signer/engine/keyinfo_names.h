// The security library reads X509IssuerName and X509SubjectName while it
// loads a signature and throws on the hex-pair escapes ("\C4\8C") that RFC
// 2253 writers put for letters beyond ASCII. While it loads, those texts
// read as the same name with the letters themselves; the document's own
// text is back before anything is digested or looked up.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include <xercesc/dom/DOM.hpp>

namespace veldoran {

class ReadableKeyInfoNames {
public:
    // Only names of `signature` (a ds:Signature element) are touched.
    explicit ReadableKeyInfoNames(xercesc::DOMElement* signature);
    ~ReadableKeyInfoNames();
    ReadableKeyInfoNames(const ReadableKeyInfoNames&) = delete;
    ReadableKeyInfoNames& operator=(const ReadableKeyInfoNames&) = delete;

private:
    std::vector<std::pair<xercesc::DOMNode*, std::u16string>> changed_;  // text node, its own text
};

// The same for the KeyInfo of every EncryptedData in the document, for good:
// decryption puts the content in place of those elements, so the change
// never reaches what the call returns.
void makeEncryptedDataNamesReadable(xercesc::DOMDocument* document);

// The name text with runs of hex-pair escapes made the characters they
// encode when those are letters or digits (in UTF-8); other runs unchanged.
std::u16string withoutHexEscapes(const std::u16string& text);

}  // namespace veldoran
