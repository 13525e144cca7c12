// Preveri on signed invoices made by a producer that is a parameter of the
// suite: Debian's xmlsec1 signing our template (with the signing
// certificate's fields filled from `openssl x509`) is the independent one.
// Both components are registered and reached by ProgID, as a client does.
#include <gtest/gtest.h>

#include <cstdio>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "Ruvel14COM.h"
#include "Veldoran11.h"
#include "VeldoranCOM.h"
#include "invoice/objects.h"
#include "invoice/result_codes.h"
#include "invoice/schemas.h"
#include "invoice/signature_template.h"
#include "platform/base/codepage.h"
#include "platform/com/registry.h"
#include "platform/crypt/store.h"
#include "tests/invoice/invoice_document.h"
#include "tests/support/child_run.h"
#include "tests/support/test_home.h"
#include "tools/testpki/http_server.h"
#include "tools/testpki/testpki.h"
#include "platform/com/holders.h"

using namespace xercesc;
using testsupport::TempDir;

namespace {

// Lets u"..." literals be passed where Xerces wants XMLCh.
const XMLCh* x(const char16_t* s) { return reinterpret_cast<const XMLCh*>(s); }
std::u16string wide(const std::string& utf8) { return morvik::base::utf8ToUtf16(utf8); }
// Converts a BSTR by its length; callers check for NULL before calling.
std::string utf8(BSTR b) { return morvik::base::utf16ToUtf8(std::u16string(b, SysStringLen(b))); }

using morvik::com::Ptr;

using morvik::com::Bstr;

// Changes the first `from` in `text` to `to`; the change must apply.
void change(std::string& text, const std::string& from, const std::string& to) {
    // An ASSERT in a void helper returns only from the helper. The failure is recorded, and the
    // caller goes on with the text unchanged.
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << text;
    text.replace(at, from.size(), to);
}

// Cuts the text from the first `begin` to the end of the next `end` out of
// `text` and returns it.
std::string cut(std::string& text, const std::string& begin, const std::string& end) {
    // If begin is absent, b is npos, so e is npos too: the EXPECT fails and nothing is cut.
    // Otherwise the part runs through the end marker. For example, cutting "<a>" … "</a>" from
    // "<a>x</a>y" returns "<a>x</a>" and leaves "y".
    size_t b = text.find(begin);
    size_t e = b == std::string::npos ? b : text.find(end, b);
    EXPECT_NE(e, std::string::npos) << begin << " ... " << end << " not in " << text;
    if (e == std::string::npos) return {};
    std::string part = text.substr(b, e + end.size() - b);
    text.erase(b, part.size());
    return part;
}

// Renames every element `tag` (with its prefix) after the first `from`.
void renameElement(std::string& text, const std::string& tag, const std::string& from = "") {
    // Matching starts at the first occurrence of from, or at 0 when from is empty. A from that
    // cannot be found fails at once.
    size_t start = from.empty() ? 0 : text.find(from);
    ASSERT_NE(start, std::string::npos) << from;
    bool found = false;
    for (const std::string& open : {"<" + tag, "</" + tag}) {
        // A match counts only when followed by a space, '>' or '/', so renaming ds:Signature
        // leaves ds:SignatureValue and ds:SignatureMethod alone. "Gone" is inserted after the name
        // in opening and closing tags alike, making <ds:Signature> into <ds:SignatureGone>, an
        // element no lookup finds. Searching from at + 1 skips the match just changed.
        for (size_t at = text.find(open, start); at != std::string::npos; at = text.find(open, at + 1)) {
            size_t end = at + open.size();
            if (end < text.size() && std::string(" >/").find(text[end]) != std::string::npos) {
                text.insert(end, "Gone");
                found = true;
            }
        }
    }
    ASSERT_TRUE(found) << tag << " not in " << text;
}

// Hexadecimal digits as decimal text, for an integer of any length.
std::string decimalOf(const std::string& hex) {
    // Multiplies the decimal digits by 16 and adds each hex digit, with carry. For "1A": '1'
    // leaves [1]; then 'A' gives 1 * 16 + 10 = 26, stored as [6, 2] and read back as "26".
    std::vector<int> digits;  // decimal, least significant first
    for (char c : hex) {
        // (c | 0x20) lowercases an ASCII letter, so 'A' and 'a' both give 10. The input is taken
        // to hold hex digits only.
        int carry = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        for (int& d : digits) {
            int v = d * 16 + carry;
            d = v % 10;
            carry = v / 10;
        }
        // Whatever carry remains after the last digit becomes new, more significant digits.
        for (; carry; carry /= 10) digits.push_back(carry % 10);
    }
    std::string s;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) s += static_cast<char>('0' + *it);
    // Empty input, or input with no digits, gives "0".
    return s.empty() ? "0" : s;
}

// "17 2e 6b" as openssl writes it: "172E6B".
std::string hexDigits(const std::string& spaced) {
    std::string s;
    for (char c : spaced)
        if (c != ' ') s += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return s;
}

