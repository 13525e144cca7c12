// The small elements of the XML time-stamp protocol (revision 2002-02-07):
// Accuracy, Digest and StatusInfo, their readers and writers, and the
// failure every reader of the protocol's messages raises.
//
// Reading rules shared by every reader: a child X of E is the first element
// named X of its namespace among all descendants of E, in document order;
// the text of an element is the value of its first child node (nothing
// trimmed); attributes are read by local name in no namespace. Writers
// create prefixed elements ("ts", "ds") without declarations of their own
// and return them uninserted.
#pragma once
#include <cstdint>
#include <string>

#include <xercesc/dom/DOM.hpp>

namespace veldoran {

// "ts" elements: the time-stamp protocol's namespace (kTimeStampNamespace).
// "ds" elements: the XML Signature namespace.
extern const char16_t kDsigNamespace[];
// The SHA-1 digest method of XML Signature.
extern const char kSha1DigestMethod[];

class XMLTimeStampException {
public:
    static constexpr size_t kSize = 99;
    // Keeps at most kSize - 1 characters so the message stays terminated.
    explicit XMLTimeStampException(const char* message);
    const char* getMsg() const { return msg_; }

private:
    char msg_[kSize];
};

namespace tsxml {

// The first descendant of `parent` (never itself) with this namespace and
// local name, in document order; null when there is none.
xercesc::DOMElement* findChild(const xercesc::DOMElement* parent, const char16_t* ns, const char16_t* localName);
// The value of the element's first child node in the ANSI code page; empty
// when there is no child or it has no value.
std::string textOf(const xercesc::DOMElement* element);
// An attribute in no namespace; empty when missing.
std::string attributeOf(const xercesc::DOMElement* element, const char16_t* localName);
// createElementNS(ns, qualifiedName) with an optional text child.
xercesc::DOMElement* newElement(xercesc::DOMDocument* document, const char16_t* ns, const char16_t* qualifiedName,
                                const std::string& text = {});
// An optional "-" followed by one or more digits; nothing else.
bool isDecimalInteger(const std::string& text);

}  // namespace tsxml

class Accuracy {
public:
    Accuracy() = default;
    Accuracy(int32_t seconds, int32_t milliseconds, int32_t microseconds)
        : seconds_(seconds), milliseconds_(milliseconds), microseconds_(microseconds) {}

    // atoi of each attribute; a missing or empty one reads as 0. Never fails.
    void load(const xercesc::DOMElement* element);
    xercesc::DOMElement* buildElement(xercesc::DOMDocument* document) const;

    int32_t getSeconds() const { return seconds_; }
    void setSeconds(int32_t v) { seconds_ = v; }
    int32_t getMilliseconds() const { return milliseconds_; }
    void setMilliseconds(int32_t v) { milliseconds_ = v; }
    int32_t getMicroseconds() const { return microseconds_; }
    void setMicroseconds(int32_t v) { microseconds_ = v; }

private:
    int32_t seconds_ = -1;  // -1: absent
    int32_t milliseconds_ = 0;
    int32_t microseconds_ = 0;
};

class Digest {
public:
    static constexpr size_t kBytes = 20;
    Digest() = default;
    Digest(const std::string& algorithm, const unsigned char* bytes);

    // A SHA-1 digest must decode to exactly 20 bytes (another length is
    // refused, never cut); the value of another method is kept as text with
    // zero bytes, since the operations refuse that method anyway.
    void load(const xercesc::DOMElement* element);
    xercesc::DOMElement* buildElement(xercesc::DOMDocument* document) const;

    std::string getAlgorithm() const { return algorithm_; }
    void setAlgorithm(const std::string& algorithm) { algorithm_ = algorithm; }
    std::string getDigestValue() const { return digestValue_; }
    // Decodes the base64 text, which must give exactly 20 bytes: a digest
    // of another length is refused, never cut.
    void setDigestValue(const std::string& base64);
    const unsigned char* getDigestBytes() const { return digestBytes_; }
    void setDigestBytes(const unsigned char* bytes);
    // Not owned: valid while the document that holds it lives.
    xercesc::DOMElement* getTransforms() const { return transforms_; }
    void setTransforms(xercesc::DOMElement* transforms) { transforms_ = transforms; }

private:
    std::string algorithm_;
    std::string digestValue_;
    unsigned char digestBytes_[kBytes] = {};
    xercesc::DOMElement* transforms_ = nullptr;
};

class StatusInfo {
public:
    explicit StatusInfo(const std::string& status = {}) : status_(status) {}

    void load(const xercesc::DOMElement* element);
    xercesc::DOMElement* buildElement(xercesc::DOMDocument* document) const;

    std::string getStatus() const { return status_; }
    std::string getStatusText() const { return statusText_; }
    std::string getFailureInfo() const { return failureInfo_; }
    void setStatus(const std::string& v) { status_ = v; }
    void setStatusText(const std::string& v) { statusText_ = v; }
    void setFailureInfo(const std::string& v) { failureInfo_ = v; }

private:
    std::string status_, statusText_, failureInfo_;
};

}  // namespace veldoran
