// Revocation lists that a document carries in its KeyInfo (X509CRL), with
// revocation checks, through the verify export: a document that does not
// verify changes no store, and a carried list never stands in for the
// fetch of a newer one. Signatures by xmlsec1; a PKI of its own made here,
// its distribution points on a loopback server serving the issuer's newest
// list, which revokes one signer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crypt/store.h"
#include "signer/engine/utilities.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tests/support/xmlsec_sign.h"
#include "tools/testpki/http_server.h"
#include "tools/testpki/testpki.h"

using morvik::crypt::Store;
using namespace testsupport;

namespace {

struct Pki {
    testpki::HttpServer server;
    testpki::Authority root = testpki::Authority::root("/CN=Carried Root/O=Morvik Test/C=SI");
    testpki::Authority issuer = root.intermediate("/CN=Carried Issuer/O=Morvik Test/C=SI");
    testpki::Authority other = root.intermediate("/CN=Other Issuer/O=Morvik Test/C=SI");
    testpki::Cert revoked = leaf(issuer, "/CN=Revoked Signer/O=Morvik Test/C=SI", "/issuer.crl");
    testpki::Cert good = leaf(issuer, "/CN=Good Signer/O=Morvik Test/C=SI", "/issuer.crl");
    testpki::Cert stranger = leaf(other, "/CN=Other Signer/O=Morvik Test/C=SI", "/other.crl");
    // The issuer's earlier list, still current, lists nothing; its newest,
    // served at the distribution point, lists the revoked signer.
    testpki::Crl older = issuer.crl({}, -7200, 7L * 86400, 1);
    testpki::Crl newer = issuer.crl({{&revoked}}, -60, 7L * 86400, 2);
    testpki::Crl stale = issuer.crl({}, -10L * 86400, -3L * 86400, 0);
    testpki::Crl otherList = other.crl({}, -3600, 7L * 86400, 1);

    Pki() {
        server.serve("/issuer.crl", newer.der());
        server.serve("/other.crl", otherList.der());
    }
    testpki::Cert leaf(const testpki::Authority& by, const std::string& subject, const std::string& path) const {
        testpki::CertProfile p;
        p.subject = subject;
        p.crlDistributionPoints = {{server.url(path)}};
        return by.issue(p);
    }
};

class CarriedLists : public ::testing::Test {
public:
    static Pki* pki;

protected:
    static void SetUpTestSuite() { pki = new Pki; }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    // An enveloping signature by `signer`, made by xmlsec1.
    std::string signedBy(const testpki::Cert& signer) {
        writeFile(dir.file("signer.key"), signer.key().pkcs8Pem());
        writeFile(dir.file("signer.crt"), signer.pem());
        return xmlsecSign(dir, SignatureTemplate().text(), "--privkey-pem signer.key,signer.crt");
    }