// Runs a shell command and expects exit status 0. Trailing newlines are cut so the output can be
// spliced into XML or compared directly.
std::string commandOutput(const std::string& command) {
    std::string out;
    EXPECT_EQ(testsupport::runCommand(command, &out), 0) << command << "\n" << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// --- The signing identity, made once ----------------------------------------

struct Identity {
    // One root issues the leaf that signs everything. The identity is built once per suite, in
    // SetUpTestSuite, and shared by every test.
    testpki::Authority root = testpki::Authority::root("/CN=Invoice Root/O=Morvik/C=SI");
    testpki::Cert leaf = root.issue([] {
        testpki::CertProfile p;
        p.subject = "/CN=Ana Novak/O=Firma d.o.o./C=SI";
        return p;
    }());
    TempDir files;
    std::string certDigest, issuerName, serialHex, serialDecimal;

    Identity() {
        // cert.pem and key.pem (PKCS#8) are what xmlsec1 signs with; root.pem is what xmlsec1
        // trusts when it verifies.
        leaf.write(files.file("cert.pem"));
        testsupport::writeFile(files.file("key.pem"), leaf.key().pkcs8Pem());
        testsupport::writeFile(files.file("root.pem"), root.cert().pem());
        const std::string cert = "'" + files.file("cert.pem") + "'";
        // The outside judge's view of the certificate.
        certDigest = commandOutput("openssl x509 -in " + cert + " -outform DER | openssl dgst -sha1 -binary | "
                                   "openssl base64 -A");
        // RFC2253 is the comma-separated form the template's X509IssuerName takes. Only the first
        // '=' divides the label from the value, since the name itself contains '=' signs.
        issuerName = commandOutput("openssl x509 -in " + cert + " -noout -issuer -nameopt RFC2253");
        issuerName = issuerName.substr(issuerName.find('=') + 1);
        // openssl prints the serial as "serial=<hex>". It is converted to decimal because
        // X509SerialNumber holds a decimal integer.
        serialHex = commandOutput("openssl x509 -in " + cert + " -noout -serial");
        serialHex = serialHex.substr(serialHex.find('=') + 1);
        serialDecimal = decimalOf(serialHex);
    }
};

// --- What a producer is asked for, and what it gives -------------------------

const std::string kSigningTime = "2024-05-06T07:08:09.010Z";
// A property name understood by putProp, with the text to set.
struct PolicyText {
    const char* property;
    std::string text;
};
// One text per identifier field, the description with non-ASCII letters. Its order matches
// kPolicyResults index by index, which expectCopied relies on.
const std::vector<PolicyText> kPolicy = {
    {"sigPolicyID_Identifier", "http://www.example.si/politika/1"},
    {"sigPolicyID_Description", "Politika podpisovanja ra\xC4\x8Dunov"},
    {"sigPolicyID_DocRef", "http://www.example.si/politika/1.pdf"},
    {"sigPolicyID_DigestValue", "q83vEjRWeJCrze8SNFZ4kKvN7xI="},
    {"sigPolicyID_SPURI", "http://www.example.si/politika/1.xml"},
};

// policyImplied picks SignaturePolicyImplied over the identifier. editTemplate receives the
// serialised template text just before signing.
struct Order {
    std::string invoice;  // the unsigned invoice text
    bool policyImplied = false;
    // Changes the signature template before it is signed; only a producer
    // that writes the template itself can honour it.
    std::function<void(std::string&)> editTemplate;
};

// What the producer wrote, so that the component's report can be compared with it.
struct SignedInvoice {
    std::string xml;  // empty after a test failure
    // What the producer wrote into the signed properties.
    std::string issuerName, serialNumber;
};

// The suite's parameter. A producer signs with the identity's leaf; its
// certificate and key are in "MY" and its root in "ROOT" when it runs.
struct Producer {
    // editsTemplate says whether sign applies Order::editTemplate. Only xmlsec does; the component
    // writes its own template.
    std::string name;
    bool editsTemplate;
    std::function<SignedInvoice(const Identity&, const Order&, const TempDir&)> sign;
};

using Parsed = testsupport::InvoiceDocument;

// Creates a prefixed element in the XML Signature namespace and appends it. It returns the new
// element so that calls can be nested.
DOMElement* addSignatureElement(DOMDocument* doc, DOMElement* parent, const char16_t* name) {
    DOMElement* e = doc->createElementNS(x(ruvel14::kDsigNamespace), x(name));
    parent->appendChild(e);
    return e;
}

// Chooses the put member by name. puts.at throws std::out_of_range for an unknown name, and a put
// that does not return S_OK fails with that name.
void putProp(IRuvel14Prop* prop, const std::string& name, const std::string& text) {
    using Put = HRESULT (STDMETHODCALLTYPE IRuvel14Prop::*)(BSTR);
    static const std::map<std::string, Put> puts = {
        {"signingTime", &IRuvel14Prop::put_signingTime},
        {"sigPolicyID_Identifier", &IRuvel14Prop::put_sigPolicyID_Identifier},
        {"sigPolicyID_Description", &IRuvel14Prop::put_sigPolicyID_Description},
        {"sigPolicyID_DocRef", &IRuvel14Prop::put_sigPolicyID_DocRef},
        {"sigPolicyID_DigestValue", &IRuvel14Prop::put_sigPolicyID_DigestValue},
        {"sigPolicyID_SPURI", &IRuvel14Prop::put_sigPolicyID_SPURI},
    };
    Bstr b(wide(text));
    ASSERT_EQ((prop->*puts.at(name))(b.b), S_OK) << name;
}

// Our template, the certificate's fields from openssl, one X509Data with one
// X509Certificate in KeyInfo, signed by xmlsec1.
SignedInvoice signWithXmlsec(const Identity& id, const Order& order, const TempDir& dir) {
    Parsed inv(order.invoice);
    Ptr<IRuvel14Prop> prop;
    Ptr<IRuvel14Result> result;
    EXPECT_EQ(ruvel14::createProp(prop.out()), S_OK);
    EXPECT_EQ(ruvel14::createResult(result.out()), S_OK);
    putProp(prop.p, "signingTime", kSigningTime);
    EXPECT_EQ(prop->put_signaturePolicyImplied(order.policyImplied ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
    for (const PolicyText& p : kPolicy) putProp(prop.p, p.property, p.text);
    // The component's own template step builds the signature skeleton. The certificate fields are
    // then filled from openssl instead of from the certificate step.
    EXPECT_EQ(ruvel14::buildSignatureTemplate(inv.doc, prop.p, result.p), 0);

    // The certificate's SHA-1 digest, its RFC2253 issuer and its decimal serial, all as openssl
    // computes them.
    inv.first(ruvel14::kXadesNamespace, u"CertDigest")
        ->getLastElementChild()
        ->setTextContent(x(wide(id.certDigest).c_str()));
    inv.first(ruvel14::kDsigNamespace, u"X509IssuerName")->setTextContent(x(wide(id.issuerName).c_str()));
    inv.first(ruvel14::kDsigNamespace, u"X509SerialNumber")->setTextContent(x(wide(id.serialDecimal).c_str()));
    DOMElement* object = inv.first(ruvel14::kDsigNamespace, u"Object");
    // An empty X509Certificate inside X509Data is left for xmlsec1 to fill from cert.pem. KeyInfo
    // goes immediately before the first ds:Object.
    DOMElement* keyInfo = inv.doc->createElementNS(x(ruvel14::kDsigNamespace), x(u"ds:KeyInfo"));
    object->getParentNode()->insertBefore(keyInfo, object);
    addSignatureElement(inv.doc, addSignatureElement(inv.doc, keyInfo, u"ds:X509Data"), u"ds:X509Certificate");

    // The edit is made on text so that cases can shape what the DOM step would refuse to build.
    // Signing follows, so the edit is covered by the signature.
    std::string templ = inv.text();
    if (order.editTemplate) order.editTemplate(templ);
    testsupport::writeFile(dir.file("template.xml"), templ);
    std::string out;
    // Runs in dir so that signed.xml lands there. Each --id-attr registers Id as an ID attribute
    // on Racun, XAdES SignedProperties and Predstavitev, so that references such as "#data"
    // resolve without a DTD or schema.
    int status = testsupport::runCommand(
        "cd '" + dir.path() + "' && xmlsec1 --sign --privkey-pem '" + id.files.file("key.pem") + "','" +
            id.files.file("cert.pem") +
            "' --id-attr:Id Racun --id-attr:Id http://uri.etsi.org/01903/v1.1.1#:SignedProperties"
            " --id-attr:Id Predstavitev --output signed.xml template.xml",
        &out);
    EXPECT_EQ(status, 0) << out << templ;
    // A failed signing returns an empty xml, which every caller ASSERTs against.
    if (status != 0) return {};
    // The issuer and serial reported are the ones written into the template, for expectCopied to
    // compare.
    return {testsupport::readFile(dir.file("signed.xml")), id.issuerName, id.serialDecimal};
}

Producer xmlsecProducer() { return {"xmlsec", true, signWithXmlsec}; }

// The component's own signing road through both registered components: the
// certificate named by subject and issuer, in KeyInfo as the schema asks.
SignedInvoice signWithPodpisi(const Identity&, const Order& order, const TempDir& dir) {
    // The unsigned invoice's file name contains č, so the name passes through the component's
    // file-name handling.
    testsupport::writeFile(dir.file("nepodpisan ra\xC4\x8Dun.xml"), order.invoice);
    CLSID clsid;
    Ptr<IRuvel14> component;
    EXPECT_EQ(CLSIDFromProgID(RUVEL14_PROGID, &clsid), S_OK);
    // Reached by ProgID and CoCreateInstance, as a client reaches it. Without an instance the
    // producer gives up.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRuvel14, (void**)component.out()), S_OK);
    if (!component.p) return {};
    Ptr<IRuvel14Prop> prop;
    EXPECT_EQ(component->KreirajLastnostiObjekt(prop.out()), S_OK);
    Bstr file(wide(dir.file("nepodpisan ra\xC4\x8Dun.xml"))), subject(u"Ana Novak"), issuer(u"Invoice Root");
    prop->put_datoteka(file.b);
    // OT_KEYINFO_CERTIFICATE asks for the certificate in KeyInfo. The certificate is chosen by
    // subject and issuer text.
    prop->put_nastavitve(OT_KEYINFO_CERTIFICATE);
    prop->put_cert_Subject(subject.b);
    prop->put_cert_Issuer(issuer.b);
    putProp(prop.p, "signingTime", kSigningTime);
    EXPECT_EQ(prop->put_signaturePolicyImplied(order.policyImplied ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
    for (const PolicyText& p : kPolicy) putProp(prop.p, p.property, p.text);
    Ptr<IRuvel14Result> result;
    EXPECT_EQ(component->Podpisi(prop.p, result.out()), S_OK);
    SHORT napaka = 0;
    // Any code but 1 from Podpisi counts as a failed signing, reported with the code.
    if (!result.p || FAILED(result->get_napaka(&napaka)) || napaka != 1) {
        ADD_FAILURE() << "Podpisi ended with " << napaka;
        return {};
    }
    // Reads a result text as UTF-16 and frees the BSTR. NULL becomes the empty string.
    auto text = [&](HRESULT (STDMETHODCALLTYPE IRuvel14Result::*get)(BSTR*)) {
        BSTR b = nullptr;
        (result.p->*get)(&b);
        std::u16string w = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
        SysFreeString(b);
        return w;
    };
    // The signed text crosses one character per byte of the code page.
    return {morvik::base::utf16ToAnsi(text(&IRuvel14Result::get_xml)),
            morvik::base::utf16ToUtf8(text(&IRuvel14Result::get_x509IssuerName)),
            morvik::base::utf16ToUtf8(text(&IRuvel14Result::get_x509SerialNumber))};
}

Producer podpisiProducer() { return {"podpisi", false, signWithPodpisi}; }

// Lets gtest print the parameter as the producer's name in failure messages.
void PrintTo(const Producer& p, std::ostream* os) { *os << p.name; }

// Two presentations, the second holding an XHTML element with its own namespace declaration.
const std::string kPresentations =
    "<Predstavitve><Predstavitev Id=\"p1\">Ra\xC4\x8Dun 2024-17</Predstavitev><Predstavitev Id=\"p2\"><h:p "
    "xmlns:h=\"http://www.w3.org/1999/xhtml\">100,00 EUR</h:p></Predstavitev></Predstavitve>";

// The invoice has a UTF-8 declaration and a buyer name with non-ASCII letters. Several helpers,
// such as change(xml, "?>", ...), rely on that declaration being there.
std::string invoiceText(const std::string& presentations = kPresentations) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IzdaniRacunEnostavni><Racun Id=\"data\"><GlavaRacuna>"
           "<StevilkaRacuna>2024-17</StevilkaRacuna><Kupec>\xC5\xBDiga \xC4\x8C" "eh</Kupec></GlavaRacuna>"
           "<Znesek>100.00</Znesek></Racun>" + presentations + "</IzdaniRacunEnostavni>";
}

// --- What Preveri gives ------------------------------------------------------

struct Verdict {
    // hr starts as E_FAIL, so a Preveri call that never produced a result does not look like
    // success.
    HRESULT hr = E_FAIL;
    SHORT napaka = 0;
    VARIANT_BOOL implied = 0;
    // Filled from every BSTR property of the result. A NULL becomes kNull.
    std::map<std::string, std::string> texts;  // every text property; "<null>" for NULL
    // Uses at(), so a misspelled property name throws rather than reading as empty.
    std::string operator[](const std::string& name) const { return texts.at(name); }
};

using ResultGet = HRESULT (STDMETHODCALLTYPE IRuvel14Result::*)(BSTR*);
struct ResultText {
    const char* name;
    ResultGet get;
};
// The property list macro calls TEXT_ROW with each property's type and name. Only BSTR rows expand
// to a table entry; SHORT and VARIANT_BOOL rows expand to nothing. kResultTexts therefore holds
// exactly the text getters.
#define TEXT_ROW_BSTR(name) {#name, &IRuvel14Result::get_##name},
#define TEXT_ROW_SHORT(name)
#define TEXT_ROW_VARIANT_BOOL(name)
#define TEXT_ROW(type, name, id) TEXT_ROW_##type(name)
const ResultText kResultTexts[] = {RUVEL14_RESULT_PROPERTIES(TEXT_ROW)};

// Result names in the same order as kPolicy.
const char* const kPolicyResults[] = {"sigPolicyID_Identifier", "sigPolicyID_Description", "sigPolicyID_DocRef",
                                      "sigPolicyID_DigestValue", "sigPolicyID_SPURI"};

// The value preveri stores for a NULL BSTR.
const std::string kNull = "<null>";
// Read by the component and the signing library alike, through the ANSI code page.
const std::string kInvoiceName = "podpisan ra\xC4\x8Dun.xml";

// Every test runs once per producer. Each test gets fresh registrations, certificate stores, a
// component instance and a work directory.
class Preveri : public ::testing::TestWithParam<Producer> {
protected:
    // Shared by every test of the suite. Generating the keys and certificates once keeps them
    // identical across tests.
    static inline Identity* identity = nullptr;
    static void SetUpTestSuite() { identity = new Identity; }
    static void TearDownTestSuite() {
        delete identity;
        identity = nullptr;
    }

    // Registers both libraries and installs the schemas at their default paths. It then puts the
    // root into "ROOT" and the leaf with its private key into "MY", so both producers and the
    // verification find them.
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::string why;
        ASSERT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY, true, &why), S_OK) << why;
        ASSERT_EQ(morvik::com::callRegistrationEntry(RUVEL14_LIBRARY, true, &why), S_OK) << why;
        ASSERT_TRUE(ruvel14::installSchemas(ruvel14::defaultSchemaPaths(), &why)) << why;
        using morvik::crypt::Certificate;
        using morvik::crypt::Store;
        Certificate leaf = Certificate::fromBytes(identity->leaf.der());
        Store::open("ROOT").addCertificate(Certificate::fromBytes(identity->root.cert().der()));
        Store::open("MY").addCertificate(leaf);
        ASSERT_TRUE(Store::open("MY").addPrivateKey(leaf, identity->leaf.key().get()));
        CLSID clsid;
        ASSERT_EQ(CLSIDFromProgID(RUVEL14_PROGID, &clsid), S_OK);
        // main is the component that every preveri call and the Podpisi calls use.
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRuvel14, (void**)main.out()), S_OK);
    }
    void TearDown() override {
        // main is released before CoFreeUnusedLibrariesEx, so that no instance holds the library
        // when unused libraries are freed.
        main.reset();
        CoFreeUnusedLibrariesEx(0, 0);
    }

    // The signed invoice of `order`, as a file of its own.
    SignedInvoice produce(const Order& order) {
        // The producer's text is also written under kInvoiceName in work. Callers that change the
        // text write it again themselves.
        SignedInvoice s = GetParam().sign(*identity, order, work);
        if (!s.xml.empty()) testsupport::writeFile(work.file(kInvoiceName), s.xml);
        return s;
    }

    Verdict preveri(const std::string& file, LONG options = 0) { return preveri(wide(file), options); }
    // Every text property is read, not only those a test looks at, so the NULL checks can cover
    // all of them. The HRESULT of Preveri is kept as it came.
    Verdict preveri(const std::u16string& file, LONG options) {
        Verdict v;
        Ptr<IRuvel14Prop> prop;
        EXPECT_EQ(main->KreirajLastnostiObjekt(prop.out()), S_OK);
        Bstr name(file);
        prop->put_datoteka(name.b);
        prop->put_nastavitve(options);
        Ptr<IRuvel14Result> result;
        v.hr = main->Preveri(prop.p, result.out());
        EXPECT_NE(result.p, nullptr);
        if (!result.p) return v;
        result->get_napaka(&v.napaka);
        result->get_signaturePolicyImplied(&v.implied);
        for (const ResultText& t : kResultTexts) {
            BSTR b = nullptr;
            EXPECT_EQ((result.p->*t.get)(&b), S_OK);
            v.texts[t.name] = b ? utf8(b) : kNull;
            SysFreeString(b);
        }
        return v;
    }

    // The signed values and the certificate fields of an accepted invoice.
    void expectCopied(const Verdict& v, const SignedInvoice& s, bool implied) {
        EXPECT_EQ(v["signingTime"], kSigningTime);
        EXPECT_EQ(v["x509IssuerName"], s.issuerName);
        EXPECT_EQ(v["x509SerialNumber"], s.serialNumber);
        EXPECT_EQ(v.implied, implied ? VARIANT_TRUE : VARIANT_FALSE);
        for (size_t i = 0; i < kPolicy.size(); ++i)
            EXPECT_EQ(v[kPolicyResults[i]], implied ? kNull : kPolicy[i].text) << kPolicyResults[i];
    }

    Ptr<IRuvel14> main;
    TempDir work;
};

}  // namespace

