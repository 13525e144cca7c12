// XPath, XPath Filter 2.0 and XSLT transforms, judged both ways by xmlsec1:
// its signatures verify here and fail once a byte changes, ours (template
// mode) verify there. Style sheets that read from outside or need not end,
// and expressions whose work explodes with the document, are refused before
// anything runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/transform_xml.h"
#include "tests/support/verify_call.h"
#include "tools/testpki/http_server.h"

using namespace testsupport;

namespace {

const std::string kKey = "interop secret";

const std::string kContent = "<data>total 10</data>";

// An enveloped HMAC-SHA256 signature with `transforms` over the whole
// document, or over what `uri` names.
std::string signedTemplate(const std::string& transforms, const std::string& content = kContent,
                           const std::string& uri = "") {
    // DigestValue and SignatureValue hold the placeholder AAAA, which signing replaces. An empty
    // uri covers the whole document; "#t" covers only the element with that id.
    return "<doc>" + content +
           "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
           "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
           "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#hmac-sha256\"/>"
           "<ds:Reference URI=\"" + uri + "\"><ds:Transforms>" + transforms +
           "</ds:Transforms><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
           "<ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo>"
           "<ds:SignatureValue>AAAA</ds:SignatureValue></ds:Signature></doc>";
}

// Wraps body in an XSLT 1.0 transform; output becomes the xsl:output method, for example "text"
// for the row whose result is plain octets.
std::string xslt(const std::string& body, const std::string& output = "xml") {
    return "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xslt-19991116\">"
           "<xsl:stylesheet xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" version=\"1.0\">"
           "<xsl:output method=\"" + output + "\"/>" + body + "</xsl:stylesheet></ds:Transform>";
}

const std::string kEnveloped =
    "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";
const std::string kC14n = "<ds:Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>";

// The content holds "total 10" where the reference covers it; xmlsec1 is
// told of Id attributes by `xmlsecIds`.
struct Row {
    // Default member initializers let each row list only what differs from kContent, the
    // whole-document URI and no xmlsec1 id options.
    const char* what;
    std::string transforms;
    std::string content = kContent;
    std::string uri = "";
    std::string xmlsecIds = "";
};

const std::string kOutsideSignature = "not(ancestor-or-self::ds:Signature)";

// Shared by both directions: xmlsec1 signs and we verify, then we sign and xmlsec1 verifies.
const Row kRows[] = {
    {"XPath in place of the enveloped transform", xpath("not(ancestor-or-self::ds:Signature)")},
    {"XPath with here()",
     xpath("count(ancestor-or-self::ds:Signature | here()/ancestor::ds:Signature[1]) > "
           "count(ancestor-or-self::ds:Signature)")},
    {"XPath Filter 2.0 subtract", filter("subtract", "//ds:Signature")},
    {"XPath Filter 2.0 intersect", kEnveloped + filter("intersect", "//data")},
    {"XSLT", kEnveloped + xslt("<xsl:template match=\"/\"><out><xsl:value-of select=\"doc/data\"/>"
                               "<xsl:apply-templates select=\"doc/*\"/></out></xsl:template>"
                               "<xsl:template match=\"*\"><e><xsl:value-of select=\"name()\"/></e></xsl:template>") +
                 kC14n},
    // The context node of an XPath after "#t" is the element, whatever attribute names it.
    {"XPath after #t naming an id attribute", xpath("true()"), "<b id=\"t\">total 10</b><c>out</c>", "#t",
     "--id-attr:id b"},
    {"XPath after #t naming an xml:id attribute", xpath("true()"), "<b xml:id=\"t\">total 10</b><c>out</c>", "#t"},
    // The output of XSLT is octets: here the text "total 10".
    {"XSLT with a text output", kEnveloped + xslt("<xsl:template match=\"/\"><xsl:value-of select=\"doc/data\"/>"
                                                 "</xsl:template>", "text")},
    // A CDATA section is text to text().
    {"XPath not(self::text()) over a CDATA section",
     xpath("not(self::text()) and " + kOutsideSignature), "<data v=\"total 10\"/><a>T</a><![CDATA[Q]]>"},
    {"XPath Filter 2.0 subtract //text() over a CDATA section", filter("subtract", "//text() | //ds:Signature"),
     "<data v=\"total 10\"/><a>T</a><![CDATA[Q]]>"},
    {"XPath normalize-space over a CDATA section of blanks",
     xpath(kOutsideSignature + " and not(self::text() and normalize-space(.) = '')"),
     "<data v=\"total 10\"/><a>T</a><![CDATA[  ]]><e> </e>"},
};

class TransformInterop : public ::testing::Test {
protected:
    void SetUp() override { writeFile(dir.file("key.bin"), kKey); }

