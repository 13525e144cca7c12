/*
 * Finds the time-stamp information that a token's signature really signs, tests a certificate for
 * the time-stamping usage, copies inherited namespace declarations onto an element, digests the
 * stamped data, and runs a time-stamp operation's steps with their exceptions turned into result
 * codes. signedTimeStampInfo walks SignedInfo's references in order and keeps only "#Id"
 * references whose transforms are all canonicalisation. It resolves each one through an XSECEnv
 * that finds Ids by the "Id" attribute name, and accepts a target only inside one of the
 * signature's own ds:Object children. The helpers in the anonymous namespace serve only that
 * search.
 */
#include "signer/timestamp/token.h"

#include <memory>

#include <openssl/x509v3.h>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/transformers/TXFMBase.hpp>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "signer/engine/datetime.h"
#include "signer/engine/file_names.h"
#include "signer/engine/out_of_memory.h"
#include "signer/engine/records.h"
#include "signer/engine/utilities.h"
#include "signer/engine/xml_io.h"
#include "signer/timestamp/soap_requestor.h"
#include "signer/timestamp/ts_elements.h"
#include "signer/timestamp/ts_messages.h"

using namespace xercesc;

namespace veldoran {
namespace {

// Safe on null; text and comment nodes never match, and the prefix is ignored, so any prefix bound
// to the signature namespace counts.
bool isDsig(const DOMNode* node, const char16_t* localName) {
    return node && node->getNodeType() == DOMNode::ELEMENT_NODE &&
           XMLString::equals(node->getNamespaceURI(), kDsigNamespace) &&
           XMLString::equals(node->getLocalName(), localName);
}

// Looks only at direct element children and returns the first match in document order.
DOMElement* firstDsigChild(DOMElement* parent, const char16_t* localName) {
    for (DOMElement* e = parent->getFirstElementChild(); e; e = e->getNextElementSibling())
        if (isDsig(e, localName)) return e;
    return nullptr;
}

// Only canonicalisation keeps every element and text of the referenced
// subtree under the digest; any other transform may leave some out.
bool onlyCanonicalTransforms(DOMElement* reference) {
    // Inclusive 1.0, inclusive 1.1 and exclusive canonicalisation, each with and without comments.
    static const XMLCh* const kCanonical[] = {
        DSIGConstants::s_unicodeStrURIC14N_NOC,     DSIGConstants::s_unicodeStrURIC14N_COM,
        DSIGConstants::s_unicodeStrURIC14N11_NOC,   DSIGConstants::s_unicodeStrURIC14N11_COM,
        DSIGConstants::s_unicodeStrURIEXC_C14N_NOC, DSIGConstants::s_unicodeStrURIEXC_C14N_COM,
    };
    DOMElement* transforms = firstDsigChild(reference, u"Transforms");
    // A reference without Transforms digests its whole target, so it passes; an empty Transforms
    // element passes through the loop below as well.
    if (!transforms) return true;
    for (DOMElement* t = transforms->getFirstElementChild(); t; t = t->getNextElementSibling()) {
        bool canonical = false;
        for (const XMLCh* uri : kCanonical)
            canonical = canonical || XMLString::equals(t->getAttributeNS(nullptr, u"Algorithm"), uri);
        // Every child must be a ds:Transform with one of the listed algorithms; an
        // enveloped-signature or XPath transform, for example, rejects the whole reference.
        if (!isDsig(t, u"Transform") || !canonical) return false;
    }
    return true;
}

// True when `node` is one of the signature's own ds:Object elements or lies inside one.
bool inOwnObject(const DOMNode* node, const DOMElement* signature) {
    // The ancestor whose parent is the signature decides: a ds:Object gives true, SignedInfo or
    // KeyInfo false. A node outside the signature climbs to the document root and gives false.
    for (; node && node->getParentNode(); node = node->getParentNode())
        if (node->getParentNode() == signature) return isDsig(node, u"Object");
    return false;
}

bool isTimeStampInfo(const DOMNode* node) {
    const XMLCh* name = timeStampLocalName(node);
    return node->getNodeType() == DOMNode::ELEMENT_NODE && name && XMLString::equals(name, u"TimeStampInfo");
}

}  // namespace

DOMElement* signedTimeStampInfo(DOMElement* signature) {
    // A null signature or one without SignedInfo signs nothing.
    DOMElement* signedInfo = signature ? firstDsigChild(signature, u"SignedInfo") : nullptr;
    if (!signedInfo) return nullptr;
    DOMDocument* document = signature->getOwnerDocument();
    // Ids are found as the verification finds them.
    XSECEnv env(document);
    // Any attribute named "Id" names an element, as well as Ids declared as such, so the element
    // found here is the one the verifier digests.
    env.setIdByAttributeName(true);
    env.registerIdAttributeName(u"Id");
    for (DOMElement* r = signedInfo->getFirstElementChild(); r; r = r->getNextElementSibling()) {
        if (!isDsig(r, u"Reference") || !r->hasAttributeNS(nullptr, u"URI")) continue;
        const XMLCh* uri = r->getAttributeNS(nullptr, u"URI");
        // Skips the whole-document URI "", a bare "#" and external URIs; the check on uri[0] comes
        // first, so an empty URI never reads uri[1].
        if (uri[0] != u'#' || uri[1] == 0 || !onlyCanonicalTransforms(r)) continue;
        DOMNode* target = nullptr;
        try {
            // The transform only locates the fragment; the node belongs to the document and stays
            // valid after the transform is freed.
            std::unique_ptr<TXFMBase> base(DSIGReference::getURIBaseTXFM(document, uri, &env));
            target = base->getFragmentNode();
        } catch (const XSECException&) {
            continue;  // an Id that names nothing signs nothing
        }
        if (!target || target->getNodeType() != DOMNode::ELEMENT_NODE || !inOwnObject(target, signature)) continue;
        auto* element = static_cast<DOMElement*>(target);
        if (isTimeStampInfo(element)) return element;
        // Otherwise the first TimeStampInfo in document order anywhere below the target, because
        // findChild searches all descendants.
        if (DOMElement* info = tsxml::findChild(element, kTimeStampNamespace, u"TimeStampInfo")) return info;
    }
    return nullptr;
}

bool hasTimeStampingUsage(const morvik::crypt::Certificate& certificate) {
    X509* x = certificate.x509();
    if (!x) return false;
    // Caches the extensions; an undecodable one leaves the flags unusable.
    if (X509_check_purpose(x, -1, 0) != 1) return false;
    // The flag check is needed because OpenSSL reports every usage bit when the certificate has no
    // extended key usage extension at all.
    return (X509_get_extension_flags(x) & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(x) & XKU_TIMESTAMP) != 0;
}

bool declareInScopeNamespaces(DOMElement* element) {
    static const char16_t kXmlnsNamespace[] = u"http://www.w3.org/2000/xmlns/";
    std::set<std::u16string> declared;  // prefixes, "" for the default namespace
    std::vector<std::pair<std::u16string, std::u16string>> inherited;
    // The walk starts at the element itself, so a prefix the element declares is marked as
    // declared and never copied from an ancestor.
    for (DOMNode* n = element; n && n->getNodeType() == DOMNode::ELEMENT_NODE; n = n->getParentNode()) {
        DOMNamedNodeMap* attributes = n->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            DOMNode* a = attributes->item(i);
            if (!XMLString::equals(a->getNamespaceURI(), kXmlnsNamespace)) continue;
            // "xmlns:p" has a prefix and local name p; a plain "xmlns" attribute stands for the
            // default namespace "".
            std::u16string prefix = a->getPrefix() && a->getLocalName() ? a->getLocalName() : u"";
            std::u16string uri = a->getNodeValue() ? a->getNodeValue() : u"";
            // The nearest declaration of a prefix is the one in scope.
            if (declared.insert(prefix).second && n != element && !(prefix.empty() && uri.empty()))
                inherited.emplace_back(prefix, uri);
        }
    }
    for (const auto& [prefix, uri] : inherited)
        element->setAttributeNS(kXmlnsNamespace, prefix.empty() ? u"xmlns" : (u"xmlns:" + prefix).c_str(), uri.c_str());
    return !inherited.empty();
}

std::string sha1OfData(const char* input, int32_t outputType) {
    // The record's name reaches the file system through the one conversion.
    return digestFileSha1(textOrEmpty(input), outputType);
}

ResultRecord runTimestampSteps(void (*steps)(const PropRecord&, ResultRecord&), const PropRecord& prop) {
    // Created outside the try, so an error recorded by the steps lands in the record they were
    // filling.
    ResultRecord result = newResultRecord();
    try {
        steps(prop, result);
    } catch (const FileException& e) {
        recordError(result, kInvalidInput, kTextUnreadableFile, e.what());
    } catch (const BadCreationTime& e) {
        recordError(result, kInvalidInput, kTextBadCreationTime, e.text);
    } catch (const ReplyRefused& e) {
        recordErrorText(result, kXmlError, e.text);
    } catch (const XSECException& e) {
        recordErrorText(result, kCaughtException, toAnsi(e.getMsg()));
    } catch (const XSECCryptoException& e) {
        recordErrorText(result, kCaughtException, e.getMsg());
    } catch (...) {
        recordUnknownException(result);
    }
    return result;
}

}  // namespace veldoran
