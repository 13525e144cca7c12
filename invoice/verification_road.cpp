#include "invoice/verification_road.h"

#include <cstdint>
#include <new>
#include <vector>

#include <openssl/evp.h>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/Base64.hpp>
#include <xercesc/util/XMLException.hpp>

#include "Veldoran11.h"
#include "VeldoranCOM.h"
#include "invoice/result_codes.h"
#include "invoice/schemas.h"
#include "invoice/signature_template.h"
#include "invoice/signing_library.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/crypt/certificate.h"
#include "platform/crypt/names.h"
#include "platform/crypt/serial.h"
#include "platform/crypt/digest_methods.h"
#include "platform/crypt/store.h"
#include "platform/xml/bounded_parser.h"
#include "platform/xml/parse_errors.h"
#include "platform/com/holders.h"

using namespace xercesc;
using morvik::com::Bstr;
using morvik::com::Ptr;

namespace ruvel14 {

namespace {

// nastavitve bit 0x1: the caller has the schema validation skipped.
constexpr LONG kSkipSchemaValidation = 0x1;

const XMLCh* x(const char16_t* s) { return reinterpret_cast<const XMLCh*>(s); }
std::u16string u(const XMLCh* s) { return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string(); }



using ResultText = HRESULT (STDMETHODCALLTYPE IRuvel14Result::*)(BSTR);

void putText(IRuvel14Result* result, ResultText put, const std::u16string& text) {
    Bstr b(text);
    (result->*put)(b.b);
}

void fail(IRuvel14Result* result, ResultCode code, const std::u16string& text) {
    result->put_napaka(code);
    putText(result, &IRuvel14Result::put_tekstNapake, text);
}

// What both parses share: the bounded parser of outside input,
// namespaces, entity reference nodes kept, no external DTD or entity loaded
// (the resolver answers each with nothing unless it is one of the schemas).
void configure(XercesDOMParser& parser, SchemaResolver& resolver) {
    parser.setDoNamespaces(true);
    parser.setCreateEntityReferenceNodes(true);
    parser.setLoadExternalDTD(false);
    parser.setXMLEntityResolver(&resolver);
}

// The invoice's bytes; the file is read as a regular file by the name the
// caller gave, never as a URL, whatever its size (the library reads it all).
bool readInvoice(const std::u16string& file, std::string& bytes, std::string& error) {
    return morvik::base::readFile(morvik::base::utf16ToUtf8(file), bytes, &error, SIZE_MAX);
}

void parseBytes(XercesDOMParser& parser, const std::string& bytes, const std::u16string& file) {
    MemBufInputSource in(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), x(file.c_str()), false);
    parser.parse(in);
}

// Counts errors of either kind; collects nothing.
struct CountingErrors : HandlerBase {
    size_t count = 0;
    void error(const SAXParseException&) override { ++count; }
    void fatalError(const SAXParseException&) override { ++count; }
};

// The first element below `scope` (in document order, through entity
// references) with this namespace and local name.
DOMElement* firstBelow(DOMNode* scope, const char16_t* ns, const char16_t* local) {
    if (!scope) return nullptr;
    DOMNode* n = scope->getFirstChild();
    while (n) {
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && u(n->getNamespaceURI()) == ns &&
            u(n->getLocalName()) == local)
            return static_cast<DOMElement*>(n);
        if (DOMNode* child = n->getFirstChild()) {
            n = child;
            continue;
        }
        while (n != scope && !n->getNextSibling()) n = n->getParentNode();
        if (n == scope) break;
        n = n->getNextSibling();
    }
    return nullptr;
}

DOMElement* firstDsigChild(DOMElement* parent, const char16_t* local) {
    for (DOMElement* e = parent ? parent->getFirstElementChild() : nullptr; e; e = e->getNextElementSibling())
        if (u(e->getNamespaceURI()) == kDsigNamespace && u(e->getLocalName()) == local) return e;
    return nullptr;
}