    // 0 when xmlsec1 verifies `xml`.
    int xmlsecVerify(const std::string& xml, std::string* output, const std::string& ids = "") {
        writeFile(dir.file("ours.xml"), xml);
        // Runs in dir so key.bin resolves; ids passes the row's id-attribute options.
        return runCommand("cd '" + dir.path() + "' && xmlsec1 --verify --hmackey key.bin " + ids + " ours.xml", output);
    }

    std::string xmlsecSign(const std::string& templ, const std::string& ids = "") {
        writeFile(dir.file("template.xml"), templ);
        std::string output;
        int status = runCommand(
            "cd '" + dir.path() + "' && xmlsec1 --sign --hmackey key.bin " + ids + " --output signed.xml template.xml",
            &output);
        // A failed signing records a non-fatal failure and returns an empty string, which the
        // caller asserts against.
        EXPECT_EQ(status, 0) << output << templ;
        return status == 0 ? readFile(dir.file("signed.xml")) : std::string();
    }

    TempDir dir;
};

void changeTotal(std::string& xml) {
    size_t at = xml.find("total 10");
    // Only the first "total 10" changes. Index 7 is its '0' (t0 o1 t2 a3 l4 space5 '1'6 '0'7), so
    // the text becomes "total 11".
    ASSERT_NE(at, std::string::npos);
    xml[at + 7] = '1';
}

}  // namespace

TEST_F(TransformInterop, XmlsecSignaturesWithTheseTransformsVerifyAndAChangedByteFails) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        std::string xml = xmlsecSign(signedTemplate(row.transforms, row.content, row.uri), row.xmlsecIds);
        ASSERT_FALSE(xml.empty());
        // The document, flags 0 and key; the same call runs again below, after its document is
        // changed.
        VerifyCall call{"XML:" + xml, 0, kKey};
        VerifyCall::Outcome good = call.run();
        EXPECT_EQ(good.error, 1) << good.message << xml;
        EXPECT_EQ(good.status(0)[2], '1');
        // Changes the document held by call, so the second run verifies the changed bytes with the
        // same flags and key.
        changeTotal(call.document);
        VerifyCall::Outcome changed = call.run();
        // A changed signed byte must give -12, and the third status character must turn from '1'
        // to '0'.
        EXPECT_EQ(changed.error, -12) << changed.message;
        EXPECT_EQ(changed.status(0)[2], '0');
    }
}

TEST_F(TransformInterop, TemplatesWithTheseTransformsSignedHereVerifyInXmlsec) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        SignCall call;
        call.files = "XML:" + signedTemplate(row.transforms, row.content, row.uri);
        call.outputType = OT_SIGN_TEMPLATE;
        call.password = kKey;
        SignCall::Outcome o = call.run();
        ASSERT_EQ(o.error, 1) << o.message;
        // The signed document keeps its markup: CDATA sections stay.
        EXPECT_NE(o.xml.find(row.content), std::string::npos) << o.xml;
        std::string output;
        EXPECT_EQ(xmlsecVerify(o.xml, &output, row.xmlsecIds), 0) << output << o.xml;
        std::string changed = o.xml;
        changeTotal(changed);
        EXPECT_NE(xmlsecVerify(changed, &output, row.xmlsecIds), 0) << output;
    }
}

