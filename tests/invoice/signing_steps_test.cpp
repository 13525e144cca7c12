// The steps of the signing road on their own: the Base64 writer against
// OpenSSL's, the certificate step on templates that lack one of its
// elements, and the serialiser's choice of encoding.
#include <gtest/gtest.h>

#include <xercesc/framework/MemBufFormatTarget.hpp>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "invoice/objects.h"
#include "invoice/result_codes.h"
#include "invoice/signature_template.h"
#include "invoice/signing_road.h"
#include "platform/base/codepage.h"
#include "platform/crypt/store.h"
#include "tests/support/test_home.h"
#include "tools/testpki/testpki.h"
#include "platform/com/holders.h"

using namespace xercesc;

namespace {

// Reinterprets a char16_t literal as XMLCh so that u"..." names can go straight into Xerces calls.
// It relies on both types being 16-bit code units.
const XMLCh* x(const char16_t* s) { return reinterpret_cast<const XMLCh*>(s); }

// Scoped Xerces initialisation for one test. It is declared first in each test, so it is destroyed
// last, after every parser and document built under it is gone.
struct XmlPlatform {
    XmlPlatform() { XMLPlatformUtils::Initialize(); }
    ~XmlPlatform() { XMLPlatformUtils::Terminate(); }
};

using morvik::com::Ptr;

// Converts a BSTR by its stored length, so embedded NULs are kept. A NULL BSTR becomes "<null>",
// which tells an unset property apart from an empty one.
std::string text(BSTR b) { return b ? morvik::base::utf16ToUtf8(std::u16string(b, SysStringLen(b))) : "<null>"; }

// Calls one BSTR getter through a member pointer and frees the string it hands back. The HRESULT
// is not looked at: a getter that leaves b NULL reads as "<null>".
template <class I>
std::string get(I* object, HRESULT (STDMETHODCALLTYPE I::*getter)(BSTR*)) {
    BSTR b = nullptr;
    (object->*getter)(&b);
    std::string s = text(b);
    SysFreeString(b);
    return s;
}

// Keeps the parser alive beside its document, because the DOMDocument belongs to the parser and is
// freed with it. Namespaces are on so that the getElementsByTagNameNS lookups below find the
// prefixed template elements.
struct Parsed {
    std::unique_ptr<XercesDOMParser> parser = std::make_unique<XercesDOMParser>();
    DOMDocument* doc = nullptr;
    explicit Parsed(const std::string& bytes) {
        parser->setDoNamespaces(true);
        MemBufInputSource in(reinterpret_cast<const XMLByte*>(bytes.data()), bytes.size(), "doc");
        parser->parse(in);
        doc = parser->getDocument();
    }
};

// The smallest invoice given to the template step: a body carrying Id="data" and no presentations.
const char kInvoice[] =
    "<IzdaniRacunEnostavni><Racun Id=\"data\"><Znesek>100.00</Znesek></Racun></IzdaniRacunEnostavni>";

}  // namespace

