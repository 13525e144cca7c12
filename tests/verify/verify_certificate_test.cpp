// Certificate signatures (made by xmlsec1 with the test PKI): the checks
// under the option bits, several signers in one document, a KeyInfo that
// names one certificate and carries another key, what revocation fetches
// (and for how long), and the status window.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "platform/crypt/store.h"
#include "signer/dialogs/dialog_support.h"
#include "signer/engine/utilities.h"
#include "tests/dialogs/scripted_fixture.h"
#include "tests/support/deadline.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tests/support/xmlsec_sign.h"
#include "tools/testpki/http_server.h"
#include "tools/testpki/testpki.h"

using morvik::ui::DialogDriver;
using morvik::ui::queueScript;
using namespace testsupport;

namespace {

// The signers of these tests, under one trusted root and intermediate.
struct Pki {
    // The root and intermediate become trusted in SetUp. Leaves start a day back by default, the
    // future leaf starts 30 days ahead, and the list names only the revoked leaf.
    testpki::Authority root = testpki::Authority::root("/CN=Morvik Test Root/O=Morvik Test/C=SI");
    testpki::Authority intermediate = root.intermediate("/CN=Morvik Test Intermediate/O=Morvik Test/C=SI");
    testpki::Cert rsaLeaf = leaf("/CN=Ana Novak/O=Morvik Test/C=SI");
    testpki::Cert notYetValidLeaf = leaf("/CN=Future Signer/O=Morvik Test/C=SI", 30L * 86400);
    testpki::Cert revokedLeaf = leaf("/CN=Revoked Signer/O=Morvik Test/C=SI");
    testpki::Crl currentCrl = intermediate.crl({{&revokedLeaf}});

    // `notBefore` is an offset in seconds from now, so a negative value lies in the past; the
    // second leaf passes 30 days, a positive one.
    testpki::Cert leaf(const std::string& subject, long notBefore = -86400) const {
        testpki::CertProfile p;
        p.subject = subject;
        p.notBeforeOffset = notBefore;
        return intermediate.issue(p);
    }
};

// The PKI and the stranger root are made once per suite in SetUpTestSuite and freed in
// TearDownTestSuite. Each test then adds the same certificates and key files in SetUp, after the
// base fixture's own SetUp.
class VerifyCertificates : public ScriptedDialogTest {
protected:
    static Pki* pki;
    // The stranger root signs with its own certificate and is in no store, so its chain never
    // completes.
    static testpki::Authority* stranger;  // a root nobody trusts
    static void SetUpTestSuite() {
        pki = new Pki;
        stranger = new testpki::Authority(testpki::Authority::root("/CN=Stranger Root/O=Elsewhere/C=SI"));
    }
    static void TearDownTestSuite() {
        delete pki;
        delete stranger;
    }

    // Every test starts with the root in "ROOT", the intermediate in "CA" and Ana in
    // "AddressBook". It also has key and certificate files for ana, stranger and future, and the
    // HMAC key "secret", in `dir`. The revoked leaf's files are written only by the test that
    // signs with it.
    void SetUp() override {
        ScriptedDialogTest::SetUp();
        put("ROOT", pki->root.cert());
        put("CA", pki->intermediate.cert());
        put("AddressBook", pki->rsaLeaf);
        writeKey("ana", pki->rsaLeaf);
        writeKey("stranger", stranger->cert());
        writeKey("future", pki->notYetValidLeaf);
        writeFile(dir.file("hmac.key"), "secret");
    }