TEST_F(TransformInterop, StyleSheetsThatReachOutsideOrNeedNotEndAreRefusedBeforeTheyRun) {
    // Written into secret.xml; the refusal message must never contain it, or the sheet would have
    // read the file.
    const std::string secret = "local file content 4711";
    writeFile(dir.file("secret.xml"), "<s>" + secret + "</s>");
    testpki::HttpServer server;
    server.serve("/doc.xml", "<s>remote</s>");
    server.serve("/sheet.xsl", "<xsl:stylesheet xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" version=\"1.0\"/>");
    const std::string file = "file://" + dir.file("secret.xml");
    // Each sheet reads a local file or an http URL, writes a file, or recurses without end; every
    // one must be refused.
    const Row rows[] = {
        {"document() of a local file", xslt("<xsl:template match=\"/\"><xsl:copy-of select=\"document('" + file +
                                            "')\"/></xsl:template>")},
        {"document() over http", xslt("<xsl:template match=\"/\"><xsl:copy-of select=\"document('" +
                                      server.url("/doc.xml") + "')\"/></xsl:template>")},
        {"xsl:include over http", xslt("<xsl:include href=\"" + server.url("/sheet.xsl") + "\"/>")},
        {"xsl:import of a local file", xslt("<xsl:import href=\"" + file + "\"/>")},
        {"an extension function",
         xslt("<xsl:template match=\"/\"><xsl:value-of select=\"x:f('" + file + "')\" "
              "xmlns:x=\"http://xml.apache.org/xalan\"/></xsl:template>")},
        {"an extension element",
         "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xslt-19991116\">"
         "<xsl:stylesheet xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" version=\"1.0\" "
         "xmlns:r=\"http://xml.apache.org/xalan/redirect\" extension-element-prefixes=\"r\">"
         "<xsl:template match=\"/\"><r:write file=\"" + dir.file("written.xml") +
             "\"/></xsl:template></xsl:stylesheet></ds:Transform>"},
        {"templates applied to the root again",
         xslt("<xsl:template match=\"/\"><xsl:apply-templates select=\"/\"/></xsl:template>")},
        {"a template calling itself",
         xslt("<xsl:template match=\"/\"><xsl:call-template name=\"t\"/></xsl:template>"
              "<xsl:template name=\"t\"><xsl:call-template name=\"t\"/></xsl:template>")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        VerifyCall call{"XML:" + signedTemplate(row.transforms), 0, kKey};
        VerifyCall::Outcome o = call.run();
        // Every row must be refused with -59, and the message must name the XSLT transform.
        EXPECT_EQ(o.error, -59) << o.message;
        EXPECT_NE(o.message.find("REC-xslt-19991116"), std::string::npos) << o.message;
        EXPECT_EQ(o.message.find(secret), std::string::npos);
    }
    // Not one request reached the server, so no sheet fetched anything.
    EXPECT_TRUE(server.requests().empty());
    // written.xml must not exist, so the extension element never ran.
    EXPECT_NE(access(dir.file("written.xml").c_str(), F_OK), 0);
}

TEST_F(TransformInterop, ExpressionsWhoseWorkExplodesWithTheDocumentEndAtOnceWithACode) {
    std::string deep, close;
    // 990 nested e elements. Counting the ancestors of each costs about 990*991/2, near 490,000
    // steps, and the Filter 2.0 row repeats that inner set for every element.
    for (int i = 0; i < 990; ++i) {
        deep += "<e>";
        close += "</e>";
    }
    const std::string content = "<data>total 10</data>" + deep + close;
    const Row rows[] = {
        {"XPath", xpath("//*[count(ancestor::*) &gt; 0]")},
        {"XPath Filter 2.0", filter("intersect", "//*[count(//*[count(ancestor::*) &gt; 0]) &gt; 0]")},
        {"XSLT", xslt("<xsl:template match=\"*\"><xsl:value-of select=\"count(//*[ancestor::*])\"/>"
                      "<xsl:apply-templates/></xsl:template>")},
    };
    std::string wide = "<data>total 10</data>";
    // 20000 empty siblings: copying the whole document for each one would write about 20000 times
    // 20000 elements.
    for (int i = 0; i < 20000; ++i) wide += "<e/>";
    struct Input {
        const char* what;
        std::string transforms, content;
    } inputs[] = {
        {rows[0].what, rows[0].transforms, content},
        {rows[1].what, rows[1].transforms, content},
        {rows[2].what, rows[2].transforms, content},
        // Cheap to select, but each node's output is the whole document.
        {"XSLT copying the document for each node",
         xslt("<xsl:template match=\"*\"><xsl:copy-of select=\"/\"/><xsl:apply-templates/></xsl:template>"), wide},
    };
    for (const Input& row : inputs) {
        SCOPED_TRACE(row.what);
        VerifyCall call{"XML:" + signedTemplate(row.transforms, row.content), 0, kKey};
        // Refused before it runs; ctest's time limit guards against a hang.
        VerifyCall::Outcome o = call.run();
        // Each input must fail with -59 and a message containing "grows too fast".
        EXPECT_EQ(o.error, -59) << o.message;
        EXPECT_NE(o.message.find("grows too fast"), std::string::npos) << o.message;
    }
}