    TempDir dir;
};
Pki* CarriedLists::pki = nullptr;

std::string base64(const std::string& der) { return veldoran::base64FromBytes(der); }

// KeyInfo is not signed: anyone may add a list to a signed document.
std::string carrying(std::string xml, const testpki::Crl& crl) {
    change(xml, "</X509Certificate>", "</X509Certificate><X509CRL>" + base64(crl.der()) + "</X509CRL>");
    return xml;
}

// One letter of the signature value changed, as a forger without the key
// leaves it: the value no longer holds.
std::string forged(std::string xml) {
    const size_t at = xml.find("<SignatureValue>") + 16;
    xml[at] = xml[at] == 'A' ? 'B' : 'A';
    return xml;
}

// The names of the lists in "CA" and of `crls`, sorted, for comparing.
std::string nameOf(const std::string& der) {
    const std::pair<const char*, const testpki::Crl*> known[] = {{"older", &CarriedLists::pki->older},
                                                                  {"newer", &CarriedLists::pki->newer},
                                                                  {"stale", &CarriedLists::pki->stale},
                                                                  {"other issuer's", &CarriedLists::pki->otherList}};
    for (const auto& [name, crl] : known)
        if (crl->der() == der) return name;
    return "unknown";
}

std::vector<std::string> caLists() {
    std::vector<std::string> out;
    const Store ca = Store::open("CA");
    for (const morvik::crypt::Crl& c : ca.crls()) out.push_back(nameOf(c.der()));
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> namesOf(const std::vector<const testpki::Crl*>& crls) {
    std::vector<std::string> out;
    for (const testpki::Crl* c : crls) out.push_back(nameOf(c->der()));
    std::sort(out.begin(), out.end());
    return out;
}

std::string outcome(const std::string& xml) {
    const VerifyCall::Outcome o = verifyDocument("XML:" + xml, OT_CHECK_REVOCATION);
    return std::to_string(o.error) + " " + o.status(0);
}

}  // namespace

// Each row starts from a home of its own holding the root, both issuers
// and the lists `before` in "CA" (files named in that order); verifies
// `document` (when given), compares "CA" and the requests made; then
// verifies the revoked signer's own genuine document.
TEST_F(CarriedLists, NoDocumentMakesAnOlderListCountForARevokedSigner) {
    const std::string revokedDoc = signedBy(pki->revoked);
    const std::string goodDoc = signedBy(pki->good);
    const std::string strangerDoc = signedBy(pki->stranger);
    std::string noCertificate = goodDoc;
    const size_t keyInfo = noCertificate.find("<KeyInfo>");
    noCertificate.replace(keyInfo, noCertificate.find("</KeyInfo>") + 10 - keyInfo,
                          "<KeyInfo><X509Data><X509CRL>" + base64(pki->older.der()) + "</X509CRL></X509Data></KeyInfo>");
    const testpki::Crl* older = &pki->older;
    const testpki::Crl* newer = &pki->newer;
    const testpki::Crl* stale = &pki->stale;
    const testpki::Crl* otherList = &pki->otherList;

    struct Case {
        const char* what;
        std::vector<const testpki::Crl*> before;
        std::string document;
        std::string outcome;  // code and status of `document`
        std::vector<const testpki::Crl*> after;
        size_t requests;
        std::string revokedOutcome;  // of the revoked signer's document next
        size_t revokedRequests;
    } cases[] = {
        {"a forged value carrying the older list", {}, forged(carrying(goodDoc, pki->older)), "-12 110X", {}, 0,
         "-30 1110", 1},
        {"a forged value carrying the older list and no certificate", {}, forged(noCertificate), "-14 XXXX", {}, 0,
         "-30 1110", 1},
        {"the revoked signer's genuine document carrying the older list", {}, carrying(revokedDoc, pki->older),
         "-30 1110", {newer}, 1, "-30 1110", 0},
        {"a good signer's genuine document carrying the older list", {}, carrying(goodDoc, pki->older), "1 1111",
         {newer}, 1, "-30 1110", 0},
        {"another issuer's signer, genuine, carrying the older list", {otherList}, carrying(strangerDoc, pki->older),
         "1 1111", {otherList}, 0, "-30 1110", 1},
        {"a good signer carrying the newer list, the older in CA", {older}, carrying(goodDoc, pki->newer), "1 1111",
         {newer}, 0, "-30 1110", 0},
        {"the older and the newer list in CA", {older, newer}, "", "", {}, 0, "-30 1110", 0},
        {"the newer and the older list in CA", {newer, older}, "", "", {}, 0, "-30 1110", 0},
        // A current list answers until its next update: no fetch is due.
        {"the older list in CA", {older}, "", "", {}, 0, "1 1111", 0},
        {"a stale list in CA: a fetch is due", {stale}, "", "", {}, 0, "-30 1110", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        setenv("MORVIK_HOME", home.path().c_str(), 1);
        Store::open("ROOT").addCertificate(morvik::crypt::Certificate::fromBytes(pki->root.cert().der()));
        for (const testpki::Authority* a : {&pki->issuer, &pki->other})
            Store::open("CA").addCertificate(morvik::crypt::Certificate::fromBytes(a->cert().der()));
        char name = 'a';
        for (const testpki::Crl* crl : c.before)
            writeFile(Store::directoryOf("CA") + "/" + (name++) + ".crl", crl->pem());
        ASSERT_EQ(caLists(), namesOf(c.before));

        size_t requests = pki->server.requests().size();
        if (!c.document.empty()) {
            EXPECT_EQ(outcome(c.document), c.outcome);
            EXPECT_EQ(caLists(), namesOf(c.after));
            EXPECT_EQ(pki->server.requests().size() - requests, c.requests);
        }
        requests = pki->server.requests().size();
        EXPECT_EQ(outcome(revokedDoc), c.revokedOutcome);
        EXPECT_EQ(pki->server.requests().size() - requests, c.revokedRequests);
    }
}