// How many elements carry `id` in an attribute a signature's "#id" may be
// resolved by: one declared as an ID, or one named "Id" or "id".
size_t elementsCarrying(DOMDocument* doc, const std::u16string& id) {
    size_t count = 0;
    DOMNode* root = doc;
    DOMNode* n = root->getFirstChild();
    while (n) {
        if (n->getNodeType() == DOMNode::ELEMENT_NODE) {
            DOMNamedNodeMap* attributes = n->getAttributes();
            for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                auto* a = static_cast<DOMAttr*>(attributes->item(i));
                std::u16string name = u(a->getLocalName() ? a->getLocalName() : a->getName());
                const std::u16string ns = u(a->getNamespaceURI());
                if ((a->isId() || ((name == u"Id" || name == u"id") && ns.empty()) ||
                     (name == u"id" && ns == u"http://www.w3.org/XML/1998/namespace")) &&
                    u(a->getValue()) == id) {
                    ++count;
                    break;
                }
            }
        }
        if (DOMNode* child = n->getFirstChild()) {
            n = child;
            continue;
        }
        while (n != root && !n->getNextSibling()) n = n->getParentNode();
        if (n == root) break;
        n = n->getNextSibling();
    }
    return count;
}

// A reference of SignedInfo: its URI, and whether it takes the element it
// names whole (no transform but canonicalisation, which drops nothing of an
// element: an XPath or a filter may keep any part of it, or none).
struct SignedReference {
    std::u16string uri;
    bool whole = true;
};

bool isCanonicalisation(const std::u16string& algorithm) {
    static const char16_t* const kCanonical[] = {
        u"http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
        u"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
        u"http://www.w3.org/2006/12/xml-c14n11",
        u"http://www.w3.org/2006/12/xml-c14n11#WithComments",
        u"http://www.w3.org/2001/10/xml-exc-c14n#",
        u"http://www.w3.org/2001/10/xml-exc-c14n#WithComments",
    };
    for (const char16_t* c : kCanonical)
        if (algorithm == c) return true;
    return false;
}

SignedReference signedReference(DOMElement* reference) {
    SignedReference r{u(reference->getAttributeNS(nullptr, x(u"URI")))};
    for (DOMElement* e = reference->getFirstElementChild(); e; e = e->getNextElementSibling()) {
        if (u(e->getNamespaceURI()) != kDsigNamespace || u(e->getLocalName()) != u"Transforms") continue;
        for (DOMElement* t = e->getFirstElementChild(); t; t = t->getNextElementSibling())
            if (!isCanonicalisation(u(t->getAttributeNS(nullptr, x(u"Algorithm"))))) r.whole = false;
    }
    return r;
}

// Whether SignedInfo covers the element whose Id is `id` whole: one of its
// own references names "#id" with no transform that selects, and no other
// element carries that Id (else the reference may have been resolved to
// another element: signature wrapping).
struct Coverage {
    bool covered = false;
    bool ambiguous = false;
    bool partly = false;  // named only by references that may select part of it
};

Coverage coverageOf(DOMDocument* doc, const std::vector<SignedReference>& references, const std::u16string& id) {
    Coverage c;
    if (id.empty()) return c;  // an element without an Id cannot be referenced
    bool referenced = false;
    for (const SignedReference& r : references) {
        if (r.uri != u"#" + id) continue;
        if (r.whole) referenced = true;
        else c.partly = true;
    }
    if (!referenced) return c;
    c.partly = false;
    c.ambiguous = elementsCarrying(doc, id) != 1;
    c.covered = !c.ambiguous;
    return c;
}

// The children of `parent` in namespace `ns` (none: "") named `local`.
std::vector<DOMElement*> childrenNamed(DOMElement* parent, const char16_t* ns, const char16_t* local) {
    std::vector<DOMElement*> found;
    for (DOMElement* e = parent ? parent->getFirstElementChild() : nullptr; e; e = e->getNextElementSibling())
        if (u(e->getNamespaceURI()) == ns && u(e->getLocalName() ? e->getLocalName() : e->getTagName()) == local)
            found.push_back(e);
    return found;
}

