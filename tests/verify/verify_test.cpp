// The verify operation through its C export: the loop over signatures,
// HMAC passwords given or asked for, failure codes, time-stamp signatures
// and schema validation.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "tests/dialogs/scripted_fixture.h"
#include "tools/testpki/http_server.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using morvik::ui::DialogDriver;
using morvik::ui::queueScript;
using testsupport::SignCall;
using testsupport::VerifyCall;
using testsupport::change;
using testsupport::documentOf;
using testsupport::kTimeStampNs;
using testsupport::verifyDocument;

namespace {

// Drops a leading "<?xml ... ?>" declaration so a signature can be placed inside another document,
// as documentOf and the "<all>" wrappers do; text not starting with "<?xml" comes back unchanged.
std::string withoutDeclaration(const std::string& xml) {
    return xml.compare(0, 5, "<?xml") == 0 ? xml.substr(xml.find("?>") + 2) : xml;
}

// Fixture giving each test the scripted dialogs of ScriptedDialogTest and one temporary directory
// for the files that are signed.
class Verify : public ScriptedDialogTest {
protected:
    // An enveloping HMAC signature (the document element) over a file of
    // this content (imported when it is XML, in base64 otherwise); its
    // object gets the Id `objectId`.
    std::string enveloping(const std::string& content, const std::string& objectId = "data",
                           const std::string& sigId = "", int32_t options = 0, const std::string& password = "secret",
                           const std::string& fileName = "content.xml") {
        // With the default name every call rewrites the same content.xml; that is enough because
        // the signing reads it before the next call.
        testsupport::writeFile(dir.file(fileName), content);
        SignCall call;
        call.files = dir.file(fileName);
        call.outputType = OT_ENVELOPING | options;
        call.paths = "X;";
        call.uriIds = objectId + ";";
        call.sigId = sigId;
        call.password = password;
        SignCall::Outcome o = call.run();
        // An EXPECT rather than an ASSERT, since the helper returns a value: a failed signing is
        // reported and the test goes on with whatever text came back.
        EXPECT_EQ(o.error, 1) << o.message;
        return withoutDeclaration(o.xml);
    }

    // `n` signatures side by side, each over an object of its own.
    std::vector<std::string> signatures(int n) {
        std::vector<std::string> all;
        // Signature i signs "<n>i</n>" in an object with Id "oi", so a test can alter one by its
        // own content and find its Id in the message, e.g. "#o1" for the second.
        for (int i = 0; i < n; ++i) all.push_back(enveloping("<n>" + std::to_string(i) + "</n>", "o" + std::to_string(i)));
        return all;
    }

    testsupport::TempDir dir;
};

}  // namespace

TEST_F(Verify, NoSignatureGivesMinus9AndNothingElse) {
    // Neither element is a Signature in the dsig namespace: the first has no namespace, the second
    // is bound to urn:other.
    for (const char* doc : {"XML:<doc><Signature/></doc>", "XML:<doc xmlns:x='urn:other'><x:Signature/></doc>"}) {
        VerifyCall::Outcome o = verifyDocument(doc, 0, "secret");
        EXPECT_EQ(o.error, -9);
        EXPECT_EQ(o.message, "Could not find <Signature> node");
        EXPECT_EQ(o.infoCount, 0);
        // With no signature found there is no entry and no output document, so status(0) is empty
        // rather than "XXXX".
        EXPECT_FALSE(o.hasXml);
        EXPECT_EQ(o.status(0), "");
    }
}

