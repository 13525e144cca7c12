#include "signer/engine/verify.h"

#include <cstring>
#include <strings.h>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/enc/XSECCryptoKeyHMAC.hpp>
#include <xsec/enc/XSECCryptoProvider.hpp>
#include <xsec/enc/XSECKeyInfoResolverDefault.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/transformers/TXFMBase.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include "platform/base/codepage.h"
#include "platform/base/secure.h"
#include "signer/dialogs/status_dialogs.h"
#include "signer/engine/canonical_writer.h"
#include "signer/engine/datetime.h"
#include "signer/engine/dsig_support.h"
#include "signer/engine/file_names.h"
#include "signer/engine/keyinfo.h"
#include "signer/engine/keyinfo_names.h"
#include "signer/engine/object_text.h"
#include "signer/engine/out_of_memory.h"
#include "signer/engine/reference_checks.h"
#include "signer/engine/retrieval_cycles.h"
#include "signer/engine/transform_checks.h"
#include "signer/engine/schema_validation.h"
#include "signer/engine/uri_resolver.h"
#include "signer/engine/url_input.h"
#include "signer/engine/utilities.h"
#include "signer/engine/verify_certificate.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;

namespace veldoran {
namespace {

constexpr int kMaxSignatures = CStatusDlg::kMaxSignatures;

// Ends the operation at once: what was filled so far stays, nothing is shown.
struct EarlyEnd {};

bool isHmacMethod(const XMLCh* uri) {
    if (!uri) return false;
    std::u16string_view text(uri);
    size_t hash = text.find(u'#');
    return hash != std::u16string_view::npos && text.substr(hash + 1, 5) == u"hmac-";
}

DOMElement* firstChildElement(DOMElement* parent, const char16_t* localName) {
    for (DOMElement* e = parent->getFirstElementChild(); e; e = e->getNextElementSibling())
        if (XMLString::equals(e->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) &&
            XMLString::equals(e->getLocalName(), localName))
            return e;
    return nullptr;
}

bool isInside(const DOMNode* node, const DOMNode* ancestor) {
    for (; node; node = node->getParentNode())
        if (node == ancestor) return true;
    return false;
}

// Only canonicalization keeps every element and text of a referenced
// subtree under the digest; any other transform may leave some out.
bool transformsKeepContent(DOMElement* reference) {
    static const XMLCh* const kCanonical[] = {
        DSIGConstants::s_unicodeStrURIC14N_NOC,     DSIGConstants::s_unicodeStrURIC14N_COM,
        DSIGConstants::s_unicodeStrURIC14N11_NOC,   DSIGConstants::s_unicodeStrURIC14N11_COM,
        DSIGConstants::s_unicodeStrURIEXC_C14N_NOC, DSIGConstants::s_unicodeStrURIEXC_C14N_COM,
    };
    DOMElement* transforms = firstChildElement(reference, u"Transforms");
    if (!transforms) return true;
    for (DOMElement* t = transforms->getFirstElementChild(); t; t = t->getNextElementSibling()) {
        bool canonical = false;
        for (const XMLCh* uri : kCanonical) canonical = canonical || XMLString::equals(t->getAttribute(u"Algorithm"), uri);
        if (!canonical) return false;
    }
    return true;
}

// The part of `object` that the signature signs: the first element, in
// reference order, that a same-document reference resolves to (as the
// library resolves it) and that is the object or lies inside it. Null when
// the signature signs none of it: its time-stamp details then do not count.
DOMElement* signedPartOf(DOMElement* signature, DOMElement* object) {
    DOMElement* signedInfo = firstChildElement(signature, u"SignedInfo");
    if (!signedInfo) return nullptr;
    DOMDocument* document = signature->getOwnerDocument();
    XSECEnv env(document);
    env.setIdByAttributeName(true);
    env.registerIdAttributeName(u"Id");
    for (DOMElement* r = signedInfo->getFirstElementChild(); r; r = r->getNextElementSibling()) {
        if (!XMLString::equals(r->getLocalName(), u"Reference") || !r->hasAttribute(u"URI")) continue;
        const XMLCh* uri = r->getAttribute(u"URI");
        if (uri[0] != u'#' || !transformsKeepContent(r)) continue;
        DOMNode* target = nullptr;
        try {
            std::unique_ptr<TXFMBase> base(DSIGReference::getURIBaseTXFM(document, uri, &env));
            target = base->getFragmentNode();
        } catch (const XSECException&) {
            continue;  // an Id that names nothing signs nothing
        }
        if (target && target->getNodeType() == DOMNode::ELEMENT_NODE && isInside(target, object))
            return static_cast<DOMElement*>(target);
    }
    return nullptr;
}

std::string attributeText(DOMNode* node, const char16_t* name) {
    if (!node || node->getNodeType() != DOMNode::ELEMENT_NODE) return {};
    return toAnsi(static_cast<DOMElement*>(node)->getAttributeNS(nullptr, name));
}

// The time-stamp details of a time-stamp signature, from the signed part
// of its first Object only. A creation time that cannot be shown ends the
// operation.
void readTimeStampDetails(DOMElement* signature, SignatureStatus& window, ResultRecord& result) {
    DOMElement* object = findDSIGNode(signature, u"Object");
    if (!object) return;
    DOMElement* part = signedPartOf(signature, object);
    if (!part) return;
    if (DOMNode* n = findTimeStampElement(part, "CreationTime")) {
        const std::string text = toAnsi(n->getTextContent());
        try {
            window.tsCreationTime = xmlDateTimeToDisplay(text);
        } catch (const std::out_of_range&) {
            recordError(result, kInvalidInput, kTextBadCreationTime, text);
            throw EarlyEnd();
        }
    }
    if (DOMNode* n = findTimeStampElement(part, "SerialNumber")) window.tsSerialNumber = toAnsi(n->getTextContent());
    if (DOMNode* n = findTimeStampElement(part, "Policy")) window.tsPolicy = attributeText(n, u"id");
    if (DOMElement* n = findDSIGNode(part, u"DigestValue"))
        window.tsDigest = hexByteText(bytesFromBase64(toAnsi(n->getTextContent())));
    if (DOMElement* n = findDSIGNode(part, u"DigestMethod")) window.tsDigestAlg = attributeText(n, u"Algorithm");
}

// A status line chosen from one status character.
StatusLine lineFor(char status, int firstString) {
    if (status == '1') return {loadString(firstString), 0};
    if (status == '0') return {loadString(firstString + 1), 1};
    return {loadString(firstString + 2), 2};
}

// The library's signature object of one signature element, released on
// every way out (the provider does not release what it made).
struct SignatureObject {
    SignatureObject(DOMElement* element, XSECURIResolver& resolver) {
        useResolverFor(provider, resolver);
        signature = provider.newSignatureFromDOM(element->getOwnerDocument(), element);
    }
    ~SignatureObject() { provider.releaseSignature(signature); }
    SignatureObject(const SignatureObject&) = delete;
    SignatureObject& operator=(const SignatureObject&) = delete;