TEST_P(Preveri, AcceptsASignedInvoiceAndCopiesWhatItSigned) {
    struct Case {
        const char* what;
        std::string presentations;
        bool implied;
    } cases[] = {
        {"presentations, policy identifier", kPresentations, false},
        {"no presentations, policy implied", "", true},
        {"empty presentations, policy identifier", "<Predstavitve/>", false},
    };
    // Three rounds cover presentations with an identifier, none with the policy implied, and an
    // empty Predstavitve.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Order order;
        order.invoice = invoiceText(c.presentations);
        order.policyImplied = c.implied;
        SignedInvoice s = produce(order);
        ASSERT_FALSE(s.xml.empty());
        // The outside judge accepts it too.
        std::string out;
        // xmlsec1 verifies the same file against the root, with the same ID attributes used when
        // signing.
        EXPECT_EQ(testsupport::runCommand("xmlsec1 --verify --trusted-pem '" + identity->files.file("root.pem") +
                                              "' --id-attr:Id Racun --id-attr:Id "
                                              "http://uri.etsi.org/01903/v1.1.1#:SignedProperties --id-attr:Id "
                                              "Predstavitev '" + work.file(kInvoiceName) + "'",
                                          &out),
                  0)
            << out;

        Verdict v = preveri(work.file(kInvoiceName));
        EXPECT_EQ(v.hr, S_OK);
        EXPECT_EQ(v.napaka, ruvel14::kSuccess) << v["tekstNapake"];
        EXPECT_EQ(v["tekstNapake"], kNull);
        // Only the signing road fills the xml result.
        EXPECT_EQ(v["xml"], kNull);  // not written on this road
        expectCopied(v, s, c.implied);
        // Certificate record 0 of the signing library.
        EXPECT_EQ(v["cert_Hash"], morvik::base::utf16ToUtf8(morvik::base::ansiToUtf16(identity->leaf.sha1())));
        EXPECT_EQ(v["cert_Status"], "111X");
        EXPECT_NE(v["cert_Subject"].find("Ana Novak"), std::string::npos) << v["cert_Subject"];
        EXPECT_NE(v["cert_Issuer"].find("Invoice Root"), std::string::npos) << v["cert_Issuer"];
        // openssl prints the serial as hex; hexDigits puts the reported serial into the same form.
        EXPECT_EQ(hexDigits(v["cert_SerialNumber"]), identity->serialHex) << v["cert_SerialNumber"];
    }
}

