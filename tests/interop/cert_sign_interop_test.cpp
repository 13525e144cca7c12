// Signatures made with certificates of "MY", judged by xmlsec1 with the test
// root as its only trust anchor; and the road's own outcomes: the chooser,
// an expired signer, a certificate without its key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "platform/crypt/store.h"
#include "platform/ui/scripted.h"
#include "tools/testpki/http_server.h"
#include "tests/support/pki_suite.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;
using testsupport::SignCall;

namespace {

// Control ids the scripted dialog driver uses to reach the chooser's list of certificates and its
// OK button.
enum { kChooserList = 5003, kChooserOk = 5004 };

// Replaces only the first match. A `from` that is absent fails the test and shows both strings, so
// a tamper step cannot silently leave the document unchanged. Because the ASSERT sits in a helper,
// it only returns from the helper.
void change(std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << text;
    text.replace(at, from.size(), to);
}

// Both values hold "-" as filler, and the reference "#d" points at the data element by its Id. The
// digest method is always SHA-1, whatever digest bit the signer row carries. xmlsec1 resolves "#d"
// only through the "--id-attr:Id data" option.
std::string templateFor(const std::string& signatureMethod) {
    return "<invoice><data Id=\"d\">total 10</data><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
           "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
           "<ds:SignatureMethod Algorithm=\"" + signatureMethod + "\"/>"
           "<ds:Reference URI=\"#d\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
           "<ds:DigestValue>-</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>-</ds:SignatureValue>"
           "</ds:Signature></invoice>";
}

// Before each test, the RSA, DSA and expired leaves are in "MY" with their keys, the root is in
// "ROOT" and the intermediate is in "CA". The revoked leaf is left out, and TheRoadsOwnOutcomes
// relies on that for its -3.
struct CertSign : testsupport::PkiSuite {
    void SetUp() override {
        Store my = Store::open("MY");
        for (const testpki::Cert* c : {&pki->rsaLeaf, &pki->dsaLeaf, &pki->expiredLeaf}) {
            Certificate cert = Certificate::fromBytes(c->der());
            my.addCertificate(cert);
            // The key is bound to the certificate just added. Stopping here keeps later signing
            // checks from failing for a missing key rather than for the case under test.
            ASSERT_TRUE(Store::open("MY").addPrivateKey(cert, c->key().get()));
        }
        Store::open("ROOT").addCertificate(Certificate::fromBytes(pki->root.cert().der()));
        Store::open("CA").addCertificate(Certificate::fromBytes(pki->intermediate.cert().der()));
        // These PEM files are what `verify` passes to xmlsec1: the root as its only trusted
        // certificate, and the intermediate and both leaves as untrusted ones for building the
        // chain.
        pki->root.cert().write(dir.file("root.pem"));
        pki->intermediate.cert().write(dir.file("int.pem"));
        pki->rsaLeaf.write(dir.file("rsa.pem"));
        pki->dsaLeaf.write(dir.file("dsa.pem"));
        // The loop rewrites this same text before every row, because the "detached file" tamper
        // step changes it on disk.
        testsupport::writeFile(dir.file("note.txt"), "interop text\n");
        testsupport::writeFile(dir.file("doc.xml"), "<doc><p>one</p><q>two</q></doc>");
    }

    // 0 when xmlsec1 verifies `xml` with the root as trust anchor.
    int verify(const std::string& xml, const std::string& options, std::string* output) {
        // Every call overwrites signed.xml and runs inside the temp directory, so the relative
        // file names resolve. The returned value is the command's exit status.
        testsupport::writeFile(dir.file("signed.xml"), xml);
        return testsupport::runCommand("cd '" + dir.path() + "' && xmlsec1 --verify --trusted-pem root.pem "
                                       "--untrusted-pem int.pem --untrusted-pem rsa.pem --untrusted-pem dsa.pem " +
                                           options + " signed.xml",
                                       output);
    }

