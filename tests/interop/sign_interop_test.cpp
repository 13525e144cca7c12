// What sign writes, judged by an outside implementation: xmlsec1 must accept
// every road's output, and reject it once a byte of the signed content changes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "platform/base/codepage.h"
#include "tools/testpki/http_server.h"
#include "tests/support/sign_call.h"
#include "tests/support/verify_call.h"
#include "tests/support/test_home.h"

using testsupport::SignCall;
using testsupport::VerifyCall;

namespace {

const std::string kDsigNs = "http://www.w3.org/2000/09/xmldsig#";
const std::string kTemplate =
    "<invoice><data Id=\"d\">total 10</data><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
    "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#hmac-sha256\"/>"
    "<ds:Reference URI=\"#d\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
    "<ds:DigestValue>-</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>-</ds:SignatureValue>"
    "</ds:Signature></invoice>";

class SignInterop : public ::testing::Test {
protected:
    // Writes key.bin with the same bytes the tests pass as the password, so `xmlsec1 --hmackey
    // key.bin` checks each signature with the HMAC key the signer used.
    void SetUp() override {
        testsupport::writeFile(dir.file("key.bin"), "interop secret");
        testsupport::writeFile(dir.file("note.txt"), "interop text\n");
        testsupport::writeFile(dir.file("part.xml"), "<part><n>7</n></part>");
        testsupport::writeFile(dir.file("doc.xml"), "<doc><p>one</p><q>two</q><r>three</r></doc>");
        // The name holds a space; the detached local case names this file relatively, so it
        // resolves only while the working directory is dir.
        testsupport::writeFile(dir.file("local file.txt"), "local content\n");
        // More than two pieces of the reader, which are not multiples of 3 bytes.
        std::string large(2500000, '\0');
        // Each byte keeps the low eight bits of i*7 + i/1000. For example, i = 1000 gives 7001,
        // stored as 89, so neighbouring bytes differ and the content does not repeat with a short
        // period.
        for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 1000);
        testsupport::writeFile(dir.file("large.bin"), large);
    }

    // 0 when xmlsec1 verifies `xml`; its output otherwise.
    int verify(const std::string& xml, const std::string& options, std::string* output) {
        // Every call overwrites the same signed.xml, so only the latest document is on disk.
        testsupport::writeFile(dir.file("signed.xml"), xml);
        // Changing into dir first lets key.bin and relative references such as "local file.txt"
        // resolve there. The path is single-quoted, and options come unchanged from the caller.
        return testsupport::runCommand("cd '" + dir.path() + "' && xmlsec1 --verify --hmackey key.bin " + options +
                                           " signed.xml",
                                       output);
    }

    // Declared before server, so it is constructed first and destroyed last.
    testsupport::TempDir dir;
    // Serves /remote.txt for the detached URL case; that case's tamper serves the same path again
    // with other text.
    testpki::HttpServer server;
};

// Changes `from` to `to` in `text`; the change must apply.
void change(std::string& text, const std::string& from, const std::string& to) {
    // ASSERT_NE in a void helper returns only from change. The failure is recorded, and the
    // calling test keeps running with text unchanged.
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << text;
    // Only the first occurrence of from is replaced.
    text.replace(at, from.size(), to);
}

}  // namespace