namespace {

const std::string kXadesNs = "http://uri.etsi.org/01903/v1.1.1#";

// The template's reference to the signed properties, taken out of SignedInfo.
void unreferenceSignedProperties(std::string& templ) {
    // With this reference removed, SignedProperties is in the document but no reference of
    // SignedInfo covers it.
    cut(templ, "<ds:Reference URI=\"#SignedPropertiesId\"", "</ds:Reference>");
}
// Without its Id, no reference can reach the body.
void dropBodyId(std::string& xml) { change(xml, "<Racun Id=\"data\">", "<Racun>"); }
void signatureAfterPresentations(std::string& xml) {
    // The signature is moved to the end of the document element, after Predstavitve. Only its
    // position changes, so the signature itself still verifies.
    std::string signature = cut(xml, "<ds:Signature", "</ds:Signature>");
    change(xml, "</IzdaniRacunEnostavni>", signature + "</IzdaniRacunEnostavni>");
}
// What stands first inside ds:Object, before the qualifying properties.
void intoObject(std::string& xml, const std::string& what) { change(xml, "<ds:Object>", "<ds:Object>" + what); }

// Ten levels of ten references each, used in a presentation nobody signed.
void expandingEntities(std::string& xml) {
    // Each level holds ten references to the one below, so e10 expands to 10^10 copies of "ha",
    // which is 2 × 10^10 characters.
    std::string subset = "<!DOCTYPE IzdaniRacunEnostavni [<!ENTITY e0 \"ha\">";
    for (int i = 1; i <= 10; ++i) {
        subset += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) subset += "&e" + std::to_string(i - 1) + ";";
        subset += "\">";
    }
    // The internal subset must follow the XML declaration, so it is placed right after "?>".
    change(xml, "?>", "?>\n" + subset + "]>");
    // The expansion sits in a new presentation with no reference pointing to it.
    change(xml, "<Predstavitve>", "<Predstavitve><Predstavitev Id=\"e\">&e10;</Predstavitev>");
}

const std::string kForgedTime = "2000-01-01T00:00:00.000Z";

// exact compares the whole text. prefix is used for the "Error at file …" messages. fromLibrary
// accepts any non-empty text. none expects NULL.
enum class Text { exact, prefix, fromLibrary, none };

}  // namespace