    XSECProvider provider;
    DSIGSignature* signature = nullptr;
};

// The library's words for the references of `list` (and of their manifests)
// whose content is in the document and does not match its digest.
void checkReferencesInDocument(const DSIGReferenceList* list, std::string& errors) {
    for (DSIGReferenceList::size_type i = 0; list && i < list->getSize(); ++i) {
        const DSIGReference* r = list->item(i);
        const XMLCh* uri = r->getURI();
        if (!uri || (uri[0] != 0 && uri[0] != u'#')) continue;
        if (!r->checkHash()) errors += "Reference URI=\"" + toAnsi(uri) + "\" failed to verify\n";
        if (r->isManifest()) checkReferencesInDocument(r->getManifestReferenceList(), errors);
    }
}

// The signature value over SignedInfo, checked before anything is fetched:
// a forged signature costs no fetching. An exception it raises is kept for
// later, so that the certificate checks still record what they find first.
struct SignatureValue {
    bool holds = false;
    std::exception_ptr failure;
    std::string errors;  // the library's words when it does not hold

    explicit SignatureValue(const DSIGSignature& signature) {
        try {
            holds = signature.verifySignatureOnly();
            if (!holds) errors = toAnsi(signature.getErrMsgs());
        } catch (...) {
            failure = std::current_exception();
        }
    }
};

// Only when the value holds are the references dereferenced. When it
// fails, `errors` lists what the full check would have found without
// leaving the document, then the signature value's failure.
bool verifySignature(DSIGSignature& signature, const SignatureValue& value, std::string& errors) {
    if (value.failure) std::rethrow_exception(value.failure);
    if (value.holds) {
        if (signature.verify()) return true;
        errors = toAnsi(signature.getErrMsgs());
        return false;
    }
    checkReferencesInDocument(signature.getReferenceList(), errors);
    errors += value.errors;
    return false;
}

class VerifyOperation {
public:
    VerifyOperation(const PropRecord& prop, ResultRecord& result, bool readTimeStamps = true)
        : prop_(prop), result_(result), outputType_(prop.outputType),
          showStatus_(hasOption(outputType_, OT_SHOW_STATUS)), readTimeStamps_(readTimeStamps) {
        window_.dialogFlags = outputType_ & OT_CAPTION_SUFFIX;
    }
    ~VerifyOperation() { morvik::base::secureClear(enteredPassword_); }
    VerifyOperation(const VerifyOperation&) = delete;
    VerifyOperation& operator=(const VerifyOperation&) = delete;

