/*
 * Tests signing calls made through SignCall by reducing each signed output to short text fields
 * and comparing them against table rows. shapeOf parses the output, and collect walks every
 * element depth first, appending to the Shape strings in document order. The SignInputs fixture
 * writes a fixed set of input files into a fresh directory, and expand replaces "{d}" in inputs
 * and expected texts with that directory. Other tests check failure codes and message prefixes,
 * HMAC with certificate options, the certificate path taken without a password, relative file
 * URIs, template selection through sigId, and which XML declaration the output carries.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/dsig/DSIGConstants.hpp>

#include "platform/base/codepage.h"
#include "signer/engine/xml_io.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"

using namespace xercesc;
using testsupport::SignCall;

namespace {

// The XML-DSig namespace, used to build template signatures and to detect the ds-prefixed
// Signature opening tag.
const char kDsig[] = "http://www.w3.org/2000/09/xmldsig#";

// The last path segment or fragment of an algorithm identifier.
std::string shortName(const std::string& uri) {
    // Canonical XML is special-cased because its URI's last segment is a dated name. Other URIs
    // keep the text after the last '#' or '/', e.g. ".../xmldsig#sha1" gives "sha1". With neither
    // character present, npos + 1 is 0 and the whole string is kept.
    if (uri == "http://www.w3.org/TR/2001/REC-xml-c14n-20010315") return "c14n";
    return uri.substr(uri.find_last_of("#/") + 1);
}

// A missing attribute comes back as an empty string, which is why XML Objects without MimeType or
// Encoding show as "/ " in the rows.
std::string attr(const DOMElement* e, const char16_t* name) { return veldoran::toAnsi(e->getAttribute(name)); }

// What a signed document looks like, as short texts that a table can hold.
struct Shape {
    // Stays false when the output does not parse or has no root; every other field then stays at
    // its default.
    bool parsed = false;
    std::string root;            // local name of the document element
    std::string references;      // "URI digest[transform,...] " per reference
    std::string ids;             // "element=Id " per element with an Id, document order
    std::string objects;         // "MimeType/Encoding " per Object
    std::string signatureMethod;
    std::string signatureParent;  // "" when the signature is the root
    // True only when the Signature's previous sibling is a text node holding exactly one "\n".
    bool lineFeedBefore = false;
    bool keyInfo = false;
};

// Visits `n` and each following sibling, recursing into children before moving on, so every string
// grows in document order. Ids are recorded for any element, but Reference, Object,
// SignatureMethod, KeyInfo and Signature are recognised only in the DSIG namespace.
void collect(DOMNode* n, Shape& s) {
    for (; n; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE) continue;
        auto* e = static_cast<DOMElement*>(n);
        std::string local = veldoran::toAnsi(e->getLocalName());
        const bool dsig = XMLString::equals(e->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG);
        // Only the attribute spelled exactly "Id" counts, so an element carrying a lowercase "id"
        // is not listed.
        if (e->hasAttribute(u"Id")) s.ids += local + "=" + attr(e, u"Id") + " ";
        if (dsig && local == "Reference") {
            s.references += attr(e, u"URI") + " ";
            std::string transforms;
            // Searches the Reference's descendants, so transforms are joined with commas in
            // document order. With no transforms the brackets stay empty, e.g. "#data1 sha1[] ".
            DOMNodeList* t = e->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, u"Transform");
            for (XMLSize_t i = 0; i < t->getLength(); ++i)
                transforms += (i ? "," : "") + shortName(attr(static_cast<DOMElement*>(t->item(i)), u"Algorithm"));
            DOMNodeList* d = e->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, u"DigestMethod");
            s.references += shortName(attr(static_cast<DOMElement*>(d->item(0)), u"Algorithm")) + "[" + transforms + "] ";
        }
        if (dsig && local == "Object") s.objects += attr(e, u"MimeType") + "/" + attr(e, u"Encoding") + " ";
        if (dsig && local == "SignatureMethod") s.signatureMethod = shortName(attr(e, u"Algorithm"));
        if (dsig && local == "KeyInfo") s.keyInfo = true;
        // A Signature that is the document root has the document node as parent, so
        // signatureParent stays "" in that case.
        if (dsig && local == "Signature" && e->getParentNode()->getNodeType() == DOMNode::ELEMENT_NODE) {
            s.signatureParent = veldoran::toAnsi(e->getParentNode()->getLocalName());
            DOMNode* before = e->getPreviousSibling();
            s.lineFeedBefore = before && before->getNodeType() == DOMNode::TEXT_NODE &&
                               XMLString::equals(before->getNodeValue(), u"\n");
        }
        // Recursion also enters Signature and SignedInfo, which is how the References, Objects and
        // methods inside them are found.
        collect(e->getFirstChild(), s);
    }
}

Shape shapeOf(const std::string& xml) {
    Shape s;
    XercesDOMParser parser;
    parser.setDoNamespaces(true);
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), u"signed", false);
    parser.parse(source);
    // Any parse error, or a missing document or root, returns the Shape with parsed still false.
    if (parser.getErrorCount() || !parser.getDocument() || !parser.getDocument()->getDocumentElement()) return s;
    s.parsed = true;
    s.root = veldoran::toAnsi(parser.getDocument()->getDocumentElement()->getLocalName());
    // Starts at the root itself, so an Id on the root or a Signature as root is recorded too.
    collect(parser.getDocument()->getDocumentElement(), s);
    return s;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // Moving on by to.size() skips over each inserted text, so a replacement that contains `from`
    // is not scanned again. For example, "{d}/a.txt;{d}/b.txt" with directory "/t" becomes
    // "/t/a.txt;/t/b.txt".
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// The inputs every row may use, in a fresh directory ("{d}" in the rows).
class SignInputs : public ::testing::Test {
protected:
    // c.dat is given an explicit length so its zero byte is kept. doc.xml declares ISO-8859-1 and
    // holds the single byte \xe8, which the encoding tests look for in the output.
    void SetUp() override {
        write("a.txt", "first file\n");
        write("b.txt", "second file\n");
        write("c.dat", std::string("\x00\x01\x02\xff", 4));
        write("one.xml", "<one><first/><second/></one>");
        write("two.xml", "<two><x/></two>");
        write("doc.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<doc><p>\xe8rka</p><q/></doc>");
    }
    void write(const std::string& name, const std::string& bytes) { testsupport::writeFile(dir.file(name), bytes); }
    // Applied to the file list and the extra references before signing; expected reference texts
    // are expanded the same way in the tests.
    std::string expand(const std::string& text) const { return replaceAll(text, "{d}", dir.path()); }
    SignCall::Outcome signWith(const std::string& files, int32_t outputType, const std::string& paths,
                               const std::string& uriIds = "", const std::string& references = "") const {
        SignCall call;
        call.files = expand(files);
        call.outputType = outputType;
        call.paths = paths;
        call.uriIds = uriIds;
        call.references = expand(references);
        return call.run();
    }

    testsupport::TempDir dir;
};

}  // namespace

TEST_F(SignInputs, RoadsAndTheirReferences) {
    // The first six fields are the call's inputs and the rest are the expected Shape texts. Only
    // refs goes through expand before comparison, so ids, objects and signatureParent must not
    // hold "{d}". As the rows show, "0;X;" on doc.xml signs p and "1;X;" signs q.
    struct Case {
        const char* what;
        std::string files;
        int32_t outputType;
        std::string paths;
        std::string uriIds;
        std::string references;
        // expected
        std::string root;
        std::string refs;
        std::string ids;
        std::string objects;
        std::string signatureParent;
    } cases[] = {
        {"enveloping, two text files", "{d}/a.txt;{d}/b.txt", OT_ENVELOPING, "", "", "", "Signature",
         "#data1 sha1[base64] #data2 sha1[base64] ", "Object=data1 Object=data2 ", "text/plain/Base64 text/plain/Base64 ",
         ""},
        {"enveloping, given Ids then the counter", "{d}/a.txt;{d}/b.txt;{d}/c.dat;", OT_ENVELOPING, "", "a;b", "",
         "Signature", "#a sha1[base64] #b sha1[base64] #b1 sha1[base64] ", "Object=a Object=b Object=b1 ",
         "text/plain/Base64 text/plain/Base64 Unknown/Base64 ", ""},
        {"enveloping, an empty entry ends the list", "{d}/a.txt;;{d}/b.txt;", OT_ENVELOPING, "", "", "", "Signature",
         "#data1 sha1[base64] ", "Object=data1 ", "text/plain/Base64 ", ""},
        {"enveloping, XML file with X;", "{d}/one.xml", OT_ENVELOPING, "X;", "", "", "Signature", "#data1 sha1[] ",
         "Object=data1 ", "/ ", ""},
        {"enveloping, one part per XML file", "{d}/one.xml;{d}/two.xml", OT_ENVELOPING, "0;X;@X;", "", "", "Signature",
         "#data1 sha1[] #data2 sha1[] ", "one=data1 Object=data2 ", "/ / ", ""},
        {"enveloping, the last part serves the files after it", "{d}/one.xml;{d}/two.xml;{d}/one.xml", OT_ENVELOPING,
         "0;X;@X;", "", "", "Signature", "#data1 sha1[] #data2 sha1[] #data3 sha1[] ",
         "one=data1 Object=data2 Object=data3 ", "/ / / ", ""},
        {"enveloping, one part for all XML files", "{d}/one.xml;{d}/two.xml", OT_ENVELOPING, "0;X;", "", "",
         "Signature", "#data1 sha1[] #data2 sha1[] ", "one=data1 two=data2 ", "/ / ", ""},
        {"enveloping, XML files use up the given Ids", "{d}/one.xml;{d}/two.xml;{d}/a.txt", OT_ENVELOPING, "0;X;",
         "a;b", "", "Signature", "#a sha1[] #b sha1[] #b1 sha1[base64] ", "one=a two=b Object=b1 ",
         "/ / text/plain/Base64 ", ""},
        {"enveloping, an XML file after the given Ids", "{d}/a.txt;{d}/one.xml", OT_ENVELOPING, "0;X;", "x", "",
         "Signature", "#x sha1[base64] #x1 sha1[] ", "Object=x one=x1 ", "text/plain/Base64 / ", ""},
        {"enveloping without prefix", "{d}/a.txt", OT_ENVELOPING | OT_NO_DS_PREFIX, "", "", "", "Signature",
         "#data1 sha1[base64] ", "Object=data1 ", "text/plain/Base64 ", ""},
        {"enveloped, whole document", "{d}/doc.xml", OT_ENVELOPED, "X;", "", "", "doc",
         " sha1[enveloped-signature,c14n] ", "", "", "doc"},
        {"enveloped, two elements", "{d}/doc.xml", OT_ENVELOPED, "0;X;1;X;", "", "", "doc",
         "#data1 sha1[enveloped-signature,c14n] #data2 sha1[enveloped-signature,c14n] ", "p=data1 q=data2 ", "", "q"},
        {"detached, drive letter and backslashes", "C:" + replaceAll(dir.path(), "/", "\\") + "\\a.txt;{d}/b.txt",
         OT_DETACHED, "", "", "", "Signature", "file://{d}/a.txt sha1[] file://{d}/b.txt sha1[] ", "", "", ""},
        {"detached, file URI as given", "file://{d}/a.txt", OT_DETACHED, "", "", "", "Signature",
         "file://{d}/a.txt sha1[] ", "", "", ""},
        {"detached, node paths in XML text", "XML:<doc><p/><q/></doc>", OT_DETACHED, "0;X;", "", "", "doc",
         "#data1 sha1[] ", "p=data1 ", "", "doc"},
        {"detached, node paths in an XML file", "{d}/doc.xml", OT_DETACHED, "1;X;", "", "", "doc", "#data1 sha1[] ",
         "q=data1 ", "", "doc"},
        {"extra references are always SHA-1", "{d}/a.txt", OT_ENVELOPING | OT_SHA256, "", "",
         "file://{d}/b.txt;;file://{d}/missing", "Signature", "#data1 sha256[base64] file://{d}/b.txt sha1[] ",
         "Object=data1 ", "text/plain/Base64 ", ""},
        {"SHA-256 wins over SHA-512", "{d}/a.txt", OT_ENVELOPING | OT_SHA256 | OT_SHA512, "", "", "", "Signature",
         "#data1 sha256[base64] ", "Object=data1 ", "text/plain/Base64 ", ""},
        {"SHA-384 wins over SHA-512", "{d}/a.txt", OT_DETACHED | OT_SHA384 | OT_SHA512, "", "", "", "Signature",
         "file://{d}/a.txt sha384[] ", "", "", ""},
        {"SHA-512", "{d}/a.txt", OT_DETACHED | OT_SHA512, "", "", "", "Signature", "file://{d}/a.txt sha512[] ", "", "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignCall::Outcome o = signWith(c.files, c.outputType, c.paths, c.uriIds, c.references);
        // A success must also leave the message empty.
        ASSERT_EQ(o.error, 1) << o.message;
        EXPECT_EQ(o.message, "");
        Shape s = shapeOf(o.xml);
        ASSERT_TRUE(s.parsed) << o.xml;
        EXPECT_EQ(s.root, c.root);
        // Expanded because detached references carry absolute file URIs under the fresh directory.
        EXPECT_EQ(s.references, expand(c.refs));
        EXPECT_EQ(s.ids, c.ids);
        EXPECT_EQ(s.objects, c.objects);
        EXPECT_EQ(s.signatureParent, c.signatureParent);
        // The line-feed rule is checked only for signatures placed inside an element.
        if (!s.signatureParent.empty()) {
            EXPECT_TRUE(s.lineFeedBefore);
        }
        // HMAC signing is expected to add no KeyInfo in any row.
        EXPECT_FALSE(s.keyInfo);
        // The ds prefix is detected by the exact opening tag with its namespace declaration. Rows
        // with OT_NO_DS_PREFIX must lack it, and all other rows must have it.
        const bool prefixed = o.xml.find("<ds:Signature xmlns:ds=\"" + std::string(kDsig) + "\"") != std::string::npos;
        EXPECT_EQ(prefixed, !(c.outputType & OT_NO_DS_PREFIX)) << o.xml;
    }
}

// A template signature (HMAC-SHA1) with one reference per URI given.
std::string templateWithReferences(const std::string& uri) {
    // An empty `uri` leaves SignedInfo without any Reference, which the "template without a
    // reference" failure relies on.
    std::string references;
    if (!uri.empty())
        references = "<ds:Reference URI=\"" + uri + "\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
                     "<ds:DigestValue>-</ds:DigestValue></ds:Reference>";
    return std::string("<ds:Signature xmlns:ds=\"") + kDsig +
           "\"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
           "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"/>" + references +
           "</ds:SignedInfo><ds:SignatureValue>-</ds:SignatureValue></ds:Signature>";
}

TEST_F(SignInputs, FailuresAndTheirCodes) {
    // Message prefixes shared by several rows below.
    const std::string kNoDocument = "No document can hold the signature for this input and signature type";
    const std::string kNodePathEmpty = "Node path leaves no element to select or to hold the signature";
    const std::string kNoReference = "Signature has no reference";
    const std::string kIdTwice = "Id is carried by more than one element: ";
    // uriIds and references default to empty so most rows can omit them. messageStart is compared
    // as a prefix after expansion.
    struct Case {
        const char* what;
        std::string files;
        int32_t outputType;
        std::string paths;
        int error;
        std::string messageStart;
        std::string uriIds = "";
        std::string references = "";
    } cases[] = {
        {"no signature type", "{d}/a.txt", OT_SHA256, "", -46, "Invalid signature type"},
        {"enveloping a URL", "{d}/a.txt;http://127.0.0.1:1/x.txt", OT_ENVELOPING, "", -56,
         "URL signing is not supported when ENVELOPING signature type is used, use DETACHED instead"},
        {"detached node paths on the root", "XML:<doc><p/></doc>", OT_DETACHED, "X;", -45,
         "Detached signature can't sign root node"},
        {"an input that does not parse", "XML:<doc>", OT_ENVELOPED, "X;", -7, "Error at file Veldoran"},
        {"a missing file to enclose", "{d}/missing.txt", OT_ENVELOPING, "", -62,
         "Cannot read input file: cannot open {d}/missing.txt: No such file or directory"},
        {"a missing XML file to sign", "{d}/missing.xml", OT_ENVELOPED, "X;", -7,
         "Error at file {d}/missing.xml\r\nMessage: No such file or directory"},
        {"a missing file to reference", "{d}/missing.txt", OT_DETACHED, "", -10, "Error opening URI file://{d}/missing.txt"},
        {"an FTP URL as given", "ftp://127.0.0.1:1/b", OT_DETACHED, "", -10, "Error opening URI ftp://127.0.0.1:1/b"},
        {"an HTTPS URL as given", "https://127.0.0.1:1/b", OT_DETACHED, "", -10,
         "Error opening URI https://127.0.0.1:1/b"},
        // Combinations that leave no document to hold the signature.
        {"enveloping XML text", "XML:<doc/>", OT_ENVELOPING, "", -62, kNoDocument},
        {"detached XML text without node paths", "XML:<doc/>", OT_DETACHED, "", -62, kNoDocument},
        {"detached node paths with a counted list", "{d}/doc.xml;", OT_DETACHED, "0;X;", -62, kNoDocument},
        {"detached node paths on input that is not XML", "{d}/a.txt", OT_DETACHED, "0;X;", -62, kNoDocument},
        // Node paths that leave nothing to select or to hold the signature.
        {"count past the last sibling", "XML:<doc><p/><q/></doc>", OT_DETACHED, "5;X;", -62, kNodePathEmpty},
        {"enveloped walk ending on nothing", "XML:<doc/>", OT_ENVELOPED, "", -62, kNodePathEmpty},
        // Node paths that select nothing would sign nothing at all.
        {"detached node paths without X", "XML:<doc><p/><q/></doc>", OT_DETACHED, "0;1;", -60, kNoReference},
        {"enveloped empty node paths", "XML:<doc><p/></doc>", OT_ENVELOPED, "", -60, kNoReference},
        {"detached list without a file", ";{d}/a.txt", OT_DETACHED, "", -60, kNoReference},
        {"template without a reference", "XML:<doc>" + templateWithReferences("") + "</doc>", OT_SIGN_TEMPLATE, "", -60,
         kNoReference},
        // Two elements carry the Id a reference names: which one is signed
        // would not be what a reader sees.
        {"enveloping Ids given twice", "{d}/a.txt;{d}/b.txt;", OT_ENVELOPING, "", -61, kIdTwice + "a", "a;a;"},
        {"a node path Id that the document has already", "XML:<doc><p/><q Id='data1'/></doc>", OT_DETACHED, "0;X;",
         -61, kIdTwice + "data1"},
        {"a template reference to a doubled Id", "XML:<doc><x Id='d'/><y id='d'/>" + templateWithReferences("#d") +
         "</doc>", OT_SIGN_TEMPLATE, "", -61, kIdTwice + "d"},
        {"an extra reference to a doubled Id", "XML:<doc><p/><x Id='d'/><y Id='d'/></doc>", OT_DETACHED, "0;X;", -61,
         kIdTwice + "d", "", "#d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignCall::Outcome o = signWith(c.files, c.outputType, c.paths, c.uriIds, c.references);
        EXPECT_EQ(o.error, c.error) << o.message;
        // rfind with position 0 is a starts-with test. Since an empty prefix always matches, the
        // next check requires an empty message in that case.
        EXPECT_EQ(o.message.rfind(expand(c.messageStart), 0), 0u) << o.message;
        if (c.messageStart.empty()) {
            EXPECT_EQ(o.message, "");
        }
        // No failing call in the table may hand back a document.
        EXPECT_FALSE(o.hasXml);
    }
}

// With the HMAC key, OT_KEYINFO_CERTIFICATE must add neither KeyInfo nor certificate info entries.
// OT_SHA256 picks hmac-sha256, and sigId becomes the Signature element's Id.
TEST_F(SignInputs, HmacLeavesTheCertificateFieldsAloneAndSigIdNamesTheSignature) {
    SignCall call;
    call.files = dir.file("a.txt");
    call.outputType = OT_DETACHED | OT_SHA256 | OT_KEYINFO_CERTIFICATE | OT_SHOW_STATUS;
    call.sigId = "sig-1";
    SignCall::Outcome o = call.run();
    ASSERT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(o.infoCount, 0);
    EXPECT_EQ(o.status, "XXXX");
    Shape s = shapeOf(o.xml);
    EXPECT_EQ(s.signatureMethod, "hmac-sha256");
    EXPECT_FALSE(s.keyInfo);
    EXPECT_EQ(s.ids, "Signature=sig-1 ");
}

// An empty password takes the certificate path, which here ends with -3 before any document is
// built.
TEST_F(SignInputs, WithoutPasswordTheCertificateRoadDecides) {
    // No certificate can be chosen yet: the call stops before any document is made.
    SignCall call;
    call.files = dir.file("a.txt");
    call.outputType = OT_DETACHED;
    call.password = "";
    SignCall::Outcome o = call.run();
    EXPECT_EQ(o.error, -3);
    EXPECT_EQ(o.message, "User did not choose certificate");
    EXPECT_FALSE(o.hasXml);
    EXPECT_EQ(o.infoCount, 0);
}

TEST_F(SignInputs, RelativeNameBecomesAnAbsoluteEscapedFileUri) {
    // The record's name is in the ANSI code page; the file system's, and so the URI's, in UTF-8.
    const std::string letter = morvik::base::utf16ToUtf8(morvik::base::ansiToUtf16("\xe8"));
    write("my file%" + letter + ".txt", "content\n");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working directory is switched so the relative name in files resolves against the fresh
    // directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    SignCall call;
    call.files = "my file%\xe8.txt";
    call.outputType = OT_DETACHED;
    SignCall::Outcome o = call.run();
    // Restored before any ASSERT on the outcome, so a failing check cannot leave later tests in
    // the wrong directory.
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(o.error, 1) << o.message;
    std::string escaped;
    // Percent-encodes each UTF-8 byte as uppercase hex, high nibble (c >> 4) first and low nibble
    // (c & 15) second; for example, byte 0xC3 becomes "%C3". The space and '%' in the name become
    // %20 and %25.
    for (unsigned char c : letter) escaped += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    EXPECT_EQ(shapeOf(o.xml).references, "file://" + dir.path() + "/my%20file%25" + escaped + ".txt sha1[] ");
}

TEST_F(SignInputs, TemplateTheFirstOrTheSelectedSignature) {
    // Builds an HMAC-SHA1 template with the given Id whose one reference points at the element
    // with Id "d".
    auto signature = [](const char* id) {
        return std::string("<ds:Signature xmlns:ds=\"") + kDsig + "\" Id=\"" + id +
               "\"><ds:SignedInfo><ds:CanonicalizationMethod "
               "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/><ds:SignatureMethod "
               "Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"/><ds:Reference URI=\"#d\"><ds:DigestMethod "
               "Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue>-</ds:DigestValue></ds:Reference>"
               "</ds:SignedInfo><ds:SignatureValue>-</ds:SignatureValue></ds:Signature>";
    };
    // "first" sits inside w and "second" directly under doc, so document order and each XPath
    // choose differently between them.
    const std::string doc = "XML:<doc><data Id=\"d\">x</data><w>" + signature("first") + "</w>" +
                            signature("second") + "</doc>";
    // An empty sigId picks the first Signature in document order. The other rows are XPath
    // expressions: ones matching nothing, using an unbound prefix, or failing to parse all give
    // -9.
    struct Case {
        std::string sigId;
        int error;
        std::string signedId;  // the signature whose value was computed
    } cases[] = {
        {"", 1, "first"},
        {"(//*[local-name()='Signature'])[2]", 1, "second"},
        {"/doc/w/*", 1, "first"},
        {"//*[local-name()='Nothing']", -9, ""},
        {"//ds:Signature", -9, ""},  // no prefixes are bound
        {"((", -9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sigId);
        SignCall call;
        call.files = doc;
        call.outputType = OT_SIGN_TEMPLATE | OT_ENVELOPING | OT_NO_DS_PREFIX | OT_SHA512;
        call.sigId = c.sigId;
        SignCall::Outcome o = call.run();
        EXPECT_EQ(o.error, c.error) << o.message;
        if (c.error != 1) {
            EXPECT_EQ(o.message, "Could not find <Signature> node");
            EXPECT_FALSE(o.hasXml);
            continue;
        }
        // The template's own methods and prefix stand; only its values are filled.
        Shape s = shapeOf(o.xml);
        // Both templates' references stay SHA-1, and the ds prefix stays, despite OT_SHA512 and
        // OT_NO_DS_PREFIX.
        EXPECT_EQ(s.references, "#d sha1[] #d sha1[] ");
        EXPECT_EQ(s.signatureMethod, "hmac-sha1");
        for (const char* id : {"first", "second"}) {
            // For each Id, the SignatureValue after it is checked. 21 is the length of
            // "<ds:SignatureValue>-<", so a value still matching it was left unfilled.
            size_t at = o.xml.find("Id=\"" + std::string(id) + "\"");
            size_t value = o.xml.find("<ds:SignatureValue", at);
            ASSERT_NE(value, std::string::npos);
            const bool filled = o.xml.compare(value, 21, "<ds:SignatureValue>-<") != 0;
            // Exactly the selected signature must be filled, and the other must keep its
            // placeholder.
            EXPECT_EQ(filled, c.signedId == id) << o.xml;
        }
        // Template output is expected to start with a UTF-8 declaration.
        EXPECT_EQ(o.xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"", 0), 0u);
    }
}

// A template call on a document without any Signature element reports -9.
TEST(SignInput, TemplateWithoutSignature) {
    SignCall call;
    call.files = "XML:<doc/>";
    call.outputType = OT_SIGN_TEMPLATE;
    SignCall::Outcome o = call.run();
    EXPECT_EQ(o.error, -9);
    EXPECT_EQ(o.message, "Could not find <Signature> node");
}

TEST_F(SignInputs, SignedInputKeepsItsDeclaredEncodingNewDocumentsAreUtf8) {
    // Signing inside the input (enveloped, or detached with node paths) keeps doc.xml's ISO-8859-1
    // declaration. New documents (detached by file URI, or enveloping) are declared UTF-8.
    struct Case {
        int32_t outputType;
        std::string files;
        std::string paths;
        std::string declaration;
    } cases[] = {
        {OT_ENVELOPED, "{d}/doc.xml", "X;", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\""},
        {OT_DETACHED, "{d}/doc.xml", "0;X;", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\""},
        {OT_DETACHED, "{d}/doc.xml", "", "<?xml version=\"1.0\" encoding=\"UTF-8\""},
        {OT_ENVELOPING, "{d}/doc.xml", "X;", "<?xml version=\"1.0\" encoding=\"UTF-8\""},
    };
    for (const Case& c : cases) {
        SignCall::Outcome o = signWith(c.files, c.outputType, c.paths);
        ASSERT_EQ(o.error, 1) << o.message;
        EXPECT_EQ(o.xml.rfind(c.declaration, 0), 0u) << o.xml;
        // Detached without node paths only references the file, so the letter is not expected in
        // that output.
        if (c.outputType != OT_DETACHED || !c.paths.empty()) {
            // The one non-ASCII letter, as one byte or as UTF-8.
            EXPECT_NE(o.xml.find(c.outputType == OT_ENVELOPING ? "\xc3\xa8rka" : "\xe8rka"), std::string::npos);
        }
    }
}