TEST_F(Verify, HmacSignaturesOfEveryDigestVerifyWithTheirPasswordOnly) {
    // Zero leaves the default digest; the three options select SHA-256, SHA-384 and SHA-512.
    for (int32_t digest : {0, OT_SHA256, OT_SHA384, OT_SHA512}) {
        SCOPED_TRACE(digest);
        const std::string xml = "XML:" + enveloping("<n>7</n>", "data", "", digest);
        VerifyCall::Outcome good = verifyDocument(xml, 0, "secret");
        EXPECT_EQ(good.error, 1) << good.message;
        EXPECT_EQ(good.message, "");
        EXPECT_EQ(good.infoCount, 1);
        EXPECT_FALSE(good.hasXml);
        // No certificate: cleared names, a zero thumbprint, only the signature judged.
        EXPECT_EQ(good.status(0), "XX1X");
        // The concatenation checks all three fields at once: it is empty only if each of them is.
        EXPECT_EQ(good.entries[0].subject + good.entries[0].issuer + good.entries[0].serialNumber, "");
        // Compared as a 20-byte string, so every byte of the thumbprint must be zero, not only the
        // first.
        EXPECT_EQ(good.entries[0].certHash, std::string(20, '\0'));

        VerifyCall::Outcome wrong = verifyDocument(xml, 0, "Secret");
        EXPECT_EQ(wrong.error, -12);
        EXPECT_NE(wrong.message, "");
        EXPECT_EQ(wrong.infoCount, 1);
        EXPECT_EQ(wrong.status(0), "XX0X");

        std::string changed = xml;
        // Altering the signed content breaks only the reference digest; the message must name that
        // reference by its URI "#data".
        change(changed, "<n>7</n>", "<n>8</n>");
        VerifyCall::Outcome tampered = verifyDocument(changed, 0, "secret");
        EXPECT_EQ(tampered.error, -12);
        EXPECT_NE(tampered.message.find("#data"), std::string::npos) << tampered.message;
        EXPECT_EQ(tampered.status(0), "XX0X");
    }
}

// A long-lived verifier meets damaged digests again and again: each is
// refused, and nothing of the call stays behind (the leak checker of the
// sanitizer build sees every round).
TEST_F(Verify, ADamagedDigestValueIsRefusedEveryTimeAndLeavesNothing) {
    const std::string xml = enveloping("<n>7</n>");
    // Both positions come from the untouched text and are reused for every damaged case, since
    // each case works on its own copy.
    const size_t open = xml.find("<ds:DigestValue>"), close = xml.find("</ds:DigestValue>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    const struct {
        const char* what;
        std::string value;  // the element's whole markup
        int error;          // without text the library refuses to read it
    } damaged[] = {
        {"empty", "<ds:DigestValue/>", -10},
        {"a comment only", "<ds:DigestValue><!-- none --></ds:DigestValue>", -10},
        {"a child element instead of text", "<ds:DigestValue><x/></ds:DigestValue>", -10},
        {"not base64", "<ds:DigestValue>!!!!</ds:DigestValue>", -12},
        {"longer than any digest", "<ds:DigestValue>" + std::string(400, 'A') + "</ds:DigestValue>", -12},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.what);
        std::string broken = xml;
        // The length covers the closing tag too: "</ds:DigestValue>" is 17 characters, so close +
        // 17 - open spans the whole element.
        broken.replace(open, close + 17 - open, d.value);
        // Twenty rounds per case, so any state kept between calls would show up as a changed
        // result or as repeated leaks.
        for (int round = 0; round < 20; ++round) {
            VerifyCall::Outcome o = verifyDocument("XML:" + broken, 0, "secret");
            // ASSERT ends the whole test at the first wrong code instead of repeating the same
            // failure in every round.
            ASSERT_EQ(o.error, d.error) << o.message;
            // A -12 result still reports the entry as XX0X; for -10 only a non-empty message is
            // required.
            if (d.error == -12) EXPECT_EQ(o.status(0), "XX0X");
            else EXPECT_NE(o.message, "");
        }
    }
}

TEST_F(Verify, EveryEntryTellsItsOwnOutcomeAndTheFirstFailureStays) {
    std::vector<std::string> parts = signatures(3);
    // Only the middle signature is altered: its digest fails while the outer two still verify.
    change(parts[1], "<n>1</n>", "<n>x</n>");
    VerifyCall::Outcome o = verifyDocument(documentOf(parts), 0, "secret");
    EXPECT_EQ(o.error, -12);
    EXPECT_NE(o.message.find("#o1"), std::string::npos) << o.message;
    EXPECT_EQ(o.infoCount, 3);
    // Statuses are per entry: the failure of entry 1 does not spill into entries 0 and 2, and
    // status(3) is empty because only three entries exist.
    EXPECT_EQ(o.status(0), "XX1X");
    EXPECT_EQ(o.status(1), "XX0X");
    EXPECT_EQ(o.status(2), "XX1X");
    EXPECT_EQ(o.status(3), "");
}

