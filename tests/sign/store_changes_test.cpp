// The stores as a caller sees them through the exports: a certificate, key or
// root removed or added between two calls is what the second call finds,
// although the library keeps what it decoded of the stores.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/crypt/store.h"
#include "tests/support/pki_suite.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;
using testsupport::SignCall;
using testsupport::VerifyCall;

namespace {

struct StoreChanges : testsupport::PkiSuite {
    void SetUp() override {
        Store::open("ROOT").addCertificate(Certificate::fromBytes(pki->root.cert().der()));
        Store::open("CA").addCertificate(Certificate::fromBytes(pki->intermediate.cert().der()));
        putSigner();
    }
    void putSigner() {
        Store::open("MY").addCertificate(signer());
        putKey();
    }
    void putKey() { ASSERT_TRUE(Store::open("MY").addPrivateKey(signer(), pki->rsaLeaf.key().get())); }
    Certificate signer() const { return Certificate::fromBytes(pki->rsaLeaf.der()); }
    std::string file(const std::string& store, const Certificate& c, const char* suffix) const {
        return Store::directoryOf(store) + "/" + c.thumbprintHex() + suffix;
    }

    SignCall::Outcome signNow() const {
        SignCall call;
        call.files = "XML:<doc><p>text</p></doc>";
        call.outputType = OT_ENVELOPED | OT_SHA256 | OT_KEYINFO_CERTIFICATE;
        call.paths = "X;";
        call.password = "";
        call.thumbprint = pki->rsaLeaf.sha1();
        return call.run();
    }
};

TEST_F(StoreChanges, EachCallSeesTheStoresAsTheyAreNow) {
    const SignCall::Outcome trusted = signNow();
    ASSERT_EQ(trusted.error, 1) << trusted.message;
    struct Step {
        const char* change;
        std::function<void()> apply;
        int error;  // of the sign call after the change
        bool sameStatus;  // the certificate checks give what they gave at first
    };
    const std::string root = file("ROOT", Certificate::fromBytes(pki->root.cert().der()), ".crt");
    const Step steps[] = {
        {"nothing changed", [] {}, 1, true},
        {"the key removed", [&] { ASSERT_EQ(0, unlink(file("MY", signer(), ".key").c_str())); }, -4, true},
        {"the key put back", [&] { putKey(); }, 1, true},
        {"the key made readable by others", [&] { chmod(file("MY", signer(), ".key").c_str(), 0644); }, -4, true},
        {"the key protected again", [&] { chmod(file("MY", signer(), ".key").c_str(), 0600); }, 1, true},
        {"the certificate removed", [&] { ASSERT_EQ(0, unlink(file("MY", signer(), ".crt").c_str())); }, -3, true},
        {"the certificate put back", [&] { Store::open("MY").addCertificate(signer()); }, 1, true},
        {"the root removed", [&] { ASSERT_EQ(0, unlink(root.c_str())); }, 1, false},
        {"the root put back", [&] { testsupport::writeFile(root, pki->root.cert().pem()); }, 1, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        signNow();  // the call before the change
        step.apply();
        const SignCall::Outcome o = signNow();
        if (step.error == 1) {
            EXPECT_TRUE(o.hasXml) << o.error << " " << o.message;
            EXPECT_EQ(step.sameStatus, o.status == trusted.status) << o.status << " against " << trusted.status;
        } else {
            EXPECT_EQ(o.error, step.error) << o.message;
            EXPECT_FALSE(o.hasXml);
        }
    }
}

// The verifier's chain is built from the stores of the moment too.
TEST_F(StoreChanges, VerificationSeesARootRemovedAndAddedBetweenCalls) {
    const SignCall::Outcome s = signNow();
    ASSERT_EQ(s.error, 1) << s.message;
    VerifyCall v;
    v.document = "XML:" + s.xml;
    const VerifyCall::Outcome before = v.run();
    ASSERT_EQ(before.error, 1) << before.message;
    const std::string root = file("ROOT", Certificate::fromBytes(pki->root.cert().der()), ".crt");
    ASSERT_EQ(0, unlink(root.c_str()));
    const VerifyCall::Outcome without = v.run();
    EXPECT_NE(without.status(0), before.status(0));
    testsupport::writeFile(root, pki->root.cert().der());
    const VerifyCall::Outcome again = v.run();
    EXPECT_EQ(again.error, 1) << again.message;
    EXPECT_EQ(again.status(0), before.status(0));
}

}  // namespace
