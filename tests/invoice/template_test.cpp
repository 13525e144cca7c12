// The signature template written into sample invoices, judged by xmllint
// against our schemas (installed by the schema command) and, for the XAdES
// part, against the published XAdES 1.1.1 schema; the signing-time format;
// the schema imports resolved through the settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/XMLString.hpp>

#include "invoice/objects.h"
#include "invoice/result_codes.h"
#include "invoice/schemas.h"
#include "invoice/signature_template.h"
#include "platform/base/codepage.h"
#include "platform/com/holders.h"
#include "tests/invoice/invoice_document.h"
#include "tests/support/test_home.h"

using namespace xercesc;
using testsupport::TempDir;

namespace {

// Lets u"..." literals be passed where Xerces wants XMLCh, both being 16-bit units.
const XMLCh* x(const char16_t* s) { return reinterpret_cast<const XMLCh*>(s); }
// Converts Xerces text to UTF-8. A null pointer becomes the empty string rather than being
// dereferenced.
std::string narrow(const XMLCh* s) {
    return s ? morvik::base::utf16ToUtf8(reinterpret_cast<const char16_t*>(s)) : std::string();
}
// Short names for the XML Signature and XAdES namespace URIs taken from the component, used in
// every element lookup below.
const char16_t* kDs = ruvel14::kDsigNamespace;
const char16_t* kXds = ruvel14::kXadesNamespace;

// Error handler for a validating parse. It counts errors and fatal errors and keeps only the first
// message, so the validate lambda can answer either "valid" or what failed first. Warnings are not
// counted.
struct CountingErrors : HandlerBase {
    int errors = 0;
    std::string first;
    void error(const SAXParseException& e) override { note(e); }
    void fatalError(const SAXParseException& e) override { note(e); }
    void note(const SAXParseException& e) {
        // errors++ yields the old count, so first is set only when the count goes from 0 to 1.
        if (!errors++) first = narrow(e.getMessage());
    }
};

using Invoice = testsupport::InvoiceDocument;

using morvik::com::Ptr;

// Sets one text property through its put member. A null text hands over a NULL BSTR. The caller's
// BSTR is freed right after the put.
void putText(IRuvel14Prop* prop, HRESULT (STDMETHODCALLTYPE IRuvel14Prop::*put)(BSTR), const char16_t* text) {
    BSTR b = text ? SysAllocString(text) : nullptr;
    (prop->*put)(b);
    SysFreeString(b);
}

// Reads one result text by its stored length. NULL becomes "<null>" so that an unset value differs
// from "".
std::string resultText(IRuvel14Result* r, HRESULT (STDMETHODCALLTYPE IRuvel14Result::*get)(BSTR*)) {
    BSTR b = nullptr;
    (r->*get)(&b);
    std::string s = b ? morvik::base::utf16ToUtf8(std::u16string(b, SysStringLen(b))) : "<null>";
    SysFreeString(b);
    return s;
}

// A fresh property and result pair for each build, so nothing set for one case carries over to the
// next.
struct Call {
    Ptr<IRuvel14Prop> prop;
    Ptr<IRuvel14Result> result;
    Call() {
        EXPECT_EQ(ruvel14::createProp(&prop.p), S_OK);
        EXPECT_EQ(ruvel14::createResult(&result.p), S_OK);
    }
    int build(Invoice& inv) { return ruvel14::buildSignatureTemplate(inv.doc, prop.p, result.p); }
};

// The invoice with a body Id of "data" and a header. The presentations text, possibly empty,
// becomes the document element's child after Racun.
std::string invoiceText(const std::string& presentations) {
    return "<IzdaniRacunEnostavni><Racun Id=\"data\"><GlavaRacuna><StevilkaRacuna>2024-17</StevilkaRacuna>"
           "</GlavaRacuna><Znesek>100.00</Znesek></Racun>" + presentations + "</IzdaniRacunEnostavni>";
}

std::string attr(DOMElement* e, const char16_t* name) { return e ? narrow(e->getAttribute(x(name))) : "<none>"; }
std::string localName(DOMNode* n) { return n ? narrow(n->getLocalName() ? n->getLocalName() : n->getNodeName()) : "<none>"; }

// What the certificate step and the signing library put where the template
// holds placeholders, so that the document is a complete signed invoice.
void fillPlaceholders(Invoice& inv) {
    // Every ds:DigestValue receives the same Base64 text. The CertDigest's last element child
    // receives a different one.
    auto setText = [&](DOMElement* e, const char16_t* t) { e->setTextContent(x(t)); };
    for (DOMElement* e : inv.all(kDs, u"DigestValue")) setText(e, u"q83vEjRWeJCrze8SNFZ4kKvN7xI=");
    setText(inv.first(kXds, u"CertDigest")->getLastElementChild(), u"3q2+796tvu/erb7v3q2+796tvu8=");
    setText(inv.first(kDs, u"SignatureValue"), u"c2lnbmF0dXJlIHZhbHVl");
    setText(inv.first(kDs, u"X509IssuerName"), u"CN=Test CA,O=Morvik,C=SI");
    setText(inv.first(kDs, u"X509SerialNumber"), u"12345678901234567890");
    // The template has no KeyInfo, so one with a single X509Data and X509Certificate is built
    // here. It is inserted immediately before the first ds:Object.
    DOMElement* keyInfo = inv.doc->createElementNS(x(kDs), x(u"ds:KeyInfo"));
    DOMElement* data = inv.doc->createElementNS(x(kDs), x(u"ds:X509Data"));
    DOMElement* cert = inv.doc->createElementNS(x(kDs), x(u"ds:X509Certificate"));
    cert->setTextContent(x(u"MIIBszCCAVmgAwIBAgIUZmFrZQ=="));
    data->appendChild(cert);
    keyInfo->appendChild(data);
    DOMElement* object = inv.first(kDs, u"Object");
    object->getParentNode()->insertBefore(keyInfo, object);
}

// The schema command, through the emulator where the tests run in one.
std::string schemaTool() { return std::string(TOOL_RUNNER " '") + SCHEMA_TOOL + "'"; }

// --nonet keeps xmllint from fetching anything over the network. Exit status 0 means valid, and
// the tool's output is left in *out for the failure message.
int xmllint(const std::string& schema, const std::string& file, std::string* out) {
    return testsupport::runCommand("xmllint --noout --nonet --schema '" + schema + "' '" + file + "'", out);
}

// The published XAdES 1.1.1 schema with the two fixes it needs to compile
// (simple content where it extends simple types) and the import of the XML
// Signature namespace it uses but does not import.
std::string publishedXades(const TempDir& dir) {
    // The import is inserted right after the first occurrence of the text
    // elementFormDefault="qualified">. The EXPECT reports it if that text is absent.
    std::string s = testsupport::readFile(PUBLISHED_XADES);
    const std::string head = "elementFormDefault=\"qualified\">";
    size_t at = s.find(head);
    EXPECT_NE(at, std::string::npos);
    s.insert(at + head.size(), "\n<xsd:import namespace=\"http://www.w3.org/2000/09/xmldsig#\" "
                               "schemaLocation=\"xmldsig-core-schema.xsd\"/>");
    // For each of the two types, complexContent becomes simpleContent only between its opening tag
    // and the next </xsd:complexType>. Every other type is left as published.
    for (const char* type : {"IdentifierType", "EncapsulatedPKIDataType"}) {
        size_t b = s.find(std::string("<xsd:complexType name=\"") + type + "\">");
        size_t e = s.find("</xsd:complexType>", b);
        std::string part = s.substr(b, e - b);
        part = std::regex_replace(part, std::regex("complexContent"), "simpleContent");
        s.replace(b, e - b, part);
    }
    // The XML Signature schema is written beside XAdES.xsd under the name the inserted import's
    // schemaLocation gives, so xmllint resolves it from the same directory.
    testsupport::writeFile(dir.file("xmldsig-core-schema.xsd"), testsupport::readFile(PUBLISHED_XMLDSIG));
    testsupport::writeFile(dir.file("XAdES.xsd"), s);
    return dir.file("XAdES.xsd");
}

// The QualifyingProperties alone, with the ds prefix its content uses.
std::string qualifyingPropertiesText(const Invoice& inv) {
    // Copies QualifyingProperties deeply into a document of its own. xmlns:ds is declared on the
    // copy because in the invoice that binding sits on ds:Signature, an ancestor that is not
    // copied.
    DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(x(u"LS"));
    DOMDocument* doc = impl->createDocument();
    DOMNode* q = doc->importNode(inv.first(kXds, u"QualifyingProperties"), true);
    static_cast<DOMElement*>(q)->setAttributeNS(x(u"http://www.w3.org/2000/xmlns/"), x(u"xmlns:ds"), x(kDs));
    doc->appendChild(q);
    DOMLSSerializer* s = impl->createLSSerializer();
    // No XML declaration, so the narrowed UTF-8 text written to qualifying.xml carries no encoding
    // claim of its own.
    s->getDomConfig()->setParameter(XMLUni::fgDOMXMLDeclaration, false);
    XMLCh* t = s->writeToString(doc);
    std::string r = narrow(t);
    XMLString::release(&t);
    s->release();
    doc->release();
    return r;
}

}  // namespace

