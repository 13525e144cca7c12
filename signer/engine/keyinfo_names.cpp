/*
 * Rewrites the text of X509IssuerName and X509SubjectName elements so that runs of hex-pair
 * escapes encoding UTF-8 letters or digits become those characters. ReadableKeyInfoNames applies
 * it under one Signature element, records each changed text node with its own text, and its
 * destructor writes that text back, so it must be destroyed before the names are digested or
 * looked up. makeEncryptedDataNamesReadable applies the same rewrite under each EncryptedData and
 * records nothing. withoutHexEscapes does the text work, and collect and makeNamesReadable find
 * the name elements.
 */
#include "signer/engine/keyinfo_names.h"

#include <cctype>

#include <xercesc/util/XMLString.hpp>
#include <xsec/dsig/DSIGConstants.hpp>

#include "platform/base/codepage.h"

using namespace xercesc;

namespace veldoran {
namespace {

// The value of one hex digit in either case, for example 'c' or 'C' gives 12; -1 for any other
// character.
int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// True when position i holds a backslash followed by two hex digits; the bound check needs all
// three characters present, so a trailing "\C" is not a pair.
bool isHexPair(const std::u16string& text, size_t i) {
    return i + 2 < text.size() && text[i] == u'\\' && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0;
}

// Strict UTF-8 to UTF-16; false for anything else.
bool utf8ToUtf16Strict(const std::string& bytes, std::u16string& out) {
    for (size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // The lead byte's high bits give the count of continuation bytes: 0xxxxxxx none, 110xxxxx
        // one, 1110xxxx two, 11110xxx three; any other lead byte is -1 and rejects the input.
        const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + extra >= bytes.size()) return false;
        // Keeps the lead byte's payload bits: for the bytes C3 A9 this is 0x03, and the loop then
        // makes (0x03 << 6) | 0x29 = 0xE9.
        char32_t c = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto n = static_cast<unsigned char>(bytes[i + k]);
            if ((n >> 6) != 2) return false;
            c = (c << 6) | (n & 0x3F);
        }
        static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 minimum), values above
        // U+10FFFF and surrogate code points.
        if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
        // Above the BMP the value becomes a surrogate pair: U+1F600 gives 0xF600 after subtracting
        // 0x10000, so 0xD83D then 0xDE00.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += extra + 1;
    }
    return true;
}

// Every element with this local name in the signature's subtree.
void collect(DOMElement* root, const char16_t* localName, std::vector<DOMElement*>& out) {
    // Only elements in the XML-DSig namespace, anywhere among root's descendants, match.
    DOMNodeList* list = root->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, localName);
    // The length once: a node list counts from its start again on each call.
    const XMLSize_t count = list->getLength();
    for (XMLSize_t i = 0; i < count; ++i) out.push_back(static_cast<DOMElement*>(list->item(i)));
}

}  // namespace

// Adjacent hex pairs are decoded together because one multi-byte UTF-8 character spans several
// pairs.
std::u16string withoutHexEscapes(const std::u16string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        if (!isHexPair(text, i)) {
            // Other escapes stay as they are, with the character they escape.
            const size_t n = text[i] == u'\\' && i + 1 < text.size() ? 2 : 1;
            out.append(text, i, n);
            i += n;
            continue;
        }
        const size_t start = i;
        std::string bytes;
        // For "\C3\A9x" this gathers the two bytes and stops at the 'x'.
        for (; isHexPair(text, i); i += 3)
            bytes += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        std::u16string decoded;
        // Characters a name must escape keep their escapes: only letters are written out.
        bool plain = utf8ToUtf16Strict(bytes, decoded);
        for (char16_t c : decoded)
            if (c < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) plain = false;
        if (plain) {
            out += decoded;
        } else {
            // The rejected run is copied unchanged from where it started.
            out.append(text, start, i - start);
        }
    }
    return out;
}

namespace {

// Calls `changed` with each name text node made readable and its own text.
template <typename Changed>
void makeNamesReadable(DOMElement* root, Changed changed) {
    std::vector<DOMElement*> names;
    collect(root, u"X509IssuerName", names);
    collect(root, u"X509SubjectName", names);
    for (DOMElement* name : names) {
        // One text node only: anything else is left as it is.
        DOMNode* text = name->getFirstChild();
        if (!text || text->getNextSibling() || text->getNodeType() != DOMNode::TEXT_NODE) continue;
        std::u16string own = text->getNodeValue();
        std::u16string readable = withoutHexEscapes(own);
        // Names with nothing to decode are skipped, so only rewritten nodes are recorded.
        if (readable == own) continue;
        text->setNodeValue(readable.c_str());
        changed(text, std::move(own));
    }
}

}  // namespace

ReadableKeyInfoNames::ReadableKeyInfoNames(DOMElement* signature) {
    // With no element nothing is recorded, so the destructor restores nothing.
    if (!signature) return;
    makeNamesReadable(signature, [&](DOMNode* text, std::u16string own) { changed_.emplace_back(text, std::move(own)); });
}

void makeEncryptedDataNamesReadable(DOMDocument* document) {
    if (!document) return;
    DOMNodeList* all = document->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIXENC, u"EncryptedData");
    std::vector<DOMElement*> encrypted;
    const XMLSize_t count = all->getLength();
    // The EncryptedData elements are copied out first, reading the list length once as collect
    // does.
    for (XMLSize_t i = 0; i < count; ++i) encrypted.push_back(static_cast<DOMElement*>(all->item(i)));
    // The callback ignores every change, so these rewrites are never undone.
    for (DOMElement* e : encrypted) makeNamesReadable(e, [](DOMNode*, std::u16string) {});
}


ReadableKeyInfoNames::~ReadableKeyInfoNames() {
    // Writes each recorded node's own text back; the recorded nodes must still exist when the
    // object is destroyed.
    for (auto& [text, own] : changed_) text->setNodeValue(own.c_str());
}

}  // namespace veldoran
