// Files dated after 2038 (a copied file, a clock set ahead): the input
// document, the stores' certificates, key and revocation list are read as
// any others, on i386 (32-bit time_t) as natively.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Veldoran11.h"
#include "platform/base/paths.h"
#include "platform/crypt/store.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tools/testpki/testpki.h"

using namespace testsupport;

namespace {

// Four RSA keys, no more: they are made under qemu too.
struct Pki {
    // The two leaves come from the intermediate, and the list names only the revoked one, so the
    // revoked signer's -30 is what shows that the list in "CA" was read despite its future date.
    testpki::Authority root = testpki::Authority::root("/CN=Future Root/O=Morvik Test/C=SI");
    testpki::Authority intermediate = root.intermediate("/CN=Future Intermediate/O=Morvik Test/C=SI");
    testpki::Cert rsaLeaf = leaf("/CN=Ana Novak/O=Morvik Test/C=SI");
    testpki::Cert revokedLeaf = leaf("/CN=Revoked Signer/O=Morvik Test/C=SI");
    testpki::Crl currentCrl = intermediate.crl({{&revokedLeaf}});

    testpki::Cert leaf(const std::string& subject) const {
        testpki::CertProfile p;
        p.subject = subject;
        return intermediate.issue(p);
    }
};

// The set is built once, on the first call, as a function-local static, so every row signs and
// verifies with the same keys and certificates.
const Pki& pki() {
    static const Pki p;
    return p;
}

// An ASSERT here returns only from this helper, but it still fails the test unless the certificate
// is newly added. When `withKey` is set, the key is stored against that same certificate, which
// lets a later sign call find it by thumbprint.
void put(const char* store, const testpki::Cert& c, bool withKey = false) {
    morvik::crypt::Store s = morvik::crypt::Store::open(store);
    const morvik::crypt::Certificate cert = morvik::crypt::Certificate::fromBytes(c.der());
    ASSERT_EQ(s.addCertificate(cert), morvik::crypt::AddResult::Added);
    if (withKey) {
        ASSERT_TRUE(s.addPrivateKey(cert, c.key().get()));
    }
}

// Uses touch to set every file and directory under `path` to a 2040 date. The -h option dates a
// symbolic link itself rather than its target. A nonzero exit code fails the test and names the
// path.
void dateAfter2038(const std::string& path) {
    ASSERT_EQ(runCommand("find '" + path + "' -exec touch -h -d 2040-01-01 {} +"), 0) << path;
}

}  // namespace

TEST(FutureStamps, DocumentsAndStoreFilesDatedAfter2038AreRead) {
    TempDir dir;
    put("ROOT", pki().root.cert());
    put("CA", pki().intermediate.cert());
    ASSERT_EQ(morvik::crypt::Store::open("CA").addCrl(morvik::crypt::Crl::fromBytes(pki().currentCrl.der()),
                                                      morvik::crypt::AddDisposition::Always),
              morvik::crypt::AddResult::Added);
    put("MY", pki().rsaLeaf, true);
    put("MY", pki().revokedLeaf, true);
    writeFile(dir.file("doc.xml"), "<doc><data>total 10</data></doc>");
    // The stores and the input directory are redated only after everything has been written, so
    // every read below meets a stamp later than 2038.
    dateAfter2038(morvik::base::userRoot() + "/stores");
    dateAfter2038(dir.path());

    // The revoked signer shows that the list in "CA" was found.
    struct Case {
        const testpki::Cert* signer;
        int error;
        const char* status;
    } cases[] = {{&pki().rsaLeaf, 1, "1111"}, {&pki().revokedLeaf, -30, "1110"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        SignCall call;
        call.files = dir.file("doc.xml");
        call.outputType = OT_ENVELOPED | OT_SHA256 | OT_KEYINFO_CERTIFICATE;
        call.paths = "X;";
        call.password = "";
        call.thumbprint = c.signer->sha1();
        SignCall::Outcome s = call.run();
        ASSERT_EQ(s.error, 1) << s.message;
        writeFile(dir.file("signed.xml"), s.xml);
        // The signed output is written after its directory was redated, so it is redated on its
        // own.
        dateAfter2038(dir.file("signed.xml"));
        VerifyCall::Outcome o = verifyDocument(dir.file("signed.xml"), OT_CHECK_REVOCATION);
        EXPECT_EQ(o.error, c.error) << o.message;
        ASSERT_EQ(o.infoCount, 1);
        EXPECT_EQ(o.status(0), c.status);
        EXPECT_EQ(o.entries[0].certHash, c.signer->sha1());
    }
}
