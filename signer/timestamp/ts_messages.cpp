/*
 * Reads and writes the three time-stamp messages over a Xerces DOM. Each load finds its parts with
 * findChild and throws XMLTimeStampException for a missing or malformed part, or BadCreationTime
 * for a creation time that cannot be converted. Each buildElement returns a new, uninserted tree
 * made in the given document. TimeStampResponse::load reads StatusInfo first and goes on to the
 * signature and TimeStampInfo only when the status is granted; the signature element it keeps
 * stays in the loaded document. Request nonces are 128 random bits from OpenSSL, written as
 * decimal text.
 */
#include "signer/timestamp/ts_messages.h"

#include <stdexcept>
#include <strings.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "signer/engine/xml_io.h"

using namespace xercesc;
using namespace veldoran::tsxml;

namespace veldoran {

namespace {

// The DOM requires this namespace for attributes named xmlns:*, so TimeStampInfo::buildElement
// passes it when it declares the ts and ds prefixes.
const char16_t kXmlnsNamespace[] = u"http://www.w3.org/2000/xmlns/";

// The text of an optional integer element: empty when absent or empty,
// else it must pass the integer test.
std::string optionalInteger(const DOMElement* parent, const char16_t* name, const char* failure) {
    // An absent element and an empty one both give empty text, which is returned without a check.
    // For example "12" and "-3" pass, while "1.5" or " 12" throw the given failure, because the
    // text is not trimmed.
    std::string text = textOf(findChild(parent, kTimeStampNamespace, name));
    if (!text.empty() && !isDecimalInteger(text)) throw XMLTimeStampException(failure);
    return text;
}

// Digest::load can throw on its own, for example for a SHA-1 value that does not decode to 20
// bytes. The caller's pointer is replaced only after the load succeeds.
std::unique_ptr<Digest> requiredDigest(const DOMElement* parent) {
    DOMElement* element = findChild(parent, kTimeStampNamespace, u"Digest");
    if (!element) throw XMLTimeStampException("Missing element 'Digest'");
    auto digest = std::make_unique<Digest>();
    digest->load(element);
    return digest;
}

}  // namespace

bool isGrantedStatus(const std::string& status) {
    return status == "granted" || status == "grantedWithModifications";
}

// ---- TimeStampRequest

TimeStampRequest::TimeStampRequest(const unsigned char* sha1Digest)
    : digest_(std::make_unique<Digest>(kSha1DigestMethod, sha1Digest)) {}

// The 16 bytes are read big-endian as an unsigned BIGNUM, so the decimal text has at most 39
// digits and no leading zeros. The unique_ptr frees the BIGNUM on every path, including the
// throws.
std::string TimeStampRequest::randomNonceText() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random nonce");
    // BN_bin2bn returns null when it cannot allocate; the next line turns that into the same
    // runtime_error.
    std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> n(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
    char* text = n ? BN_bn2dec(n.get()) : nullptr;
    if (!text) throw std::runtime_error("no random nonce");
    std::string nonce(text);
    // BN_bn2dec allocates with OpenSSL's allocator, so the text is copied into the std::string
    // first and then freed with OPENSSL_free.
    OPENSSL_free(text);
    return nonce;
}

std::string TimeStampRequest::generateNonce() {
    // Kept in nonce_ so that buildElement writes it as ts:Nonce.
    nonce_ = randomNonceText();
    return nonce_;
}

// Children are written in the order Policy, Digest, Nonce. Policy is omitted when empty, Nonce
// when empty, and Digest when digest_ is null, as on a default-constructed request that was never
// loaded.
DOMElement* TimeStampRequest::buildElement(DOMDocument* document) const {
    DOMElement* e = newElement(document, kTimeStampNamespace, u"ts:TimeStampRequest");
    if (!policy_.empty()) {
        DOMElement* policy = newElement(document, kTimeStampNamespace, u"ts:Policy");
        // fromAnsi converts the ANSI text to the DOM's UTF-16. The attribute has no namespace,
        // matching how attributeOf reads it.
        policy->setAttribute(u"id", fromAnsi(policy_).c_str());
        e->appendChild(policy);
    }
    if (digest_) e->appendChild(digest_->buildElement(document));
    if (!nonce_.empty()) e->appendChild(newElement(document, kTimeStampNamespace, u"ts:Nonce", nonce_));
    return e;
}

void TimeStampRequest::load(const DOMElement* element) {
    // The Digest is read first, so a missing one throws before policy_ or nonce_ change. Policy is
    // optional here, unlike in TimeStampInfo.
    digest_ = requiredDigest(element);
    policy_ = attributeOf(findChild(element, kTimeStampNamespace, u"Policy"), u"id");
    // findChild searches all descendants, so the first ts:Nonce anywhere below the request is
    // taken.
    nonce_ = optionalInteger(element, u"Nonce", "Cannot parse element 'Nonce' as integer");
}

// ---- TimeStampInfo

void TimeStampInfo::load(const DOMElement* element) {
    // Fields are assigned as they are read, so a throw partway through leaves the earlier fields
    // already updated. The lookup is by the local name "Policy", although the failure text spells
    // it in lower case.
    DOMElement* policy = findChild(element, kTimeStampNamespace, u"Policy");
    if (!policy) throw XMLTimeStampException("Missing element 'policy'");
    policy_ = attributeOf(policy, u"id");
    if (policy_.empty()) throw XMLTimeStampException("Element 'Policy' has no 'id' attribute");
    digest_ = requiredDigest(element);
    serialNumber_ = optionalInteger(element, u"SerialNumber", "Cannot parse element 'SerialNumber' as integer");
    DOMElement* created = findChild(element, kTimeStampNamespace, u"CreationTime");
    if (!created) throw XMLTimeStampException("Missing element 'CreationTime'");
    std::string createdText = textOf(created);
    if (createdText.empty()) throw XMLTimeStampException("Empty element 'CreationTime'");
    // BadCreationTime derives from std::out_of_range, so a caller that catches out_of_range sees
    // both the conversion's failure and the invalid-date case below, now carrying the element's
    // text.
    try {
        creationTime_ = parseXmlDateTime(createdText);
    } catch (const std::out_of_range&) {
        throw BadCreationTime(createdText);
    }
    // No date (29 February of a common year), or one the value cannot hold.
    if (creationTime_.status != DateTimeValue::valid) throw BadCreationTime(createdText);
    if (DOMElement* accuracy = findChild(element, kTimeStampNamespace, u"Accuracy")) {
        accuracy_ = std::make_unique<Accuracy>();
        accuracy_->load(accuracy);
    }
    // Reset first, so a missing or empty Ordering reads as false. Otherwise "TRUE", "True" and "1"
    // give true, while "yes", "0" or " true" give false.
    ordering_ = false;
    std::string ordering = textOf(findChild(element, kTimeStampNamespace, u"Ordering"));
    if (!ordering.empty()) ordering_ = strcasecmp(ordering.c_str(), "true") == 0 || ordering == "1";
    nonce_ = optionalInteger(element, u"Nonce", "Cannot parse element 'Nonce' as integer");
}

DOMElement* TimeStampInfo::buildElement(DOMDocument* document) const {
    DOMElement* e = newElement(document, kTimeStampNamespace, u"ts:TimeStampInfo");
    // Both prefixes are declared on this element itself, so its subtree carries its own
    // declarations, unlike the other builders.
    e->setAttributeNS(kXmlnsNamespace, u"xmlns:ts", kTimeStampNamespace);
    e->setAttributeNS(kXmlnsNamespace, u"xmlns:ds", kDsigNamespace);
    DOMElement* policy = newElement(document, kTimeStampNamespace, u"ts:Policy");
    // Policy and CreationTime are always written, even when policy_ is empty; Ordering is written
    // only when true, and then as "true".
    policy->setAttributeNS(nullptr, u"id", fromAnsi(policy_).c_str());
    e->appendChild(policy);
    if (digest_) e->appendChild(digest_->buildElement(document));
    if (!serialNumber_.empty())
        e->appendChild(newElement(document, kTimeStampNamespace, u"ts:SerialNumber", serialNumber_));
    e->appendChild(newElement(document, kTimeStampNamespace, u"ts:CreationTime", formatXmlDateTime(creationTime_)));
    if (accuracy_) e->appendChild(accuracy_->buildElement(document));
    if (ordering_) e->appendChild(newElement(document, kTimeStampNamespace, u"ts:Ordering", "true"));
    if (!nonce_.empty()) e->appendChild(newElement(document, kTimeStampNamespace, u"ts:Nonce", nonce_));
    return e;
}

// ---- TimeStampResponse

void TimeStampResponse::load(const DOMElement* element) {
    const XMLCh* ns = element->getNamespaceURI();
    // The namespace is checked for null before it is compared, since a DOM element made without
    // namespaces has none.
    if (!ns || std::u16string_view(ns) != kTimeStampNamespace) throw XMLTimeStampException("Namespace wrong");
    if (!XMLString::equals(element->getLocalName(), u"TimeStampResponse"))
        throw XMLTimeStampException("Expecting element 'TimeStampResponse' missing");
    DOMElement* status = findChild(element, kTimeStampNamespace, u"StatusInfo");
    if (!status) throw XMLTimeStampException("Missing element 'StatusInfo'");
    statusInfo_ = std::make_unique<StatusInfo>();
    statusInfo_->load(status);
    // For any other status, the Signature and TimeStampInfo are neither read nor required.
    if (!isGrantedStatus(statusInfo_->getStatus())) return;
    // The pointer refers to the loaded document and is valid only while that document lives.
    signature_ = findChild(element, kDsigNamespace, u"Signature");
    if (!signature_) throw XMLTimeStampException("Missing element 'Signature'");
    // Searched among all descendants, so a TimeStampInfo held inside the Signature is found.
    DOMElement* info = findChild(element, kTimeStampNamespace, u"TimeStampInfo");
    if (!info) throw XMLTimeStampException("Missing element 'TimeStampInfo'");
    timeStampInfo_ = std::make_unique<TimeStampInfo>();
    timeStampInfo_->load(info);
}

DOMElement* TimeStampResponse::buildElement(DOMDocument* document) const {
    DOMElement* e = newElement(document, kTimeStampNamespace, u"ts:TimeStampResponse");
    if (statusInfo_) e->appendChild(statusInfo_->buildElement(document));
    // importNode makes a deep copy owned by `document`, so the result does not depend on the
    // signature's source document. The TimeStampInfo is written only as far as the Signature holds
    // it.
    if (signature_) e->appendChild(document->importNode(signature_, true));
    return e;
}

}  // namespace veldoran