// The signed properties of the signature: the first ones that stand where
// they qualify it, in Object/QualifyingProperties.
DOMElement* qualifyingSignedProperties(DOMElement* signature) {
    for (DOMElement* object : childrenNamed(signature, kDsigNamespace, u"Object"))
        for (DOMElement* qualifying : childrenNamed(object, kXadesNamespace, u"QualifyingProperties"))
            for (DOMElement* properties : childrenNamed(qualifying, kXadesNamespace, u"SignedProperties"))
                return properties;
    return nullptr;
}

// The Base64 text's bytes; empty for text that is not Base64.
std::string base64Bytes(const std::u16string& text) {
    XMLSize_t length = 0;
    XMLByte* bytes = Base64::decodeToXMLByte(x(text.c_str()), &length, XMLPlatformUtils::fgMemoryManager,
                                             Base64::Conf_RFC2045);
    if (!bytes) return {};
    std::string out(reinterpret_cast<const char*>(bytes), length);
    XMLPlatformUtils::fgMemoryManager->deallocate(bytes);
    return out;
}

// A decimal integer without blanks around it or leading zeros; empty for
// text that is not one.
std::string canonicalDecimal(const std::u16string& text) {
    const size_t first = text.find_first_not_of(u" \t\r\n");
    if (first == std::u16string::npos) return {};
    const size_t last = text.find_last_not_of(u" \t\r\n");
    std::string digits;
    for (size_t i = first; i <= last; ++i) {
        if (text[i] < u'0' || text[i] > u'9') return {};
        if (digits.empty() && text[i] == u'0' && i < last) continue;
        digits += static_cast<char>(text[i]);
    }
    return digits;
}

// The certificate whose thumbprint the signing library reported for the
// signature: carried in its KeyInfo, else in the stores the library looks
// the verification key up in.
morvik::crypt::Certificate verifyingCertificate(DOMElement* signature, const std::string& thumbprint) {
    using morvik::crypt::Certificate;
    if (thumbprint.size() != 20) return {};
    if (DOMElement* keyInfo = firstDsigChild(signature, u"KeyInfo")) {
        DOMNodeList* carried = keyInfo->getElementsByTagNameNS(x(kDsigNamespace), x(u"X509Certificate"));
        const XMLSize_t count = carried->getLength();  // once: a node list counts from its start on each call
        for (XMLSize_t i = 0; i < count; ++i) {
            Certificate c = Certificate::fromBytes(base64Bytes(u(carried->item(i)->getTextContent())));
            if (c && c.sha1() == thumbprint) return c;
        }
    }
    for (const char* name : {"MY", "AddressBook"}) {
        morvik::crypt::Store store = morvik::crypt::Store::open(name);
        if (!store.isOpen()) continue;
        if (Certificate c = store.findBySha1(thumbprint)) return c;
    }
    return {};
}

std::string digestOf(const std::string& bytes, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr)) return {};
    return std::string(reinterpret_cast<const char*>(out), length);
}

const char16_t kNamesAnother[] = u"'SigningCertificate' element names another certificate than the one that signed ";