    static void put(const char* store, const testpki::Cert& c) {
        morvik::crypt::Store::open(store).addCertificate(morvik::crypt::Certificate::fromBytes(c.der()));
    }
    // Writes `name`.key as PKCS#8 PEM and `name`.crt, the pair that signedBy hands to xmlsec1 by
    // that name.
    void writeKey(const std::string& name, const testpki::Cert& c) {
        writeFile(dir.file(name + ".key"), c.key().pkcs8Pem());
        writeFile(dir.file(name + ".crt"), c.pem());
    }
    // An enveloping signature by `signer` (its .key and .crt), object Id `objectId`.
    std::string signedBy(const std::string& signer, const std::string& id, const std::string& objectId,
                         const std::string& content = kSignedContent,
                         SigKeyInfo keyInfo = SigKeyInfo::certificate) {
        // The template's id labels the signature; the status window lists it as "n - id", for
        // example "1 - first".
        SignatureTemplate t;
        t.id = id;
        t.objectId = objectId;
        t.content = content;
        t.keyInfo = keyInfo;
        return xmlsecSign(dir, t.text(), "--privkey-pem " + signer + ".key," + signer + ".crt");
    }

    TempDir dir;
};

Pki* VerifyCertificates::pki = nullptr;
testpki::Authority* VerifyCertificates::stranger = nullptr;

}  // namespace

// Each status has four characters: time, chain, signature value, revocation. '1' means the check
// passed, '0' that it failed and 'X' that it was not run. Each skip bit turns its own character
// into X, and revocation stays X without OT_CHECK_REVOCATION.
TEST_F(VerifyCertificates, ChecksRunAsTheOptionBitsSay) {
    const std::string xml = "XML:" + signedBy("ana", "", "obj");
    struct Case {
        int32_t options;
        const char* status;
    } cases[] = {
        {0, "111X"},
        {OT_SKIP_TIME_CHECK, "X11X"},
        {OT_SKIP_CHAIN_CHECK, "1X1X"},
        {OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK, "XX1X"},
    };
    for (const Case& c : cases) {
        VerifyCall::Outcome o = verifyDocument(xml, c.options);
        EXPECT_EQ(o.error, 1) << c.options << ": " << o.message;
        EXPECT_EQ(o.status(0), c.status) << c.options;
        EXPECT_EQ(o.entries[0].serialNumber.empty(), false);
    }
    // With the revocation pass, from the intermediate's list in "CA".
    morvik::crypt::Store::open("CA").addCrl(morvik::crypt::Crl::fromBytes(pki->currentCrl.der()),
                                            morvik::crypt::AddDisposition::Always);
    VerifyCall::Outcome checked = verifyDocument(xml, OT_CHECK_REVOCATION);
    EXPECT_EQ(checked.error, 1) << checked.message;
    EXPECT_EQ(checked.status(0), "1111");
    writeKey("revoked", pki->revokedLeaf);
    VerifyCall::Outcome revoked = verifyDocument("XML:" + signedBy("revoked", "", "obj"), OT_CHECK_REVOCATION);
    EXPECT_EQ(revoked.error, -30) << revoked.message;
    EXPECT_EQ(revoked.status(0), "1110");

    // A signer whose time has not come: the time check says so, the code is the chain's.
    VerifyCall::Outcome future = verifyDocument("XML:" + signedBy("future", "", "obj"), 0);
    EXPECT_EQ(future.status(0)[0], '0');
    EXPECT_EQ(future.status(0)[2], '1');
    EXPECT_EQ(future.error, -16) << future.message;
}

TEST_F(VerifyCertificates, ABadChainAndAnInvalidSignatureEachShowInTheirEntry) {
    // The second signature's content is changed after signing, so its value fails, while the first
    // is by the untrusted stranger, whose chain fails.
    std::string second = signedBy("ana", "second", "o2");
    change(second, "total 10", "total 11");
    VerifyCall::Outcome o = verifyDocument(documentOf({signedBy("stranger", "first", "o1"), second}), 0);
    // -20 comes from the stranger's entry, which is listed first; each entry still carries its own
    // status, and its subject is the certificate's common name.
    EXPECT_EQ(o.error, -20) << o.message;  // the first failure of the call
    EXPECT_EQ(o.infoCount, 2);
    EXPECT_EQ(o.status(0), "101X");
    EXPECT_EQ(o.entries[0].subject, "Stranger Root");
    EXPECT_EQ(o.status(1), "110X");
    EXPECT_EQ(o.entries[1].subject, "Ana Novak");
}