TEST_F(Verify, TwentySignaturesVerifyAndATwentyFirstIsNotTakenUp) {
    std::vector<std::string> parts = signatures(21);
    // The first twenty of the same 21 signatures, so the only difference between the two documents
    // is the extra one.
    std::vector<std::string> twenty(parts.begin(), parts.begin() + 20);

    VerifyCall::Outcome all = verifyDocument(documentOf(twenty), 0, "secret");
    EXPECT_EQ(all.error, 1) << all.message;
    EXPECT_EQ(all.infoCount, 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(all.status(i), "XX1X") << i;

    VerifyCall::Outcome more = verifyDocument(documentOf(parts), 0, "secret");
    // Twenty-one signatures give -51 and twenty entries: the first twenty are verified, the last
    // is not taken up.
    EXPECT_EQ(more.error, -51);
    EXPECT_EQ(more.message, "Document have more than 20 signatures");
    EXPECT_EQ(more.infoCount, 20);
    EXPECT_EQ(more.status(19), "XX1X");

    // An earlier failure stays the result; the 21st still is not verified.
    change(parts[20], "<n>20</n>", "<n>bad</n>");
    // Index 3 fails first, so -12 and "#o3" stay the result even though the document also holds
    // more than twenty signatures.
    change(parts[3], "<n>3</n>", "<n>bad</n>");
    VerifyCall::Outcome earlier = verifyDocument(documentOf(parts), 0, "secret");
    EXPECT_EQ(earlier.error, -12);
    EXPECT_NE(earlier.message.find("#o3"), std::string::npos) << earlier.message;
    EXPECT_EQ(earlier.infoCount, 20);
    EXPECT_EQ(earlier.status(3), "XX0X");
}

TEST_F(Verify, NestedSignaturesAreVerifiedInDocumentOrder) {
    // The inner signature lies in the outer one's object, so it comes second.
    std::string inner = enveloping("<n>inner</n>", "in");
    testsupport::writeFile(dir.file("inner.xml"), inner);
    SignCall call;
    call.files = dir.file("inner.xml");
    call.outputType = OT_ENVELOPING;
    call.paths = "X;";
    call.uriIds = "out;";
    // The inner signature, its declaration already removed, becomes the content of the outer one's
    // object with Id "out".
    SignCall::Outcome outer = call.run();
    ASSERT_EQ(outer.error, 1) << outer.message;
    std::string xml = "XML:" + withoutDeclaration(outer.xml);
    EXPECT_EQ(verifyDocument(xml, 0, "secret").status(1), "XX1X");
    // Changing the inner content breaks both: the outer one signs the inner one.
    change(xml, "<n>inner</n>", "<n>Inner</n>");
    VerifyCall::Outcome o = verifyDocument(xml, 0, "secret");
    EXPECT_EQ(o.error, -12);
    EXPECT_EQ(o.status(0), "XX0X");
    // Both fail: the inner one's digest over "<n>Inner</n>" no longer matches, and neither does
    // the outer one's digest over the object holding it.
    EXPECT_EQ(o.status(1), "XX0X");
}

TEST_F(Verify, ThePasswordIsAskedForOnceAndServesEveryHmacSignature) {
    std::string caption;
    queueScript([&](DialogDriver& d) {
        // The caption is kept for a check after the call; the script then types "secret" into
        // control 5015 and presses 1.
        caption = d.caption();
        d.type(5015, "secret");
        d.press(1);
    });
    // This second script stays queued unless a second dialog takes it, in which case it fails the
    // test.
    queueScript([](DialogDriver& d) { ADD_FAILURE() << "asked twice"; });
    VerifyCall::Outcome o = verifyDocument(documentOf(signatures(2)), OT_CAPTION_SUFFIX, "");
    EXPECT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(o.infoCount, 2);
    EXPECT_EQ(o.status(1), "XX1X");
    EXPECT_EQ(caption, "HMAC- MORVIK Veldoran");
    // One script left means only the first was used; clearing it keeps it from answering a dialog
    // of the next call.
    EXPECT_EQ(morvik::ui::queuedScripts(), 1u);
    morvik::ui::clearScripts();

    // A wrong password entered is used for both, and asked for once only.
    queueScript([](DialogDriver& d) {
        d.type(5015, "wrong");
        d.pressEnter();
    });
    // Two fresh signatures with an empty password, so the one queued script must supply the
    // password for both.
    o = verifyDocument(documentOf(signatures(2)), 0, "");
    EXPECT_EQ(o.error, -12);
    EXPECT_EQ(o.status(0), "XX0X");
    EXPECT_EQ(o.status(1), "XX0X");
}

TEST_F(Verify, NoPasswordEnteredEndsTheOperationWithMinus43) {
    struct Case {
        const char* what;
        morvik::ui::Script script;
    } cases[] = {
        {"cancelled after typing", [](DialogDriver& d) { d.type(5015, "secret"); d.press(2); }},
        {"confirmed empty", [](DialogDriver& d) { d.press(1); }},
        {"closed", [](DialogDriver& d) { d.close(); }},
    };
    // Cancelling, confirming an empty field and closing the window each count as no password
    // entered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        queueScript(c.script);
        VerifyCall::Outcome o = verifyDocument(documentOf(signatures(1)), OT_SHOW_STATUS, "");
        EXPECT_EQ(o.error, -43);
        EXPECT_EQ(o.message, "HMAC password is missing");
        // infoCount is 0 although status(0) is filled: the count and the statuses are separate
        // results of the call.
        EXPECT_EQ(o.infoCount, 0);
        EXPECT_EQ(o.status(0), "XXXX");  // taken up, not verified
        EXPECT_EQ(morvik::ui::queuedScripts(), 0u);  // and no status window after it
    }
}