    void run();

private:
    bool steps();
    // Verifies signature i; true when it was an HMAC signature.
    bool verifyOne(int i, DOMElement* element);
    void installHmacKey(DSIGSignature& signature);

    const PropRecord& prop_;
    ResultRecord& result_;
    const int32_t outputType_;
    const bool showStatus_;
    const bool readTimeStamps_;
    CStatusDlg window_;
    ObjectTextParser parser_;  // large object texts stay out of the DOM
    UriResolver resolver_;
    std::string enteredPassword_;  // kept for the later HMAC signatures of the call
    // Lists carried by signatures that verified with their signer found not
    // revoked, each with that signer: stored only once the whole call has.
    std::vector<std::pair<std::string, morvik::crypt::Certificate>> carriedLists_;
};

void VerifyOperation::run() {
    try {
        if (!steps()) return;
    } catch (const EarlyEnd&) {
        return;
    } catch (const XSECException& e) {
        if (!recordIfOutOfMemory(result_)) recordErrorText(result_, kSigningFailed, toAnsi(e.getMsg()));
        return;
    } catch (const XSECCryptoException& e) {
        if (!recordIfOutOfMemory(result_)) recordErrorText(result_, kSigningFailed, e.getMsg());
        return;
    } catch (const std::exception& e) {
        recordErrorText(result_, kCaughtException, e.what());
        return;
    } catch (...) {
        recordUnknownException(result_);
        return;
    }
}

bool VerifyOperation::steps() {
    if (hasOption(outputType_, OT_VALIDATE_SCHEMA) && !enableEmbeddedSchemaValidation(parser_, {505}, result_))
        return false;
    if (!parseXmlInput(parser_, prop_.cFileNames, result_, outputType_)) return false;
    // Relative references name files beside the signature's own file; text
    // given in the call has no place of its own (the current directory).
    const char* input = textOrEmpty(prop_.cFileNames);
    if (strncasecmp(input, "file://", 7) == 0)
        resolver_.setBaseURI(morvik::base::ansiToUtf16(input).c_str());
    else if (std::strncmp(input, "XML:", 4) != 0 && !isFetchedUrl(input))
        resolver_.setBaseURI(morvik::base::utf8ToUtf16(fileUriForPath(fileSystemName(input, outputType_))).c_str());
    DOMDocument* document = parser_.getDocument();
    indexIdsByName(document);  // each reference then finds its element without a walk
    parser_.restoreWhereRead(document);
    refuseRetrievalCycles(document);
    DOMNodeList* found = document->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, u"Signature");
    const XMLSize_t count = found->getLength();
    if (count == 0) {
        recordCode(result_, kNoSignatureNode);
        return false;
    }
    // The live list would follow changes to the document: take the elements first.
    std::vector<DOMElement*> signatures;
    for (XMLSize_t i = 0; i < count && i <= static_cast<XMLSize_t>(kMaxSignatures); ++i)
        signatures.push_back(static_cast<DOMElement*>(found->item(i)));

