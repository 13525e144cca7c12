/*
 * Builds an unsigned XML Signature with XAdES qualifying properties into a parsed invoice DOM,
 * with placeholder digests and signature value. buildSignatureTemplate first checks the invoice:
 * every Predstavitev must carry an Id, and none of the Ids the template adds may exist already.
 * Only then does it create nodes, through Builder, which gives each element its prefix and
 * namespace. Values come from the IRuvel14Prop object, and refusals are written into
 * IRuvel14Result by fail. The Signature element stays detached until the last step, where it is
 * inserted before Predstavitve or appended to the root.
 */
#include "invoice/signature_template.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include <xercesc/dom/DOM.hpp>

#include "invoice/result_codes.h"
#include "platform/base/codepage.h"

using namespace xercesc;

namespace ruvel14 {

namespace {

// XMLCh and char16_t have the same width here, so these helpers only reinterpret pointers; u turns
// null into an empty string.
const XMLCh* x(const char16_t* s) { return reinterpret_cast<const XMLCh*>(s); }
const XMLCh* x(const std::u16string& s) { return x(s.c_str()); }
std::u16string u(const XMLCh* s) { return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string(); }

constexpr const char16_t* kC14n = u"http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr const char16_t* kRsaSha1 = u"http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr const char16_t* kSha1 = u"http://www.w3.org/2000/09/xmldsig#sha1";
constexpr const char16_t* kXmlnsNamespace = u"http://www.w3.org/2000/xmlns/";
constexpr const char16_t* kSignatureId = u"SignatureId";
constexpr const char16_t* kSignedPropertiesId = u"SignedPropertiesId";
constexpr const char16_t* kVisualisationRef = u"VisualisationRef";
// Placeholder text for each Reference's DigestValue and for SignatureValue.
constexpr const char16_t* kPlaceholder = u"empty";

// Decimal digits are ASCII, so widening them char by char is exact; used to build
// VisualisationRef0, VisualisationRef1 and so on.
std::u16string number(size_t n) {
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

class Builder {
public:
    explicit Builder(DOMDocument* doc) : doc_(doc) {}

    // ds and xds put the fixed prefix into the qualified name and attach the element to parent
    // when one is given; a null parent leaves it detached, as for Signature itself.
    DOMElement* ds(DOMNode* parent, const char16_t* local) { return add(parent, kDsigNamespace, u"ds:", local); }
    DOMElement* xds(DOMNode* parent, const char16_t* local) { return add(parent, kXadesNamespace, u"xds:", local); }
    // Both namespaces define DigestMethod: xds: is used under CertDigest and SigPolicyHash, ds:
    // under a Reference. The algorithm is always SHA-1.
    DOMElement* digestMethod(DOMNode* parent, bool xadesElement) {
        DOMElement* e = xadesElement ? xds(parent, u"DigestMethod") : ds(parent, u"DigestMethod");
        e->setAttribute(x(u"Algorithm"), x(kSha1));
        return e;
    }
    void text(DOMElement* e, const std::u16string& t) {
        // Empty text adds no node, so an element left without a value has no children at all.
        if (!t.empty()) e->appendChild(doc_->createTextNode(x(t)));
    }
    // An empty id means the Reference gets no Id attribute.
    void reference(DOMElement* signedInfo, const std::u16string& uri, const std::u16string& id) {
        DOMElement* r = ds(signedInfo, u"Reference");
        if (!id.empty()) r->setAttribute(x(u"Id"), x(id));
        r->setAttribute(x(u"URI"), x(uri));
        digestMethod(r, false);
        text(ds(r, u"DigestValue"), kPlaceholder);
    }

private:
    DOMElement* add(DOMNode* parent, const char16_t* ns, const char16_t* prefix, const char16_t* local) {
        DOMElement* e = doc_->createElementNS(x(ns), x(std::u16string(prefix) + local));
        if (parent) parent->appendChild(e);
        return e;
    }
    DOMDocument* doc_;
};

// A text property; empty when it is NULL or cannot be read.
std::u16string property(IRuvel14Prop* prop, HRESULT (STDMETHODCALLTYPE IRuvel14Prop::*get)(BSTR*)) {
    BSTR b = nullptr;
    if (FAILED((prop->*get)(&b)) || !b) return {};
    // The length comes from SysStringLen, so embedded NULs survive until the cut below.
    std::u16string s(b, SysStringLen(b));
    SysFreeString(b);
    // Text nodes end at a NUL; so does the stored text.
    size_t z = s.find(u'\0');
    return z == std::u16string::npos ? s : s.substr(0, z);
}

void fail(IRuvel14Result* result, const std::u16string& why) {
    // The code is set first, then the text describing it.
    result->put_napaka(kXmlProblem);
    BSTR b = SysAllocStringLen(why.data(), static_cast<uint32_t>(why.size()));
    result->put_tekstNapake(b);
    SysFreeString(b);
}

DOMElement* childElement(DOMElement* parent, const char16_t* local) {
    for (DOMNode* n = parent->getFirstChild(); n; n = n->getNextSibling()) {
        // Only element children without a namespace count; a node built without namespace support
        // has no local name, so its node name is compared instead.
        if (n->getNodeType() != DOMNode::ELEMENT_NODE || n->getNamespaceURI()) continue;
        const XMLCh* name = n->getLocalName() ? n->getLocalName() : n->getNodeName();
        if (u(name) == local) return static_cast<DOMElement*>(n);
    }
    return nullptr;
}

// Every Id value in the document.
void collectIds(DOMElement* e, std::set<std::u16string>& ids) {
    // Walks e and all its following siblings, recursing into each first child, so every element of
    // the subtree is visited; only non-empty Id attributes without a namespace are kept. Recursion
    // depth equals the element depth.
    for (; e; e = e->getNextElementSibling()) {
        const XMLCh* id = e->getAttributeNS(nullptr, x(u"Id"));
        if (id && *id) ids.insert(u(id));
        collectIds(e->getFirstElementChild(), ids);
    }
}

}  // namespace

std::string formatSigningTime(const SigningTime& t) {
    char buf[64];
    // Example: {1, 2, 3, 4, 5, 6, 7} gives "0001-02-03T04:05:06.007Z". Sixty-four bytes hold even
    // the widest int fields.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.milliseconds);
    return buf;
}

SigningTime currentSigningTime() {
    auto now = std::chrono::system_clock::now();
    // One clock reading gives both the whole seconds passed to gmtime_r and the millisecond
    // remainder.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // tm counts years from 1900 and months from 0.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            static_cast<int>(ms % 1000)};
}

int buildSignatureTemplate(DOMDocument* doc, IRuvel14Prop* prop, IRuvel14Result* result) {
    DOMElement* root = doc ? doc->getDocumentElement() : nullptr;
    // A missing argument returns 1 without writing to result, since there may be nowhere to write
    // the reason.
    if (!root || !prop || !result) return 1;

    // Checked before anything is written, so a refused invoice stays as it was.
    DOMElement* presentations = childElement(root, u"Predstavitve");
    std::vector<std::u16string> presentationIds;
    if (presentations) {
        DOMNodeList* list = presentations->getElementsByTagNameNS(nullptr, x(u"Predstavitev"));
        const XMLSize_t count = list->getLength();  // once: a node list counts from its start on each call
        for (XMLSize_t i = 0; i < count; ++i) {
            // getElementsByTagNameNS finds elements at any depth below Predstavitve, not only its
            // direct children.
            auto* p = static_cast<DOMElement*>(list->item(i));
            std::u16string id = u(p->getAttributeNS(nullptr, x(u"Id")));
            // Each presentation needs an Id, because its Reference points at "#" plus that Id.
            if (id.empty()) {
                fail(result, u"'Predstavitev' element without 'Id' attribute");
                return 1;
            }
            presentationIds.push_back(id);
        }
    }
    std::set<std::u16string> ids;
    collectIds(root, ids);
    std::vector<std::u16string> ours = {kSignatureId, kSignedPropertiesId};
    // Ids the template will add: e.g. two presentations add VisualisationRef0 and
    // VisualisationRef1 next to the two fixed ones.
    for (size_t i = 0; i < presentationIds.size(); ++i) ours.push_back(kVisualisationRef + number(i));
    for (const std::u16string& id : ours) {
        if (ids.count(id)) {
            fail(result, u"The invoice already holds an element with the Id '" + id + u"'");
            return 1;
        }
    }

    std::u16string signingTime = property(prop, &IRuvel14Prop::get_signingTime);
    // An absent or empty signingTime property means the current UTC time.
    if (signingTime.empty()) signingTime = morvik::base::utf8ToUtf16(formatSigningTime(currentSigningTime()));
    VARIANT_BOOL implied = VARIANT_FALSE;
    // A failed read counts as not implied, which builds the explicit SignaturePolicyId block.
    if (FAILED(prop->get_signaturePolicyImplied(&implied))) implied = VARIANT_FALSE;

    Builder b(doc);
    DOMElement* signature = b.ds(nullptr, u"Signature");
    // The prefixes are bound where they are used, whatever writes the text.
    signature->setAttributeNS(x(kXmlnsNamespace), x(u"xmlns:ds"), x(kDsigNamespace));
    signature->setAttribute(x(u"Id"), x(kSignatureId));

    DOMElement* signedInfo = b.ds(signature, u"SignedInfo");
    b.ds(signedInfo, u"CanonicalizationMethod")->setAttribute(x(u"Algorithm"), x(kC14n));
    b.ds(signedInfo, u"SignatureMethod")->setAttribute(x(u"Algorithm"), x(kRsaSha1));
    // The invoice data is referenced by the fixed URI #data, the signed properties by their Id.
    b.reference(signedInfo, u"#data", {});
    b.reference(signedInfo, std::u16string(u"#") + kSignedPropertiesId, {});
    for (size_t i = 0; i < presentationIds.size(); ++i)
        b.reference(signedInfo, u"#" + presentationIds[i], kVisualisationRef + number(i));
    b.text(b.ds(signature, u"SignatureValue"), kPlaceholder);

    DOMElement* qualifying = b.xds(b.ds(signature, u"Object"), u"QualifyingProperties");
    qualifying->setAttributeNS(x(kXmlnsNamespace), x(u"xmlns:xds"), x(kXadesNamespace));
    // Target ties the qualifying properties to this signature through its Id.
    qualifying->setAttribute(x(u"Target"), x(std::u16string(u"#") + kSignatureId));
    DOMElement* signedProperties = b.xds(qualifying, u"SignedProperties");
    signedProperties->setAttribute(x(u"Id"), x(kSignedPropertiesId));
    DOMElement* sigProps = b.xds(signedProperties, u"SignedSignatureProperties");
    b.text(b.xds(sigProps, u"SigningTime"), signingTime);
    {
        // The time used, given or generated, is reported back in the result.
        BSTR t = SysAllocStringLen(signingTime.data(), static_cast<uint32_t>(signingTime.size()));
        result->put_signingTime(t);
        SysFreeString(t);
    }

    DOMElement* cert = b.xds(b.xds(sigProps, u"SigningCertificate"), u"Cert");
    DOMElement* certDigest = b.xds(cert, u"CertDigest");
    b.digestMethod(certDigest, true);
    // CertDigest and IssuerSerial are left empty here; fillSigningCertificate fills them from the
    // chosen certificate.
    b.xds(certDigest, u"DigestValue");
    DOMElement* issuerSerial = b.xds(cert, u"IssuerSerial");
    b.ds(issuerSerial, u"X509IssuerName");
    b.ds(issuerSerial, u"X509SerialNumber");

    DOMElement* policy = b.xds(sigProps, u"SignaturePolicyIdentifier");
    // Only VARIANT_TRUE counts as implied. Otherwise the policy block comes from the sigPolicyID
    // properties, and each empty one leaves its element empty.
    if (implied == VARIANT_TRUE) {
        b.xds(policy, u"SignaturePolicyImplied");
    } else {
        DOMElement* policyId = b.xds(policy, u"SignaturePolicyId");
        DOMElement* sigPolicyId = b.xds(policyId, u"SigPolicyId");
        b.text(b.xds(sigPolicyId, u"Identifier"), property(prop, &IRuvel14Prop::get_sigPolicyID_Identifier));
        b.text(b.xds(sigPolicyId, u"Description"), property(prop, &IRuvel14Prop::get_sigPolicyID_Description));
        b.text(b.xds(b.xds(sigPolicyId, u"DocumentationReferences"), u"DocumentationReference"),
               property(prop, &IRuvel14Prop::get_sigPolicyID_DocRef));
        DOMElement* hash = b.xds(policyId, u"SigPolicyHash");
        b.digestMethod(hash, true);
        b.text(b.xds(hash, u"DigestValue"), property(prop, &IRuvel14Prop::get_sigPolicyID_DigestValue));
        b.text(b.xds(b.xds(b.xds(policyId, u"SigPolicyQualifiers"), u"SigPolicyQualifier"), u"SPURI"),
               property(prop, &IRuvel14Prop::get_sigPolicyID_SPURI));
    }

    if (presentations) {
        // Built only when Predstavitve exists, with one DataObjectFormat per presentation; with no
        // presentations the element stays empty.
        DOMElement* dataProps = b.xds(signedProperties, u"SignedDataObjectProperties");
        for (size_t i = 0; i < presentationIds.size(); ++i) {
            DOMElement* format = b.xds(dataProps, u"DataObjectFormat");
            format->setAttribute(x(u"ObjectReference"), x(u"#" + (kVisualisationRef + number(i))));
            b.xds(format, u"Description");
            b.xds(format, u"MimeType");
            b.xds(format, u"Encoding");
        }
    }

    // Placed last, so a failure above never leaves half a template in the invoice.
    if (presentations) root->insertBefore(signature, presentations);
    else root->appendChild(signature);
    return 0;
}

}  // namespace ruvel14