TEST(Base64Encode, AgreesWithOpenSslAndRefusesNullPointers) {
    const std::string input("\x00\xFF\x10\x80\x7F\x01\xFE", 7);
    // Lengths 0 to 7 reach every remainder modulo 3 more than once, so no padding, one '=' and two
    // '=' are all compared with EVP_EncodeBlock. For example, n = 4 must give (4 + 2) / 3 * 4 = 8
    // characters.
    for (size_t n = 0; n <= input.size(); ++n) {
        SCOPED_TRACE(n);
        // Both buffers start zeroed and hold 16 bytes, while the longest output (n = 7) is 12
        // characters. The byte at ours[written] therefore stays zero unless the encoder wrote
        // beyond its count.
        char ours[16] = {};
        unsigned char theirs[16] = {};
        const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
        size_t written = ruvel14::base64Encode(ours, bytes, n);
        // EVP_EncodeBlock writes a terminating NUL of its own and returns the length without it,
        // so expected is the count to compare against.
        int expected = EVP_EncodeBlock(theirs, bytes, static_cast<int>(n));
        EXPECT_EQ(written, (n + 2) / 3 * 4);
        EXPECT_EQ(std::string(ours, written), std::string(reinterpret_cast<char*>(theirs), static_cast<size_t>(expected)));
        EXPECT_EQ(ours[written], '\0');  // nothing written past the count
    }
    // Each null case passes a length of 1, and each must end in std::invalid_argument with exactly
    // the text "Invalid parameter". A call that returns normally records a failure.
    char out[8];
    const unsigned char in[1] = {0};
    struct Null {
        char* out;
        const unsigned char* in;
    } nulls[] = {{nullptr, in}, {out, nullptr}};
    for (const Null& n : nulls) {
        try {
            ruvel14::base64Encode(n.out, n.in, 1);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid parameter");
        }
    }
}

// A template without one of the four certificate elements: -7 with the
// element's text, and what was written before stays in the result.
TEST(FillSigningCertificate, EachMissingElementIsNamed) {
    XmlPlatform xml;
    // The signer's two-byte serial 01 00 is read big-endian as 1 * 256 + 0 = 256. That is the
    // decimal x509SerialNumber the complete case expects back.
    testpki::Authority root = testpki::Authority::root("/CN=Steps Root/C=SI");
    testpki::CertProfile profile;
    profile.subject = "/CN=Steps Signer/C=SI";
    profile.serial = std::string("\x01\x00", 2);
    testpki::Cert signer = root.issue(profile);
    // The signer must be in the "MY" store, where its hash, put into the property below, is to be
    // looked up. The test stops here unless the add reports Added.
    morvik::crypt::Store my = morvik::crypt::Store::open("MY");
    ASSERT_EQ(my.addCertificate(morvik::crypt::Certificate::fromBytes(signer.der())), morvik::crypt::AddResult::Added);

    // Each case names the element removed from the built template (by namespace and local name)
    // and the error text expected. issuerWritten says whether X509IssuerName was filled before the
    // step stopped; that is so only when X509SerialNumber is the element missing. The last row
    // removes nothing.
    struct Case {
        const char16_t* ns;
        const char16_t* missing;
        const char* text;
        bool issuerWritten;
    } cases[] = {
        {ruvel14::kXadesNamespace, u"Cert", "Can't find <xds:Cert> element", false},
        {ruvel14::kXadesNamespace, u"CertDigest", "Can't find <xds:DigestValue> element", false},
        {ruvel14::kDsigNamespace, u"X509IssuerName", "Can't find <ds:X509IssuerName> element", false},
        {ruvel14::kDsigNamespace, u"X509SerialNumber", "Can't find <ds:X509SerialNumber> element", true},
        {nullptr, nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "complete");
        // A new document and new objects each round, so that one case's removed element or
        // half-filled result cannot reach the next.
        Parsed inv(kInvoice);
        Ptr<IRuvel14Prop> prop;
        Ptr<IRuvel14Result> result;
        ASSERT_EQ(ruvel14::createProp(&prop.p), S_OK);
        ASSERT_EQ(ruvel14::createResult(&result.p), S_OK);
        // The hash crosses as 20 UTF-16 units, one per byte through the ANSI code page. The
        // complete case expects the thumbprint back in the same form.
        std::u16string hash = morvik::base::ansiToUtf16(signer.sha1());
        BSTR h = SysAllocStringLen(hash.data(), 20);
        prop->put_cert_Hash(h);
        SysFreeString(h);
        ASSERT_EQ(ruvel14::buildSignatureTemplate(inv.doc, prop.p, result.p), 0);
        // Removing xds:Cert takes its whole subtree. The other elements are looked up inside the
        // first xds:Cert. removeChild returns the detached node, and release() frees it.
        if (c.missing) {
            DOMElement* cert = static_cast<DOMElement*>(
                inv.doc->getElementsByTagNameNS(x(ruvel14::kXadesNamespace), x(u"Cert"))->item(0));
            DOMNode* gone = c.missing == std::u16string(u"Cert")
                                ? cert
                                : cert->getElementsByTagNameNS(x(c.ns), x(c.missing))->item(0);
            gone->getParentNode()->removeChild(gone)->release();
        }
        std::u16string thumbprint;
        HRESULT hr = ruvel14::fillSigningCertificate(inv.doc, prop.p, result.p, thumbprint);
        SHORT code = 0;
        result->get_napaka(&code);
        // A missing element ends in S_FALSE, with the code and the text in the result object. The
        // HRESULT is not a failure code.
        if (!c.text) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(thumbprint, hash);
            EXPECT_EQ(get(result.p, &IRuvel14Result::get_x509SerialNumber), "256");
        } else {
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(code, ruvel14::kXmlProblem);
            EXPECT_EQ(get(result.p, &IRuvel14Result::get_tekstNapake), c.text);
        }
        EXPECT_EQ(get(result.p, &IRuvel14Result::get_x509IssuerName) != "<null>", c.issuerWritten);
    }
}

