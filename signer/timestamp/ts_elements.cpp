/*
 * Reading and writing of the time-stamp protocol's elements: tsxml helpers for descendant lookup,
 * text, attributes, element creation and integer checks, and load/buildElement pairs for Accuracy,
 * Digest and StatusInfo. Each load reads a DOM element into the object's fields and throws
 * XMLTimeStampException with a fixed message when a required part is missing. Each buildElement
 * creates a new element in the given document from those fields and leaves it to the caller to
 * insert. Text passes between the DOM's UTF-16 and the objects' narrow strings through toAnsi and
 * fromAnsi.
 */
#include "signer/timestamp/ts_elements.h"

#include <cstdlib>
#include <cstring>

#include "signer/engine/datetime.h"
#include "signer/engine/utilities.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;

namespace veldoran {

const char16_t kDsigNamespace[] = u"http://www.w3.org/2000/09/xmldsig#";
const char kSha1DigestMethod[] = "http://www.w3.org/2000/09/xmldsig#sha1";

XMLTimeStampException::XMLTimeStampException(const char* message) {
    // Zero-filled and copied up to one byte short of the buffer, so the message stays terminated
    // even when truncated; a null message leaves it empty.
    std::memset(msg_, 0, sizeof msg_);
    if (message) std::strncpy(msg_, message, sizeof msg_ - 1);
}

namespace tsxml {

DOMElement* findChild(const DOMElement* parent, const char16_t* ns, const char16_t* localName) {
    if (!parent) return nullptr;
    // Searches all descendants, not just children, so a match nested deeper still counts; the
    // first in document order wins.
    DOMNodeList* found = parent->getElementsByTagNameNS(ns, localName);
    return found->getLength() ? static_cast<DOMElement*>(found->item(0)) : nullptr;
}

std::string textOf(const DOMElement* element) {
    // Only the first child node is read: text split by a comment yields its first part, and an
    // element as first child gives its node value.
    const DOMNode* first = element ? element->getFirstChild() : nullptr;
    return first ? toAnsi(first->getNodeValue()) : std::string();
}

std::string attributeOf(const DOMElement* element, const char16_t* localName) {
    // Attributes are read in no namespace; an absent attribute and an empty one both give "".
    return element ? toAnsi(element->getAttributeNS(nullptr, localName)) : std::string();
}

DOMElement* newElement(DOMDocument* document, const char16_t* ns, const char16_t* qualifiedName,
                       const std::string& text) {
    DOMElement* e = document->createElementNS(ns, qualifiedName);
    // An empty text adds no text node, so the element is written empty.
    if (!text.empty()) e->appendChild(document->createTextNode(fromAnsi(text).c_str()));
    return e;
}

bool isDecimalInteger(const std::string& text) {
    // An optional leading minus, then one or more digits: "-12" passes; "", "-", "+3" and " 3"
    // fail. There is no range check.
    size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    if (start == text.size()) return false;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace tsxml

using namespace tsxml;

// ---- Accuracy

void Accuracy::load(const DOMElement* element) {
    // atoi turns an absent or non-numeric attribute into 0.
    seconds_ = std::atoi(attributeOf(element, u"seconds").c_str());
    milliseconds_ = std::atoi(attributeOf(element, u"milliseconds").c_str());
    microseconds_ = std::atoi(attributeOf(element, u"microseconds").c_str());
}

DOMElement* Accuracy::buildElement(DOMDocument* document) const {
    DOMElement* e = newElement(document, kTimeStampNamespace, u"ts:Accuracy");
    // In the protocol's namespace but unprefixed: written, and read back, as
    // attributes in no namespace.
    if (seconds_ >= 0) e->setAttributeNS(kTimeStampNamespace, u"seconds", fromAnsi(std::to_string(seconds_)).c_str());
    if (milliseconds_ > 0)
        e->setAttributeNS(kTimeStampNamespace, u"milliseconds", fromAnsi(std::to_string(milliseconds_)).c_str());
    if (microseconds_ > 0)
        e->setAttributeNS(kTimeStampNamespace, u"microseconds", fromAnsi(std::to_string(microseconds_)).c_str());
    return e;
}

// ---- Digest

namespace {

// The decoded bytes; any failure of the decoding is the reader's one message.
std::string decodeDigest(const std::string& base64) {
    // Every exception from decoding, whatever its type, becomes this one message.
    try {
        return bytesFromBase64(base64);
    } catch (...) {
        throw XMLTimeStampException("Cannot decode 'DigestValue' as base64: ");
    }
}

}  // namespace

// Reads exactly kBytes from bytes and derives the base64 value from them.
Digest::Digest(const std::string& algorithm, const unsigned char* bytes) : algorithm_(algorithm) {
    setDigestBytes(bytes);
}

void Digest::setDigestValue(const std::string& base64) {
    std::string bytes = decodeDigest(base64);
    // Both fields change only after the length check, so a rejected value leaves the previous
    // digest in place.
    if (bytes.size() != kBytes) throw XMLTimeStampException("Element 'DigestValue' does not hold 20 bytes");
    digestValue_ = base64;
    std::memcpy(digestBytes_, bytes.data(), kBytes);
}

void Digest::setDigestBytes(const unsigned char* bytes) {
    std::memcpy(digestBytes_, bytes, kBytes);
    digestValue_ = base64FromBytes(std::string(reinterpret_cast<const char*>(bytes), kBytes));
}

void Digest::load(const DOMElement* element) {
    DOMElement* method = findChild(element, kDsigNamespace, u"DigestMethod");
    // The checks run in element order: DigestMethod, its Algorithm, then DigestValue and its text.
    // The first missing part names the message.
    if (!method) throw XMLTimeStampException("Missing element 'DigestMethod'");
    std::string algorithm = attributeOf(method, u"Algorithm");
    if (algorithm.empty()) throw XMLTimeStampException("Element 'DigestMethod' has no 'Algorithm' attribute");
    algorithm_ = algorithm;
    DOMElement* value = findChild(element, kDsigNamespace, u"DigestValue");
    if (!value) throw XMLTimeStampException("Missing element 'DigestValue'");
    std::string text = textOf(value);
    if (text.empty()) throw XMLTimeStampException("Empty element 'DigestValue'");
    // Only an exact match of the SHA-1 URI gets the strict length check. Another algorithm keeps
    // its text and zeroes the bytes unless their length fits: a 32-byte SHA-256 value gives zero
    // bytes. Invalid base64 still throws for either kind.
    if (algorithm_ == kSha1DigestMethod) {
        setDigestValue(text);
    } else {
        std::string bytes = decodeDigest(text);
        digestValue_ = text;
        if (bytes.size() == kBytes)
            std::memcpy(digestBytes_, bytes.data(), kBytes);
        else
            std::memset(digestBytes_, 0, kBytes);
    }
    // Keeps a pointer to the loaded element rather than a copy, so it is valid only while that
    // document lives; absent leaves it null.
    transforms_ = findChild(element, kDsigNamespace, u"Transforms");
}

DOMElement* Digest::buildElement(DOMDocument* document) const {
    DOMElement* e = newElement(document, kTimeStampNamespace, u"ts:Digest");
    // importNode copies the Transforms deeply into the target document, so the built element does
    // not depend on the source document.
    if (transforms_) e->appendChild(document->importNode(transforms_, true));
    DOMElement* method = newElement(document, kDsigNamespace, u"ds:DigestMethod");
    method->setAttributeNS(nullptr, u"Algorithm", fromAnsi(algorithm_).c_str());
    e->appendChild(method);
    e->appendChild(newElement(document, kDsigNamespace, u"ds:DigestValue", digestValue_));
    return e;
}

// ---- StatusInfo

void StatusInfo::load(const DOMElement* element) {
    std::string status = attributeOf(element, u"status");
    // status_ is assigned only after the check, so a missing status leaves the old value.
    if (status.empty()) throw XMLTimeStampException("Element 'StatusInfo' has no 'status' attribute");
    status_ = status;
    // StatusText and failureInfo are optional; the null-safe helpers turn absence into "".
    statusText_ = textOf(findChild(element, kTimeStampNamespace, u"StatusText"));
    failureInfo_ = attributeOf(element, u"failureInfo");
}

DOMElement* StatusInfo::buildElement(DOMDocument* document) const {
    DOMElement* e = newElement(document, kTimeStampNamespace, u"ts:StatusInfo");
    e->setAttributeNS(nullptr, u"status", fromAnsi(status_).c_str());
    // Empty text and failureInfo are left out, so on the next load they read back as "".
    if (!statusText_.empty()) e->appendChild(newElement(document, kTimeStampNamespace, u"ts:StatusText", statusText_));
    if (!failureInfo_.empty()) e->setAttributeNS(nullptr, u"failureInfo", fromAnsi(failureInfo_).c_str());
    return e;
}

}  // namespace veldoran