// Each finding with its code, text and HRESULT; the reference check's code
// overwrites the signing library's, a failed validation ends the road.
TEST_P(Preveri, FindingsAndWhichCodeWins) {
    const std::string file = work.file(kInvoiceName);
    const std::string atFile = "Error at file " + file;
    // beforeSigning changes the template and afterSigning the signed text. certCopied says whether
    // the signing library's certificate record reached the result, and valuesCopied whether the
    // signed properties' values did.
    struct Case {
        const char* what;
        std::function<void(std::string&)> beforeSigning;  // a change of the template
        std::function<void(std::string&)> afterSigning;
        LONG options;
        HRESULT hr;
        SHORT napaka;
        Text kind;
        std::string text;
        bool certCopied;  // certificate record 0 of the signing library
        bool valuesCopied;
    } cases[] = {
        {"changed invoice body", nullptr, [](std::string& xml) { change(xml, "<Znesek>100.00", "<Znesek>100.01"); },
         0, S_OK, -12, Text::fromLibrary, "", true, true},
        {"signed properties not referenced", unreferenceSignedProperties, nullptr, 0, S_OK, ruvel14::kNotCovered,
         Text::exact, "'SignedProperties' element not signed", true, false},
        {"decoy reference to the signed properties inside the object", unreferenceSignedProperties,
         [](std::string& xml) {
             // The decoy Reference sits inside ds:Object, where it is signed content rather than
             // part of SignedInfo, so it must not count as covering SignedProperties.
             intoObject(xml, "<ds:Reference URI=\"#SignedPropertiesId\"><ds:DigestMethod "
                             "Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue>"
                             "q83vEjRWeJCrze8SNFZ4kKvN7xI=</ds:DigestValue></ds:Reference>");
         },
         0x1, S_OK, ruvel14::kNotCovered, Text::exact, "'SignedProperties' element not signed", true, false},
        {"body without its Id", nullptr, dropBodyId, 0, S_OK, ruvel14::kNotCovered, Text::exact,
         "'Racun' element not signed", false, false},
        {"neither covered", unreferenceSignedProperties, dropBodyId, 0, S_OK, ruvel14::kNotCovered, Text::exact,
         "'Racun' element nor 'SignedProperties' element not signed", false, false},
        {"a presentation carrying the body's Id", nullptr,
         [](std::string& xml) {
             // A second element with Id "data" makes the reference ambiguous, so the body is not
             // counted as signed.
             change(xml, "<Predstavitve>", "<Predstavitve><Predstavitev Id=\"data\">100,00 EUR</Predstavitev>");
         },
         0, S_OK, ruvel14::kNotCovered, Text::exact,
         "'Racun' element not signed; more than one element carries the Id 'data'", true, false},
        {"an attribute declared as an ID carrying the body's Id", nullptr,
         [](std::string& xml) {
             // The ATTLIST makes ref an ID attribute, so its value "data" also competes for the
             // body's Id.
             change(xml, "?>", "?>\n<!DOCTYPE IzdaniRacunEnostavni [<!ATTLIST Predstavitev ref ID #IMPLIED>]>");
             change(xml, "<Predstavitve>", "<Predstavitve><Predstavitev Id=\"p0\" ref=\"data\">1,00 EUR</Predstavitev>");
         },
         0x1, S_OK, ruvel14::kNotCovered, Text::exact,
         "'Racun' element not signed; more than one element carries the Id 'data'", true, false},
        {"signed body moved into the object, a forged one in its place", nullptr,
         [](std::string& xml) {
             // The genuine body moves into ds:Object, where its digest still matches, and a forged
             // body takes its place. With two elements carrying Id "data", the body is not counted
             // as signed.
             std::string body = cut(xml, "<Racun", "</Racun>");
             change(xml, "<ds:Signature", "<Racun Id=\"data\"><Znesek>1.00</Znesek></Racun><ds:Signature");
             intoObject(xml, body);
         },
         0x1, S_OK, ruvel14::kNotCovered, Text::exact,
         "'Racun' element not signed; more than one element carries the Id 'data'", true, false},
        {"forged signed properties with the signed one's Id first", nullptr,
         [](std::string& xml) {
             // The forged SignedProperties comes first in document order and carries the signed
             // one's Id. A lookup that takes the first element with that Id would read the forged
             // signing time.
             change(xml, "<ds:Object>",
                    "<ds:Object><xds:QualifyingProperties xmlns:xds=\"" + kXadesNs +
                        "\" Target=\"#SignatureId\"><xds:SignedProperties Id=\"SignedPropertiesId\">"
                        "<xds:SignedSignatureProperties><xds:SigningTime>" + kForgedTime +
                        "</xds:SigningTime></xds:SignedSignatureProperties></xds:SignedProperties>"
                        "</xds:QualifyingProperties></ds:Object><ds:Object>");
         },
         0x1, S_OK, ruvel14::kNotCovered, Text::exact,
         "'SignedProperties' element not signed; more than one element carries the Id 'SignedPropertiesId'", true,
         false},
        {"values outside the signed properties are not read", nullptr,
         [](std::string& xml) {
             // Look-alike elements inside ds:Object must be ignored. The values reported are still
             // the signed ones.
             intoObject(xml, "<ds:X509IssuerName>CN=Forged</ds:X509IssuerName><ds:X509SerialNumber>1"
                             "</ds:X509SerialNumber><xds:SigningTime xmlns:xds=\"" + kXadesNs + "\">" +
                                 kForgedTime + "</xds:SigningTime>");
         },
         0x1, S_OK, ruvel14::kSuccess, Text::none, "", true, true},
        {"signature after the presentations", nullptr, signatureAfterPresentations, 0, S_FALSE,
         ruvel14::kXmlProblem, Text::prefix, atFile, false, false},
        {"signature after the presentations, schemas skipped", nullptr, signatureAfterPresentations, 0x1, S_OK,
         ruvel14::kSuccess, Text::none, "", true, true},
        {"a second KeyInfo child", nullptr,
         [](std::string& xml) { change(xml, "</ds:X509Data>", "</ds:X509Data><ds:KeyName>Ana</ds:KeyName>"); }, 0,
         S_FALSE, ruvel14::kXmlProblem, Text::prefix, atFile, false, false},
        {"a second certificate", nullptr,
         [](std::string& xml) {
             std::string cert = cut(xml, "<ds:X509Certificate>", "</ds:X509Certificate>");
             change(xml, "</ds:X509Data>", cert + cert + "</ds:X509Data>");
         },
         0, S_FALSE, ruvel14::kXmlProblem, Text::prefix, atFile, false, false},
        {"unsigned properties beside the signed ones", nullptr,
         [](std::string& xml) {
             change(xml, "</xds:QualifyingProperties>", "<xds:UnsignedProperties/></xds:QualifyingProperties>");
         },
         0, S_FALSE, ruvel14::kXmlProblem, Text::prefix, atFile, false, false},
        {"entities expanding without bound", nullptr, expandingEntities, 0, S_FALSE, ruvel14::kXmlProblem,
         Text::prefix, atFile, false, false},
        {"entities expanding without bound, schemas skipped", nullptr, expandingEntities, 0x1, S_OK,
         ruvel14::kXmlProblem, Text::fromLibrary, "", false, false},
        {"not well-formed", nullptr, [](std::string& xml) { xml.resize(xml.size() - 10); }, 0, S_FALSE,
         ruvel14::kXmlProblem, Text::prefix, atFile, false, false},
        // The re-read's -7 keeps the library's message.
        {"not well-formed, schemas skipped", nullptr, [](std::string& xml) { xml.resize(xml.size() - 10); }, 0x1,
         S_OK, ruvel14::kXmlProblem, Text::fromLibrary, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A producer that writes its own template has the change made to the
        // signed text instead: the library then finds SignedInfo changed, and
        // the reference check's finding still overwrites its code.
        const bool changeSigned = c.beforeSigning && !GetParam().editsTemplate;
        Order order;
        order.invoice = invoiceText();
        if (!changeSigned) order.editTemplate = c.beforeSigning;
        SignedInvoice s = produce(order);
        ASSERT_FALSE(s.xml.empty());
        // For such a producer the change falls inside SignedInfo, which the library then finds
        // altered, and afterSigning may follow.
        if (changeSigned) c.beforeSigning(s.xml);
        if (c.afterSigning) c.afterSigning(s.xml);
        testsupport::writeFile(file, s.xml);

        Verdict v = preveri(file, c.options);
        EXPECT_EQ(v.hr, c.hr);
        EXPECT_EQ(v.napaka, c.napaka) << v["tekstNapake"];
        // Which text check applies depends on kind.
        switch (c.kind) {
        case Text::exact: EXPECT_EQ(v["tekstNapake"], c.text); break;
        case Text::prefix: EXPECT_EQ(v["tekstNapake"].rfind(c.text, 0), 0u) << v["tekstNapake"]; break;
        case Text::fromLibrary:
            EXPECT_NE(v["tekstNapake"], kNull);
            EXPECT_NE(v["tekstNapake"], "");
            break;
        case Text::none: EXPECT_EQ(v["tekstNapake"], kNull); break;
        }
        // cert_Status is set only when the library's certificate record was copied into the
        // result.
        EXPECT_EQ(v["cert_Status"] != kNull, c.certCopied) << v["cert_Status"];
        if (c.valuesCopied) {
            expectCopied(v, s, false);
        } else {
            // When values are not copied, none of the three may appear, not even partly.
            for (const char* name : {"signingTime", "x509IssuerName", "x509SerialNumber"}) EXPECT_EQ(v[name], kNull);
        }
    }
}

// A missing element of the check: -7 with its text; the values before it
// are copied all the same, also when the library found the digest changed.
TEST_P(Preveri, MissingElementsOfTheCheck) {
    // Each element is renamed in a copy of one signed invoice. Schemas are skipped (0x1) so the
    // renamed element gets past validation and reaches the check.
    const std::string file = work.file(kInvoiceName);
    struct Case {
        const char* tag;
        const char* from;  // renamed from here on
        const char* text;
        bool signingTimeCopied;
    } cases[] = {
        {"Racun", "", "'Racun' element not found", false},
        {"ds:Signature", "", "'Signature' element not found", false},
        {"xds:SignedProperties", "", "'SignedProperties' element not found", false},
        {"xds:SigningTime", "", "'SigningTime' element not found", false},
        {"ds:X509IssuerName", "", "'X509IssuerName' element not found", true},
        {"ds:X509SerialNumber", "", "'X509SerialNumber' element not found", true},
        {"xds:SignaturePolicyIdentifier", "", "'SignaturePolicyIdentifier' element not found", true},
        {"xds:SigPolicyId", "", "'SignaturePolicyImplied' element nor 'SigPolicyId' element not found", true},
        {"xds:Identifier", "", "'Identifier' element not found", true},
        {"xds:Description", "<xds:SigPolicyId>", "'Description' element not found", true},
        {"xds:DocumentationReference", "", "'DocumentationReference' element not found", true},
        {"xds:DigestValue", "<xds:SigPolicyHash>", "'DigestValue' element not found", true},
        {"xds:SPURI", "", "'SPURI' element not found", true},
    };
    Order order;
    order.invoice = invoiceText();
    // Signed once and shared by every case, since each case works on a copy.
    const SignedInvoice s = produce(order);
    ASSERT_FALSE(s.xml.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        std::string xml = s.xml;
        renameElement(xml, c.tag, c.from);
        testsupport::writeFile(file, xml);
        Verdict v = preveri(file, 0x1);
        EXPECT_EQ(v.hr, S_OK);
        EXPECT_EQ(v.napaka, ruvel14::kXmlProblem);
        EXPECT_EQ(v["tekstNapake"], c.text);
        // signingTime is copied only when the missing element comes after SigningTime in the
        // check. For the first four rows it stays NULL.
        EXPECT_EQ(v["signingTime"], c.signingTimeCopied ? kSigningTime : kNull);
    }
}

// Only the three configured schemas: a missing one fails the validation, a
// schema location in the invoice is not followed, an outside DTD not loaded.
TEST_P(Preveri, ValidationReadsOnlyTheConfiguredSchemas) {
    const std::string file = work.file(kInvoiceName);
    // An invoice naming a schema that allows anything is still judged by ours.
    testsupport::writeFile(work.file("anything.xsd"),
                           "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element "
                           "name=\"IzdaniRacunEnostavni\"><xs:complexType><xs:sequence><xs:any processContents=\"skip\" "
                           "minOccurs=\"0\" maxOccurs=\"unbounded\"/></xs:sequence></xs:complexType></xs:element>"
                           "</xs:schema>");
    Order order;
    order.invoice = invoiceText();
    // xsi:noNamespaceSchemaLocation names a schema that allows anything. The result must still
    // follow the configured schema.
    change(order.invoice, "<IzdaniRacunEnostavni>",
           "<IzdaniRacunEnostavni xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:noNamespaceSchemaLocation=\"" + work.file("anything.xsd") + "\">");
    const SignedInvoice s = produce(order);
    ASSERT_FALSE(s.xml.empty());
    // The DOCTYPE points at this server. No request may arrive, in the valid round or the invalid
    // one.
    testpki::HttpServer server;
    for (bool valid : {true, false}) {
        SCOPED_TRACE(valid ? "valid" : "signature after the presentations");
        std::string xml = s.xml;
        // In the invalid round the configured schema must still refuse the moved signature, which
        // shows the invoice's schema location was not followed.
        if (!valid) signatureAfterPresentations(xml);
        change(xml, "?>", "?>\n<!DOCTYPE IzdaniRacunEnostavni SYSTEM \"" + server.url("/invoice.dtd") + "\">");
        testsupport::writeFile(file, xml);
        Verdict v = preveri(file);
        EXPECT_EQ(v.hr, valid ? S_OK : S_FALSE);
        EXPECT_EQ(v.napaka, valid ? ruvel14::kSuccess : ruvel14::kXmlProblem) << v["tekstNapake"];
    }
    EXPECT_TRUE(server.requests().empty());

    testsupport::writeFile(file, s.xml);
    const ruvel14::SchemaPaths paths = ruvel14::defaultSchemaPaths();
    // Each configured schema is moved away in turn. Validation must then fail before the library
    // is called, and with schemas skipped the same file is accepted.
    for (const std::string& schema : {paths.invoice, paths.signature, paths.xades}) {
        SCOPED_TRACE(schema);
        // Putting the file back is ASSERTed, since a schema left away would break every later
        // test.
        ASSERT_EQ(std::rename(schema.c_str(), (schema + ".away").c_str()), 0);
        Verdict v = preveri(file);
        EXPECT_EQ(v.hr, S_FALSE);
        EXPECT_EQ(v.napaka, ruvel14::kXmlProblem);
        EXPECT_NE(v["tekstNapake"], kNull);
        EXPECT_EQ(v["cert_Status"], kNull);  // the library was not called
        ASSERT_EQ(std::rename((schema + ".away").c_str(), schema.c_str()), 0);
        v = preveri(file, 0x1);  // skipped, the schemas are not needed
        EXPECT_EQ(v.napaka, ruvel14::kSuccess) << v["tekstNapake"];
    }
}

// Schema settings that cannot be read fail the validation with a text: the
// default paths may hold other files than the configured ones.
TEST_P(Preveri, UnreadableSchemaSettingsFailTheValidation) {
    Order order;
    order.invoice = invoiceText();
    ASSERT_FALSE(produce(order).xml.empty());
    // The registry database is moved away together with its -wal and -shm side files, if they
    // exist, and replaced by 8192 'x' bytes that cannot be read.
    const std::string db = morvik::com::Registry::databasePath();
    for (const char* side : {"", "-wal", "-shm"}) std::rename((db + side).c_str(), (db + side + ".away").c_str());
    testsupport::writeFile(db, std::string(8192, 'x'));
    Verdict v = preveri(work.file(kInvoiceName));
    // The files are restored before any check, so a failure cannot leave the registry broken for
    // later tests.
    for (const char* side : {"", "-wal", "-shm"}) std::rename((db + side + ".away").c_str(), (db + side).c_str());
    EXPECT_EQ(v.hr, S_FALSE);
    EXPECT_EQ(v.napaka, ruvel14::kXmlProblem);
    EXPECT_NE(v["tekstNapake"].find("The schema settings could not be read from " + db), std::string::npos)
        << v["tekstNapake"];
    EXPECT_EQ(v["cert_Status"], kNull);  // the library was not called
}

// The activation's failure comes back unchanged, the result keeps 777.
TEST_P(Preveri, SigningLibraryThatCannotBeActivated) {
    Order order;
    order.invoice = invoiceText();
    ASSERT_FALSE(produce(order).xml.empty());
    const std::string file = work.file(kInvoiceName);
    // Both rounds, with and without schemas, must report the activation failure the same way.
    for (LONG options : {0, 0x1}) {
        SCOPED_TRACE(options);
        std::string why;
        ASSERT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY, false, &why), S_OK) << why;
        CLSID clsid;
        // The failure Preveri must return is the same one a client's ProgID lookup gets.
        const HRESULT notRegistered = CLSIDFromProgID(VELDORAN_PROGID, &clsid);
        ASSERT_TRUE(FAILED(notRegistered));
        Verdict v = preveri(file, options);
        EXPECT_EQ(v.hr, notRegistered);
        EXPECT_EQ(v.napaka, ruvel14::kRunning);
        // The result keeps its initial running code, and every text stays NULL.
        for (const auto& [name, text] : v.texts) EXPECT_EQ(text, kNull) << name;

        // Registered, but its library file is gone.
        ASSERT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY, true, &why), S_OK) << why;
        std::unique_ptr<morvik::com::Registry> r;
        ASSERT_EQ(morvik::com::Registry::open(r), morvik::com::ERROR_SUCCESS);
        // After registering again, the InprocServer32 default value is pointed at a file that does
        // not exist. The class is registered, but its library cannot load.
        ASSERT_EQ(r->setValue("HKCR\\CLSID\\" + morvik::com::guidToString(CLSID_Veldoran) + "\\InprocServer32", "",
                              morvik::com::RegValue::string(work.file("missing.so"))),
                  morvik::com::ERROR_SUCCESS);
        // The registry is closed before CoCreateInstance reads it.
        r.reset();
        IUnknown* none = nullptr;
        const HRESULT notLoaded = CoCreateInstance(CLSID_Veldoran, nullptr, CLSCTX_ALL, IID_IVeldoran, (void**)&none);
        ASSERT_TRUE(FAILED(notLoaded));
        v = preveri(file, options);
        EXPECT_EQ(v.hr, notLoaded);
        EXPECT_EQ(v.napaka, ruvel14::kRunning);
        // Registering again restores the real library path for the next round and the next test.
        ASSERT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY, true, &why), S_OK) << why;
    }
}