// An entry's own error field is not a result: it stays 0 whatever the
// checks and the signature say; the status characters tell each outcome.
TEST_F(VerifyCertificates, AnEntrysErrorFieldStaysZero) {
    std::string invalid = signedBy("ana", "third", "o3");
    change(invalid, "total 10", "total 11");
    // An HMAC signature with no KeyInfo has no certificate, so its time and chain characters are
    // X. The "secret" passed to verifyDocument is the key that SetUp wrote to hmac.key.
    SignatureTemplate hmac;
    hmac.key = SigKey::hmac;
    hmac.keyInfo = SigKeyInfo::none;
    hmac.objectId = "h";
    VerifyCall::Outcome o = verifyDocument(documentOf({signedBy("stranger", "first", "o1"), signedBy("ana", "second", "o2"),
                                                       invalid, xmlsecSign(dir, hmac.text(), "--hmackey hmac.key")}),
                                           0, "secret");
    // The code is the stranger's -20 from the first entry, even though the third entry's value
    // fails later in the same call.
    EXPECT_EQ(o.error, -20) << o.message;
    ASSERT_EQ(o.infoCount, 4);
    const char* statuses[] = {"101X", "111X", "110X", "XX1X"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(o.status(i), statuses[i]) << i;
        EXPECT_EQ(o.entries[i].error, 0) << i;
    }
}

TEST_F(VerifyCertificates, NoCertificateEndsTheCallWithMinus14AndKeepsEarlierEntries) {
    SignatureTemplate hmac;
    hmac.key = SigKey::hmac;
    hmac.keyInfo = SigKeyInfo::none;
    hmac.objectId = "h";
    std::string named = signedBy("ana", "", "o2");
    // A KeyInfo with only a key name names no certificate.
    size_t from = named.find("<X509Data>"), to = named.find("</X509Data>");
    ASSERT_NE(to, std::string::npos);
    named.replace(from, to + 11 - from, "<KeyName>ana</KeyName>");
    // This script fails the test if any window takes it. The check below that one script is still
    // queued shows that OT_SHOW_STATUS opened no window once the call ended with -14. clearScripts
    // then empties the queue for later tests.
    queueScript([](DialogDriver& d) { ADD_FAILURE() << "a window was shown"; });
    VerifyCall::Outcome o =
        verifyDocument(documentOf({xmlsecSign(dir, hmac.text(), "--hmackey hmac.key"), named}), OT_SHOW_STATUS, "secret");
    EXPECT_EQ(o.error, -14);
    EXPECT_EQ(o.message, "A new certificate could not be created");
    // infoCount is 0, yet status(0) still reads the HMAC entry as XX1X and status(1) reads XXXX
    // for the KeyName signature.
    EXPECT_EQ(o.infoCount, 0);
    EXPECT_EQ(o.status(0), "XX1X");
    EXPECT_EQ(o.status(1), "XXXX");
    EXPECT_EQ(morvik::ui::queuedScripts(), 1u);
    morvik::ui::clearScripts();
}

// Each of these signers is either untrusted (stranger) or not yet valid (future), so neither may
// pass as Ana.
TEST_F(VerifyCertificates, AnotherKeyBeforeATrustedCertificateNeverVerifiesAsThatCertificate) {
    // Signed with someone else's key and its key value; Ana's certificate
    // added to KeyInfo afterwards (KeyInfo is not signed).
    for (const char* signer : {"stranger", "future"}) {
        SCOPED_TRACE(signer);
        // The signature is made with a key-value KeyInfo, and Ana's certificate is then appended
        // to it.
        std::string spoofed = signedBy(signer, "", "obj", kSignedContent, SigKeyInfo::keyValue);
        std::string ana = pki->rsaLeaf.der();
        change(spoofed, "</KeyInfo>",
               "<X509Data><X509Certificate>" + veldoran::base64FromBytes(ana) + "</X509Certificate></X509Data></KeyInfo>");
        VerifyCall::Outcome o = verifyDocument("XML:" + spoofed, 0);
        // The call must not succeed. If the entry does report Ana's certificate, its value
        // character must not be '1', because Ana's key never made this value.
        EXPECT_NE(o.error, 1);
        if (o.entries[0].certHash == pki->rsaLeaf.sha1()) {
            EXPECT_NE(o.status(0)[2], '1') << o.status(0);
        }
    }
}