TEST_F(Verify, NoStatusWindowWhenTheLastSignatureIsHmac) {
    // Any window shown would run this script and fail the test; a count of 1 afterwards proves
    // none ran despite OT_SHOW_STATUS.
    queueScript([](DialogDriver& d) { ADD_FAILURE() << "a window was shown: " << d.caption(); });
    VerifyCall::Outcome o = verifyDocument(documentOf(signatures(2)), OT_SHOW_STATUS, "secret");
    EXPECT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(morvik::ui::queuedScripts(), 1u);
    morvik::ui::clearScripts();
}

TEST_F(Verify, LibraryFailuresGiveMinus10AndEndTheOperation) {
    const std::string good = enveloping("<n>7</n>", "data");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> changes;
    } cases[] = {
        {"no SignedInfo", {{"<ds:SignedInfo>", "<ds:Other>"}, {"</ds:SignedInfo>", "</ds:Other>"}}},
        {"reference to a missing Id", {{"URI=\"#data\"", "URI=\"#nothing\""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string xml = good;
        // Changes are applied in order; the first case renames both tags so the document stays
        // well formed.
        for (const auto& [from, to] : c.changes) change(xml, from, to);
        // The first signature is taken up before the broken one fails.
        VerifyCall::Outcome o = verifyDocument(documentOf({enveloping("<n>0</n>", "first"), xml}), 0, "secret");
        EXPECT_EQ(o.error, -10) << o.message;
        EXPECT_NE(o.message, "");
        // A library failure reports no entries, yet status(0) still holds the first signature,
        // verified before the broken second one stopped the call.
        EXPECT_EQ(o.infoCount, 0);
        EXPECT_EQ(o.status(0), "XX1X");
    }
}

TEST_F(Verify, TimeStampDetailsCountOnlyFromASignedObjectOfATimeStampToken) {
    // The time-zone form of a creation time is one the display conversion
    // refuses: it ends the operation wherever its details are read.
    const std::string info = "<ts:TimeStampInfo xmlns:ts='" + kTimeStampNs +
                             "'><ts:Policy id='1.2.3'/><ts:SerialNumber>77</ts:SerialNumber>"
                             "<ts:CreationTime>2005-03-01T10:20:30.5+01:00</ts:CreationTime></ts:TimeStampInfo>";
    // An object that the signature does not reference, carrying a creation time in the refused
    // form.
    const std::string foreign =
        "<ds:Object><ts:TimeStampInfo xmlns:ts='" + kTimeStampNs +
        "'><ts:CreationTime>2005-03-01T10:20:30.5+01:00</ts:CreationTime></ts:TimeStampInfo></ds:Object>";

    // With sigId "TimeStampToken" the details of the signed object are read, so its refused
    // creation time ends the call with -62.
    std::string stamped = enveloping(info, "data", "TimeStampToken");
    VerifyCall::Outcome read = verifyDocument("XML:" + stamped, 0, "secret");
    EXPECT_EQ(read.error, -62);
    EXPECT_EQ(read.message, "Invalid time-stamp creation time: 2005-03-01T10:20:30.5+01:00");
    EXPECT_EQ(read.infoCount, 0);

    // A longer Id is an ordinary signature.
    VerifyCall::Outcome ordinary =
        verifyDocument("XML:" + enveloping(info, "data", "TimeStampToken1"), 0, "secret");
    EXPECT_EQ(ordinary.error, 1) << ordinary.message;

    // An object that the signature does not sign, placed first: not read.
    std::string unsigned_ = enveloping("<n>7</n>", "data", "TimeStampToken");
    // The foreign object is inserted before the signed one inside the same signature; the call
    // still succeeds, so its refused time was never read.
    change(unsigned_, "<ds:Object Id=\"data\">", foreign + "<ds:Object Id=\"data\">");
    VerifyCall::Outcome ignored = verifyDocument("XML:" + unsigned_, 0, "secret");
    EXPECT_EQ(ignored.error, 1) << ignored.message;
    EXPECT_EQ(ignored.status(0), "XX1X");

    // A signed object whose transform takes only its text: an element added
    // there is not signed, so it is not read either.
    std::string text = enveloping("Zm9v", "data", "TimeStampToken", 0, "secret", "content.txt");
    // The element is inserted right after the object's encoded text, where the text-only transform
    // leaves it out of what is signed.
    change(text, "Wm05dg==", "Wm05dg==<ts:CreationTime xmlns:ts='" + kTimeStampNs + "'/>");
    VerifyCall::Outcome textOnly = verifyDocument("XML:" + text, 0, "secret");
    EXPECT_EQ(textOnly.error, 1) << textOnly.message << text;
}

TEST_F(Verify, SchemaValidationAcceptsValidSignaturesAndRejectsMisplacedElementsOffline) {
    // A schema location hint that must not be followed.
    testpki::HttpServer server;
    // Serves a dummy schema at the hinted location; the request count at the end shows whether
    // anything followed the hint.
    server.serve("/xmldsig-core-schema.xsd", "<nothing/>");
    SignCall call;
    call.files = "XML:<ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#' "
                 "xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                 "xsi:schemaLocation='http://www.w3.org/2000/09/xmldsig# " +
                 server.url("/xmldsig-core-schema.xsd") +
                 "'><ds:SignedInfo><ds:CanonicalizationMethod "
                 "Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>"
                 "<ds:SignatureMethod Algorithm='http://www.w3.org/2000/09/xmldsig#hmac-sha1'/>"
                 "<ds:Reference URI='#d'><ds:DigestMethod Algorithm='http://www.w3.org/2000/09/xmldsig#sha1'/>"
                 "<ds:DigestValue>-</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>-</ds:SignatureValue>"
                 "<ds:Object Id='d'>total 10</ds:Object></ds:Signature>";
    // OT_SIGN_TEMPLATE signs the given template; its "-" digest and signature values end up valid,
    // as the accepted check shows.
    call.outputType = OT_SIGN_TEMPLATE;
    SignCall::Outcome signed_ = call.run();
    ASSERT_EQ(signed_.error, 1) << signed_.message;
    const std::string valid = withoutDeclaration(signed_.xml);

    VerifyCall::Outcome accepted = verifyDocument("XML:" + valid, OT_VALIDATE_SCHEMA, "secret");
    EXPECT_EQ(accepted.error, 1) << accepted.message;
    EXPECT_EQ(accepted.status(0), "XX1X");

    std::string misplaced = valid;
    // KeyInfo placed after Object breaks the schema's element order while leaving SignedInfo, and
    // so the signature value, untouched.
    change(misplaced, "</ds:Signature>", "<ds:KeyInfo><ds:KeyName>k</ds:KeyName></ds:KeyInfo></ds:Signature>");
    VerifyCall::Outcome rejected = verifyDocument("XML:" + misplaced, OT_VALIDATE_SCHEMA, "secret");
    // -7 with an "Error at file" message and no entries: the schema failure stops the call before
    // any signature is verified.
    EXPECT_EQ(rejected.error, -7);
    EXPECT_NE(rejected.message.find("Error at file"), std::string::npos) << rejected.message;
    EXPECT_EQ(rejected.infoCount, 0);
    // Without the option the KeyInfo after the object is not looked at.
    EXPECT_EQ(verifyDocument("XML:" + misplaced, 0, "secret").status(0), "XX1X");
    // Zero requests over the signing and all three verifications: the schema location hint was not
    // followed.
    EXPECT_EQ(server.requests().size(), 0u);
}

namespace {

// The XML Signature namespace, used to build templates and canonical text by hand.
const std::string kDsigNs = "http://www.w3.org/2000/09/xmldsig#";

// An enveloping template signed by our template road with these methods,
// which the road leaves as they are.
std::string templateSigned(const std::string& method, const std::string& digest) {
    SignCall call;
    call.files = "XML:<ds:Signature xmlns:ds='" + kDsigNs +
                 "'><ds:SignedInfo><ds:CanonicalizationMethod "
                 "Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/><ds:SignatureMethod Algorithm='" +
                 method + "'/><ds:Reference URI='#d'><ds:DigestMethod Algorithm='" +
                 digest + "'/><ds:DigestValue>-</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>-</ds:SignatureValue>"
                 "<ds:Object Id='d'>total 10</ds:Object></ds:Signature>";
    // The road keeps the given SignatureMethod and DigestMethod, which lets tests produce
    // signatures with MD5 or SHA-224 for verify to judge.
    call.outputType = OT_SIGN_TEMPLATE;
    SignCall::Outcome o = call.run();
    // call.files is added to the failure output so the rejected template can be seen.
    EXPECT_EQ(o.error, 1) << o.message << call.files;
    return withoutDeclaration(o.xml);
}

// A signature without any reference whose value is right: HMAC-SHA1 of
// its SignedInfo, written here in canonical form.
std::string signatureWithoutReference(const std::string& password) {
    // Written exactly as canonicalization outputs it: the namespace on the element, empty elements
    // as start and end tags, double quotes.
    const std::string signedInfo =
        "<SignedInfo xmlns=\"" + kDsigNs +
        "\"><CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\">"
        "</CanonicalizationMethod><SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\">"
        "</SignatureMethod></SignedInfo>";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC-SHA1 writes 20 bytes into mac, which is sized for the largest digest.
    HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()),
         reinterpret_cast<const unsigned char*>(signedInfo.data()), signedInfo.size(), mac, &length);
    unsigned char base64[64];
    // 20 bytes encode to 28 base64 characters plus a terminating zero, well within the 64-byte
    // buffer.
    EVP_EncodeBlock(base64, mac, static_cast<int>(length));
    // The opening tag with its xmlns is cut off, since SignedInfo inherits the namespace from
    // Signature; canonicalization puts it back, so the verifier hashes exactly the bytes above.
    return "<Signature xmlns=\"" + kDsigNs + "\"><SignedInfo>" + signedInfo.substr(signedInfo.find('>') + 1) +
           "<SignatureValue>" + reinterpret_cast<char*>(base64) + "</SignatureValue></Signature>";
}

}  // namespace

