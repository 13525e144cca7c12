// Documents with internal DTD subsets, entities, prefixed attribute
// defaults, xml:id and characters above U+FFFF, in UTF-8 and in 8-bit
// encodings, judged by xmlsec1 both ways: it must accept what we sign and
// we must accept what it signs, and one changed byte fails either way.
// xmlsec1 neither canonicalises entity references left in its tree nor
// adds DTD attribute defaults, both of which the canonical form holds; so
// where a document has a DTD, the judge reads it as xmllint gives it with
// entities expanded and defaults written out, without the DTD. The
// canonical form, and so the signature, is the same.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using namespace testsupport;

namespace {

const std::string kKey = "interop secret";
const int32_t kVerifyOptions = OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;

// "@SIG@" marks where the signature goes; "MARK" is signed content.
struct Document {
    const char* what;
    std::string xml;
    std::string uri;       // the reference: "" (enveloped) or "#id"
    std::string xmlsecIds;  // xmlsec1's options naming the Id attribute
    // Signed by us through node paths (the document's own encoding is kept)
    // instead of as a template (written in UTF-8).
    std::string paths;
};

const std::string kLiterals =
    "<!ENTITY e 'say \"hi\"'><!ENTITY f \"100&#37;\"><!ENTITY g \"&#38;#60;x\"><!ENTITY h \"a&#9;b&#10;c\">"
    "<!ATTLIST s d1 CDATA \"a&lt;b\" d2 CDATA \"a&amp;b\" d3 CDATA \"a&#34;b\" d4 CDATA \"&e;\" d5 CDATA "
    "\"a&#9;b\" d6 CDATA \"a&#13;b\" d7 CDATA \"&#x1F600;&#233;\">";

const std::vector<Document> kDocuments = {
    {"attribute defaults that need escaping", "<!DOCTYPE r [" + kLiterals + "]><r><s>MARK</s>@SIG@</r>", "", "",
     ""},
    {"entity values that need escaping, used in content",
     "<!DOCTYPE r [" + kLiterals + "]><r><s>MARK &e; &f; &g; &h;</s>@SIG@</r>", "", "", ""},
    {"the same in an 8-bit encoding, signed in it",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><!DOCTYPE r [" + kLiterals + "]><r><s>MARK \xB9</s></r>", "",
     "", "X;"},
    {"prefixed defaults, given and not, #FIXED xlink:type",
     "<!DOCTYPE r [<!ATTLIST r p:pd CDATA \"pv\" xlink:type CDATA #FIXED \"simple\"><!ATTLIST s p:pd CDATA "
     "\"pv\" xml:lang CDATA \"sl\">]><r xmlns:p=\"urn:p\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
     "<s p:pd=\"mine\">MARK</s><s/>@SIG@</r>",
     "", "", ""},
    {"prefixed default on the element by Id",
     "<!DOCTYPE r [<!ATTLIST s p:pd CDATA \"pv\" Id ID #IMPLIED>]><r xmlns:p=\"urn:p\"><s Id=\"t\">MARK</s>@SIG@"
     "</r>",
     "#t", "--id-attr:Id s", ""},
    {"the element by Id inside an entity expansion",
     "<!DOCTYPE r [<!ATTLIST e Id ID #IMPLIED><!ENTITY m \"<e Id='t'>MARK<f/></e>\">]>"
     "<r xmlns:a=\"urn:a\" xmlns=\"urn:d\" xml:lang=\"sl\"><s xml:space=\"preserve\">&m;</s>@SIG@</r>",
     "#t", "--id-attr:Id urn:d:e", ""},
    {"an entity that expands to an element, beside the element by Id",
     "<!DOCTYPE r [<!ENTITY m \"<e/>\">]><r><s><t>&m;</t></s><d Id=\"d\">MARK</d>@SIG@</r>", "#d",
     "--id-attr:Id d", ""},
    {"xml:id", "<r xmlns:a=\"urn:a\"><e xml:id=\"foo\">MARK</e>@SIG@</r>", "#foo", "", ""},
    {"characters above U+FFFF in ISO-8859-2",
     "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><r a=\"&#x1F600;\">t&#x1F600; \xB9 MARK <![CDATA[c]]></r>",
     "", "", "X;"},
    {"characters above U+FFFF in windows-1250, by Id",
     "<?xml version=\"1.0\" encoding=\"windows-1250\"?><r><d b=\"&#128512;\x9A\">&#128512;&#66368; MARK</d></r>",
     "#data1", "--id-attr:Id d", "0;X;"},
    {"attributes of declared types other than CDATA: only spaces collapse",
     "<!DOCTYPE r [<!ATTLIST s t NMTOKENS #IMPLIED e (a|b) #IMPLIED i ID #IMPLIED c CDATA #IMPLIED "
     "d NMTOKENS \" x  y \">]><r><s t=\"  x&#9;y   z&#32;&#32;w  &#10;\" e=\" a \" i=\" q&#9;\" "
     "c=\" a&#9;b  \">MARK</s><s/>@SIG@</r>",
     "", "", ""},
    {"a document type named above U+FFFF",
     "<!DOCTYPE \xF0\x9F\x98\x80 [<!ATTLIST \xF0\x9F\x98\x80 a CDATA \"v\">]><\xF0\x9F\x98\x80>MARK@SIG@"
     "</\xF0\x9F\x98\x80>",
     "", "", ""},
};

// `filler` goes where the values will be: the sign road wants text there.
std::string signatureTemplate(const std::string& uri, const std::string& filler = "") {
    const std::string transforms =
        uri.empty() ? "<Transforms><Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
                      "</Transforms>"
                    : "";
    return "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
           "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
           "<SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#hmac-sha256\"/>"
           "<Reference URI=\"" + uri + "\">" + transforms +
           "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue>" + filler +
           "</DigestValue></Reference></SignedInfo><SignatureValue>" + filler + "</SignatureValue></Signature>";
}

std::string replaced(const std::string& xml, const std::string& mark, const std::string& with) {
    std::string out = xml;
    const size_t at = out.find(mark);
    if (at != std::string::npos) out.replace(at, mark.size(), with);
    return out;
}

std::string signatureElement(const std::string& xml) {
    const size_t from = xml.find("<Signature");
    const size_t to = xml.find("</Signature>");
    if (from == std::string::npos || to == std::string::npos) return {};
    return xml.substr(from, to + 12 - from);
}

class DtdInterop : public ::testing::Test {
protected:
    void SetUp() override { writeFile(dir.file("key.bin"), kKey); }