// The signed properties name the certificate that signed: the CertDigest of
// their signing certificate is its digest by the method named, and the
// IssuerSerial beside it (in the XAdES namespace) its issuer and serial. The
// IssuerSerial checked, whose values are the ones reported; null after
// writing the finding. An IssuerSerial without its issuer or serial is
// handed on: the copy of the values reports which one is missing.
DOMElement* signingCertificateIssuerSerial(DOMElement* signature, DOMElement* signedProperties,
                                           IRuvel14Result* result) {
    DOMElement* cert = firstBelow(firstBelow(signedProperties, kXadesNamespace, u"SigningCertificate"),
                                  kXadesNamespace, u"Cert");
    DOMElement* certDigest = firstBelow(cert, kXadesNamespace, u"CertDigest");
    DOMElement* digestMethod = firstBelow(certDigest, kXadesNamespace, u"DigestMethod");
    DOMElement* digestValue = firstBelow(certDigest, kXadesNamespace, u"DigestValue");
    if (!digestValue) {
        fail(result, kXmlProblem, u"'CertDigest' element not found");
        return nullptr;
    }
    DOMElement* issuerSerial = firstBelow(cert, kXadesNamespace, u"IssuerSerial");

    Bstr hash;
    result->get_cert_Hash(&hash.b);
    SHORT code = kRunning;
    result->get_napaka(&code);
    const std::u16string hashText = hash.b ? std::u16string(hash.b, SysStringLen(hash.b)) : std::u16string();
    morvik::crypt::Certificate signer = verifyingCertificate(signature, morvik::base::utf16ToAnsi(hashText));
    if (!signer) {
        // A library that reported a failure already may not have come as
        // far as the certificate; its finding stands.
        if (code != kRunning) return issuerSerial;
        fail(result, kNotCovered,
             u"'SigningCertificate' element cannot be compared: the certificate that signed is not known");
        return nullptr;
    }
    const std::u16string method = digestMethod ? u(digestMethod->getAttributeNS(nullptr, x(u"Algorithm"))) : u"";
    const EVP_MD* md = morvik::crypt::digestNamed(method);
    if (!md) {
        fail(result, kNotCovered, u"'CertDigest' element names a digest method that is not supported: '" + method +
                                      u"' (supported: SHA-1, SHA-224, SHA-256, SHA-384, SHA-512)");
        return nullptr;
    }
    if (base64Bytes(u(digestValue->getTextContent())) != digestOf(signer.der(), md)) {
        fail(result, kNotCovered, kNamesAnother + std::u16string(u"('CertDigest' differs)"));
        return nullptr;
    }
    if (!issuerSerial) {
        fail(result, kXmlProblem, u"'IssuerSerial' element not found");
        return nullptr;
    }
    DOMElement* issuerName = firstBelow(issuerSerial, kDsigNamespace, u"X509IssuerName");
    DOMElement* serialNumber = firstBelow(issuerSerial, kDsigNamespace, u"X509SerialNumber");
    if (!issuerName || !serialNumber) return issuerSerial;

    std::string serial = signer.serialBytes();
    std::vector<unsigned char> leastFirst(serial.rbegin(), serial.rend());
    const std::string decimal = morvik::crypt::serialBytesToBigInteger(leastFirst.data(), leastFirst.size(), true);
    const std::string issuer = morvik::base::utf16ToUtf8(u(issuerName->getTextContent()));
    const bool issuerMatches =
        signer.x500Name(true) == issuer || morvik::crypt::NamePattern(issuer).matches(signer.issuerName());
    if (canonicalDecimal(u(serialNumber->getTextContent())) != decimal || !issuerMatches) {
        fail(result, kNotCovered, kNamesAnother + std::u16string(u"('IssuerSerial' differs)"));
        return nullptr;
    }
    return issuerSerial;
}