TEST_F(Verify, SignaturesThatProveNothingOrUseWeakAlgorithmsAreNotValid) {
    const std::string good = enveloping("<n>7</n>", "data");
    const std::string kSigBase = "http://www.w3.org/2000/09/xmldsig#";
    const std::string kMore = "http://www.w3.org/2001/04/xmldsig-more#";
    // Returns a copy of the good signature with one change, leaving good itself untouched for the
    // next case.
    auto changed = [&](const std::string& from, const std::string& to) {
        std::string xml = good;
        change(xml, from, to);
        return xml;
    };
    // In the unknown-digest case the pattern "xmldsig#sha1\"/>" hits only the DigestMethod,
    // because the SignatureMethod has "hmac-" between "#" and "sha1".
    struct Case {
        const char* what;
        std::string signature;
        int error;
        std::string message;
    } cases[] = {
        {"no reference at all", signatureWithoutReference("secret"), -12, "Signature has no reference"},
        {"an MD5 digest", templateSigned(kSigBase + "hmac-sha1", kMore + "md5"), -59,
         "Algorithm not allowed: " + kMore + "md5"},
        {"an unknown digest", changed("xmldsig#sha1\"/>", "xmldsig#sha0\"/>"), -59,
         "Algorithm not allowed: " + kSigBase + "sha0"},
        {"HMAC-MD5", changed(kSigBase + "hmac-sha1", kMore + "hmac-md5"), -59, "Algorithm not allowed: " + kMore + "hmac-md5"},
        // SHA-1 and SHA-2 stay valid.
        {"SHA-224", templateSigned(kMore + "hmac-sha224", kMore + "sha224"), 1, ""},
        {"SHA-384", templateSigned(kMore + "hmac-sha384", kMore + "sha384"), 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused signature is one that does not verify: the next one still is.
        VerifyCall::Outcome o = verifyDocument(documentOf({c.signature, enveloping("<n>1</n>", "next")}), 0, "secret");
        EXPECT_EQ(o.error, c.error) << o.message;
        EXPECT_EQ(o.message, c.message);
        // Two entries in every case: the refused signature is still counted, and its XX0X sits
        // beside the next one's XX1X.
        EXPECT_EQ(o.infoCount, 2);
        EXPECT_EQ(o.status(0), c.error == 1 ? "XX1X" : "XX0X");
        EXPECT_EQ(o.status(1), "XX1X");
    }
}

TEST_F(Verify, AnIdThatTwoElementsCarryMakesTheSignatureInvalid) {
    // Detached: the reference names the first element; the reader may see the second.
    SignCall call;
    call.files = "XML:<doc><data>total 10</data></doc>";
    call.outputType = OT_DETACHED;
    call.paths = "0;X;";
    SignCall::Outcome detached = call.run();
    ASSERT_EQ(detached.error, 1) << detached.message;
    const std::string detachedXml = withoutDeclaration(detached.xml);
    // The cases below rely on this exact markup, inserting rival elements before or after it.
    ASSERT_NE(detachedXml.find("<data Id=\"data1\">total 10</data>"), std::string::npos) << detachedXml;
    // Enveloping: an altered copy of the object before the signature.
    const std::string enveloped = enveloping("<n>7</n>", "obj");
    // Same namespace and Id as the signed object but different content, so its digest would not
    // match if the reader picked it.
    const std::string copy = "<ds:Object xmlns:ds=\"" + kDsigNs + "\" Id=\"obj\"><n>8</n></ds:Object>";

    auto with = [](std::string xml, const std::string& from, const std::string& to) {
        change(xml, from, to);
        return xml;
    };
    struct Case {
        const char* what;
        std::string document;
        std::string id;
    } cases[] = {
        {"a second element after the signed one",
         with(detachedXml, "total 10</data>", "total 10</data><data Id=\"data1\">total 99</data>"), "data1"},
        {"a second element before the signed one",
         with(detachedXml, "<doc>", "<doc><data id=\"data1\">total 99</data>"), "data1"},
        {"an element whose Id the document type declares",
         "<!DOCTYPE doc [<!ATTLIST other ref ID #IMPLIED>]>" +
             with(detachedXml, "<doc>", "<doc><other ref=\"data1\">total 99</other>"),
         "data1"},
        {"an altered copy of the object before the signature", "<all>" + copy + enveloped + "</all>", "obj"},
        {"an altered copy of the object inside the signature",
         with(enveloped, "<ds:Object", copy.substr(0, copy.size()) + "<ds:Object"), "obj"},
    };
    // In every case two elements carry the same Id value, whether as Id, as id or as a
    // DTD-declared ID attribute, and the signature is refused with -12 and one entry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VerifyCall::Outcome o = verifyDocument("XML:" + c.document, 0, "secret");
        EXPECT_EQ(o.error, -12) << o.message;
        EXPECT_EQ(o.message, "Id is carried by more than one element: " + c.id);
        EXPECT_EQ(o.infoCount, 1);
        EXPECT_EQ(o.status(0), "XX0X");
    }
    // The same documents with one element per Id stay valid, also when the
    // element carries the Id twice.
    EXPECT_EQ(verifyDocument("XML:" + detachedXml, 0, "secret").status(0), "XX1X");
    // Copies the detached call, so only the document differs: its data element already has
    // id="data1".
    SignCall twice = call;
    twice.files = "XML:<doc><data id=\"data1\">total 10</data></doc>";
    SignCall::Outcome bothNames = twice.run();
    ASSERT_EQ(bothNames.error, 1) << bothNames.message;
    EXPECT_EQ(verifyDocument("XML:" + withoutDeclaration(bothNames.xml), 0, "secret").status(0), "XX1X");
    // The enveloping signature wrapped alone in "<all>" verifies, so in the copy cases it is the
    // duplicate and not the wrapper that fails.
    EXPECT_EQ(verifyDocument("XML:<all>" + enveloped + "</all>", 0, "secret").status(0), "XX1X");
}
