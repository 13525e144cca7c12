// Stores of thousands of certificates, through the exports: signing by
// thumbprint and verifying with the checks on find the signer and its root
// among 10,000 others in each of "ROOT" and "MY", roots of the same name
// with other keys included, in a process of their own guarded only against
// a hang.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypt/store.h"
#include "tests/support/child_run.h"
#include "tests/support/sign_call.h"
#include "tests/support/store_fill.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tools/testpki/testpki.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;

namespace {

// A sanitizer build, many times slower in OpenSSL's allocations, grows the
// stores to a twentieth of it.
constexpr int kEntries = testsupport::kSlowdown > 1 ? 500 : 10000;

TEST(LargeStores, SignAndVerifyFindTheirRootAmongTenThousand) {
    const testpki::Authority root = testpki::Authority::root("/CN=Large Store Root/O=Morvik Test/C=SI");
    testpki::CertProfile profile;
    profile.subject = "/CN=Large Store Signer/O=Morvik Test/C=SI";
    const testpki::Cert signer = root.issue(profile);
    const Certificate signerCert = Certificate::fromBytes(signer.der());

    // Placed first, so that only the call reads the large stores.
    Store::open("ROOT").addCertificate(Certificate::fromBytes(root.cert().der()));
    Store my = Store::open("MY");
    my.addCertificate(signerCert);
    ASSERT_TRUE(my.addPrivateKey(signerCert, signer.key().get()));
    const testsupport::StoreFiller filler;
    filler.addRoots("ROOT", kEntries, "Other Root");
    filler.addRoots("MY", kEntries, "Other Certificate");
    // Roots of the signer's root's name but other keys, in files read first.
    for (int i = 0; i < 3; ++i)
        testsupport::writeFile(Store::directoryOf("ROOT") + "/0-same-name-" + std::to_string(i) + ".crt",
                               testpki::Authority::root("/CN=Large Store Root/O=Morvik Test/C=SI").cert().pem());

    const testsupport::ChildOutcome o = testsupport::runInChild(
        [&] {
            testsupport::SignCall sign;
            sign.files = "XML:<doc><p>text</p></doc>";
            sign.outputType = OT_ENVELOPED | OT_SHA256 | OT_KEYINFO_CERTIFICATE;
            sign.paths = "X;";
            sign.password = "";
            sign.thumbprint = signer.sha1();
            const testsupport::SignCall::Outcome s = sign.run();
            if (s.error != 1) return "sign " + std::to_string(s.error) + " " + s.message;
            const testsupport::VerifyCall::Outcome v = testsupport::verifyDocument("XML:" + s.xml, 0);
            return "verify " + std::to_string(v.error) + " " + v.status(0).substr(0, 3) + " " + v.message;
        },
        120);
    ASSERT_TRUE(o.exited) << o.describe();
    EXPECT_EQ("verify 1 111", o.report.substr(0, 12)) << o.describe();
}

}  // namespace