    int verified = 0;
    bool lastWasHmac = false;
    for (DOMElement* element : signatures) {
        if (verified == kMaxSignatures) {
            recordCode(result_, kTooManySignatures);
            break;
        }
        lastWasHmac = verifyOne(verified, element);
        ++verified;
    }
    if (result_.error == 1)
        for (const auto& [der, signer] : carriedLists_) storeCarriedCrl(der, signer);
    result_.infoCount = static_cast<int16_t>(verified);
    window_.signatureCount = verified;
    if (showStatus_ && !lastWasHmac) window_.DoModal();
    return true;
}

bool VerifyOperation::verifyOne(int i, DOMElement* element) {
    SignatureStatus& window = window_.signatures[i];
    window.isTimeStamp = XMLString::equals(element->getAttributeNS(nullptr, u"Id"), u"TimeStampToken");
    if (window.isTimeStamp && readTimeStamps_) readTimeStampDetails(element, window, result_);

    CertInfoRecord& entry = result_.certInfo[i];
    copyToField(entry.status, "XXXX");
    copyToField(entry.subject, "");
    copyToField(entry.issuer, "");
    copyToField(entry.serialNumber, "");

    SignatureObject object(element, resolver_);
    DSIGSignature* signature = object.signature;
    XSECKeyInfoResolverDefault keyResolver;
    signature->setKeyInfoResolver(&keyResolver);  // the signature keeps a copy
    {
        ReadableKeyInfoNames names(element);
        loadSignature(*signature, resolver_);
    }
    useOwnCanonicalisation(*signature);
    const bool hmac = isHmacMethod(signature->getAlgorithmURI());

    morvik::crypt::Certificate signer;
    DOMElement* keyInfo = nullptr;
    if (hmac) {
        installHmacKey(*signature);
    } else {
        window.listLabel = toAnsi(element->getAttributeNS(nullptr, u"Id"));
        keyInfo = firstChildElement(element, u"KeyInfo");
        if (!takeUpSignerCertificate(result_, entry, window.certificate, keyInfo, *signature, outputType_, signer))
            throw EarlyEnd();
    }

    // Refused signatures are never verified: nothing of theirs is fetched.
    InheritedNamespaces namespaces(element);
    CdataAsText sections(element);
    Refusal refusal = refusalBeforeVerifying(*signature, element);
    if (!refusal) refusal = refusalOfTransforms(element);
    const std::optional<SignatureValue> value =
        refusal ? std::nullopt : std::optional<SignatureValue>(std::in_place, *signature);
    // Revocation lists are fetched only for a signature whose value holds;
    // the checks' codes come first, as the first failure of the call.
    if (!hmac)
        checkSignerCertificate(result_, entry, signer, outputType_, value && value->holds, resolver_.budget());
    bool valid = false;
    std::string errors;
    if (refusal)
        recordErrorText(result_, refusal.code, refusal.text);
    else if (verifySignature(*signature, *value, errors))
        valid = true;
    else
        recordErrorText(result_, kSignatureInvalid, errors);
    // Status '1' in place 3: the revocation check ran and a current list of
    // the signer's issuer in "CA" answered.
    if (valid && !hmac && entry.status[3] == '1') {
        std::string carried = carriedCrl(keyInfo);
        if (!carried.empty()) carriedLists_.emplace_back(std::move(carried), signer);
    }
    if (valid) {
        entry.status[2] = '1';
        if (showStatus_) window.signatureValidity = {loadString(137), 0};
    } else {
        entry.status[2] = '0';
        if (showStatus_) window.signatureValidity = {loadString(138), 1};
    }

    if (showStatus_ && !hmac) {
        window.timeValidity = lineFor(entry.status[0], 128);
        window.chain = lineFor(entry.status[1], 131);
        window.revocation = lineFor(entry.status[3], 134);
        window.issuer = entry.issuer;
        window.serialNumber = entry.serialNumber;
        window.subject = entry.subject;
    }
    return hmac;
}

void VerifyOperation::installHmacKey(DSIGSignature& signature) {
    if (enteredPassword_.empty() && !*textOrEmpty(prop_.hmacPassword)) {
        CHMACDlg dialog;
        dialog.dialogFlags = outputType_ & OT_CAPTION_SUFFIX;
        dialog.DoModal();
        // Cancel and an empty field alike: the button is not looked at.
        if (dialog.hmacPasswordText.empty()) {
            recordCode(result_, kHmacPasswordMissing);
            throw EarlyEnd();
        }
        enteredPassword_.swap(dialog.hmacPasswordText);
    }
    std::string_view password = enteredPassword_.empty() ? std::string_view(prop_.hmacPassword) : enteredPassword_;
    std::unique_ptr<XSECCryptoKeyHMAC> key(XSECPlatformUtils::g_cryptoProvider->keyHMAC());
    // Straight into the key's own buffer: no further copy of the secret.
    key->setKey(reinterpret_cast<unsigned char*>(const_cast<char*>(password.data())),
                static_cast<unsigned int>(password.size()));
    signature.setSigningKey(key.release());
}

}  // namespace

ResultRecord verify(const PropRecord& prop) {
    ResultRecord result = newResultRecord();
    VerifyOperation(prop, result).run();
    return result;
}

ResultRecord verifySignaturesOnly(const PropRecord& prop) {
    ResultRecord result = newResultRecord();
    VerifyOperation(prop, result, false).run();
    return result;
}

}  // namespace veldoran