// Copies the signed values from inside the signed properties, the issuer
// and serial from the signing certificate's `issuerSerial`; a missing
// element stops the copy with -7 and its text.
void copySignedValues(DOMElement* signedProperties, DOMElement* issuerSerial, IRuvel14Result* result) {
    auto find = [&](DOMElement* scope, const char16_t* ns, const char16_t* local, ResultText into) -> DOMElement* {
        DOMElement* e = firstBelow(scope, ns, local);
        if (!e) {
            fail(result, kXmlProblem, u"'" + std::u16string(local) + u"' element not found");
            return nullptr;
        }
        if (into) putText(result, into, u(e->getTextContent()));
        return e;
    };
    if (!find(signedProperties, kXadesNamespace, u"SigningTime", &IRuvel14Result::put_signingTime)) return;
    if (!find(issuerSerial, kDsigNamespace, u"X509IssuerName", &IRuvel14Result::put_x509IssuerName)) return;
    if (!find(issuerSerial, kDsigNamespace, u"X509SerialNumber", &IRuvel14Result::put_x509SerialNumber)) return;
    DOMElement* policy = find(signedProperties, kXadesNamespace, u"SignaturePolicyIdentifier", nullptr);
    if (!policy) return;
    const bool implied = firstBelow(policy, kXadesNamespace, u"SignaturePolicyImplied") != nullptr;
    result->put_signaturePolicyImplied(implied ? VARIANT_TRUE : VARIANT_FALSE);
    if (implied) return;
    DOMElement* policyId = firstBelow(policy, kXadesNamespace, u"SigPolicyId");
    if (!policyId) {
        fail(result, kXmlProblem, u"'SignaturePolicyImplied' element nor 'SigPolicyId' element not found");
        return;
    }
    if (!find(policyId, kXadesNamespace, u"Identifier", &IRuvel14Result::put_sigPolicyID_Identifier)) return;
    if (!find(policyId, kXadesNamespace, u"Description", &IRuvel14Result::put_sigPolicyID_Description)) return;
    if (!find(policyId, kXadesNamespace, u"DocumentationReference", &IRuvel14Result::put_sigPolicyID_DocRef)) return;
    if (!find(policy, kXadesNamespace, u"DigestValue", &IRuvel14Result::put_sigPolicyID_DigestValue)) return;
    find(policy, kXadesNamespace, u"SPURI", &IRuvel14Result::put_sigPolicyID_SPURI);
}

}  // namespace

int validateInvoice(const std::u16string& file, IRuvel14Result* result) {
    SchemaPaths paths;
    std::string why;
    if (!schemaPaths(paths, &why)) {
        fail(result, kXmlProblem, morvik::base::utf8ToUtf16(why));
        return 1;
    }
    SchemaResolver resolver(paths);
    morvik::xml::DOMTreeErrorReporter errors;
    try {
        morvik::xml::XmlInputParser parser;
        configure(parser, resolver);
        parser.setErrorHandler(&errors);
        parser.setDoSchema(true);
        parser.setValidationSchemaFullChecking(true);
        parser.setValidationScheme(XercesDOMParser::Val_Always);
        // Only the configured schemas count: the invoice schema (it imports
        // the two signature profiles through the resolver) is loaded from its
        // setting before the parse, and no schema location that the document
        // names is followed.
        std::u16string invoiceSchema = morvik::base::utf8ToUtf16(paths.invoice);
        LocalFileInputSource schema(x(invoiceSchema.c_str()));
        Grammar* grammar = parser.loadGrammar(schema, Grammar::SchemaGrammarType, true);
        if (!errors.sawErrors() && !grammar) {
            fail(result, kXmlProblem, u"The invoice schema " + invoiceSchema + u" could not be loaded");
            return 1;
        }
        parser.useCachedGrammarInParse(true);
        parser.setLoadSchema(false);
        if (!errors.sawErrors()) {
            std::string bytes, why;
            if (!readInvoice(file, bytes, why)) {
                fail(result, kXmlProblem,
                     morvik::base::ansiToUtf16("Error at file " + morvik::base::utf16ToAnsi(file) + "\r\nMessage: ") +
                         morvik::base::utf8ToUtf16(why));
                return 1;
            }
            parseBytes(parser, bytes, file);
        }
        parser.setErrorHandler(nullptr);
        if (errors.sawErrors()) {
            fail(result, kXmlProblem, morvik::base::ansiToUtf16(errors.text()));
            return 1;
        }
    } catch (const morvik::xml::ParseRefused&) {
        fail(result, kXmlProblem, morvik::base::ansiToUtf16(errors.text()));
        return 1;
    } catch (const XMLException& e) {
        fail(result, kXmlProblem, u(e.getMessage()));
        return 1;
    } catch (const DOMException& e) {
        fail(result, kDomException, u(e.getMessage()));
        return 1;
    } catch (...) {
        result->put_napaka(kXmlProblem);
        return 1;
    }
    return 0;
}