// The text handed to the signing library: one character per byte, in the
// declared encoding unless that one carries zero bytes.
TEST(SerializeDocument, KeepsNarrowEncodingsAndWidensNoneOfTheText) {
    XmlPlatform xml;
    // Each case gives the raw bytes parsed, the encoding name that must appear in the written
    // declaration, and the bytes expected between <a> and </a>. The last two rows are UTF-16
    // input: one with a byte-order mark and no declaration, one with a UTF-16 declaration and no
    // mark. Both must come out as UTF-8.
    struct Case {
        std::string document;
        const char* declared;
        std::string body;  // the bytes of the text "Račun"
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>Ra\xC4\x8Dun</a>", "UTF-8", "Ra\xC4\x8Dun"},
        {"<?xml version=\"1.0\" encoding=\"windows-1250\"?><a>Ra\xE8un</a>", "windows-1250", "Ra\xE8un"},
        {"<a>Ra\xC4\x8Dun</a>", "UTF-8", "Ra\xC4\x8Dun"},
        {std::string("\xFF\xFE<\0a\0>\0R\0a\0\x0D\x01u\0n\0<\0/\0a\0>\0", 26), "UTF-8", "Ra\xC4\x8Dun"},
        {std::string("<\0?\0x\0m\0l\0 \0v\0e\0r\0s\0i\0o\0n\0=\0\"\0001\0.\0000\0\"\0 \0e\0n\0c\0o\0d\0i\0n\0g\0=\0\"\0"
                     "U\0T\0F\0-\0001\0006\0\"\0?\0>\0<\0a\0>\0R\0a\0\x0D\x01u\0n\0<\0/\0a\0>\0",
                     102),
         "UTF-8", "Ra\xC4\x8Dun"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        Parsed doc(c.document);
        // Stops if the bytes did not parse into a document element, since the byte checks below
        // would then prove nothing.
        ASSERT_NE(doc.doc->getDocumentElement(), nullptr);
        xercesc::MemBufFormatTarget target;
        ASSERT_TRUE(ruvel14::serializeDocument(doc.doc, target));
        std::string bytes(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
        // No zero byte anywhere rules out UTF-16 output, in which every ASCII character carries a
        // zero byte.
        EXPECT_EQ(bytes.find('\0'), std::string::npos);
        EXPECT_NE(bytes.find(std::string("encoding=\"") + c.declared + "\""), std::string::npos) << bytes;
        // For the windows-1250 case this shows the text kept in its one-byte form as declared, not
        // converted to UTF-8.
        EXPECT_NE(bytes.find("<a>" + c.body + "</a>"), std::string::npos) << bytes;
    }
}