// The fields are year, month, day, hour, minute, second and milliseconds. The rows show the year
// padded to four digits (987 → 0987), a year past 9999 written with all five digits, milliseconds
// always three digits (45 → 045), and leap days.
TEST(FormatSigningTime, Table) {
    struct Case {
        ruvel14::SigningTime t;
        const char* text;
    } cases[] = {
        {{2005, 3, 5, 9, 7, 3, 45}, "2005-03-05T09:07:03.045Z"},
        {{2006, 1, 7, 0, 0, 0, 0}, "2006-01-07T00:00:00.000Z"},
        {{2024, 2, 29, 23, 59, 59, 999}, "2024-02-29T23:59:59.999Z"},
        {{2000, 2, 29, 12, 0, 0, 1}, "2000-02-29T12:00:00.001Z"},
        {{987, 12, 31, 1, 2, 3, 40}, "0987-12-31T01:02:03.040Z"},
        {{10000, 1, 1, 0, 0, 0, 500}, "10000-01-01T00:00:00.500Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(ruvel14::formatSigningTime(c.t), c.text);
}

TEST(FormatSigningTime, TheCurrentTimeIsUtcWhateverTheZone) {
    // TZ is saved so that the end of the test can put it back exactly, or unset it if it was
    // unset. Later tests in the process see the environment unchanged.
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    // The zones include a positive and a negative offset, one with daylight-saving rules and one
    // with a 45-minute offset. The result must be UTC in every one.
    for (const char* zone : {"UTC0", "JST-9", "PST8PDT", "CET-1CEST,M3.5.0,M10.5.0/3", "NPT-5:45"}) {
        setenv("TZ", zone, 1);
        tzset();
        // The precise clock on both sides: time() reads a coarse one that may
        // still show the second before.
        std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        ruvel14::SigningTime t = ruvel14::currentSigningTime();
        std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        // timegm reads the fields as UTC whatever TZ says, so a result written in local time would
        // fall outside [before, after] in every zone but UTC0. Milliseconds are checked separately
        // because time_t holds whole seconds.
        std::tm tm{};
        tm.tm_year = t.year - 1900;
        tm.tm_mon = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
        std::time_t got = timegm(&tm);
        EXPECT_GE(got, before) << zone;
        EXPECT_LE(got, after) << zone;
        EXPECT_GE(t.milliseconds, 0);
        EXPECT_LE(t.milliseconds, 999);
    }
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(SignatureTemplate, ReferencesPlacementAndFormats) {
    // uris lists the references expected after the two fixed ones. dataObjectProperties says
    // whether SignedDataObjectProperties is written, and next names the element expected right
    // after the signature.
    struct Case {
        const char* what;
        std::string presentations;
        std::vector<std::string> uris;  // after #data and #SignedPropertiesId
        bool dataObjectProperties;
        const char* next;               // the signature's next sibling
    } cases[] = {
        {"no presentations", "", {}, false, "<none>"},
        {"empty presentations", "<Predstavitve/>", {}, true, "Predstavitve"},
        {"three presentations",
         "<Predstavitve><Predstavitev Id=\"p1\">a</Predstavitev><Predstavitev Id=\"p2\"><h:p xmlns:h=\"urn:h\">b</h:p>"
         "</Predstavitev><Predstavitev Id=\"p3\"/></Predstavitve>",
         {"#p1", "#p2", "#p3"}, true, "Predstavitve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Invoice inv(invoiceText(c.presentations));
        Call call;
        ASSERT_EQ(call.build(inv), 0);
        // The signature must sit directly under the document element, immediately after Racun.
        // With presentations it therefore comes before Predstavitve; without them it is the last
        // child.
        DOMElement* sig = inv.first(kDs, u"Signature");
        ASSERT_NE(sig, nullptr);
        EXPECT_EQ(sig->getParentNode(), inv.doc->getDocumentElement());
        EXPECT_EQ(localName(sig->getPreviousSibling()), "Racun");
        EXPECT_EQ(localName(sig->getNextSibling()), c.next);
        std::vector<DOMElement*> refs = inv.all(kDs, u"Reference");
        // Two fixed references, for the body and for the signed properties, then one per
        // Predstavitev in document order. Each gets Id VisualisationRef<i> counted from 0 and a
        // DataObjectFormat pointing back at it. An empty Predstavitve adds no reference, yet
        // SignedDataObjectProperties is still written.
        ASSERT_EQ(refs.size(), 2 + c.uris.size());
        EXPECT_EQ(attr(refs[0], u"URI"), "#data");
        EXPECT_EQ(attr(refs[1], u"URI"), "#SignedPropertiesId");
        std::vector<DOMElement*> formats = inv.all(kXds, u"DataObjectFormat");
        ASSERT_EQ(formats.size(), c.uris.size());
        for (size_t i = 0; i < c.uris.size(); ++i) {
            EXPECT_EQ(attr(refs[2 + i], u"URI"), c.uris[i]);
            EXPECT_EQ(attr(refs[2 + i], u"Id"), "VisualisationRef" + std::to_string(i));
            EXPECT_EQ(attr(formats[i], u"ObjectReference"), "#VisualisationRef" + std::to_string(i));
        }
        EXPECT_EQ(inv.first(kXds, u"SignedDataObjectProperties") != nullptr, c.dataObjectProperties);
        // Each prefix is bound on the element that brings it in.
        std::string text = inv.text();
        EXPECT_NE(text.find("<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\""), std::string::npos);
        EXPECT_NE(text.find("<xds:QualifyingProperties xmlns:xds=\"http://uri.etsi.org/01903/v1.1.1#\""),
                  std::string::npos);
        EXPECT_NE(text.find("<IzdaniRacunEnostavni>"), std::string::npos);
        // Target names the signature's own Id, SignatureId.
        EXPECT_EQ(attr(inv.first(kXds, u"QualifyingProperties"), u"Target"), "#SignatureId");
    }
}

// A Predstavitve inside Racun is not treated as presentations. The signature is appended as the
// last child, only two references are made, and no SignedDataObjectProperties appears.
TEST(SignatureTemplate, PresentationsOnlyAsTheDocumentElementsChild) {
    // A Predstavitve inside the body is part of the body, not the format's.
    Invoice inv("<IzdaniRacunEnostavni><Racun Id=\"data\"><Predstavitve><Predstavitev Id=\"q\"/></Predstavitve>"
                "</Racun></IzdaniRacunEnostavni>");
    Call call;
    ASSERT_EQ(call.build(inv), 0);
    DOMElement* sig = inv.first(kDs, u"Signature");
    EXPECT_EQ(sig, inv.doc->getDocumentElement()->getLastChild());
    EXPECT_EQ(inv.all(kDs, u"Reference").size(), 2u);
    EXPECT_EQ(inv.first(kXds, u"SignedDataObjectProperties"), nullptr);
}

TEST(SignatureTemplate, SigningTimeAndPolicy) {
    {
        // An explicit signing time is written and reported back exactly as given, without checking
        // that it is a date.
        Invoice inv(invoiceText(""));
        Call call;
        putText(call.prop.p, &IRuvel14Prop::put_signingTime, u"not a date at all");
        putText(call.prop.p, &IRuvel14Prop::put_sigPolicyID_Identifier, u"urn:oid:1.2.3");
        // VARIANT_TRUE makes the policy implied. An empty SignaturePolicyImplied is written, and
        // the identifier put before is not used.
        ASSERT_EQ(call.prop->put_signaturePolicyImplied(VARIANT_TRUE), S_OK);
        ASSERT_EQ(call.build(inv), 0);
        EXPECT_EQ(narrow(inv.first(kXds, u"SigningTime")->getTextContent()), "not a date at all");
        EXPECT_EQ(resultText(call.result.p, &IRuvel14Result::get_signingTime), "not a date at all");
        DOMElement* implied = inv.first(kXds, u"SignaturePolicyImplied");
        ASSERT_NE(implied, nullptr);
        EXPECT_EQ(implied->getFirstChild(), nullptr);
        EXPECT_EQ(inv.first(kXds, u"SignaturePolicyId"), nullptr);
    }
    {
        Invoice inv(invoiceText(""));
        Call call;
        putText(call.prop.p, &IRuvel14Prop::put_signingTime, u"");
        // 1 is not VARIANT_TRUE (-1), so the identifier form is written. Description and
        // DocumentationReference were never set and come out as empty elements.
        ASSERT_EQ(call.prop->put_signaturePolicyImplied(1), S_OK);  // only -1 is true
        putText(call.prop.p, &IRuvel14Prop::put_sigPolicyID_Identifier, u"http://example.si/policy");
        putText(call.prop.p, &IRuvel14Prop::put_sigPolicyID_SPURI, u"http://example.si/policy.pdf");
        ASSERT_EQ(call.build(inv), 0);
        // An empty signing time is replaced by the current time in the formatSigningTime layout,
        // and the result reports the same text that went into the document.
        std::string written = narrow(inv.first(kXds, u"SigningTime")->getTextContent());
        EXPECT_TRUE(std::regex_match(written, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << written;
        EXPECT_EQ(resultText(call.result.p, &IRuvel14Result::get_signingTime), written);
        EXPECT_EQ(narrow(inv.first(kXds, u"Identifier")->getTextContent()), "http://example.si/policy");
        EXPECT_EQ(narrow(inv.first(kXds, u"SPURI")->getTextContent()), "http://example.si/policy.pdf");
        for (const char16_t* empty : {u"Description", u"DocumentationReference"})
            EXPECT_EQ(inv.first(kXds, empty)->getFirstChild(), nullptr);
        EXPECT_EQ(inv.first(kXds, u"SignaturePolicyImplied"), nullptr);
    }
}

// Each case would leave a reference pointing at no element, or at the wrong one: a Predstavitev
// without Id, a signature already present, or an Id the template needs that is already taken.
TEST(SignatureTemplate, RefusesWhatWouldGiveABrokenReference) {
    struct Case {
        const char* what;
        std::string document;
    } cases[] = {
        {"presentation without Id", invoiceText("<Predstavitve><Predstavitev Id=\"a\"/><Predstavitev/></Predstavitve>")},
        {"signature already there",
         "<IzdaniRacunEnostavni><Racun Id=\"data\"/><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
         "Id=\"SignatureId\"/></IzdaniRacunEnostavni>"},
        {"signed properties Id taken",
         "<IzdaniRacunEnostavni><Racun Id=\"data\"><X Id=\"SignedPropertiesId\"/></Racun></IzdaniRacunEnostavni>"},
        {"visualisation Id taken",
         invoiceText("<Predstavitve><Predstavitev Id=\"VisualisationRef0\"/></Predstavitve>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Invoice inv(c.document);
        ASSERT_NE(inv.doc->getDocumentElement(), nullptr);
        // The full text is captured before the build so that a refusal can be shown to leave the
        // document byte for byte as it was.
        std::string before = inv.text();
        Call call;
        EXPECT_NE(call.build(inv), 0);
        EXPECT_EQ(inv.text(), before);  // nothing half-written
        SHORT code = 0;
        call.result->get_napaka(&code);
        EXPECT_EQ(code, ruvel14::kXmlProblem);
        EXPECT_NE(resultText(call.result.p, &IRuvel14Result::get_tekstNapake), "<null>");
    }
}

// The installed schemas and the published XAdES schema as outside judges.
TEST(SignatureTemplate, SignedInvoicesValidateWithXmllint) {
    std::string out;
    // The schema command installs the schemas at their default paths; paths.invoice is then used
    // by xmllint below.
    ASSERT_EQ(testsupport::runCommand(schemaTool() + " install", &out), 0) << out;
    ruvel14::SchemaPaths paths = ruvel14::defaultSchemaPaths();
    TempDir dir;
    // The patched published schema and its import are written into dir, which also receives each
    // signed file.
    std::string published = publishedXades(dir);
    // The rows cover three presentation shapes and both policy forms. policyTexts fills every
    // identifier field, so each policy element holds text when validated.
    struct Case {
        const char* what;
        std::string presentations;
        bool implied;
        bool policyTexts;
    } cases[] = {
        {"no presentations", "", false, true},
        {"empty presentations", "<Predstavitve/>", true, false},
        {"three presentations",
         "<Predstavitve><Predstavitev Id=\"p1\">text</Predstavitev><Predstavitev Id=\"p2\"><h:div "
         "xmlns:h=\"http://www.w3.org/1999/xhtml\">b</h:div></Predstavitev><Predstavitev Id=\"p3\"/></Predstavitve>",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Invoice inv(invoiceText(c.presentations));
        Call call;
        ASSERT_EQ(call.prop->put_signaturePolicyImplied(c.implied ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
        if (c.policyTexts) {
            putText(call.prop.p, &IRuvel14Prop::put_sigPolicyID_Identifier, u"http://www.example.si/policy/1");
            putText(call.prop.p, &IRuvel14Prop::put_sigPolicyID_Description, u"Politika podpisovanja");
            putText(call.prop.p, &IRuvel14Prop::put_sigPolicyID_DocRef, u"http://www.example.si/policy/1.pdf");
            putText(call.prop.p, &IRuvel14Prop::put_sigPolicyID_DigestValue, u"q83vEjRWeJCrze8SNFZ4kKvN7xI=");
            putText(call.prop.p, &IRuvel14Prop::put_sigPolicyID_SPURI, u"http://www.example.si/policy/1.pdf");
        }
        ASSERT_EQ(call.build(inv), 0);
        // With the placeholders filled, the document has the layout of a signed invoice, so the
        // schema judges the template's structure.
        fillPlaceholders(inv);
        testsupport::writeFile(dir.file("signed.xml"), inv.text());
        EXPECT_EQ(xmllint(paths.invoice, dir.file("signed.xml"), &out), 0) << out;
        // The published XAdES schema declares no invoice element, so only the QualifyingProperties
        // subtree is checked against it.
        testsupport::writeFile(dir.file("qualifying.xml"), qualifyingPropertiesText(inv));
        EXPECT_EQ(xmllint(published, dir.file("qualifying.xml"), &out), 0) << out;

        // One change the format forbids: the signature after the presentations.
        if (!c.presentations.empty()) {
            DOMElement* root = inv.doc->getDocumentElement();
            root->appendChild(root->removeChild(inv.first(kDs, u"Signature")));
            testsupport::writeFile(dir.file("moved.xml"), inv.text());
            EXPECT_NE(xmllint(paths.invoice, dir.file("moved.xml"), &out), 0) << out;
        }
    }
}

// The component's own validation finds the schemas through their settings,
// wherever they are, and loads nothing else.
TEST(Schemas, ImportsResolveThroughTheSettings) {
    TempDir dir;
    // Paths in separate directories, one with a space in a directory name and one in a file name,
    // so that only the stored settings can lead to them and quoting is exercised.
    ruvel14::SchemaPaths paths = {dir.file("a/invoice.xsd"), dir.file("b with blank/sig.xsd"),
                                  dir.file("c/profile x.xsd")};
    std::string out;
    ASSERT_EQ(testsupport::runCommand(schemaTool() + " install --invoice '" + paths.invoice +
                                          "' --signature '" + paths.signature + "' --xades '" + paths.xades + "'",
                                      &out),
              0)
        << out;
    // The settings read back must equal what the install command was given.
    ruvel14::SchemaPaths stored;
    ASSERT_TRUE(ruvel14::schemaPaths(stored, nullptr));
    EXPECT_EQ(stored.invoice, paths.invoice);
    EXPECT_EQ(stored.signature, paths.signature);
    EXPECT_EQ(stored.xades, paths.xades);

    // Validates the way the component does. The invoice schema is named by kInvoiceSchemaName as
    // the no-namespace location and the others through externalSchemaLocation(), and
    // SchemaResolver is expected to map those names to the stored paths. Answers "valid" or the
    // first error message.
    auto validate = [&](const std::string& text) {
        XercesDOMParser parser;
        ruvel14::SchemaResolver resolver(stored);
        CountingErrors errors;
        parser.setXMLEntityResolver(&resolver);
        parser.setErrorHandler(&errors);
        parser.setDoNamespaces(true);
        parser.setDoSchema(true);
        parser.setValidationSchemaFullChecking(true);
        // Val_Always together with full checking reports an error even when a schema cannot be
        // loaded at all, so a resolver that finds nothing cannot pass as "valid".
        parser.setValidationScheme(XercesDOMParser::Val_Always);
        std::u16string noNs = morvik::base::utf8ToUtf16(ruvel14::kInvoiceSchemaName);
        std::u16string ext = morvik::base::utf8ToUtf16(ruvel14::externalSchemaLocation());
        parser.setExternalNoNamespaceSchemaLocation(x(noNs.c_str()));
        parser.setExternalSchemaLocation(x(ext.c_str()));
        MemBufInputSource in(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "invoice");
        parser.parse(in);
        return errors.errors ? errors.first : std::string("valid");
    };
    Invoice inv(invoiceText("<Predstavitve><Predstavitev Id=\"p1\"/></Predstavitve>"));
    Call call;
    ASSERT_EQ(call.build(inv), 0);
    fillPlaceholders(inv);
    EXPECT_EQ(validate(inv.text()), "valid");
    // A KeyInfo with a second X509Data breaks the signature profile.
    DOMElement* data = inv.first(kDs, u"X509Data");
    // A deep clone appended to the same KeyInfo gives two X509Data children, which the profile
    // does not allow.
    data->getParentNode()->appendChild(data->cloneNode(true));
    EXPECT_NE(validate(inv.text()), "valid");
    // A DOCTYPE with an outside DTD is answered with nothing.
    EXPECT_EQ(validate("<!DOCTYPE IzdaniRacunEnostavni SYSTEM \"http://127.0.0.1:9/x.dtd\">" +
                       invoiceText("")), "valid");
}