// The signed properties must name the certificate that signed: xmlsec1
// signs templates whose signing certificate names another one (the
// signature itself stays valid), and equivalent spellings of the same
// certificate's issuer and serial are accepted.
using SigningCertificateBinding = Preveri;

TEST_P(SigningCertificateBinding, SignedPropertiesNameTheCertificateThatSigned) {
    const Identity& id = *identity;
    const std::string rootPem = "'" + id.files.file("root.pem") + "'";
    const std::string rootDigest = commandOutput("openssl x509 -in " + rootPem +
                                                 " -outform DER | openssl dgst -sha1 -binary | openssl base64 -A");
    // The root's serial in decimal, used as the serial of a certificate other than the signer.
    std::string rootSerial = commandOutput("openssl x509 -in " + rootPem + " -noout -serial");
    rootSerial = decimalOf(rootSerial.substr(rootSerial.find('=') + 1));
    std::string nextSerial = id.serialDecimal;
    // Adds one to the decimal serial. Nines become zeros and carry leftwards, and a new leading 1
    // is added when every digit was 9: "199" → "200", "99" → "100".
    for (size_t i = nextSerial.size(); i-- > 0;) {
        if (nextSerial[i] != '9') {
            ++nextSerial[i];
            break;
        }
        nextSerial[i] = '0';
        if (i == 0) nextSerial.insert(0, "1");
    }
    const std::string digestIn = "<xds:DigestValue>" + id.certDigest + "</xds:DigestValue>";
    const std::string serialIn = "<ds:X509SerialNumber>" + id.serialDecimal + "</ds:X509SerialNumber>";
    const std::string issuerIn = "<ds:X509IssuerName>" + id.issuerName + "</ds:X509IssuerName>";
    // The two texts name which part of SigningCertificate failed to match the signer.
    const std::string kDigestDiffers =
        "'SigningCertificate' element names another certificate than the one that signed ('CertDigest' differs)";
    const std::string kIssuerSerialDiffers =
        "'SigningCertificate' element names another certificate than the one that signed ('IssuerSerial' differs)";
    const std::string issuerSerialIn = "<xds:IssuerSerial>" + issuerIn + serialIn + "</xds:IssuerSerial>";
    const std::string sha1Method = "<xds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"";
    // A decoy IssuerName and serial in an element of its own before xds:Cert. Only the signing
    // certificate's own IssuerSerial may be read.
    const std::string decoy = "<xds:Decoy><ds:X509IssuerName>CN=Forged</ds:X509IssuerName><ds:X509SerialNumber>" +
                              rootSerial + "</ds:X509SerialNumber></xds:Decoy>";
    // An IssuerSerial in another namespace, naming the root's serial. It must not be taken for the
    // XAdES one.
    const std::string otherIssuerSerial = "<o:IssuerSerial xmlns:o=\"urn:other\">" + issuerIn +
                                          "<ds:X509SerialNumber>" + rootSerial + "</ds:X509SerialNumber></o:IssuerSerial>";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> changes;  // of the template
        SHORT napaka;
        std::string text;  // empty: none
        // When schemaValid is false, the case is run only with the schemas skipped.
        bool schemaValid = true;  // else only with the schemas skipped
    };
    std::vector<Case> cases = {
        {"another certificate altogether (the root's)",
         {{digestIn, "<xds:DigestValue>" + rootDigest + "</xds:DigestValue>"},
          {serialIn, "<ds:X509SerialNumber>" + rootSerial + "</ds:X509SerialNumber>"}},
         ruvel14::kNotCovered, kDigestDiffers},
        {"the digest of another certificate", {{digestIn, "<xds:DigestValue>" + rootDigest + "</xds:DigestValue>"}},
         ruvel14::kNotCovered, kDigestDiffers},
        {"the right digest under another digest method",
         {{"<xds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"",
           "<xds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\""}},
         ruvel14::kNotCovered, kDigestDiffers},
        {"another serial", {{serialIn, "<ds:X509SerialNumber>" + nextSerial + "</ds:X509SerialNumber>"}},
         ruvel14::kNotCovered, kIssuerSerialDiffers},
        {"another issuer", {{issuerIn, "<ds:X509IssuerName>CN=Other Root,O=Morvik,C=SI</ds:X509IssuerName>"}},
         ruvel14::kNotCovered, kIssuerSerialDiffers},
        {"the issuer in the other order and letter case, the serial with leading zeros",
         {{issuerIn, "<ds:X509IssuerName>c=si, o=morvik, cn=invoice root</ds:X509IssuerName>"},
          {serialIn, "<ds:X509SerialNumber> 00" + id.serialDecimal + " </ds:X509SerialNumber>"}},
         ruvel14::kSuccess, ""},
        {"the signer's digest under a method nobody supports",
         {{sha1Method, "<xds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#md5\""}},
         ruvel14::kNotCovered,
         "'CertDigest' element names a digest method that is not supported: "
         "'http://www.w3.org/2001/04/xmldsig-more#md5' (supported: SHA-1, SHA-224, SHA-256, SHA-384, SHA-512)"},
        // With the schemas skipped, nothing else in the signing certificate
        // stands in for its IssuerSerial, and the values reported are its own.
        {"no IssuerSerial", {{issuerSerialIn, ""}}, ruvel14::kXmlProblem, "'IssuerSerial' element not found", false},
        {"no IssuerSerial, the digest of another certificate",
         {{issuerSerialIn, ""}, {digestIn, "<xds:DigestValue>" + rootDigest + "</xds:DigestValue>"}},
         ruvel14::kNotCovered, kDigestDiffers, false},
        {"IssuerSerial in another namespace naming another certificate with its digest",
         {{issuerSerialIn, otherIssuerSerial}, {digestIn, "<xds:DigestValue>" + rootDigest + "</xds:DigestValue>"}},
         ruvel14::kNotCovered, kDigestDiffers, false},
        {"IssuerSerial in another namespace", {{issuerSerialIn, otherIssuerSerial}}, ruvel14::kXmlProblem,
         "'IssuerSerial' element not found", false},
        {"another issuer and serial before the signing certificate's own", {{"<xds:Cert>", decoy + "<xds:Cert>"}},
         ruvel14::kSuccess, "", false},
    };
    // The signer's digest under each method a CertDigest may name besides
    // the SHA-1 of our template.
    for (const auto& [name, uri] : std::vector<std::pair<std::string, std::string>>{
             {"sha224", "http://www.w3.org/2001/04/xmldsig-more#sha224"},
             {"sha256", "http://www.w3.org/2001/04/xmlenc#sha256"},
             {"sha384", "http://www.w3.org/2001/04/xmldsig-more#sha384"},
             {"sha512", "http://www.w3.org/2001/04/xmlenc#sha512"}}) {
        const std::string digest = commandOutput("openssl x509 -in '" + id.files.file("cert.pem") +
                                                 "' -outform DER | openssl dgst -" + name +
                                                 " -binary | openssl base64 -A");
        cases.push_back({"the signer's digest under another method",
                         {{sha1Method, "<xds:DigestMethod Algorithm=\"" + uri + "\""},
                          {digestIn, "<xds:DigestValue>" + digest + "</xds:DigestValue>"}},
                         ruvel14::kSuccess,
                         ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Order order;
        order.invoice = invoiceText();
        // The lambda captures c by reference and is used only by this iteration's produce call.
        order.editTemplate = [&c](std::string& templ) {
            for (const auto& [from, to] : c.changes) change(templ, from, to);
        };
        SignedInvoice s = produce(order);
        ASSERT_FALSE(s.xml.empty());
        // The signature itself is valid: the outside judge accepts it.
        std::string out;
        EXPECT_EQ(testsupport::runCommand("xmlsec1 --verify --trusted-pem " + rootPem +
                                              " --id-attr:Id Racun --id-attr:Id "
                                              "http://uri.etsi.org/01903/v1.1.1#:SignedProperties --id-attr:Id "
                                              "Predstavitev '" + work.file(kInvoiceName) + "'",
                                          &out),
                  0)
            << out;
        // Each case runs with the schemas and without them, unless the schema would refuse it.
        for (LONG options : {0, 0x1}) {
            if (!c.schemaValid && options == 0) continue;
            SCOPED_TRACE(options);
            Verdict v = preveri(work.file(kInvoiceName), options);
            EXPECT_EQ(v.hr, S_OK);
            EXPECT_EQ(v.napaka, c.napaka) << v["tekstNapake"];
            EXPECT_EQ(v["tekstNapake"], c.text.empty() ? kNull : c.text);
            // The signer as the library reports it, whatever the properties say.
            EXPECT_EQ(v["cert_Hash"], morvik::base::utf16ToUtf8(morvik::base::ansiToUtf16(id.leaf.sha1())));
            // Nothing of properties that name another certificate is reported.
            EXPECT_EQ(v["signingTime"], c.napaka == ruvel14::kSuccess ? kSigningTime : kNull);
            EXPECT_EQ(v["x509SerialNumber"] == kNull, c.napaka != ruvel14::kSuccess);
            if (c.napaka == ruvel14::kSuccess) {
                // The values of the signing certificate's own IssuerSerial.
                EXPECT_EQ(v["x509IssuerName"].find("Forged"), std::string::npos) << v["x509IssuerName"];
                std::string serial = v["x509SerialNumber"];
                // Leading spaces and zeros are stripped, and the text up to the next space is
                // compared. This covers the " 00<serial> " spelling.
                serial.erase(0, serial.find_first_not_of(" 0"));
                EXPECT_EQ(serial.substr(0, serial.find(' ')), id.serialDecimal);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OutsideSigner, SigningCertificateBinding, ::testing::Values(xmlsecProducer()),
                         [](const ::testing::TestParamInfo<Producer>& p) { return p.param.name; });

// With the schemas skipped, what the check counts as signed must be what a
// reader of the invoice sees: the document element's own Racun and the
// signed properties that qualify the signature, each taken whole by its
// reference. xmlsec1 signs each forged shape (or the genuine invoice that
// is then rearranged); the schemas refuse all of them.
using WhatIsSigned = Preveri;

TEST_P(WhatIsSigned, RacunAndSignedPropertiesCoveredWholeWhereAReaderFindsThem) {
    const std::string file = work.file(kInvoiceName);
    const std::string xpath = "http://www.w3.org/TR/1999/REC-xpath-19991116";
    const std::string filter2 = "http://www.w3.org/2002/06/xmldsig-filter2";
    // Inserts the given Transforms into the reference with that URI, so xmlsec1 digests only what
    // the transforms select.
    auto transformed = [](const std::string& uri, const std::string& transforms) {
        return [=](std::string& templ) {
            change(templ, "<ds:Reference URI=\"" + uri + "\">",
                   "<ds:Reference URI=\"" + uri + "\"><ds:Transforms>" + transforms + "</ds:Transforms>");
        };
    };
    auto xpathTransform = [&](const std::string& expression) {
        return "<ds:Transform Algorithm=\"" + xpath + "\"><ds:XPath>" + expression + "</ds:XPath></ds:Transform>";
    };
    // Each change alters only nodes the transforms leave out, so the signature still verifies.
    auto amountsChanged = [](std::string& xml) { change(xml, "<Znesek>100.00", "<Znesek>900.00"); };
    auto amountsAndRecipientChanged = [](std::string& xml) {
        change(xml, "<Znesek>100.00", "<Znesek>900.00");
        change(xml, "<Kupec>", "<Kupec>Forged ");
    };
    // A complete forged body without an Id, placed where a reader finds the invoice.
    const std::string changedBody = "<Racun><GlavaRacuna><StevilkaRacuna>2024-17</StevilkaRacuna><Kupec>Forged"
                                    "</Kupec></GlavaRacuna><Znesek>900.00</Znesek></Racun>";
    const std::string partly = "'Racun' element not signed; the reference to 'Racun' may select only a part of it";
    struct Case {
        const char* what;
        std::function<void(std::string&)> beforeSigning;  // of the template
        std::function<void(std::string&)> afterSigning;
        SHORT napaka;  // with the schemas skipped
        std::string text;
        // Defaults to false, since the schemas allow no Transforms and refuse every forged shape.
        bool schemaValid = false;  // the schemas allow no Transforms
    } cases[] = {
        {"genuine", nullptr, nullptr, ruvel14::kSuccess, kNull, true},
        {"canonicalisation transforms only", transformed("#data", "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/"
                                                                  "xml-exc-c14n#\"/>"),
         nullptr, ruvel14::kSuccess, kNull},
        {"XPath false()", transformed("#data", xpathTransform("false()")), amountsAndRecipientChanged,
         ruvel14::kNotCovered, partly},
        {"XPath keeping only the header", transformed("#data", xpathTransform("ancestor-or-self::GlavaRacuna")),
         amountsChanged, ruvel14::kNotCovered, partly},
        {"XPath dropping the amounts", transformed("#data", xpathTransform("not(ancestor-or-self::Znesek)")),
         amountsChanged, ruvel14::kNotCovered, partly},
        {"XPath Filter 2.0 subtracting the total",
         transformed("#data", "<ds:Transform Algorithm=\"" + filter2 + "\"><f:XPath xmlns:f=\"" + filter2 +
                                  "\" Filter=\"subtract\">//Znesek</f:XPath></ds:Transform>"),
         amountsChanged, ruvel14::kNotCovered, partly},
        {"XPath false() over the signed properties", transformed("#SignedPropertiesId", xpathTransform("false()")),
         [](std::string& xml) { change(xml, kSigningTime, kForgedTime); }, ruvel14::kNotCovered,
         "'SignedProperties' element not signed; the reference to 'SignedProperties' may select only a part of it"},
        {"the signed Racun in a wrapper before a changed one", nullptr,
         [&](std::string& xml) {
             std::string body = cut(xml, "<Racun", "</Racun>");
             change(xml, "<ds:Signature", "<Ovoj>" + body + "</Ovoj>" + changedBody + "<ds:Signature");
         },
         ruvel14::kNotCovered, "'Racun' element not signed"},
        {"a second Racun after the first", nullptr,
         [&](std::string& xml) { change(xml, "</Racun>", "</Racun>" + changedBody); }, ruvel14::kNotCovered,
         "'Racun' element not signed; the invoice holds more than one 'Racun' element"},
        {"another root element", nullptr, [](std::string& xml) { renameElement(xml, "IzdaniRacunEnostavni"); },
         ruvel14::kXmlProblem, "'IzdaniRacunEnostavni' element is not the document element"},
        {"SignedProperties outside QualifyingProperties", nullptr,
         [](std::string& xml) {
             std::string properties = cut(xml, "<xds:SignedProperties", "</xds:SignedProperties>");
             change(properties, "<xds:SignedProperties", "<xds:SignedProperties xmlns:xds=\"" + kXadesNs + "\"");
             change(xml, "</xds:QualifyingProperties>", "</xds:QualifyingProperties>" + properties);
         },
         ruvel14::kXmlProblem, "'SignedProperties' element not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Order order;
        order.invoice = invoiceText();
        order.editTemplate = c.beforeSigning;
        SignedInvoice s = produce(order);
        ASSERT_FALSE(s.xml.empty());
        if (c.afterSigning) c.afterSigning(s.xml);
        testsupport::writeFile(file, s.xml);
        // The signature itself still verifies: only the check can tell.
        Verdict v = preveri(file, 0x1);
        EXPECT_EQ(v.hr, S_OK);
        EXPECT_EQ(v.napaka, c.napaka) << v["tekstNapake"];
        EXPECT_EQ(v["tekstNapake"], c.text);
        EXPECT_EQ(v["cert_Status"], "111X");
        EXPECT_EQ(v["signingTime"], c.napaka == ruvel14::kSuccess ? kSigningTime : kNull);
        // The schemas refuse every shape but the genuine one.
        v = preveri(file);
        EXPECT_EQ(v.hr, c.schemaValid ? S_OK : S_FALSE);
        EXPECT_EQ(v.napaka, c.schemaValid ? ruvel14::kSuccess : ruvel14::kXmlProblem) << v["tekstNapake"];
    }
}

// The signing library verifies the very file the component checks, also
// under a name the ANSI code page cannot spell (run again under 1252 by
// ctest): beside it, the file the code page would make of that name holds
// the genuine invoice, and this one a changed total. A name that no file
// name can carry is refused on both roads, never read as another.
TEST_P(WhatIsSigned, TheLibraryVerifiesTheFileTheComponentReads) {
    Order order;
    order.invoice = invoiceText();
    const SignedInvoice s = produce(order);
    ASSERT_FALSE(s.xml.empty());
    std::string forged = s.xml;
    change(forged, "<Znesek>100.00", "<Znesek>900.00");
    int spelledOtherwise = 0;
    // One name has a character outside the BMP, one has only č, and one has š, ć and €. At least
    // one of them must change through the ANSI code page.
    for (const std::u16string name : {u"ra\u010Dun\U0001F600.xml", u"ra\u010Dun.xml", u"\u0161\u0107\u20AC.xml"}) {
        const std::string utf8Name = morvik::base::utf16ToUtf8(name);
        // What the name becomes through the code page.
        const std::string decoy = morvik::base::utf16ToUtf8(morvik::base::ansiToUtf16(morvik::base::utf16ToAnsi(name)));
        SCOPED_TRACE(utf8Name + " beside " + decoy);
        if (decoy != utf8Name) {
            ++spelledOtherwise;
            testsupport::writeFile(work.file(decoy), s.xml);
        }
        // The file under the real name holds a changed total, so a verification that read the
        // converted name would find a valid signature.
        testsupport::writeFile(work.file(utf8Name), forged);
        for (LONG options : {0, 0x1}) {
            Verdict v = preveri(work.file(utf8Name), options);
            EXPECT_EQ(v.hr, S_OK);
            // -12 shows that the library verified the forged file itself.
            EXPECT_EQ(v.napaka, -12) << v["tekstNapake"];  // the changed digest of this file
        }
        // Alone and genuine, it verifies.
        if (decoy != utf8Name) std::remove(work.file(decoy).c_str());
        testsupport::writeFile(work.file(utf8Name), s.xml);
        Verdict v = preveri(work.file(utf8Name), 0);
        EXPECT_EQ(v.napaka, ruvel14::kSuccess) << v["tekstNapake"];
        std::remove(work.file(utf8Name).c_str());
    }
    // At least one name must differ through the code page in use, or the decoy would never have
    // been tested.
    EXPECT_GE(spelledOtherwise, 1);

    // An unpaired surrogate: its stand-in '?' names the genuine decoy.
    testsupport::writeFile(work.file("ra\xC4\x8Dun?.xml"), s.xml);
    const std::u16string unpaired = wide(work.file("ra\xC4\x8Dun")) + u"\xD800.xml";
    for (LONG options : {0, 0x1}) {
        Verdict v = preveri(unpaired, options);
        // The name is refused before the library is called, with and without schemas.
        EXPECT_EQ(v.hr, S_FALSE);
        EXPECT_EQ(v.napaka, ruvel14::kXmlProblem);
        EXPECT_NE(v["tekstNapake"].find("cannot be handed on exactly"), std::string::npos) << v["tekstNapake"];
        EXPECT_EQ(v["cert_Status"], kNull);  // the library was not called
    }
    // The same '?' file is replaced by the unsigned invoice for the signing road, which must
    // refuse the name too.
    testsupport::writeFile(work.file("ra\xC4\x8Dun?.xml"), order.invoice);
    Ptr<IRuvel14Prop> prop;
    ASSERT_EQ(main->KreirajLastnostiObjekt(prop.out()), S_OK);
    prop->put_datoteka(Bstr(unpaired).b);
    prop->put_nastavitve(OT_KEYINFO_CERTIFICATE);
    prop->put_cert_Subject(Bstr(u"Ana Novak").b);
    Ptr<IRuvel14Result> signedResult;
    EXPECT_EQ(main->Podpisi(prop.p, signedResult.out()), S_OK);
    SHORT napaka = 0;
    signedResult->get_napaka(&napaka);
    EXPECT_EQ(napaka, ruvel14::kXmlProblem);
    BSTR text = nullptr, xml = nullptr;
    signedResult->get_tekstNapake(&text);
    signedResult->get_xml(&xml);
    EXPECT_NE((text ? utf8(text) : kNull).find("cannot be handed on exactly"), std::string::npos);
    // Nothing is signed, so the xml result stays NULL.
    EXPECT_EQ(xml, nullptr);
    SysFreeString(text);
    SysFreeString(xml);
}

INSTANTIATE_TEST_SUITE_P(OutsideSigner, WhatIsSigned, ::testing::Values(xmlsecProducer()),
                         [](const ::testing::TestParamInfo<Producer>& p) { return p.param.name; });

// A KeyInfo whose EncryptedKey retrieves itself reaches the signing
// library with the schemas skipped: refused there, in the same process,
// without a crash.
TEST_P(Preveri, AKeyThatRetrievesItselfIsRefused) {
    Order order;
    order.invoice = invoiceText();
    std::string xml = produce(order).xml;
    ASSERT_FALSE(xml.empty());
    const std::string xenc = "http://www.w3.org/2001/04/xmlenc#";
    // The EncryptedKey's KeyInfo retrieves the EncryptedKey itself through "#k1".
    change(xml, "</ds:X509Data>",
           "</ds:X509Data><xenc:EncryptedKey xmlns:xenc=\"" + xenc + "\" Id=\"k1\"><xenc:EncryptionMethod Algorithm=\"" +
               xenc + "rsa-1_5\"/><ds:KeyInfo><ds:RetrievalMethod URI=\"#k1\"/></ds:KeyInfo><xenc:CipherData>"
               "<xenc:CipherValue>AAAA</xenc:CipherValue></xenc:CipherData></xenc:EncryptedKey>");
    // The DOCTYPE must come after any XML declaration. Without a declaration it goes at the very
    // start.
    const size_t declarationEnd = xml.compare(0, 5, "<?xml") == 0 ? xml.find("?>") + 2 : 0;
    // The ATTLIST makes Id an ID attribute of EncryptedKey, so "#k1" resolves to it.
    xml.insert(declarationEnd, "<!DOCTYPE x [<!ATTLIST xenc:EncryptedKey Id ID #IMPLIED>]>");
    testsupport::writeFile(work.file(kInvoiceName), xml);
    // Runs in a child process with a limit of 60. The report is "napaka|text". A crash or hang
    // shows up as a child that did not exit.
    testsupport::ChildOutcome o = testsupport::runInChild(
        [&] {
            Verdict v = preveri(work.file(kInvoiceName), 0x1);
            return std::to_string(v.napaka) + "|" + v["tekstNapake"];
        },
        60);
    ASSERT_TRUE(o.exited) << o.describe();
    EXPECT_NE(o.report.find("RetrievalMethod refused: "), std::string::npos) << o.report;
    // The code before '|' must not be success.
    EXPECT_NE(o.report.substr(0, o.report.find('|')), std::to_string(ruvel14::kSuccess)) << o.report;
}

// Preveri runs for both producers. The other two suites use xmlsec only, because their cases rely
// on editsTemplate.
INSTANTIATE_TEST_SUITE_P(Producers, Preveri, ::testing::Values(xmlsecProducer(), podpisiProducer()),
                         [](const ::testing::TestParamInfo<Producer>& p) { return p.param.name; });
