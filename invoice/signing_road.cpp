/*
 * Runs the whole signing path for one invoice file. It parses the file without validation, adds
 * the signature template, writes the signing certificate's digest, issuer and serial into it,
 * writes the document back to text, hands that text to the signing library and copies the
 * library's outcome into the result. runSigningRoad takes these steps in order and stops at the
 * first one that does not return S_OK. S_FALSE means the reason is already in the result; a
 * failing HRESULT comes from a COM call. The thumbprint found by fillSigningCertificate is passed
 * to signWithSigningLibrary, so both name one certificate.
 */
#include "invoice/signing_road.h"

#include <sys/stat.h>

#include <cctype>
#include <new>
#include <stdexcept>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>

#include "Veldoran11.h"
#include "VeldoranCOM.h"
#include "invoice/result_codes.h"
#include "invoice/signature_template.h"
#include "invoice/signing_library.h"
#include "platform/base/codepage.h"
#include "platform/base/file_status.h"
#include "platform/crypt/serial.h"
#include "platform/crypt/store.h"
#include "platform/xml/bounded_parser.h"
#include "platform/xml/document_text.h"
#include "platform/xml/parse_errors.h"
#include "platform/com/holders.h"

using namespace xercesc;
using morvik::com::Ptr;
using morvik::crypt::Certificate;
using morvik::crypt::Store;

namespace ruvel14 {

namespace {

// kLibrarySuccess is the library error value that the checks below treat as success.
constexpr INT kChooseSigningCertificate = 1;
constexpr SHORT kLibrarySuccess = 1;
constexpr size_t kThumbprintBytes = 20;
// Only the starting size of the output buffer; the target grows as needed.
constexpr XMLSize_t kInitialOutputCapacity = 5000;

const XMLCh* x(const char16_t* s) { return reinterpret_cast<const XMLCh*>(s); }
std::u16string u(const XMLCh* s) { return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string(); }
std::string utf8(const std::u16string& s) { return morvik::base::utf16ToUtf8(s); }


BSTR bstrOf(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size())); }

// A text property; nullopt for NULL or when it cannot be read.
template <class I>
std::optional<std::u16string> readText(I* object, HRESULT (STDMETHODCALLTYPE I::*get)(BSTR*)) {
    BSTR b = nullptr;
    if (FAILED((object->*get)(&b)) || !b) return std::nullopt;
    // Frees b on every way out, including when building the string throws.
    ScopeGuard freeText(SysFreeString, b);
    return std::u16string(b, SysStringLen(b));
}

template <class I>
HRESULT putText(I* object, HRESULT (STDMETHODCALLTYPE I::*put)(BSTR), const std::u16string& text) {
    BSTR b = bstrOf(text);
    // SysAllocStringLen returns null when it cannot allocate.
    if (!b) return E_OUTOFMEMORY;
    ScopeGuard freeText(SysFreeString, b);
    return (object->*put)(b);
}

void failWith(IRuvel14Result* result, ResultCode code, const std::u16string& text) {
    result->put_napaka(code);
    putText(result, &IRuvel14Result::put_tekstNapake, text);
}

// The first element `ns`:`local` below `parent` (the document when null).
DOMElement* firstElement(DOMDocument* doc, DOMElement* parent, const char16_t* ns, const char16_t* local) {
    DOMNodeList* list = parent ? parent->getElementsByTagNameNS(x(ns), x(local))
                               : doc->getElementsByTagNameNS(x(ns), x(local));
    // The list is in document order, so item(0) is the first match at any depth.
    return list->getLength() ? static_cast<DOMElement*>(list->item(0)) : nullptr;
}

// The thumbprint text back into bytes; false for a text that is not 20
// characters of the code page.
bool thumbprintBytes(const std::u16string& text, std::string& bytes) {
    // The thumbprint text holds one byte per character in the code page; a text that does not come
    // back unchanged from the round trip, or is not 20 bytes, is refused.
    bytes = morvik::base::utf16ToAnsi(text);
    return bytes.size() == kThumbprintBytes && morvik::base::ansiToUtf16(bytes) == text;
}

// The encodings whose text carries zero bytes, which the signing library's
// "XML:" text cannot hold.
bool isWideEncoding(const std::u16string& name) {
    std::string n;
    // Non-ASCII characters become '?' and so never match; ASCII is upper-cased, so "utf-16le"
    // matches the prefix "UTF-16".
    for (char16_t c : name) n += static_cast<char>(c < 0x80 ? std::toupper(static_cast<unsigned char>(c)) : '?');
    for (const char* wide : {"UTF-16", "UTF16", "UTF-32", "UTF32", "UCS-2", "UCS2", "UCS-4", "UCS4", "ISO-10646-UCS"})
        if (n.compare(0, std::char_traits<char>::length(wide), wide) == 0) return true;
    return false;
}

// Only a regular file is read: a FIFO or a device would never end.
bool isRegularFile(const std::u16string& path) {
    // An embedded NUL would cut the path short in its UTF-8 form and name another file, so such a
    // path is refused.
    if (path.empty() || path.find(u'\0') != std::u16string::npos) return false;
    morvik::base::FileStatus st;
    return morvik::base::fileStatus(utf8(path), st) && S_ISREG(st.mode);
}

}  // namespace

size_t base64Encode(char* out, const unsigned char* in, size_t count) {
    // Base64 with '=' padding: each group of up to 3 bytes gives 4 characters, so out needs 4
    // times ceil(count/3) bytes and gets no terminator. Example: 20 bytes give 7 groups, 28
    // characters, the last group padded with one '='.
    if (!out || !in) throw std::invalid_argument("Invalid parameter");
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = 0;
    for (size_t i = 0; i < count; i += 3) {
        uint32_t group = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < count) group |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (i + 2 < count) group |= in[i + 2];
        out[n++] = alphabet[(group >> 18) & 63];
        out[n++] = alphabet[(group >> 12) & 63];
        out[n++] = i + 1 < count ? alphabet[(group >> 6) & 63] : '=';
        out[n++] = i + 2 < count ? alphabet[group & 63] : '=';
    }
    return n;
}

Certificate findSigningCertificate(const CertificateKeys& keys) {
    Store my = Store::open("MY");
    if (!my.isOpen()) return {};
    // A hash, when given, decides alone; subject and issuer are then not consulted.
    if (keys.hash) {
        std::string bytes;
        if (!thumbprintBytes(*keys.hash, bytes)) return {};
        return my.findBySha1(bytes);
    }
    // Issuer alone gives the first certificate of that issuer; no key at all gives an empty
    // certificate.
    if (!keys.subject) return keys.issuer ? my.findByIssuerText(utf8(*keys.issuer)) : Certificate();
    if (keys.issuer) {
        // Subject and issuer together: the display name must be the subject
        // text exactly, letter case included.
        const std::string issuer = utf8(*keys.issuer);
        // Each search continues after the previous match, so every certificate of that issuer is
        // tried.
        for (Certificate c = my.findByIssuerText(issuer); c; c = my.findByIssuerText(issuer, c))
            if (morvik::base::utf8ToUtf16(c.simpleDisplayName(false)) == *keys.subject) return c;
        return {};
    }
    // Subject alone: the store's subject search decides.
    return my.findBySubjectText(utf8(*keys.subject));
}

HRESULT fillSigningCertificate(DOMDocument* doc, IRuvel14Prop* prop, IRuvel14Result* result,
                               std::u16string& thumbprint) {
    // A key is nullopt when its property is NULL or unreadable, and findSigningCertificate then
    // treats it as not given.
    CertificateKeys keys{readText(prop, &IRuvel14Prop::get_cert_Hash), readText(prop, &IRuvel14Prop::get_cert_Subject),
                         readText(prop, &IRuvel14Prop::get_cert_Issuer)};
    Certificate found = findSigningCertificate(keys);
    // No match in the store: the library's own selection is asked for, and its choice is looked up
    // again in the store.
    if (!found) {
        Ptr<IVeldoran> library;
        HRESULT hr = activateSigningLibrary(library);
        if (FAILED(hr)) return hr;
        Ptr<ICertInfo> chosen;
        hr = library->SelectDefaultCert(kChooseSigningCertificate, chosen.out());
        if (FAILED(hr)) return hr;
        SHORT error = 0;
        // No object, an unreadable error or any error other than success all count as no
        // certificate; S_FALSE tells the caller the result holds the code.
        if (!chosen.p || FAILED(chosen->get_error(&error)) || error != kLibrarySuccess) {
            result->put_napaka(kNoCertificate);
            return S_FALSE;
        }
        // keys now hold the chosen certificate's names; they also decide what put_cert_Hash writes
        // below.
        keys = {readText(chosen.p, &ICertInfo::get_certHash), readText(chosen.p, &ICertInfo::get_subject),
                readText(chosen.p, &ICertInfo::get_issuer)};
        found = findSigningCertificate(keys);
        if (!found) {
            result->put_napaka(kNoCertificate);
            return S_FALSE;
        }
    }

    // The first xds:Cert in the template, and the DigestValue inside it rather than the one under
    // SigPolicyHash.
    DOMElement* cert = firstElement(doc, nullptr, kXadesNamespace, u"Cert");
    if (!cert) {
        failWith(result, kXmlProblem, u"Can't find <xds:Cert> element");
        return S_FALSE;
    }
    DOMElement* digest = firstElement(doc, cert, kXadesNamespace, u"DigestValue");
    if (!digest) {
        failWith(result, kXmlProblem, u"Can't find <xds:DigestValue> element");
        return S_FALSE;
    }
    // The library signs with the certificate of this thumbprint, so the
    // signed properties and the signature always name the same one.
    const std::string sha1 = found.sha1();
    if (sha1.size() != kThumbprintBytes) {
        result->put_napaka(kNoCertificate);
        return S_FALSE;
    }
    // The 28 Base64 characters fit in the 40-byte buffer; length says how many are used, since no
    // terminator is written.
    char encoded[2 * kThumbprintBytes] = {};
    size_t length = base64Encode(encoded, reinterpret_cast<const unsigned char*>(sha1.data()), sha1.size());
    digest->setTextContent(x(morvik::base::ansiToUtf16(std::string(encoded, length)).c_str()));

    // The library is handed the found thumbprint; the caller's cert_Hash
    // keeps only the hash text that named the certificate (none after a
    // lookup by subject or issuer), so a later call with other names on the
    // same properties is not bound to this certificate.
    thumbprint = morvik::base::ansiToUtf16(sha1);
    if (keys.hash) putText(prop, &IRuvel14Prop::put_cert_Hash, *keys.hash);
    else prop->put_cert_Hash(nullptr);

    DOMElement* issuerName = firstElement(doc, cert, kDsigNamespace, u"X509IssuerName");
    if (!issuerName) {
        failWith(result, kXmlProblem, u"Can't find <ds:X509IssuerName> element");
        return S_FALSE;
    }
    const std::u16string issuer = morvik::base::utf8ToUtf16(found.x500Name(true));
    issuerName->setTextContent(x(issuer.c_str()));
    putText(result, &IRuvel14Result::put_x509IssuerName, issuer);

    std::string serial = found.serialBytes();
    // The serial bytes are passed in reverse order; the decimal text goes both into
    // X509SerialNumber and into the result.
    std::vector<unsigned char> leastFirst(serial.rbegin(), serial.rend());
    const std::u16string decimal = morvik::base::utf8ToUtf16(
        morvik::crypt::serialBytesToBigInteger(leastFirst.data(), leastFirst.size(), true));
    DOMElement* serialNumber = firstElement(doc, cert, kDsigNamespace, u"X509SerialNumber");
    if (!serialNumber) {
        failWith(result, kXmlProblem, u"Can't find <ds:X509SerialNumber> element");
        return S_FALSE;
    }
    serialNumber->setTextContent(x(decimal.c_str()));
    putText(result, &IRuvel14Result::put_x509SerialNumber, decimal);
    return S_OK;
}

BSTR serializeDocument(DOMDocument* doc) {
    if (!doc) return nullptr;
    MemBufFormatTarget target(kInitialOutputCapacity);
    // The declared encoding first, then the one the parser detected.
    std::u16string encoding = u(doc->getXmlEncoding());
    if (encoding.empty()) encoding = u(doc->getInputEncoding());
    // A wide encoding would put zero bytes into the text the signing
    // library reads up to the first zero.
    if (encoding.empty() || isWideEncoding(encoding)) encoding = u"UTF-8";
    // Every character survives, those beyond the encoding included.
    if (!morvik::xml::writeDocumentText(doc, x(encoding.c_str()), target)) return nullptr;
    std::string bytes(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
    // The bytes are turned into the BSTR through the code page, one byte per character, which the
    // OT_UTF8_FILE_NAMES setting in signWithSigningLibrary relies on.
    return bstrOf(morvik::base::ansiToUtf16(bytes));
}

HRESULT signWithSigningLibrary(BSTR text, const std::u16string& thumbprint, IRuvel14Prop* prop,
                               IRuvel14Result* result) {
    Ptr<IVeldoran> library;
    HRESULT hr = activateSigningLibrary(library);
    if (FAILED(hr)) return hr;
    Ptr<IProp> sign;
    hr = library->CreatePropObject(sign.out());
    if (FAILED(hr)) return hr;

    // The "XML:" prefix makes cFileNames carry the document text itself rather than a file name.
    std::u16string input = u"XML:" + std::u16string(text, SysStringLen(text));
    hr = putText(sign.p, &IProp::put_cFileNames, input);
    if (FAILED(hr)) return hr;
    LONG options = 0;
    if (FAILED(prop->get_nastavitve(&options))) options = 0;
    // The text carries one byte per character; read as UTF-8 it would change.
    options = (options | OT_SIGN_TEMPLATE) & ~static_cast<LONG>(OT_UTF8_FILE_NAMES);
    hr = sign->put_outputType(options);
    if (FAILED(hr)) return hr;

    Ptr<ICertInfo> described;
    hr = library->CreateCertInfoObject(described.out());
    if (FAILED(hr)) return hr;
    // One certificate description, set at index 0 below.
    hr = sign->put_infoCount(1);
    if (FAILED(hr)) return hr;
    // The thumbprint found earlier, not the caller's cert_Hash, so the library signs with the
    // certificate named in the template.
    hr = putText(described.p, &ICertInfo::put_certHash, thumbprint);
    if (FAILED(hr)) return hr;
    if (auto subject = readText(prop, &IRuvel14Prop::get_cert_Subject)) {
        hr = putText(described.p, &ICertInfo::put_subject, *subject);
        if (FAILED(hr)) return hr;
    }
    if (auto issuer = readText(prop, &IRuvel14Prop::get_cert_Issuer)) {
        hr = putText(described.p, &ICertInfo::put_issuer, *issuer);
        if (FAILED(hr)) return hr;
    }
    hr = sign->setCertInfo(0, described.p);
    if (FAILED(hr)) return hr;

    Ptr<IResult> signed_;
    hr = library->Sign(sign.p, signed_.out());
    if (FAILED(hr)) return hr;
    // A successful HRESULT without a result object is reported as E_POINTER.
    if (!signed_.p) return E_POINTER;
    SHORT error = 0;
    hr = signed_->get_error(&error);
    if (FAILED(hr)) return hr;
    if (error != kLibrarySuccess) {
        // The library's own error code and message are passed on unchanged.
        result->put_napaka(error);
        BSTR message = nullptr;
        signed_->get_errorMessage(&message);
        ScopeGuard freeMessage(SysFreeString, message);
        result->put_tekstNapake(message);
        return S_FALSE;
    }

    Ptr<ICertInfo> signer;
    hr = signed_->get_certInfo(0, signer.out());
    if (FAILED(hr)) return hr;
    if (signer.p) {
        // Each row copies one text property from the signer's description into the result; a
        // failed get stops with its HRESULT, and values already copied stay.
        struct Copy {
            HRESULT (STDMETHODCALLTYPE ICertInfo::*get)(BSTR*);
            HRESULT (STDMETHODCALLTYPE IRuvel14Result::*put)(BSTR);
        } copies[] = {{&ICertInfo::get_status, &IRuvel14Result::put_cert_Status},
                      {&ICertInfo::get_serialNumber, &IRuvel14Result::put_cert_SerialNumber},
                      {&ICertInfo::get_subject, &IRuvel14Result::put_cert_Subject},
                      {&ICertInfo::get_issuer, &IRuvel14Result::put_cert_Issuer}};
        for (const Copy& c : copies) {
            BSTR value = nullptr;
            hr = (signer.p->*c.get)(&value);
            ScopeGuard freeValue(SysFreeString, value);
            if (FAILED(hr)) return hr;
            (result->*c.put)(value);
        }
    }
    BSTR xml = nullptr;
    hr = signed_->get_xml(&xml);
    ScopeGuard freeXml(SysFreeString, xml);
    if (FAILED(hr)) return hr;
    result->put_xml(xml);
    return S_OK;
}

HRESULT runSigningRoad(IRuvel14Prop* prop, IRuvel14Result* result) {
    try {
        morvik::xml::XmlInputParser parser;
        parser.setDoNamespaces(true);
        // Parsed without DTD or schema validation; entity references stay as nodes in the tree.
        parser.setCreateEntityReferenceNodes(true);
        parser.setValidationScheme(XercesDOMParser::Val_Never);
        parser.setDoSchema(false);
        morvik::xml::DOMTreeErrorReporter errors;
        parser.setErrorHandler(&errors);

        std::optional<std::u16string> file = readText(prop, &IRuvel14Prop::get_datoteka);
        bool parsed = false;
        if (file && isRegularFile(*file)) {
            try {
                LocalFileInputSource source(x(file->c_str()));
                parser.parse(source);
                // Counts as parsed only when no error was reported and the document has a root
                // element.
                parsed = !errors.sawErrors() && parser.getErrorCount() == 0 && parser.getDocument() &&
                         parser.getDocument()->getDocumentElement();
            } catch (const morvik::xml::ParseRefused&) {
                // Beyond the parser's bounds: its text says which.
                parser.setErrorHandler(nullptr);
                failWith(result, kXmlProblem, morvik::base::ansiToUtf16(errors.text()));
                return S_OK;
            } catch (const XMLException&) {
            } catch (const DOMException&) {
            } catch (const SAXException&) {
            }
        }
        // errors is declared after parser and is destroyed first, so the parser must not keep a
        // pointer to it.
        parser.setErrorHandler(nullptr);
        if (!parsed) {
            // A missing, unreadable or non-regular file and a failed parse all give kXmlProblem
            // with no text.
            result->put_napaka(kXmlProblem);
            return S_OK;
        }
        // The parser owns the document, which stays valid while parser lives, that is, for the
        // rest of this function.
        DOMDocument* doc = parser.getDocument();

        // The library signs the first signature of the document: in an
        // invoice already signed that would be the old one, not ours.
        if (doc->getElementsByTagNameNS(x(kDsigNamespace), x(u"Signature"))->getLength() != 0) {
            failWith(result, kXmlProblem, u"The invoice already holds a <ds:Signature> element");
            return S_FALSE;
        }
        // buildSignatureTemplate returns 0 or 1, and 1 is S_FALSE as an HRESULT.
        if (int built = buildSignatureTemplate(doc, prop, result)) return built;

        std::u16string thumbprint;
        HRESULT hr = fillSigningCertificate(doc, prop, result, thumbprint);
        // Any value other than S_OK returns: S_FALSE with the reason in the result, or the failing
        // COM HRESULT.
        if (hr != S_OK) return hr;

        BSTR text = serializeDocument(doc);
        if (!text) {
            failWith(result, kXmlProblem, u"The invoice cannot be written");
            return S_FALSE;
        }
        ScopeGuard freeText(SysFreeString, text);
        hr = signWithSigningLibrary(text, thumbprint, prop, result);
        if (hr != S_OK) return hr;

        SHORT code = 0;
        // Only a code still at kRunning becomes kSuccess; any other code already set stays.
        if (SUCCEEDED(result->get_napaka(&code)) && code == kRunning) result->put_napaka(kSuccess);
        return S_OK;
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported only through the HRESULT; result is not touched.
        return E_OUTOFMEMORY;
    } catch (const XMLException& e) {
        failWith(result, kXmlProblem, u(e.getMessage()));
    } catch (const DOMException& e) {
        failWith(result, kXmlProblem, u(e.getMessage()));
    } catch (const std::exception& e) {
        failWith(result, kXmlProblem, morvik::base::utf8ToUtf16(e.what()));
    }
    // Reached only after one of the handlers above has put its message into the result.
    return S_FALSE;
}

}  // namespace ruvel14
