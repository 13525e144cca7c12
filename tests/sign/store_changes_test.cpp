// The stores as a caller sees them through the exports: a certificate, key or
// root removed or added between two calls is what the second call finds,
// although the library keeps what it decoded of the stores, of the
// certificates documents carry and of the keys it signs with.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypt/store.h"
#include "tests/support/pki_suite.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using morvik::crypt::AddResult;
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

// Two signers of the same issuer whose certificates are encoded in the same
// number of bytes, so their KeyInfo texts differ only in content: each call
// signs with its own key and carries its own certificate, and a verifier
// reports the certificate the document carries, not one it saw before.
TEST_F(StoreChanges, EachCallSignsAndVerifiesWithItsOwnSignerAndCertificate) {
    auto issue = [&](const char* name, char serial) {
        testpki::CertProfile profile;
        profile.subject = std::string("/CN=") + name + "/O=Firma/C=SI";
        profile.serial = std::string(16, serial);
        return pki->intermediate.issue(profile);
    };
    const testpki::Cert first = issue("Signer A", '\x11'), second = issue("Signer B", '\x22');
    ASSERT_EQ(first.der().size(), second.der().size());
    for (const testpki::Cert* c : {&first, &second}) {
        const Certificate own = Certificate::fromBytes(c->der());
        ASSERT_EQ(AddResult::Added, Store::open("MY").addCertificate(own));
        ASSERT_TRUE(Store::open("MY").addPrivateKey(own, c->key().get()));
    }
    auto signWith = [&](const testpki::Cert& c) {
        SignCall call;
        call.files = "XML:<doc><p>text</p></doc>";
        call.outputType = OT_ENVELOPED | OT_SHA256 | OT_KEYINFO_CERTIFICATE;
        call.paths = "X;";
        call.password = "";
        call.thumbprint = c.sha1();
        return call.run();
    };
    auto verifyText = [](const std::string& xml) {
        VerifyCall v;
        v.document = "XML:" + xml;
        return v.run();
    };
    const testpki::Cert* order[] = {&first, &second, &first, &second};
    std::string signedBy[2];
    for (const testpki::Cert* c : order) {
        SCOPED_TRACE(c == &first ? "signer A" : "signer B");
        const SignCall::Outcome s = signWith(*c);
        ASSERT_EQ(s.error, 1) << s.message;
        const VerifyCall::Outcome v = verifyText(s.xml);
        EXPECT_EQ(v.error, 1) << v.message;
        EXPECT_EQ(v.entries[0].certHash, c->sha1());
        signedBy[c == &first ? 0 : 1] = s.xml;
    }
    // A's document carrying B's certificate in its KeyInfo: B is the signer
    // reported and B's key does not verify A's signature.
    std::string swapped = signedBy[0];
    const size_t open = swapped.find("X509Certificate>");
    const size_t close = swapped.find("</", open);
    ASSERT_NE(close, std::string::npos);
    const std::string carriedB = signedBy[1].substr(signedBy[1].find("X509Certificate>") + 16,
                                                    close - open - 16);
    ASSERT_EQ(carriedB.size(), close - open - 16);
    ASSERT_NE(carriedB, swapped.substr(open + 16, close - open - 16));
    swapped.replace(open + 16, close - open - 16, carriedB);
    ASSERT_EQ(1, verifyText(signedBy[0]).error);  // A's text seen just before
    const VerifyCall::Outcome v = verifyText(swapped);
    EXPECT_NE(v.error, 1);
    EXPECT_NE(v.entries[0].certHash, first.sha1());

    // A's key file rewritten with B's key, then with A's own again: the key
    // signed with is the file's of the moment.
    const std::string keyA = file("MY", Certificate::fromBytes(first.der()), ".key");
    const std::string own = testsupport::readFile(keyA);
    testsupport::writeFile(keyA, second.key().pkcs8Pem());
    EXPECT_EQ(-4, signWith(first).error);
    testsupport::writeFile(keyA, own);
    const SignCall::Outcome back = signWith(first);
    ASSERT_EQ(back.error, 1) << back.message;
    EXPECT_EQ(1, verifyText(back.xml).error);
}

// The kept key, certificates and store files are shared by calls on many
// threads at once: every signature is made and verified whole.
TEST_F(StoreChanges, ThreadsSigningAndVerifyingAtOnceShareWhatIsKept) {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                const SignCall::Outcome s = signNow();
                VerifyCall v;
                v.document = "XML:" + s.xml;
                const VerifyCall::Outcome o = v.run();
                if (s.error != 1 || o.error != 1 || o.entries[0].certHash != pki->rsaLeaf.sha1()) ++bad;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace
