// The revocation lists of "CA" as verification with revocation checks goes
// by them, through the exports: the issuer's current list is the one that
// counts whatever the files are called, and a store of thousands of lists of
// other issuers changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypt/store.h"
#include "tests/support/child_run.h"
#include "tests/support/pki_suite.h"
#include "tests/support/sign_call.h"
#include "tests/support/store_fill.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;
using testsupport::SignCall;
using testsupport::VerifyCall;

namespace {

// A sanitizer build, many times slower in OpenSSL's allocations, grows the
// store to a twentieth of it.
constexpr int kEntries = testsupport::kSlowdown > 1 ? 500 : 10000;

struct StoreLists : testsupport::PkiSuite {
    void SetUp() override {
        Store::open("ROOT").addCertificate(cert(pki->root.cert()));
        Store::open("CA").addCertificate(cert(pki->intermediate.cert()));
    }
    static Certificate cert(const testpki::Cert& c) { return Certificate::fromBytes(c.der()); }
    // A list file of "CA" under a name of the test's choosing.
    static void putList(const std::string& file, const testpki::Crl& crl) {
        testsupport::writeFile(Store::directoryOf("CA") + "/" + file, crl.pem());
    }
    // An enveloped signature by `signer`, made without the checks.
    static std::string signedBy(const testpki::Cert& signer) {
        Store my = Store::open("MY");
        my.addCertificate(cert(signer));
        EXPECT_TRUE(my.addPrivateKey(cert(signer), signer.key().get()));
        SignCall call;
        call.files = "XML:<doc><p>text</p></doc>";
        call.outputType = OT_ENVELOPED | OT_SHA256 | OT_KEYINFO_CERTIFICATE | OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
        call.paths = "X;";
        call.password = "";
        call.thumbprint = signer.sha1();
        const SignCall::Outcome o = call.run();
        EXPECT_EQ(o.error, 1) << o.message;
        return "XML:" + o.xml;
    }
    // The revoked signer and a good one, as verification should see them.
    struct Signed {
        std::string document;
        std::string expected;  // the code and the status's revocation character
    };
    static std::vector<Signed> revokedAndGood() {
        return {{signedBy(pki->revokedLeaf), "-30 0"}, {signedBy(pki->rsaLeaf), "1 1"}};
    }
    static std::string verifyWithRevocation(const std::string& document) {
        const VerifyCall::Outcome o = testsupport::verifyDocument(document, OT_CHECK_REVOCATION);
        return std::to_string(o.error) + " " + o.status(0).substr(3, 1) + " " + o.message;
    }
};

// A stale list and a current one of the intermediate, whichever name sorts
// first: the current one decides, for a revoked and a good signer alike.
TEST_F(StoreLists, TheCurrentListOfTheIssuerCountsWhateverTheFileNames) {
    const std::vector<Signed> signers = revokedAndGood();
    struct Order {
        const char* stale;
        const char* current;
    };
    for (const Order order : {Order{"a.crl", "b.crl"}, Order{"b.crl", "a.crl"}}) {
        SCOPED_TRACE(std::string("stale list in ") + order.stale);
        putList(order.stale, pki->staleCrl);
        putList(order.current, pki->currentCrl);
        for (const Signed& s : signers) {
            const std::string got = verifyWithRevocation(s.document);
            EXPECT_EQ(s.expected, got.substr(0, s.expected.size())) << got;
        }
    }
}

// 10,000 lists of other issuers beside the intermediate's: the same answers,
// in a process of its own, guarded only against a hang.
TEST_F(StoreLists, TenThousandListsOfOtherIssuersChangeNothing) {
    const std::vector<Signed> signers = revokedAndGood();
    testsupport::StoreFiller().addCrls("CA", kEntries, "Other Issuer");
    putList("current.crl", pki->currentCrl);
    for (const Signed& s : signers) {
        const testsupport::ChildOutcome o =
            testsupport::runInChild([&] { return verifyWithRevocation(s.document); }, 120);
        ASSERT_TRUE(o.exited) << o.describe();
        EXPECT_EQ(s.expected, o.report.substr(0, s.expected.size())) << o.describe();
    }
}

}  // namespace