HRESULT verifyWithSigningLibrary(const std::u16string& file, LONG options, IRuvel14Result* result) {
    Ptr<IVeldoran> library;
    HRESULT hr = activateSigningLibrary(library);
    if (FAILED(hr)) return hr;
    Ptr<IProp> prop;
    hr = library->CreatePropObject(prop.out());
    if (FAILED(hr)) return hr;
    if (!prop.get()) return E_POINTER;
    // The very file the component reads itself, named in UTF-8.
    Bstr name(libraryFileName(file));
    if (FAILED(hr = prop->put_cFileNames(name.b))) return hr;
    if (FAILED(hr = prop->put_outputType(options | OT_UTF8_FILE_NAMES))) return hr;
    Ptr<IResult> verified;
    hr = library->Verify(prop.get(), verified.out());
    if (FAILED(hr)) return hr;
    if (!verified.get()) return E_POINTER;

    SHORT count = 0;
    if (FAILED(hr = verified->get_infoCount(&count))) return hr;
    Ptr<ICertInfo> cert;
    if (count > 0 && SUCCEEDED(verified->get_certInfo(0, cert.out())) && cert.get()) {
        struct Copy {
            HRESULT (STDMETHODCALLTYPE ICertInfo::*get)(BSTR*);
            ResultText put;
        } const copies[] = {
            {&ICertInfo::get_status, &IRuvel14Result::put_cert_Status},
            {&ICertInfo::get_serialNumber, &IRuvel14Result::put_cert_SerialNumber},
            {&ICertInfo::get_subject, &IRuvel14Result::put_cert_Subject},
            {&ICertInfo::get_issuer, &IRuvel14Result::put_cert_Issuer},
            {&ICertInfo::get_certHash, &IRuvel14Result::put_cert_Hash},
        };
        for (const Copy& c : copies) {
            Bstr value;
            if (SUCCEEDED((cert.get()->*c.get)(&value.b))) (result->*c.put)(value.b);
        }
    }
    // An outcome that cannot be read is no success.
    SHORT error = 0;
    if (FAILED(hr = verified->get_error(&error))) return hr;
    if (error != kSuccess) {
        Bstr message;
        if (FAILED(hr = verified->get_errorMessage(&message.b))) return hr;
        result->put_napaka(error);
        result->put_tekstNapake(message.b);
    }
    return 0;
}