    // The document as the judge reads it.
    std::string judged(const std::string& xml) {
        if (xml.find("<!DOCTYPE") == std::string::npos) return xml;
        writeFile(dir.file("unexpanded.xml"), xml);
        std::string output;
        EXPECT_EQ(runCommand("cd '" + dir.path() + "' && xmllint --noent --dtdattr --output expanded.xml unexpanded.xml",
                             &output),
                  0)
            << output << xml;
        std::string expanded = readFile(dir.file("expanded.xml"));
        const size_t from = expanded.find("<!DOCTYPE");
        const size_t to = expanded.find("]>", from);
        if (from != std::string::npos && to != std::string::npos) expanded.erase(from, to + 2 - from);
        return expanded;
    }

    // 0 when xmlsec1 verifies `xml`.
    int xmlsecVerify(const std::string& xml, const Document& d, std::string* output) {
        const std::string read = judged(xml);
        writeFile(dir.file("signed.xml"), read);
        const int status = runCommand(
            "cd '" + dir.path() + "' && xmlsec1 --verify --hmackey key.bin " + d.xmlsecIds + " signed.xml", output);
        if (read != xml) *output += "\nas read by the judge:\n" + read;
        return status;
    }

    // Our signature over `d`; empty after a failure.
    std::string ourSignature(const Document& d) {
        SignCall call;
        call.password = kKey;
        if (d.paths.empty()) {
            call.files = "XML:" + replaced(d.xml, "@SIG@", signatureTemplate(d.uri, "-"));
            call.outputType = OT_SIGN_TEMPLATE;
        } else {
            call.files = "XML:" + replaced(d.xml, "@SIG@", "");
            call.outputType = OT_ENVELOPED | OT_SHA256;
            call.paths = d.paths;
        }
        SignCall::Outcome o = call.run();
        EXPECT_EQ(o.error, 1) << o.message;
        return o.error == 1 ? o.xml : std::string();
    }

    // xmlsec1's signature over `d`, in the document as `d` writes it.
    std::string xmlsecSignature(const Document& d) {
        const std::string templ = replaced(d.xml, "@SIG@", signatureTemplate(d.uri));
        writeFile(dir.file("template.xml"), judged(templ));
        std::string output;
        const int status = runCommand("cd '" + dir.path() + "' && xmlsec1 --sign --hmackey key.bin " + d.xmlsecIds +
                                          " --output xmlsec-signed.xml template.xml",
                                      &output);
        EXPECT_EQ(status, 0) << output << templ;
        if (status != 0) return {};
        // Only the signature is taken: the rest of xmlsec1's output is its
        // parser's writing of the document, not ours to judge.
        const std::string signedXml = readFile(dir.file("xmlsec-signed.xml"));
        return replaced(templ, signatureElement(templ), signatureElement(signedXml));
    }