// The signature value replaced by "AAAA", as a forger who has no key writes it.
std::string forged(const std::string& xml) {
    return std::regex_replace(xml, std::regex("<SignatureValue>[^<]*</SignatureValue>"),
                              "<SignatureValue>AAAA</SignatureValue>");
}

// The distribution points a document's certificate names are the
// document's choice: they are fetched only for a signature whose value
// holds and whose chain reaches a trusted root.
TEST_F(VerifyCertificates, RevocationListsAreFetchedOnlyForAHoldingValueAndATrustedChain) {
    // Each signer made here names this test's server as its distribution point, and every request
    // the server receives is counted.
    testpki::HttpServer server;
    server.serve("/int.crl", pki->currentCrl.der());
    testpki::CertProfile listed;
    listed.subject = "/CN=Listed Signer/O=Morvik Test/C=SI";
    listed.crlDistributionPoints = {{server.url("/int.crl")}};
    writeKey("listed", pki->intermediate.issue(listed));
    // The expired profile copies the listed signer's distribution points, so a fetch for these
    // signers would also show on the server. Its validity runs from two years back to a day back.
    testpki::CertProfile expired = listed;
    expired.subject = "/CN=Expired Stranger/O=Elsewhere/C=SI";
    expired.notBeforeOffset = -2 * 365 * 86400L;
    expired.notAfterOffset = -86400;
    writeKey("selfsigned", testpki::Authority::selfSigned(expired));  // in no store
    writeKey("orphan", stranger->issue(expired));                      // its root in no store
    struct Case {
        const char* what;
        std::string document;
        int error;
        const char* status;
        size_t requests;
    } cases[] = {
        // Too short for the key: the library's exception ends the call, after the checks.
        {"a trusted signer, the value forged", forged(signedBy("listed", "", "obj")), -10, "11XX", 0},
        {"expired, self-signed, the value forged", forged(signedBy("selfsigned", "", "obj")), -26, "00XX", 0},
        {"expired, self-signed", signedBy("selfsigned", "", "obj"), -26, "001X", 0},
        {"expired, no issuer anywhere, the value forged", forged(signedBy("orphan", "", "obj")), -26, "00XX", 0},
        {"expired, no issuer anywhere", signedBy("orphan", "", "obj"), -26, "001X", 0},
        {"a trusted signer", signedBy("listed", "", "obj"), 1, "1111", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The server keeps every request, so each row compares only the count added during its own
        // call.
        const size_t before = server.requests().size();
        VerifyCall::Outcome o = verifyDocument("XML:" + c.document, OT_CHECK_REVOCATION);
        EXPECT_EQ(o.error, c.error) << o.message;
        EXPECT_EQ(o.status(0), c.status);
        EXPECT_EQ(server.requests().size() - before, c.requests);
    }
}

// What a received document makes verify ask for before its signature value
// is known: only what a KeyInfo RetrievalMethod names (the key is needed to
// check the value). References and revocation lists come after a value
// that holds. The server records every request.
TEST_F(VerifyCertificates, BeforeTheValueHoldsOnlyAKeyInfoRetrievalIsFetched) {
    // The server offers the referenced content, the intermediate's list and a bare KeyInfo at
    // /key, and it records which of them are asked for.
    testpki::HttpServer server;
    server.serve("/content", "referenced content");
    server.serve("/int.crl", pki->currentCrl.der());
    server.serve("/key", "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/>");
    testpki::CertProfile listed;
    listed.subject = "/CN=Listed Signer/O=Morvik Test/C=SI";
    listed.crlDistributionPoints = {{server.url("/int.crl")}};
    writeKey("listed", pki->intermediate.issue(listed));
    std::string templ = SignatureTemplate().text();
    // A second Reference to the server's content is added with an empty DigestValue, which xmlsec1
    // fills in when it signs. Verifying the genuine document therefore fetches that content too.
    change(templ, "</Reference>",
           "</Reference><Reference URI=\"" + server.url("/content") +
               "\"><DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue/></Reference>");
    const std::string genuine = xmlsecSign(dir, templ, "--privkey-pem listed.key,listed.crt");
    const std::string forgedValue = forged(genuine);
    // The RetrievalMethod goes in before X509Data, so the KeyInfo still carries the signer's
    // certificate.
    auto retrieving = [](std::string xml, const std::string& uri) {
        change(xml, "<X509Data>", "<RetrievalMethod URI=\"" + uri + "\"/><X509Data>");
        return xml;
    };
    struct Case {
        const char* what;
        std::string document;
        int error;
        std::vector<std::string> requests;
    } cases[] = {
        {"genuine", genuine, 1, {"/int.crl", "/content"}},
        {"forged", forgedValue, -10, {}},
        {"forged, with a RetrievalMethod", retrieving(forgedValue, server.url("/key")), -10, {"/key"}},
        {"forged, with a RetrievalMethod to a local file", retrieving(forgedValue, "file:///etc/passwd"), -10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = server.requests().size();
        VerifyCall::Outcome o = verifyDocument("XML:" + c.document, OT_CHECK_REVOCATION);
        EXPECT_EQ(o.error, c.error) << o.message;
        EXPECT_EQ(o.message.find("root:"), std::string::npos) << o.message;  // nothing of a file read shows
        const std::vector<std::string> all = server.requests();
        // Only the requests added during this row are compared, in the order they were made, by
        // slicing from `before`.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.requests);
    }
}

// Distribution points that answer one byte a second, in every signature of
// a document: all the fetches of the call end together by the fetch
// deadline, then the download fails as it does for an unreachable list.
TEST_F(VerifyCertificates, AllRevocationFetchesOfACallShareTheFetchDeadline) {
    testpki::HttpServer slow;
    testpki::CertProfile p;
    p.subject = "/CN=Slowly Listed/O=Morvik Test/C=SI";
    // Five distribution points each serve 4096 bytes through trickle, so no single fetch could
    // finish within the deadline.
    for (int i = 0; i < 5; ++i) {
        const std::string path = "/slow" + std::to_string(i) + ".crl";
        slow.serve(path, std::string(4096, 'x'));
        slow.trickle(path);
        p.crlDistributionPoints.push_back({slow.url(path)});
    }
    writeKey("slow", pki->intermediate.issue(p));
    std::vector<std::string> signatures;
    // Twenty signatures by the same slow signer, each with its own Object Id, make 20 times 5
    // possible fetches.
    for (int i = 0; i < 20; ++i) signatures.push_back(signedBy("slow", "", "o" + std::to_string(i)));
    const std::string xml = documentOf(signatures);

    // The fetch deadline is set to one second for this call through the environment.
    ScopedEnvironment deadline("MORVIK_FETCH_DEADLINE_SECONDS", "1");
    VerifyCall::Outcome o =
        returnsWithin(std::chrono::seconds(120), [&] { return verifyDocument(xml, OT_CHECK_REVOCATION); });
    EXPECT_EQ(o.error, -36) << o.message;
    EXPECT_EQ(o.message, "Download of CRL failed");
    EXPECT_EQ(o.infoCount, 20);
    // Every value holds and every chain passes. Revocation stays X because no list was obtained,
    // and the call ends with -36.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(o.status(i), "111X") << i;
    // The first address takes the whole time; once it is used up no other
    // address is even asked, where a time of its own for each signature or
    // each address would ask 20 or 100.
    EXPECT_LE(slow.requests().size(), 1u);
}

// The order of the certificates in X509Data is free: the signer may come
// after its chain. The signer is the one whose key verifies; when none does,
// the first, as for a KeyInfo of one certificate.
TEST_F(VerifyCertificates, TheSignerIsTheCarriedCertificateWhoseKeyVerifies) {
    // root.pem is the only certificate that the xmlsec1 check below trusts.
    writeFile(dir.file("root.pem"), pki->root.cert().pem());
    const std::string signedXml = signedBy("ana", "", "obj");
    const testpki::Cert& root = pki->root.cert();
    const testpki::Cert& intermediate = pki->intermediate.cert();
    const testpki::Cert& ana = pki->rsaLeaf;
    struct Case {
        const char* what;
        std::vector<const testpki::Cert*> carried;
        bool valueChanged;
        const testpki::Cert& reported;
        int error;
        const char* status;
    } cases[] = {
        {"root, intermediate, signer", {&root, &intermediate, &ana}, false, ana, 1, "111X"},
        {"intermediate, signer", {&intermediate, &ana}, false, ana, 1, "111X"},
        {"signer, intermediate, root", {&ana, &intermediate, &root}, false, ana, 1, "111X"},
        {"root, intermediate, signer, the value changed", {&root, &intermediate, &ana}, true, root, -12, "110X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string xml = signedXml;
        // `from` skips the 10 characters of <X509Data>, so only the certificates inside it are
        // replaced, in the order the case gives.
        const size_t from = xml.find("<X509Data>") + 10, to = xml.find("</X509Data>");
        ASSERT_LT(from, to);
        std::string data;
        for (const testpki::Cert* cert : c.carried)
            data += "<X509Certificate>" + veldoran::base64FromBytes(cert->der()) + "</X509Certificate>";
        xml.replace(from, to - from, data);
        if (c.valueChanged) {
            // The offset 20 lands four characters into the value, past the 16-character tag, and
            // swaps that character between A and B.
            const size_t at = xml.find("<SignatureValue>") + 20;
            xml[at] = xml[at] == 'A' ? 'B' : 'A';
        }
        // The judge: xmlsec1, trusting the root alone.
        writeFile(dir.file("carried.xml"), xml);
        const int judged = runCommand("cd '" + dir.path() + "' && xmlsec1 --verify --trusted-pem root.pem"
                                      " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object carried.xml");
        // xmlsec1 must accept exactly the documents whose value is unchanged, which confirms that
        // every order of the certificates is itself valid.
        EXPECT_EQ(judged == 0, !c.valueChanged);

        VerifyCall::Outcome o = verifyDocument("XML:" + xml, 0);
        EXPECT_EQ(o.error, c.error) << o.message;
        EXPECT_EQ(o.status(0), c.status);
        // The reported certificate is Ana's whenever her key verifies. When no key verifies, it is
        // the first one carried, the root in the changed row.
        EXPECT_EQ(o.entries[0].certHash, c.reported.sha1());
    }
}

// A KeyInfo that leads to the signer's certificate through a same-document
// RetrievalMethod, to an X509Data in another object, as xmlsec1 follows it.
TEST_F(VerifyCertificates, ASameDocumentRetrievalMethodLeadsToTheSignersCertificate) {
    const std::string retrieval =
        "<KeyInfo><RetrievalMethod URI=\"#x509\" Type=\"http://www.w3.org/2000/09/xmldsig#X509Data\"/></KeyInfo>";
    std::string templ = SignatureTemplate().text();
    // The KeyInfo now holds only a RetrievalMethod of type X509Data to "#x509", and Ana's
    // certificate moves into an extra Object under that Id.
    change(templ, "<KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>", retrieval);
    change(templ, "</Object></Signature>",
           "</Object><Object><X509Data Id=\"x509\"><X509Certificate>" + veldoran::base64FromBytes(pki->rsaLeaf.der()) +
               "</X509Certificate></X509Data></Object></Signature>");
    const std::string signedXml = xmlsecSign(dir, templ, "--privkey-pem ana.key,ana.crt");
    writeFile(dir.file("root.pem"), pki->root.cert().pem());
    writeFile(dir.file("intermediate.pem"), pki->intermediate.cert().pem());
    std::string changedContent = signedXml, elsewhere = signedXml;
    change(changedContent, "total 10", "total 11");
    // `elsewhere` keeps the signature and changes only the retrieval's target, which is not
    // covered by the signature, to an Id that nothing carries.
    change(elsewhere, "URI=\"#x509\"", "URI=\"#nothing\"");
    struct Case {
        const char* what;
        // Each case holds a reference to a local string that outlives the loop.
        const std::string& document;
        int error;
        const char* status;
    } cases[] = {
        {"as signed", signedXml, 1, "111X"},
        {"one byte of the content changed", changedContent, -12, "110X"},
        {"naming an Id that nothing carries", elsewhere, -10, "XXXX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The judge: xmlsec1 follows same-document retrievals.
        writeFile(dir.file("retrieved.xml"), c.document);
        const int judged = runCommand("cd '" + dir.path() + "' && xmlsec1 --verify --trusted-pem root.pem"
                                      " --untrusted-pem intermediate.pem"
                                      " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object"
                                      " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:X509Data retrieved.xml");
        // Given the intermediate as untrusted and both Id attributes, xmlsec1 must accept exactly
        // the rows where verify returns 1.
        EXPECT_EQ(judged == 0, c.error == 1);

        VerifyCall::Outcome o = verifyDocument("XML:" + c.document, 0);
        EXPECT_EQ(o.error, c.error) << o.message;
        EXPECT_EQ(o.status(0), c.status);
        // The row that names a missing Id ends with -10 and XXXX and reports no certificate, so
        // its entry is not checked.
        if (c.error != -10) {
            EXPECT_EQ(o.entries[0].certHash, pki->rsaLeaf.sha1());
            EXPECT_EQ(o.entries[0].subject, "Ana Novak");
        }
    }
}

TEST_F(VerifyCertificates, TheStatusWindowShowsEverySignatureWithItsTimeStampDetails) {
    const std::string digest = "q83vEjRWeJq83vEjRWeJq83vEjQ=";  // 20 bytes
    const std::string info = "<ts:TimeStampInfo xmlns:ts=\"" + kTimeStampNs +
                             "\"><ts:Policy id=\"1.2.3.4\"/><ts:SerialNumber>4711</ts:SerialNumber>"
                             "<ts:CreationTime>2005-03-01T10:20:30.5Z</ts:CreationTime>"
                             "<ds:DigestMethod xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
                             "Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
                             "<ds:DigestValue xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">" +
                             digest + "</ds:DigestValue></ts:TimeStampInfo>";
    std::string invalid = signedBy("ana", "second", "o3");
    change(invalid, "total 10", "total 11");
    // The three signatures are the stranger's, Ana's with the Id "TimeStampToken" whose content is
    // the TimeStampInfo, and Ana's with changed content.
    const std::string xml =
        documentOf({signedBy("stranger", "first", "o1"), signedBy("ana", "TimeStampToken", "o2", info), invalid});

    std::string exported;
    // The certificate export hook is swapped for one that keeps the base64 it receives, and the
    // previous hook is restored right after the call.
    veldoran::CertificateExport before =
        veldoran::setCertificateExport([&](const std::string& base64, const std::string&) { exported = base64; });
    struct Shown {
        std::string caption;
        std::vector<std::string> items;
        std::string subject, chain, validity, revocation;
        bool details;
        std::string creation, serial, policy, digest, digestAlg;
    } shown[3];
    // The first item is already shown, so the script selects items 1 and 2 before reading each
    // one. The press made while the second item is shown is what leaves Ana's certificate in
    // `exported`, and the last press ends the window.
    queueScript([&](DialogDriver& d) {
        shown[0].caption = d.caption();
        shown[0].items = d.comboItems(5017);
        for (int i = 0; i < 3; ++i) {
            if (i > 0) d.selectItem(5017, i);
            Shown& s = shown[i];
            s.subject = d.text(5024);
            s.chain = d.text(5008);
            s.validity = d.text(5009);
            s.revocation = d.text(5010);
            s.details = d.visible(4029);
            s.creation = d.text(4027);
            s.serial = d.text(4031);
            s.policy = d.text(4039);
            s.digest = d.text(4037);
            s.digestAlg = d.text(4035);
            if (i == 1) d.press(5006);
        }
        d.press(5004);
    });
    VerifyCall::Outcome o = verifyDocument(xml, OT_SHOW_STATUS | OT_CAPTION_SUFFIX);
    veldoran::setCertificateExport(before);

    // The call still ends with the stranger's -20, while Ana's time-stamped entry holds on its own
    // as 111X.
    EXPECT_EQ(o.error, -20) << o.message;
    EXPECT_EQ(o.infoCount, 3);
    EXPECT_EQ(o.status(1), "111X");
    EXPECT_EQ(shown[0].caption, "Status- MORVIK Veldoran");
    EXPECT_EQ(shown[0].items, (std::vector<std::string>{"1 - first", "2 - TimeStampToken", "3 - second"}));

    EXPECT_EQ(shown[0].subject, "Stranger Root");
    EXPECT_EQ(shown[0].chain, "Certificate chain is not complete");
    EXPECT_EQ(shown[0].validity, "Signature is valid");
    EXPECT_EQ(shown[0].revocation, "Certificate revocation status could not be determined");
    EXPECT_FALSE(shown[0].details);

    EXPECT_EQ(shown[1].subject, "Ana Novak");
    EXPECT_EQ(shown[1].chain, "Certificate chain is complete");
    EXPECT_TRUE(shown[1].details);
    // The creation time is shown with two spaces between date and time and without its fraction.
    EXPECT_EQ(shown[1].creation, "2005-03-01  10:20:30");
    EXPECT_EQ(shown[1].serial, "4711");
    EXPECT_EQ(shown[1].policy, "1.2.3.4");
    // The digest is shown as lowercase hex pairs, each followed by a space, 20 pairs for the 20
    // bytes.
    EXPECT_EQ(shown[1].digest, "ab cd ef 12 34 56 78 9a bc de f1 23 45 67 89 ab cd ef 12 34 ");
    EXPECT_EQ(shown[1].digestAlg, "http://www.w3.org/2000/09/xmldsig#sha1");
    EXPECT_EQ(veldoran::bytesFromBase64(exported), pki->rsaLeaf.der());

    // The invalid third signature carries no TimeStampInfo, so its details stay hidden.
    EXPECT_EQ(shown[2].validity, "Signature is not valid");
    EXPECT_FALSE(shown[2].details);
}

TEST_F(VerifyCertificates, OwnCertificateSignaturesRoundTrip) {
    // Ana's certificate and key go into "MY" so that the sign call can find them by thumbprint.
    morvik::crypt::Certificate ana = morvik::crypt::Certificate::fromBytes(pki->rsaLeaf.der());
    morvik::crypt::Store my = morvik::crypt::Store::open("MY");
    my.addCertificate(ana);
    ASSERT_TRUE(my.addPrivateKey(ana, pki->rsaLeaf.key().get()));
    // Each KeyInfo form must verify and lead back to Ana's certificate, including the three forms
    // that carry no certificate. Changing the content afterwards must turn the value character to
    // '0'.
    for (int32_t keyInfo : {OT_KEYINFO_CERTIFICATE, OT_KEYINFO_KEY_VALUE, OT_KEYINFO_ISSUER_SERIAL, OT_KEYINFO_SKI}) {
        SCOPED_TRACE(keyInfo);
        testsupport::SignCall call;
        call.files = "XML:<doc><data>total 10</data></doc>";
        call.outputType = OT_ENVELOPED | OT_SHA256 | keyInfo;
        call.paths = "X;";
        call.password = "";
        call.thumbprint = pki->rsaLeaf.sha1();
        testsupport::SignCall::Outcome s = call.run();
        ASSERT_EQ(s.error, 1) << s.message;
        std::string xml = "XML:" + s.xml;
        VerifyCall::Outcome o = verifyDocument(xml, 0);
        EXPECT_EQ(o.error, 1) << o.message << s.xml;
        EXPECT_EQ(o.status(0), "111X");
        EXPECT_EQ(o.entries[0].certHash, pki->rsaLeaf.sha1());
        change(xml, "total 10", "total 11");
        EXPECT_EQ(verifyDocument(xml, 0).status(0)[2], '0');
    }
}