int checkSignedReferences(const std::u16string& file, IRuvel14Result* result) {
    // No schema is loaded here; settings that cannot be read leave the
    // paths empty, and the resolver then answers every import with nothing.
    SchemaPaths paths;
    schemaPaths(paths, nullptr);
    SchemaResolver resolver(paths);
    CountingErrors errors;
    morvik::xml::XmlInputParser parser;
    try {
        configure(parser, resolver);
        parser.setErrorHandler(&errors);
        parser.setValidationScheme(XercesDOMParser::Val_Never);
        std::string bytes, why;
        if (!readInvoice(file, bytes, why)) ++errors.count;
        else parseBytes(parser, bytes, file);
    } catch (...) {
        ++errors.count;
    }
    parser.setErrorHandler(nullptr);
    DOMDocument* doc = parser.getDocument();
    // A re-read that does not parse leaves the text as it was.
    if (errors.count || !doc || !doc->getDocumentElement()) {
        result->put_napaka(kXmlProblem);
        return 0;
    }

    // The invoice a reader shows is the document element's own Racun: a
    // Racun anywhere else, or a second one beside it, is not what was signed.
    DOMElement* root = doc->getDocumentElement();
    if (!root->getLocalName() || u(root->getLocalName()) != u"IzdaniRacunEnostavni" || root->getNamespaceURI()) {
        fail(result, kXmlProblem, u"'IzdaniRacunEnostavni' element is not the document element");
        return 0;
    }
    const std::vector<DOMElement*> bodies = childrenNamed(root, u"", u"Racun");
    if (bodies.empty()) {
        fail(result, kXmlProblem, u"'Racun' element not found");
        return 0;
    }
    DOMElement* body = bodies.front();
    DOMElement* signature = firstBelow(doc, kDsigNamespace, u"Signature");
    if (!signature) {
        fail(result, kXmlProblem, u"'Signature' element not found");
        return 0;
    }
    DOMElement* signedProperties = qualifyingSignedProperties(signature);
    if (!signedProperties) {
        fail(result, kXmlProblem, u"'SignedProperties' element not found");
        return 0;
    }

    // Only the references of SignedInfo are signed; one placed anywhere else
    // in the signature covers nothing.
    std::vector<SignedReference> references;
    DOMElement* signedInfo = firstDsigChild(signature, u"SignedInfo");
    for (DOMElement* e : childrenNamed(signedInfo, kDsigNamespace, u"Reference")) references.push_back(signedReference(e));
    const std::u16string bodyId = u(body->getAttributeNS(nullptr, x(u"Id")));
    const std::u16string propertiesId = u(signedProperties->getAttributeNS(nullptr, x(u"Id")));
    Coverage bodyCovered = coverageOf(doc, references, bodyId);
    const Coverage propertiesCovered = coverageOf(doc, references, propertiesId);
    const bool secondBody = bodies.size() > 1;
    if (secondBody) bodyCovered.covered = false;

    if (!bodyCovered.covered || !propertiesCovered.covered) {
        std::u16string text = !bodyCovered.covered && !propertiesCovered.covered
                                  ? u"'Racun' element nor 'SignedProperties' element not signed"
                              : !bodyCovered.covered ? u"'Racun' element not signed"
                                                     : u"'SignedProperties' element not signed";
        if (secondBody) text += u"; the invoice holds more than one 'Racun' element";
        if (bodyCovered.ambiguous) text += u"; more than one element carries the Id '" + bodyId + u"'";
        if (propertiesCovered.ambiguous) text += u"; more than one element carries the Id '" + propertiesId + u"'";
        if (bodyCovered.partly) text += u"; the reference to 'Racun' may select only a part of it";
        if (propertiesCovered.partly) text += u"; the reference to 'SignedProperties' may select only a part of it";
        fail(result, kNotCovered, text);
        return 0;
    }
    if (DOMElement* issuerSerial = signingCertificateIssuerSerial(signature, signedProperties, result))
        copySignedValues(signedProperties, issuerSerial, result);
    return 0;
}

HRESULT runVerificationRoad(IRuvel14Prop* prop, IRuvel14Result* result) {
    try {
        Bstr name;
        LONG options = 0;
        HRESULT hr = prop->get_datoteka(&name.b);
        if (SUCCEEDED(hr)) hr = prop->get_nastavitve(&options);
        if (FAILED(hr)) return hr;
        std::u16string file = name.b ? std::u16string(name.b, SysStringLen(name.b)) : std::u16string();
        if (size_t nul = file.find(u'\0'); nul != std::u16string::npos) file.resize(nul);

        if (!nameIsExact(file)) {
            fail(result, kXmlProblem, kNameNotExact);
            return S_FALSE;
        }
        if (!(options & kSkipSchemaValidation) && validateInvoice(file, result) != 0) return S_FALSE;
        hr = verifyWithSigningLibrary(file, options, result);
        if (FAILED(hr)) return hr;
        checkSignedReferences(file, result);

        SHORT code = 0;
        result->get_napaka(&code);
        if (code == kRunning) result->put_napaka(kSuccess);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace ruvel14
