// Signatures made by an outside implementation: xmlsec1 signs templates
// written here, with the test PKI's keys or an HMAC key, and verify must
// accept each with the signer's entry, and reject it once a byte changes.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypt/store.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tests/support/xmlsec_sign.h"
#include "tools/testpki/testpki.h"

using namespace testsupport;

namespace {

const std::string kHmacKey = "interop secret";

std::string rowName(const SignatureTemplate& t) {
    const char* modes[] = {"enveloped", "enveloping", "detached by Id"};
    const char* keys[] = {"RSA", "DSA", "HMAC"};
    const char* infos[] = {"X509Certificate", "KeyValue", "no KeyInfo"};
    return std::string(modes[static_cast<int>(t.mode)]) + ", " + keys[static_cast<int>(t.key)] +
           (t.sha256 ? "-SHA256, " : "-SHA1, ") + infos[static_cast<int>(t.keyInfo)];
}

// Verifies `xml`, expecting it valid with `status`, then changes one byte
// of its signed content and expects -12 with '0' for the signature.
VerifyCall::Outcome verifyAndTamper(const std::string& xml, const std::string& password, const std::string& status) {
    VerifyCall call{"XML:" + xml, 0, password};
    VerifyCall::Outcome good = call.run();
    EXPECT_EQ(good.error, 1) << good.message << xml;
    EXPECT_EQ(good.infoCount, 1);
    EXPECT_EQ(good.status(0), status);

    size_t at = call.document.find("total 10");
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return good;
    call.document[at + 7] = '1';
    VerifyCall::Outcome changed = call.run();
    EXPECT_EQ(changed.error, -12);
    EXPECT_NE(changed.message, "");
    EXPECT_EQ(changed.status(0)[2], '0');
    return good;
}

class VerifyInterop : public ::testing::Test {
protected:
    TempDir dir;
};

}  // namespace

TEST_F(VerifyInterop, XmlsecHmacSignaturesVerifyAndAChangedByteFails) {
    writeFile(dir.file("hmac.key"), kHmacKey);
    for (SigMode mode : {SigMode::enveloped, SigMode::enveloping, SigMode::detachedById}) {
        for (bool sha256 : {false, true}) {
            SignatureTemplate t;
            t.mode = mode;
            t.key = SigKey::hmac;
            t.sha256 = sha256;
            t.keyInfo = SigKeyInfo::none;
            SCOPED_TRACE(rowName(t));
            std::string xml = xmlsecSign(dir, t.text(), "--hmackey hmac.key");
            ASSERT_FALSE(xml.empty());
            verifyAndTamper(xml, kHmacKey, "XX1X");
        }
    }
}

TEST_F(VerifyInterop, XmlsecRsaAndDsaSignaturesVerifyWithTheSignersEntry) {
    const testpki::StandardPki pki = testpki::StandardPki::make();
    auto put = [](const char* store, const testpki::Cert& c) {
        morvik::crypt::Store::open(store).addCertificate(morvik::crypt::Certificate::fromBytes(c.der()));
    };
    put("ROOT", pki.root.cert());
    put("CA", pki.intermediate.cert());
    // A key value names a certificate the user has.
    put("AddressBook", pki.rsaLeaf);
    put("AddressBook", pki.dsaLeaf);
    struct Signer {
        SigKey key;
        const testpki::Cert& cert;
        const char* name;
    } signers[] = {{SigKey::rsa, pki.rsaLeaf, "rsa"}, {SigKey::dsa, pki.dsaLeaf, "dsa"}};
    for (const Signer& s : signers) {
        writeFile(dir.file(std::string(s.name) + ".key"), s.cert.key().pkcs8Pem());
        writeFile(dir.file(std::string(s.name) + ".crt"), s.cert.pem());
    }
    for (const Signer& s : signers) {
        for (SigMode mode : {SigMode::enveloped, SigMode::enveloping, SigMode::detachedById}) {
            for (bool sha256 : {false, true}) {
                for (SigKeyInfo keyInfo : {SigKeyInfo::certificate, SigKeyInfo::keyValue}) {
                    SignatureTemplate t;
                    t.mode = mode;
                    t.key = s.key;
                    t.sha256 = sha256;
                    t.keyInfo = keyInfo;
                    SCOPED_TRACE(rowName(t));
                    std::string xml = xmlsecSign(
                        dir, t.text(), "--privkey-pem " + std::string(s.name) + ".key," + s.name + ".crt");
                    ASSERT_FALSE(xml.empty());
                    VerifyCall::Outcome o = verifyAndTamper(xml, "", "111X");
                    EXPECT_EQ(o.entries[0].certHash, s.cert.sha1());
                    EXPECT_EQ(o.entries[0].subject, s.key == SigKey::rsa ? "Ana Novak" : "Dsa Signer");
                    EXPECT_EQ(o.entries[0].issuer, "Morvik Test Intermediate");
                }
            }
        }
    }
}