    testsupport::TempDir dir;
    testpki::HttpServer web;
};

// Five inputs times five signers gives 25 rows, each signed, verified, tampered and verified
// again.
TEST_F(CertSign, XmlsecAcceptsEverySignatureAndRejectsAChangedByte) {
    const std::string dsig = "http://www.w3.org/2000/09/xmldsig#";
    struct Input {
        const char* what;
        std::string files;
        int32_t outputType;
        std::string paths;
        std::string options;
        std::function<void(std::string&)> tamper;
    };
    // The detached inputs tamper with the referenced data instead of the XML. The enveloping row's
    // option tells xmlsec1 that the Object element's Id attribute is an ID.
    const Input inputs[] = {
        {"enveloping", dir.file("note.txt"), OT_ENVELOPING, "", "--id-attr:Id " + dsig + ":Object",
         [](std::string& xml) { change(xml, ">aW50", ">aW51"); }},
        {"enveloped", dir.file("doc.xml"), OT_ENVELOPED, "X;", "",
         [](std::string& xml) { change(xml, "<q>two</q>", "<q>twO</q>"); }},
        {"detached file", dir.file("note.txt"), OT_DETACHED, "", "--enabled-reference-uris local",
         [this](std::string&) { testsupport::writeFile(dir.file("note.txt"), "interop Text\n"); }},
        {"detached URL", web.url("/remote.txt"), OT_DETACHED, "", "--enabled-reference-uris remote",
         [this](std::string&) { web.serve("/remote.txt", "remote Content\n"); }},
        {"template", "", OT_SIGN_TEMPLATE, "", "--id-attr:Id data",
         [](std::string& xml) { change(xml, "total 10", "total 11"); }},
    };
    struct Signer {
        const char* what;
        const testpki::Cert* cert;
        int32_t digest;
        const char* method;  // for the template
    };
    const Signer signers[] = {
        {"RSA-SHA1", &pki->rsaLeaf, 0, "http://www.w3.org/2000/09/xmldsig#rsa-sha1"},
        {"RSA-SHA256", &pki->rsaLeaf, OT_SHA256, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
        {"RSA-SHA384", &pki->rsaLeaf, OT_SHA384, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384"},
        {"RSA-SHA512", &pki->rsaLeaf, OT_SHA512, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512"},
        {"DSA-SHA1", &pki->dsaLeaf, 0, "http://www.w3.org/2000/09/xmldsig#dsa-sha1"},
    };
    const int32_t kinds[] = {OT_KEYINFO_CERTIFICATE, OT_KEYINFO_KEY_VALUE, OT_KEYINFO_ISSUER_SERIAL,
                             OT_KEYINFO_SUBJECT_NAME, OT_KEYINFO_SKI};
    int row = 0;
    for (const Input& in : inputs) {
        for (const Signer& s : signers) {
            // `row` equals input index × 5 + signer index, so `row % 5` is the signer index. For
            // example, the third input with the fourth signer gives row 13 and kind 13 % 5 = 3,
            // OT_KEYINFO_SUBJECT_NAME. Each signer therefore gets the same KeyInfo kind across all
            // inputs.
            int32_t kind = kinds[row++ % 5];
            SCOPED_TRACE(std::string(in.what) + ", " + s.what + ", KeyInfo bit " + std::to_string(kind));
            testsupport::writeFile(dir.file("note.txt"), "interop text\n");
            // This undoes the previous row's "detached URL" tamper, which served different
            // content.
            web.serve("/remote.txt", "remote content\n");
            SignCall call;
            call.files = in.outputType == OT_SIGN_TEMPLATE ? "XML:" + templateFor(s.method) : in.files;
            // One value carries the output shape, the digest bit (0 in the SHA-1 rows) and the
            // KeyInfo bit.
            call.outputType = in.outputType | s.digest | kind;
            call.paths = in.paths;
            call.password = "";
            call.thumbprint = s.cert->sha1();
            SignCall::Outcome o = call.run();
            // 1 means success. In the status, a passed check reads "1"; the expired signer gives
            // "01XX" and skipping both checks gives "XXXX".
            ASSERT_EQ(o.error, 1) << o.message;
            EXPECT_EQ(o.infoCount, 1);
            EXPECT_EQ(o.status, "11XX");
            std::string output;
            EXPECT_EQ(verify(o.xml, in.options, &output), 0) << output << o.xml;
            std::string changed = o.xml;
            // For the detached rows `changed` stays equal to `o.xml`. Verification must still
            // fail, because the file or served text was changed.
            in.tamper(changed);
            EXPECT_NE(verify(changed, in.options, &output), 0) << output << changed;
        }
    }
}

// One SignCall is reused throughout, so each step inherits the previous step's settings. The skip
// flags set after the first step stay on to the end.
TEST_F(CertSign, TheRoadsOwnOutcomes) {
    // An expired signer: the check's code, status "0...", and still a document.
    SignCall call;
    call.files = dir.file("doc.xml");
    call.outputType = OT_ENVELOPED | OT_KEYINFO_CERTIFICATE;
    call.paths = "X;";
    call.password = "";
    call.thumbprint = pki->expiredLeaf.sha1();
    SignCall::Outcome o = call.run();
    // -16 comes from the failed validity check, yet signing still goes on and a document comes
    // back.
    EXPECT_EQ(o.error, -16);
    EXPECT_EQ(o.status, "01XX");
    EXPECT_TRUE(o.hasXml);
    EXPECT_NE(o.xml.find("SignatureValue"), std::string::npos);

    // Both checks skipped: nothing recorded, "XXXX".
    call.outputType |= OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
    o = call.run();
    EXPECT_EQ(o.error, 1);
    EXPECT_EQ(o.status, "XXXX");

    // A thumbprint not in "MY": -3, no document.
    call.thumbprint = pki->revokedLeaf.sha1();
    o = call.run();
    EXPECT_EQ(o.error, -3);
    EXPECT_FALSE(o.hasXml);
    EXPECT_EQ(o.infoCount, 0);

    // The certificate without its key: -4, entry 0 filled, infoCount 0.
    Store::open("MY").addCertificate(Certificate::fromBytes(pki->revokedLeaf.der()));
    o = call.run();
    EXPECT_EQ(o.error, -4);
    EXPECT_EQ(o.infoCount, 0);
    EXPECT_FALSE(o.hasXml);
    EXPECT_EQ(o.status, "XXXX");  // the record is made; both checks are still skipped
}

// No thumbprint is set in this test. With the scripted backend, each run consumes the next queued
// script to drive the dialog.
TEST_F(CertSign, TheChooserDecides) {
    morvik::ui::setBackend(morvik::ui::Backend::scripted);
    morvik::ui::clearScripts();
    SignCall call;
    call.files = dir.file("doc.xml");
    call.outputType = OT_ENVELOPED | OT_KEYINFO_CERTIFICATE | OT_REQUIRE_PRIVATE_KEY;
    call.paths = "X;";
    call.password = "";

    // Closing the dialog without a choice gives -3, the same code as a thumbprint that is not in
    // "MY".
    morvik::ui::queueScript([](morvik::ui::DialogDriver& d) { d.close(); });
    SignCall::Outcome cancelled = call.run();
    EXPECT_EQ(cancelled.error, -3);
    EXPECT_FALSE(cancelled.hasXml);

    // Only the three certificates with keys are listed; the chosen row signs.
    std::string chosenSubject;
    morvik::ui::queueScript([&](morvik::ui::DialogDriver& d) {
        auto rows = d.listRows(kChooserList);
        // Exactly three rows are expected with OT_REQUIRE_PRIVATE_KEY set. A failure here only
        // returns from the lambda, so OK is not pressed.
        ASSERT_EQ(rows.size(), 3u);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i][0] == "Dsa Signer") {
                chosenSubject = rows[i][0];
                d.selectRows(kChooserList, {static_cast<int>(i)});
            }
        }
        // OK is pressed even when no row matched "Dsa Signer"; the checks after the run then catch
        // it.
        d.press(kChooserOk);
    });
    SignCall::Outcome chosen = call.run();
    EXPECT_EQ(chosenSubject, "Dsa Signer");
    EXPECT_EQ(chosen.error, 1) << chosen.message;
    EXPECT_NE(chosen.xml.find("dsa-sha1"), std::string::npos);
    std::string output;
    EXPECT_EQ(verify(chosen.xml, "", &output), 0) << output;
    // Zero means each of the two runs consumed exactly one script.
    EXPECT_EQ(morvik::ui::queuedScripts(), 0u);
    // Restores the backend setting, so later tests do not get the scripted dialogs.
    morvik::ui::clearBackendSetting();
}

}  // namespace
