// Enveloped signatures over documents whose canonical form is not their
// text (namespaces, xml attributes, comments, instructions, CDATA,
// escapes), judged by xmlsec1 both ways: it must accept what we
// sign, we must accept what it signs, and one changed byte fails either.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using namespace testsupport;

namespace {

// Written to key.bin for xmlsec1's --hmackey and passed as our password, so both sides sign and
// verify with one HMAC key.
const std::string kKey = "interop secret";

// "@SIG@" marks where a signature template goes; "MARK" is signed content.
struct Document {
    // The label SCOPED_TRACE shows, telling which document a failure came from.
    const char* what;
    std::string xml;
    std::string firstChild;  // xmlsec1's name of the root's first element, for its Id
    // The XML-security library's own exclusive form, which serves those
    // references, agrees with xmlsec1's.
    bool exclusiveAgrees = true;
};

// Each document holds @SIG@ once and MARK once, because the tests replace only the first
// occurrence of each. Only the first document sets exclusiveAgrees to false.
const Document kDocuments[] = {
    {"namespaces, an undeclared default, xml attributes",
     "<a:r xmlns:a=\"urn:a\" xmlns=\"urn:d\" xml:lang=\"sl\"><a:s xmlns:b=\"urn:b\" b:z=\"1\" a:y=\"2\" x=\"3\">"
     "<t xmlns=\"\"><u>MARK</u></t><v/></a:s>@SIG@</a:r>",
     "urn:a:s", false},
    {"comments, instructions and CDATA in and around the document element",
     "<?pi first?><!-- top --><r><s xml:space=\"preserve\"> <![CDATA[<cdata> & ]]> MARK &#13; &lt;&gt;&amp; "
     "<!-- inner --><?pi inner data?></s>\n@SIG@</r><!-- tail -->",
     "s"},
    // Entity references are left out: xmlsec1 cannot canonicalise them unexpanded.
    {"escapes in attribute values, characters beyond ASCII",
     "<r><s a=\"&#9;&#10;&#13;&quot;&lt;&gt;'\" b=\"\xC3\xA9\">MARK "
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</s>@SIG@</r>",
     "s"},
};

// Replaces the first occurrence of mark, or removes it when with is empty. mark must be present:
// find's npos makes replace throw std::out_of_range. For example, without(x, "MARK", "MARk")
// changes one byte of signed content.
std::string without(const std::string& xml, const std::string& mark, const std::string& with = "") {
    std::string out = xml;
    out.replace(out.find(mark), mark.size(), with);
    return out;
}

class CanonicalInterop : public ::testing::Test {
protected:
    // Each test gets a fresh TempDir, so the key file is written again before every test.
    void SetUp() override { writeFile(dir.file("key.bin"), kKey); }

    // 0 when xmlsec1 verifies `xml`; its output otherwise.
    int xmlsecVerify(const std::string& xml, const std::string& options, std::string* output) {
        // The fixed name signed.xml is overwritten on every call; the command runs from dir so
        // that xmlsec1 finds key.bin and signed.xml by their relative names.
        writeFile(dir.file("signed.xml"), xml);
        return runCommand("cd '" + dir.path() + "' && xmlsec1 --verify --hmackey key.bin " + options + " signed.xml",
                          output);
    }

    TempDir dir;
};

TEST_F(CanonicalInterop, XmlsecAcceptsOurEnvelopedSignatures) {
    for (const Document& d : kDocuments) {
        // Two path lists. For "X;" xmlsec1 needs no extra option. For "0;X;" it is told that Id on
        // the root's first element, under its name from firstChild, is an ID attribute.
        for (const char* paths : {"X;", "0;X;"}) {
            SCOPED_TRACE(std::string(d.what) + ", paths " + paths);
            SignCall call;
            call.files = "XML:" + without(d.xml, "@SIG@");
            call.outputType = OT_ENVELOPED | OT_SHA256;
            call.paths = paths;
            call.password = kKey;
            SignCall::Outcome o = call.run();
            ASSERT_EQ(o.error, 1) << o.message;
            const std::string options = std::string(paths) == "X;" ? "" : "--id-attr:Id " + d.firstChild;
            std::string output;
            EXPECT_EQ(xmlsecVerify(o.xml, options, &output), 0) << output << o.xml;
            // One changed byte inside MARK must make xmlsec1 refuse; output is reused, so it shows
            // the report of the last run.
            EXPECT_NE(xmlsecVerify(without(o.xml, "MARK", "MARk"), options, &output), 0) << output;
        }
    }
}

TEST_F(CanonicalInterop, XmlsecEnvelopedSignaturesVerify) {
    const std::string enveloped = "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";
    struct Transforms {
        const char* what;
        std::string xml;
    } transforms[] = {
        {"enveloped only", enveloped},
        {"then c14n", enveloped + "<Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"},
        {"then c14n with comments",
         enveloped + "<Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments\"/>"},
        {"then exclusive c14n", enveloped + "<Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"},
    };
    for (const Document& d : kDocuments) {
        for (const Transforms& t : transforms) {
            // Skipped for a document whose exclusiveAgrees is false (the first), where the
            // library's exclusive form and xmlsec1's would not agree.
            if (!d.exclusiveAgrees && std::string(t.what) == "then exclusive c14n") continue;
            SCOPED_TRACE(std::string(d.what) + ", " + t.what);
            // A URI="" reference over the whole document, HMAC-SHA1 over SignedInfo and SHA-256
            // digests; the empty DigestValue and SignatureValue are for xmlsec1 to fill, and t.xml
            // supplies the transform chain.
            const std::string templ =
                "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
                "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
                "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"/>"
                "<Reference URI=\"\"><Transforms>" + t.xml + "</Transforms>"
                "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/></Reference>"
                "</SignedInfo><SignatureValue/></Signature>";
            // The template takes the place of @SIG@, so the signature sits where the document puts
            // it.
            writeFile(dir.file("template.xml"), without(d.xml, "@SIG@", templ));
            std::string output;
            ASSERT_EQ(runCommand("cd '" + dir.path() + "' && xmlsec1 --sign --hmackey key.bin --output signed.xml "
                                 "template.xml", &output), 0) << output;
            const std::string signedXml = readFile(dir.file("signed.xml"));

            // Time and chain checks are turned off, leaving the HMAC and the reference to be
            // judged.
            VerifyCall good{"XML:" + signedXml, OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK, kKey};
            VerifyCall::Outcome o = good.run();
            EXPECT_EQ(o.error, 1) << o.message << signedXml;
            // The third character of the first status reads '1' for this accepted signature and
            // '0' for the changed one below.
            EXPECT_EQ(o.status(0)[2], '1') << signedXml;
            VerifyCall bad{"XML:" + without(signedXml, "MARK", "MARk"), OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK, kKey};
            o = bad.run();
            // -12 is the code expected when signed content no longer matches its digest.
            EXPECT_EQ(o.error, -12) << o.message;
            EXPECT_EQ(o.status(0)[2], '0');
        }
    }
}

}  // namespace