    void bothWays(const Document& d) {
        const std::string ours = ourSignature(d);
        if (!ours.empty()) {
            std::string output;
            EXPECT_EQ(xmlsecVerify(ours, d, &output), 0) << output << ours;
            EXPECT_NE(xmlsecVerify(replaced(ours, "MARK", "MARk"), d, &output), 0) << ours;
        }
        if (!d.paths.empty()) return;  // the template road covers the other way
        const std::string theirs = xmlsecSignature(d);
        if (theirs.empty()) return;
        VerifyCall::Outcome o = verifyDocument("XML:" + theirs, kVerifyOptions, kKey);
        EXPECT_EQ(o.error, 1) << o.message << theirs;
        o = verifyDocument("XML:" + replaced(theirs, "MARK", "MARk"), kVerifyOptions, kKey);
        EXPECT_EQ(o.error, -12) << o.message;
    }

    TempDir dir;
};

TEST_F(DtdInterop, DocumentsWithDtdsEntitiesAndWideCharactersBothWays) {
    for (const Document& d : kDocuments) {
        SCOPED_TRACE(d.what);
        bothWays(d);
    }
}

// Random documents from a fixed seed: DTD defaults (prefixed and not),
// entities, namespaces, escapes, comments, CDATA and characters beyond
// ASCII, in UTF-8 and in an 8-bit encoding.
class RandomDocuments {
public:
    explicit RandomDocuments(unsigned seed) : random_(seed) {}