// Ten cases, each signed twice (default digest and SHA-256): each result must pass xmlsec1 with
// "OK" in its output, and fail once tampered.
TEST_F(SignInterop, XmlsecAcceptsEveryRoadAndRejectsAChangedByte) {
    // Registers Id as an id attribute on ds:Object in the XML Signature namespace, so xmlsec1 can
    // resolve references into enveloping objects.
    const std::string objectIds = "--id-attr:Id " + kDsigNs + ":Object";
    struct Case {
        const char* what;
        // A ';'-separated list of inputs, or a document given inline after "XML:", as in the
        // node-path and template cases.
        std::string files;
        int32_t outputType;
        // Node paths handed to the signer; for example, "0;X;1;X;" in the enveloped elements case
        // signs two elements, which then need p and q registered as id attributes.
        std::string paths;
        // Extra xmlsec1 arguments only; the signer never sees them.
        std::string options;
        // Changes one byte of the signed content: in the document, or in what it references.
        std::function<void(std::string& xml)> tamper;
    } cases[] = {
        {"enveloping text and XML", dir.file("note.txt") + ";" + dir.file("part.xml"), OT_ENVELOPING, "X;",
         objectIds, [](std::string& xml) { change(xml, "<n>7</n>", "<n>8</n>"); }},
        {"enveloping base64 object", dir.file("note.txt"), OT_ENVELOPING, "", objectIds,
         [](std::string& xml) { change(xml, ">aW50", ">aW51"); }},
        {"enveloping a file of several pieces", dir.file("large.bin"), OT_ENVELOPING, "", objectIds,
         [](std::string& xml) { xml[xml.find("</ds:Object>") - 10] ^= 1; }},
        {"enveloping without prefix", dir.file("note.txt") + ";" + dir.file("part.xml"),
         OT_ENVELOPING | OT_NO_DS_PREFIX, "0;X;", objectIds + " --id-attr:Id n",
         [](std::string& xml) { change(xml, ">aW50", ">aW51"); }},
        {"enveloped whole document", dir.file("doc.xml"), OT_ENVELOPED, "X;", "",
         [](std::string& xml) { change(xml, "<r>three</r>", "<r>threE</r>"); }},
        {"enveloped elements", dir.file("doc.xml"), OT_ENVELOPED, "0;X;1;X;", "--id-attr:Id p --id-attr:Id q",
         [](std::string& xml) { change(xml, "two", "twO"); }},
        {"detached local file", "local file.txt", OT_DETACHED, "", "--enabled-reference-uris local",
         [this](std::string&) { testsupport::writeFile(dir.file("local file.txt"), "local Content\n"); }},
        {"detached URL", server.url("/remote.txt"), OT_DETACHED, "",
         "--enabled-reference-uris remote",
         [this](std::string&) { server.serve("/remote.txt", "remote Content\n"); }},
        {"detached node paths", "XML:<doc><p>one</p><q>two</q><r>three</r></doc>", OT_DETACHED, "0;X;2;X;",
         "--id-attr:Id p --id-attr:Id r", [](std::string& xml) { change(xml, "three", "threE"); }},
        {"template", "XML:" + kTemplate, OT_SIGN_TEMPLATE, "", "--id-attr:Id data",
         [](std::string& xml) { change(xml, "total 10", "total 11"); }},
    };
    // Saves the working directory so it can be restored at the end; getcwd returns null when the
    // path does not fit in the 4096 bytes, and that stops the test before chdir runs.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // the relative file name
    for (const Case& c : cases) {
        // 0 keeps the default digest, which the trace calls SHA-1; OR-ing in OT_SHA256 selects
        // SHA-256. Ten cases thus make twenty rounds.
        for (int32_t digest : {0, OT_SHA256}) {
            SCOPED_TRACE(std::string(c.what) + (digest ? ", SHA-256" : ", SHA-1"));
            // Restores the local file and the served text, because the previous round's detached
            // tamper changed them. Without this, the signature would cover the changed content.
            testsupport::writeFile(dir.file("local file.txt"), "local content\n");
            server.serve("/remote.txt", "remote content\n");
            SignCall call;
            call.files = c.files;
            call.outputType = c.outputType | digest;
            call.paths = c.paths;
            // The HMAC key, byte for byte the content of key.bin.
            call.password = "interop secret";
            SignCall::Outcome o = call.run();
            // 1 is success; any other value ends the test here, with the signer's message.
            ASSERT_EQ(o.error, 1) << o.message;
            std::string output;
            EXPECT_EQ(verify(o.xml, c.options, &output), 0) << output << o.xml;
            // Besides the zero exit status, xmlsec1's report must contain "OK".
            EXPECT_NE(output.find("OK"), std::string::npos) << output;
            std::string changed = o.xml;
            // The tamper runs on a copy. The detached file and URL cases ignore the string and
            // change the referenced content, so changed equals o.xml and only the reference digest
            // can fail.
            c.tamper(changed);
            EXPECT_NE(verify(changed, c.options, &output), 0) << output << changed;
        }
    }
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(SignInterop, XmlsecResolvesADetachedFileNamedOutsideAscii) {
    // The record names the file in the ANSI code page or, with the bit, in UTF-8;
    // either way the reference is a file URI in percent-escaped UTF-8.
    const std::string name = dir.file("račun za marec.txt");
    // Converts the UTF-8 name through UTF-16 to the ANSI code page; the check below treats a '?'
    // as a letter the code page cannot hold.
    const std::string ansi = morvik::base::utf16ToAnsi(morvik::base::utf8ToUtf16(name));
    if (ansi.find('?') != std::string::npos) GTEST_SKIP() << "the ANSI code page has no letter c with caron";
    // Two rounds: without the bit the signer gets the ANSI bytes; with OT_UTF8_FILE_NAMES it gets
    // the UTF-8 name unchanged.
    for (int32_t bit : {0, OT_UTF8_FILE_NAMES}) {
        SCOPED_TRACE(bit ? "UTF-8" : "ANSI code page");
        // Rewrites the original text each round, because the previous round left "total 11" in the
        // file.
        testsupport::writeFile(name, "total 10\n");
        SignCall call;
        call.files = bit ? name : ansi;
        call.outputType = OT_DETACHED | bit;
        call.password = "interop secret";
        SignCall::Outcome o = call.run();
        ASSERT_EQ(o.error, 1) << o.message;
        // Whichever encoding named the file, the URI must hold UTF-8 escaped: c with caron as its
        // two bytes %C4%8D, and each space as %20. The closing quote pins the end of the URI.
        EXPECT_NE(o.xml.find("ra%C4%8Dun%20za%20marec.txt\""), std::string::npos) << o.xml;
        std::string output;
        // Local file references must be enabled for xmlsec1 to follow the file URI.
        EXPECT_EQ(verify(o.xml, "--enabled-reference-uris local", &output), 0) << output << o.xml;
        // Changing the file after signing must break the reference digest when the same o.xml is
        // verified again.
        testsupport::writeFile(name, "total 11\n");
        EXPECT_NE(verify(o.xml, "--enabled-reference-uris local", &output), 0) << output;
    }
}

// Templates as other tools write them leave DigestValue and SignatureValue
// empty: signed here, the values are filled, and xmlsec1 and our own verify
// accept the result and reject it changed.
TEST_F(SignInterop, ATemplateWithEmptyValuesIsFilled) {
    // The template's fixed part up to DigestMethod: an unprefixed Signature in the default
    // namespace, exclusive canonicalization, HMAC-SHA1, and one exclusive-C14N transform on the
    // reference to "#d". Each form supplies the rest.
    const std::string head =
        "<invoice><data Id=\"d\">total 10</data><Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">"
        "<SignedInfo><CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
        "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"/>"
        "<Reference URI=\"#d\"><Transforms><Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
        "</Transforms><DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>";
    const struct Form {
        const char* what;
        std::string values;
    } forms[] = {
        {"empty elements", "<DigestValue/></Reference></SignedInfo><SignatureValue/>"},
        {"start and end tags", "<DigestValue></DigestValue></Reference></SignedInfo><SignatureValue></SignatureValue>"},
        {"lines of white space", "<DigestValue>\n</DigestValue></Reference></SignedInfo><SignatureValue>\n"
                                 "</SignatureValue>"},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        SignCall call;
        // Inline document: head, the form's two empty values, then the closing tags.
        call.files = "XML:" + head + f.values + "</Signature></invoice>";
        call.outputType = OT_SIGN_TEMPLATE;
        call.password = "interop secret";
        SignCall::Outcome o = call.run();
        ASSERT_EQ(o.error, 1) << o.message;
        std::string output;
        // xmlsec1 must resolve "#d", so Id is registered as an id attribute on data.
        EXPECT_EQ(verify(o.xml, "--id-attr:Id data", &output), 0) << output << o.xml;
        // Our verifier gets the same document inline with the same key; an error of 1 is
        // acceptance.
        VerifyCall::Outcome ours = testsupport::verifyDocument("XML:" + o.xml, 0, "interop secret");
        EXPECT_EQ(ours.error, 1) << ours.message;

        std::string changed = o.xml;
        change(changed, "total 10", "total 11");
        EXPECT_NE(verify(changed, "--id-attr:Id data", &output), 0) << output << changed;
        // After the change our verifier must answer -12, the same code the transform tests expect
        // when a signed byte changes.
        EXPECT_EQ(testsupport::verifyDocument("XML:" + changed, 0, "interop secret").error, -12);
    }
}

// Node paths that select elements which already carry an Id: the reference
// names that Id and the element keeps it, so that a signature xmlsec1 made
// earlier over "#a1" still verifies beside ours; only elements without an
// Id (or with an empty one) are named, from the Id list or the counter.
TEST_F(SignInterop, NodePathsKeepAnIdTheElementCarries) {
    // A template over "#a1" with empty DigestValue and SignatureValue, for xmlsec1 to fill before
    // our signer sees the document.
    const std::string signatureOverA1 =
        "<Signature xmlns=\"" + kDsigNs + "\"><SignedInfo>"
        "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
        "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#hmac-sha256\"/>"
        "<Reference URI=\"#a1\"><DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/>"
        "</Reference></SignedInfo><SignatureValue/></Signature>";
    // Element a carries Id "a1", and b has no Id until a case adds one.
    testsupport::writeFile(dir.file("template.xml"), "<doc><a Id=\"a1\">x</a><b>y</b>" + signatureOverA1 + "</doc>");
    std::string output;
    ASSERT_EQ(testsupport::runCommand("cd '" + dir.path() + "' && xmlsec1 --sign --hmackey key.bin --id-attr:Id a "
                                      "--output theirs.xml template.xml",
                                      &output),
              0)
        << output;
    std::string theirs = testsupport::readFile(dir.file("theirs.xml"));
    // Drops whatever xmlsec1 wrote before <doc>, such as an XML declaration, so that the document
    // can follow "XML:" inline.
    theirs = theirs.substr(theirs.find("<doc>"));

    struct Case {
        const char* what;
        std::string bAttribute;  // written into <b>
        // In these cases index 0 selects a and 1 selects b, as the expected URIs show. uriIds is a
        // ';'-separated list of Ids for the elements that lack one.
        std::string paths, uriIds;
        std::string uris;        // of our references, in order
    } cases[] = {
        {"the carried Id", "", "0;X;", "", "#a1"},
        {"a carried Id, then a new one", "", "0;X;1;X;", "", "#a1 #data1"},
        {"two carried Ids", " Id=\"b7\"", "1;X;0;X;", "", "#b7 #a1"},
        {"the Id list names only elements without an Id", "", "0;X;1;X;", "p;q;", "#a1 #p"},
        {"an empty Id is named", " Id=\"\"", "1;X;", "", "#data1"},
        {"one element selected twice", "", "1;X;1;X;", "", "#data1 #data1"},
    };
    // Left open inside an XPath: each use appends "[1]\"" or "[2]\"", so xmlsec1 verifies either
    // the earlier Signature or ours.
    const std::string judgeOptions = "--id-attr:Id a --id-attr:Id b --node-xpath \"(//*[local-name()='Signature'])";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string document = theirs;
        // Gives b the case's attribute. For example, " Id=\"b7\"" makes <b Id="b7">, and an empty
        // one leaves <b>.
        change(document, "<b>", "<b" + c.bAttribute + ">");
        SignCall call;
        call.files = "XML:" + document;
        call.outputType = OT_DETACHED | OT_SHA256;
        call.paths = c.paths;
        call.uriIds = c.uriIds;
        call.password = "interop secret";
        SignCall::Outcome o = call.run();
        ASSERT_EQ(o.error, 1) << o.message;
        // Keeps only the text from our prefixed signature on; xmlsec1's earlier Signature has no
        // ds prefix and comes before it, so its "#a1" is not counted.
        const std::string ours = o.xml.substr(o.xml.find("<ds:Signature"));
        std::string uris;
        // Collects each URI value in order, separated by spaces; at + 5 skips `URI="`. For
        // example, URI="#a1" yields #a1.
        for (size_t at = ours.find("URI=\""); at != std::string::npos; at = ours.find("URI=\"", at + 5))
            uris += (uris.empty() ? "" : " ") + ours.substr(at + 5, ours.find('"', at + 5) - at - 5);
        EXPECT_EQ(uris, c.uris);
        // Element a must keep its Id and text exactly, or the earlier signature over "#a1" would
        // no longer verify.
        EXPECT_NE(o.xml.find("<a Id=\"a1\">x</a>"), std::string::npos) << o.xml;
        EXPECT_EQ(verify(o.xml, judgeOptions + "[1]\"", &output), 0) << "the earlier signature: " << output << o.xml;
        EXPECT_EQ(verify(o.xml, judgeOptions + "[2]\"", &output), 0) << "ours: " << output << o.xml;
        testsupport::VerifyCall::Outcome v = testsupport::verifyDocument("XML:" + o.xml, 0, "interop secret");
        EXPECT_EQ(v.error, 1) << v.message;
        // Both signatures are found: xmlsec1's and ours.
        EXPECT_EQ(v.infoCount, 2);
        // The third character of each signature's status must be '1'; the transform tests expect
        // '0' there once a byte changes.
        EXPECT_EQ(v.status(0).substr(2, 1) + v.status(1).substr(2, 1), "11");
    }
}

// Every combination of the three form bits, with and without node paths: a
// word with more than one signs by the first of enveloping, enveloped,
// detached, for the road and its references alike; whatever it signs, both
// xmlsec1 and our verify accept, and what cannot be signed fails with a code
// and no document.
TEST_F(SignInterop, EveryCombinationOfFormBitsSignsByTheFormItNames) {
    // Allows empty, same-document and local references, and registers Id on ds:Object, doc and p,
    // which covers every shape below.
    const std::string options = "--enabled-reference-uris empty,same-doc,local --id-attr:Id " + kDsigNs +
                                ":Object --id-attr:Id doc --id-attr:Id p";
    const std::string doc = dir.file("doc.xml");
    // Detached without node paths: one reference per file, by file URI.
    const std::string kPerFile = "<ds:Reference URI=\"file://";
    // Detached with path 0: p gets Id data1, and the signature follows the document.
    const std::string kDetachedNodes = "<p Id=\"data1\">one</p><q>two</q><r>three</r>\n<ds:Signature";
    // Enveloped with path 0: the signature sits inside p, after its text.
    const std::string kEnvelopedElement = "<p Id=\"data1\">one\n<ds:Signature";
    // Enveloped with "X;": the reference has an empty URI, covering the whole document.
    const std::string kEnvelopedWhole = "<ds:Reference URI=\"\">";
    // Enveloping with path 0: the document goes inside an Object, and doc itself carries the Id.
    const std::string kEnvelopingChild = "<ds:Object><doc Id=\"data1\">";
    // Enveloping with "X;": the Object carries the Id and holds doc.
    const std::string kEnvelopingObject = "<ds:Object Id=\"data1\"><doc>";
    struct Case {
        int32_t outputType;
        const char* paths;
        // Compared exactly; any value but 1 must come with no document and a message.
        int error;           // 1: signed
        std::string shape;   // signed: what the document holds where the form puts it
    } cases[] = {
        {0, "", -46, ""},
        {0, "0;X;", -46, ""},
        {0, "X;", -46, ""},
        {OT_DETACHED, "", 1, kPerFile},
        {OT_DETACHED, "0;X;", 1, kDetachedNodes},
        {OT_DETACHED, "X;", -45, ""},
        {OT_ENVELOPED, "", -60, ""},
        {OT_ENVELOPED, "0;X;", 1, kEnvelopedElement},
        {OT_ENVELOPED, "X;", 1, kEnvelopedWhole},
        {OT_ENVELOPED | OT_DETACHED, "", -60, ""},
        {OT_ENVELOPED | OT_DETACHED, "0;X;", 1, kEnvelopedElement},
        {OT_ENVELOPED | OT_DETACHED, "X;", 1, kEnvelopedWhole},
        {OT_ENVELOPING, "", -60, ""},
        {OT_ENVELOPING, "0;X;", 1, kEnvelopingChild},
        {OT_ENVELOPING, "X;", 1, kEnvelopingObject},
        {OT_ENVELOPING | OT_DETACHED, "", -60, ""},
        {OT_ENVELOPING | OT_DETACHED, "0;X;", 1, kEnvelopingChild},
        {OT_ENVELOPING | OT_DETACHED, "X;", 1, kEnvelopingObject},
        {OT_ENVELOPING | OT_ENVELOPED, "", -60, ""},
        {OT_ENVELOPING | OT_ENVELOPED, "0;X;", 1, kEnvelopingChild},
        {OT_ENVELOPING | OT_ENVELOPED, "X;", 1, kEnvelopingObject},
        {OT_ENVELOPING | OT_ENVELOPED | OT_DETACHED, "", -60, ""},
        {OT_ENVELOPING | OT_ENVELOPED | OT_DETACHED, "0;X;", 1, kEnvelopingChild},
        {OT_ENVELOPING | OT_ENVELOPED | OT_DETACHED, "X;", 1, kEnvelopingObject},
    };
    for (const Case& c : cases) {
        // The second round adds revocation checking, status display and SHA-256, which must not
        // change the outcome: 24 cases give 48 rounds.
        for (int32_t more : {0, OT_CHECK_REVOCATION | OT_SHOW_STATUS | OT_SHA256}) {
            SCOPED_TRACE("outputType " + std::to_string(c.outputType | more) + ", paths \"" + c.paths + "\"");
            SignCall call;
            call.files = doc;
            call.outputType = c.outputType | more;
            call.paths = c.paths;
            call.password = "interop secret";
            SignCall::Outcome o = call.run();
            ASSERT_EQ(o.error, c.error) << o.message << "\n" << o.xml;
            if (c.error != 1) {
                EXPECT_FALSE(o.hasXml) << o.xml;
                EXPECT_NE(o.message, "");
                continue;
            }
            EXPECT_NE(o.xml.find(c.shape), std::string::npos) << o.xml;
            std::string output;
            EXPECT_EQ(verify(o.xml, options, &output), 0) << output << o.xml;
            VerifyCall::Outcome ours = testsupport::verifyDocument("XML:" + o.xml, 0, "interop secret");
            EXPECT_EQ(ours.error, 1) << ours.message << o.xml;
            // The first element changed, in the document or, detached, in the file.
            std::string changed = o.xml;
            // A per-file reference signs the file, not text in the document, so only the rewritten
            // file below changes what it covers. Every other shape holds ">one" in the signed
            // document.
            if (c.shape != kPerFile) change(changed, ">one", ">onE");
            testsupport::writeFile(doc, "<doc><p>onE</p><q>two</q><r>three</r></doc>");
            EXPECT_NE(verify(changed, options, &output), 0) << output << changed;
            // Restores doc.xml, which every later round signs.
            testsupport::writeFile(doc, "<doc><p>one</p><q>two</q><r>three</r></doc>");
        }
    }
}