    Document next(int n) {
        eightBit_ = pick(3) == 0;
        std::string xml;
        if (eightBit_) xml += "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?>";
        const bool dtd = pick(4) != 0;
        entities_ = dtd && pick(2);
        if (dtd) {
            xml += "<!DOCTYPE r [";
            if (entities_) xml += "<!ENTITY e1 \"" + literal(true) + "\"><!ENTITY e2 '" + literal(true) + "'>";
            for (const char* element : {"r", "s", "p:t"}) {
                xml += std::string("<!ATTLIST ") + element;
                for (int i = pick(3); i >= 0; --i)
                    xml += std::string(" ") + (pick(2) ? "p:" : pick(2) ? "q:" : "") + "d" + std::to_string(i) +
                           " CDATA " + (pick(3) == 0 ? "#FIXED " : "") + "\"" + literal(false) + "\"";
                xml += ">";
            }
            xml += "]>";
        }
        xml += "<r xmlns:p=\"urn:p\" xmlns:q=\"urn:q" + std::to_string(pick(3)) + "\"" +
               (pick(2) ? " xml:lang=\"sl\"" : "") + ">";
        xml += content(3) + "<s>MARK</s>@SIG@</r>";
        Document d{"random", xml, "", "", ""};
        if (eightBit_) d.paths = "X;";
        (void)n;
        return d;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    // One piece of text, escaped for where it goes.
    std::string piece(bool inEntity) {
        static const char* const pieces[] = {"a", "b c", "&amp;", "&lt;", "&gt;", "&#34;", "&quot;", "'", "&#9;",
                                             "&#13;", "&#10;", " ", "\xC3\xA9", "&#x1F600;", "&#233;", "\xE2\x82\xAC"};
        std::string p = pieces[pick(sizeof pieces / sizeof *pieces)];
        if (inEntity) {
            if (p == "&amp;") return "&#38;#38;";
            if (p == "&lt;") return "&#38;#60;";
            if (p == "&quot;" || p == "&#34;" || p == "'") return "&#34;";
            if (p == "&gt;") return ">";
            // Where the reference is expanded, xmlsec1's parser turns a
            // carriage return of the entity's text into a line feed.
            if (p == "&#13;") return "&#10;";
        }
        if (eightBit_ && static_cast<unsigned char>(p[0]) >= 0x80) return "&#x10437;";
        return p;
    }

    std::string literal(bool inEntity) {
        std::string s;
        for (int i = pick(4); i >= 0; --i) s += piece(inEntity);
        if (!inEntity && entities_ && pick(3) == 0) s += "&e1;";
        return s;
    }

    std::string content(int depth) {
        std::string xml;
        for (int i = pick(4); i >= 0; --i) {
            switch (pick(depth > 0 ? 7 : 4)) {
                case 0: xml += literal(false); break;
                case 1: xml += "<!--c-->"; break;
                case 2: xml += "<![CDATA[x<y & ]]>"; break;
                case 3: xml += entities_ ? "&e2;" : "t"; break;
                case 4: xml += "<s a=\"" + literal(false) + "\">" + content(depth - 1) + "</s>"; break;
                case 5: xml += "<p:t q:x=\"1\" xmlns:q=\"urn:x\">" + content(depth - 1) + "</p:t>"; break;
                default: xml += "<u xmlns=\"urn:u\" p:y=\"&#9;\">" + content(depth - 1) + "</u>"; break;
            }
        }
        return xml;
    }

    std::mt19937 random_;
    bool eightBit_ = false;
    bool entities_ = false;
};

TEST_F(DtdInterop, RandomDocumentsBothWays) {
    RandomDocuments documents(20261216);
    for (int n = 0; n < 20; ++n) {
        const Document d = documents.next(n);
        SCOPED_TRACE("document " + std::to_string(n) + ": " + d.xml);
        bothWays(d);
        if (HasFailure()) break;
    }
}

}  // namespace

// An XML file enveloped whole (node path "X;") travels without its DTD, so
// the object holds the element as the file means it: entity references
// replaced by their text or markup, defaulted attributes written out.
// xmlsec1 verifies what we wrote, and so do we; one changed byte fails both.
TEST_F(DtdInterop, AnEnvelopedFileCarriesWhatItsDtdGave) {
    const struct Case {
        const char* what;
        std::string file;
        std::string object;  // the file's element as the object must hold it
    } cases[] = {
        {"an entity of text", "<!DOCTYPE r [<!ENTITY e \"txt\">]><r>Zq7&e;</r>", "<r>Zq7txt</r>"},
        {"an entity of markup", "<!DOCTYPE r [<!ENTITY e \"<b k='v'>in</b>\">]><r>Zq7&e;</r>",
         "<r>Zq7<b k=\"v\">in</b></r>"},
        {"entities within entities, in an attribute too",
         "<!DOCTYPE r [<!ENTITY f \"deep\"><!ENTITY e \"<b>&f;</b>&f;\">]><r a=\"&f;\"><c>Zq7&e;</c>&e;</r>",
         "<r a=\"deep\"><c>Zq7<b>deep</b>deep</c><b>deep</b>deep</r>"},
        {"an attribute default", "<!DOCTYPE r [<!ATTLIST r d CDATA \"dv\">]><r>Zq7</r>", "<r d=\"dv\">Zq7</r>"},
        {"defaults beside given attributes, on a child",
         "<!DOCTYPE r [<!ATTLIST c d CDATA \"dv\" e CDATA #FIXED \"ev\">]><r><c d=\"mine\">Zq7</c><c/></r>",
         "<r><c d=\"mine\" e=\"ev\">Zq7</c><c d=\"dv\" e=\"ev\"/></r>"},
    };
    const std::string objectIds = "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("in.xml"), c.file);
        SignCall call;
        call.files = dir.file("in.xml");
        call.outputType = OT_ENVELOPING | OT_SHA256;
        call.paths = "X;";
        call.password = kKey;
        SignCall::Outcome o = call.run();
        ASSERT_EQ(o.error, 1) << o.message;
        EXPECT_NE(o.xml.find(c.object), std::string::npos) << o.xml;
        std::string output;
        writeFile(dir.file("signed.xml"), o.xml);
        EXPECT_EQ(runCommand("cd '" + dir.path() + "' && xmlsec1 --verify --hmackey key.bin " + objectIds +
                                 " signed.xml",
                             &output),
                  0)
            << output << o.xml;
        VerifyCall::Outcome v = verifyDocument("XML:" + o.xml, kVerifyOptions, kKey);
        EXPECT_EQ(v.error, 1) << v.message;
        EXPECT_EQ(v.status(0).substr(2, 1), "1");
        const std::string changed = replaced(o.xml, "Zq7", "Zq8");
        writeFile(dir.file("signed.xml"), changed);
        EXPECT_NE(runCommand("cd '" + dir.path() + "' && xmlsec1 --verify --hmackey key.bin " + objectIds +
                                 " signed.xml",
                             &output),
                  0)
            << changed;
        EXPECT_EQ(verifyDocument("XML:" + changed, kVerifyOptions, kKey).error, -12);
    }
}
