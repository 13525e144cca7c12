// Signatures made by an outside implementation: xmlsec1 signs templates
// written here, with the test PKI's keys or an HMAC key, and verify must
// accept each with the signer's entry, and reject it once a byte changes.
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypt/store.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tests/support/xmlsec_sign.h"
#include "tools/testpki/testpki.h"

using namespace testsupport;

namespace {

// The same bytes go into hmac.key for the signer and into each VerifyCall as its password, so
// signing and verifying share one key.
const std::string kHmacKey = "interop secret";

// Each array is indexed by the enum's integer value, so entry i must name the enumerator whose
// value is i. For example, values 2, 2, true and 0 give "detached by Id, HMAC-SHA256,
// X509Certificate", which SCOPED_TRACE then prints with any failure.
std::string rowName(const SignatureTemplate& t) {
    const char* modes[] = {"enveloped", "enveloping", "detached by Id"};
    const char* keys[] = {"RSA", "DSA", "HMAC", "ECDSA"};
    const char* infos[] = {"X509Certificate", "KeyValue", "no KeyInfo", "X509IssuerSerial"};
    return std::string(modes[static_cast<int>(t.mode)]) + ", " + keys[static_cast<int>(t.key)] +
           (t.sha256 ? "-SHA256, " : "-SHA1, ") + infos[static_cast<int>(t.keyInfo)];
}

// Verifies `xml`, expecting it valid with `status`, then changes one byte
// of its signed content and expects -12 with '0' for the signature.
VerifyCall::Outcome verifyAndTamper(const std::string& xml, const std::string& password, const std::string& status) {
    // The signature goes in inline behind the "XML:" prefix. Callers pass the HMAC key as the
    // password, or an empty one for certificate signatures.
    VerifyCall call{"XML:" + xml, 0, password};
    VerifyCall::Outcome good = call.run();
    // An error of 1 is what every test here treats as success. The whole status string is
    // compared, not only the verdict character.
    EXPECT_EQ(good.error, 1) << good.message << xml;
    EXPECT_EQ(good.infoCount, 1);
    EXPECT_EQ(good.status(0), status);

    // The change is made in call.document, so the second run repeats the same call with only that
    // one byte different. "total 10" has '0' at offset 7, which becomes '1' ("total 11"): the
    // length stays the same and only the digest of the signed content differs.
    size_t at = call.document.find("total 10");
    EXPECT_NE(at, std::string::npos);
    // The EXPECT_NE above has already reported a missing marker; returning here keeps npos + 7
    // from being used as an index.
    if (at == std::string::npos) return good;
    call.document[at + 7] = '1';
    VerifyCall::Outcome changed = call.run();
    EXPECT_EQ(changed.error, -12);
    EXPECT_NE(changed.message, "");
    // Only the third status character is checked after tampering; the other positions may differ
    // between HMAC and certificate signatures.
    EXPECT_EQ(changed.status(0)[2], '0');
    // The untampered outcome is returned so callers can check the signer's entry fields.
    return good;
}

// Each test gets a fresh TempDir. Key files, certificates and signed output are named through
// dir.file and never leak between tests.
class VerifyInterop : public ::testing::Test {
protected:
    TempDir dir;
};

}  // namespace

// Three modes times two digests gives six HMAC signatures, none with KeyInfo. Each must report
// "XX1X", where certificate signatures below report "111X".
TEST_F(VerifyInterop, XmlsecHmacSignaturesVerifyAndAChangedByteFails) {
    // Written once before the loops, because every one of the six templates is signed with this
    // key.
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
            // An empty result means xmlsec1 produced no signed document; ASSERT stops the test
            // rather than verifying an empty string.
            ASSERT_FALSE(xml.empty());
            verifyAndTamper(xml, kHmacKey, "XX1X");
        }
    }
}

// An explicit HMACOutputLength counts bits: the digest's full size verifies,
// every shorter one stays refused.
TEST_F(VerifyInterop, XmlsecHmacSignaturesWithAnExplicitOutputLength) {
    writeFile(dir.file("hmac.key"), kHmacKey);
    // The accepted rows use exactly the digest's size (160 for SHA-1, 256 for SHA-256). The row
    // {true, 160} shows that SHA-1's full size is still too short for SHA-256.
    struct Case {
        bool sha256;
        int bits;
        bool accepted;
    } cases[] = {{false, 160, true}, {true, 256, true}, {false, 128, false}, {true, 160, false}, {true, 128, false}};
    for (const Case& c : cases) {
        SignatureTemplate t;
        t.key = SigKey::hmac;
        t.sha256 = c.sha256;
        t.keyInfo = SigKeyInfo::none;
        // Sets the bit count that the refusal message quotes back as HMACOutputLength.
        t.hmacOutputBits = c.bits;
        SCOPED_TRACE(rowName(t) + ", " + std::to_string(c.bits) + " bits");
        std::string xml = xmlsecSign(dir, t.text(), "--hmackey hmac.key");
        ASSERT_FALSE(xml.empty());
        if (c.accepted) {
            verifyAndTamper(xml, kHmacKey, "XX1X");
            continue;
        }
        // Refused rows are verified once, without tampering: a signature refused for its algorithm
        // has nothing to invalidate.
        VerifyCall::Outcome o = VerifyCall{"XML:" + xml, 0, kHmacKey}.run();
        EXPECT_EQ(o.error, -59) << o.message;
        // The message names the SignatureMethod URI and the bit count, e.g. "... with
        // HMACOutputLength 128" for the SHA-1 128 row.
        EXPECT_EQ(o.message, "Algorithm not allowed: " + t.signatureMethod() + " with HMACOutputLength " +
                                 std::to_string(c.bits));
        EXPECT_EQ(o.status(0), "XX0X");
    }
}

TEST_F(VerifyInterop, XmlsecRsaAndDsaSignaturesVerifyWithTheSignersEntry) {
    const testpki::StandardPki pki = testpki::StandardPki::make();
    // Adds the certificate's DER bytes to the named store. The chain for verification is the root
    // in ROOT and the intermediate in CA; signers go in AddressBook.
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
        // A reference into pki, which outlives the signers array and every loop below.
        const testpki::Cert& cert;
        const char* name;
    } signers[] = {{SigKey::rsa, pki.rsaLeaf, "rsa"}, {SigKey::dsa, pki.dsaLeaf, "dsa"}};
    // Both key pairs are written before the loops, and "--privkey-pem name.key,name.crt" pairs
    // each key with its certificate for xmlsec1.
    for (const Signer& s : signers) {
        writeFile(dir.file(std::string(s.name) + ".key"), s.cert.key().pkcs8Pem());
        writeFile(dir.file(std::string(s.name) + ".crt"), s.cert.pem());
    }
    // Two keys × three modes × two digests × two KeyInfo kinds gives 24 signed documents.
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
                    // With KeyValue the signature carries no certificate, so a matching SHA-1
                    // shows that the verifier found the leaf in AddressBook by its key.
                    EXPECT_EQ(o.entries[0].certHash, s.cert.sha1());
                    EXPECT_EQ(o.entries[0].subject, s.key == SigKey::rsa ? "Ana Novak" : "Dsa Signer");
                    // Both leaves share one issuer, the standard PKI's intermediate, so the
                    // expected issuer does not depend on the signer.
                    EXPECT_EQ(o.entries[0].issuer, "Morvik Test Intermediate");
                }
            }
        }
    }
}

TEST_F(VerifyInterop, XmlsecEcdsaSignaturesVerifyWithTheSignersEntry) {
    const testpki::StandardPki pki = testpki::StandardPki::make();
    // Only the chain certificates come from the standard PKI; the EC leaf is issued below, because
    // the rows use a signer made just for this test.
    morvik::crypt::Store::open("ROOT").addCertificate(morvik::crypt::Certificate::fromBytes(pki.root.cert().der()));
    morvik::crypt::Store::open("CA").addCertificate(morvik::crypt::Certificate::fromBytes(pki.intermediate.cert().der()));
    testpki::CertProfile profile;
    profile.subject = "/CN=Ec Signer/O=Morvik Test/C=SI";
    profile.keyType = testpki::KeyType::Ec;
    // The intermediate issues the EC leaf, so it chains to the CA and ROOT entries added above;
    // its CN becomes the subject checked later.
    const testpki::Cert signer = pki.intermediate.issue(profile);
    // An issuer and serial name a certificate the user has.
    morvik::crypt::Store::open("AddressBook").addCertificate(morvik::crypt::Certificate::fromBytes(signer.der()));
    writeFile(dir.file("ec.key"), signer.key().pkcs8Pem());
    writeFile(dir.file("ec.crt"), signer.pem());
    for (SigMode mode : {SigMode::enveloped, SigMode::enveloping, SigMode::detachedById}) {
        for (bool sha256 : {false, true}) {
            // IssuerSerial replaces KeyValue here; it works only because the signer was added to
            // AddressBook first.
            for (SigKeyInfo keyInfo : {SigKeyInfo::certificate, SigKeyInfo::issuerSerial}) {
                SignatureTemplate t;
                t.mode = mode;
                t.key = SigKey::ecdsa;
                t.sha256 = sha256;
                t.keyInfo = keyInfo;
                SCOPED_TRACE(rowName(t));
                std::string xml = xmlsecSign(dir, t.text(), "--privkey-pem ec.key,ec.crt");
                ASSERT_FALSE(xml.empty());
                VerifyCall::Outcome o = verifyAndTamper(xml, "", "111X");
                EXPECT_EQ(o.entries[0].certHash, signer.sha1());
                EXPECT_EQ(o.entries[0].subject, "Ec Signer");
            }
        }
    }
}

namespace {

// Only the first occurrence is replaced. A missing `from` is reported and the text comes back
// unchanged. The parameter is a copy, so the caller's document stays intact for later cases.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The same store insertion as the lambda in the RSA and DSA test, shared by the tests that follow.
void putCertificate(const char* store, const testpki::Cert& c) {
    morvik::crypt::Store::open(store).addCertificate(morvik::crypt::Certificate::fromBytes(c.der()));
}

}  // namespace

TEST_F(VerifyInterop, AnIssuerSerialAsXmlsecWritesItFindsTheSigner) {
    struct Issuer {
        const char* subject;
        // In the first row the trailing '<' ties the match to the end of the element, so the whole
        // reversed name is checked. The second row checks only its escaped start.
        const char* written;  // the start of X509IssuerName as xmlsec1 writes it
    } issuers[] = {
        {"/CN=Plain Intermediate/O=Morvik Test/C=SI", "C=SI,O=Morvik Test,CN=Plain Intermediate<"},
        // What RFC 2253 text escapes: a comma, letters beyond ASCII, an RDN of two attributes.
        {"/C=SI/O=Morvik, d.o.o.+OU=Podpisi/CN=Vmesni \xC4\x8C", "CN=Vmesni \\C4\\8C,"},
    };
    // One root, itself with a comma and non-ASCII bytes in its name, issues both intermediates.
    const testpki::Authority root = testpki::Authority::root("/C=SI/O=Morvik, d.o.o./CN=Koren \xC4\x8C");
    putCertificate("ROOT", root.cert());
    for (const Issuer& issuer : issuers) {
        SCOPED_TRACE(issuer.subject);
        // Each row gets its own intermediate and signer. The rsa.key and rsa.crt files are
        // overwritten with the new pair before signing.
        const testpki::Authority intermediate = root.intermediate(issuer.subject);
        testpki::CertProfile profile;
        profile.subject = "/CN=Ana Novak/O=Morvik Test/C=SI";
        const testpki::Cert signer = intermediate.issue(profile);
        putCertificate("CA", intermediate.cert());
        putCertificate("AddressBook", signer);
        writeFile(dir.file("rsa.key"), signer.key().pkcs8Pem());
        writeFile(dir.file("rsa.crt"), signer.pem());
        for (SigMode mode : {SigMode::enveloped, SigMode::enveloping, SigMode::detachedById}) {
            // Key and digest keep the template's defaults; only the mode and the IssuerSerial
            // KeyInfo vary.
            SignatureTemplate t;
            t.mode = mode;
            t.keyInfo = SigKeyInfo::issuerSerial;
            SCOPED_TRACE(rowName(t));
            std::string xml = xmlsecSign(dir, t.text(), "--privkey-pem rsa.key,rsa.crt");
            // This guards that xmlsec1 really wrote the escaped form, so the lookup below is
            // exercised on that text.
            ASSERT_NE(xml.find(std::string("<X509IssuerName>") + issuer.written), std::string::npos) << xml;
            VerifyCall::Outcome o = verifyAndTamper(xml, "", "111X");
            EXPECT_EQ(o.entries[0].certHash, signer.sha1());

            // Another issuer, or another serial, names no certificate.
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"<X509IssuerName>", "<X509IssuerName>OU=X,"},
                                           std::pair<std::string, std::string>{"<X509SerialNumber>", "<X509SerialNumber>1"}}) {
                VerifyCall::Outcome other = VerifyCall{"XML:" + replaced(xml, from, to), 0, ""}.run();
                // The expected result is -14, not -12.
                EXPECT_EQ(other.error, -14) << to;
            }
        }
    }
}

TEST_F(VerifyInterop, WrappedCopiesOfTheSignedElementMakeTheSignatureInvalid) {
    const testpki::StandardPki pki = testpki::StandardPki::make();
    putCertificate("ROOT", pki.root.cert());
    putCertificate("CA", pki.intermediate.cert());
    writeFile(dir.file("rsa.key"), pki.rsaLeaf.key().pkcs8Pem());
    writeFile(dir.file("rsa.crt"), pki.rsaLeaf.pem());
    SignatureTemplate detached;
    detached.mode = SigMode::detachedById;
    SignatureTemplate enveloping;
    // Two signed documents: one whose reference names an Id, and one from a default-constructed
    // template that must carry an Object with Id "obj".
    const std::string byId = xmlsecSign(dir, detached.text(), "--privkey-pem rsa.key,rsa.crt");
    const std::string object = xmlsecSign(dir, enveloping.text(), "--privkey-pem rsa.key,rsa.crt");
    ASSERT_FALSE(byId.empty());
    ASSERT_FALSE(object.empty());
    // These baselines show that both documents verify untouched, so the failures below come only
    // from the added duplicate.
    EXPECT_EQ(VerifyCall({"XML:" + byId, 0, ""}).run().status(0), "111X");
    EXPECT_EQ(VerifyCall({"XML:" + object, 0, ""}).run().status(0), "111X");
    struct Case {
        const char* what;
        std::string document;
        std::string id;
    } cases[] = {
        {"an altered second element with the referenced Id",
         replaced(byId, kSignedContent, kSignedContent + "<data Id=\"d\">total 99</data>"), "d"},
        {"an altered copy of the object before the signature",
         "<all><Object xmlns=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"obj\"><data>total 99</data></Object>" +
             object + "</all>",
         "obj"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must fail with -12 and name the duplicated Id. Its status ends "0X", unlike
        // the "1X" of the baselines.
        VerifyCall::Outcome o = VerifyCall{"XML:" + c.document, 0, ""}.run();
        EXPECT_EQ(o.error, -12) << o.message;
        EXPECT_EQ(o.message, "Id is carried by more than one element: " + c.id);
        EXPECT_EQ(o.status(0), "110X");
    }
}

TEST_F(VerifyInterop, XmlsecSignaturesOverWeakAlgorithmsAreRefused) {
    const testpki::StandardPki pki = testpki::StandardPki::make();
    putCertificate("ROOT", pki.root.cert());
    putCertificate("CA", pki.intermediate.cert());
    writeFile(dir.file("rsa.key"), pki.rsaLeaf.key().pkcs8Pem());
    writeFile(dir.file("rsa.crt"), pki.rsaLeaf.pem());
    writeFile(dir.file("hmac.key"), kHmacKey);
    const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";
    const std::string kMore = "http://www.w3.org/2001/04/xmldsig-more#";
    SignatureTemplate hmac;
    hmac.key = SigKey::hmac;
    hmac.keyInfo = SigKeyInfo::none;
    // A default-constructed template, whose text these cases rewrite for the RSA-signed rows.
    const std::string rsa = SignatureTemplate().text();
    struct Case {
        const char* what;
        std::string templ;
        std::string keyOptions;
        std::string status;
        std::string refused;  // what the message names
    } cases[] = {
        {"HMAC over an MD5 digest", replaced(hmac.text(), kDsig + "sha1", kMore + "md5"), "--hmackey hmac.key", "XX0X",
         kMore + "md5"},
        {"HMAC-MD5", replaced(hmac.text(), kDsig + "hmac-sha1", kMore + "hmac-md5"), "--hmackey hmac.key", "XX0X",
         kMore + "hmac-md5"},
        {"an HMAC cut to 80 bits",
         replaced(hmac.text(), "hmac-sha1\"/>", "hmac-sha1\"><HMACOutputLength>80</HMACOutputLength></SignatureMethod>"),
         "--hmackey hmac.key", "XX0X", kDsig + "hmac-sha1 with HMACOutputLength 80"},
        {"RSA over an MD5 digest", replaced(rsa, kDsig + "sha1", kMore + "md5"), "--privkey-pem rsa.key,rsa.crt", "110X",
         kMore + "md5"},
        {"RSA-MD5", replaced(rsa, kDsig + "rsa-sha1", kMore + "rsa-md5"), "--privkey-pem rsa.key,rsa.crt", "110X",
         kMore + "rsa-md5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string xml = xmlsecSign(dir, c.templ, c.keyOptions);
        ASSERT_FALSE(xml.empty());
        // kHmacKey is passed even to the RSA rows. The refusal is expected whatever the password,
        // and infoCount shows that the refused signature is still reported once.
        VerifyCall::Outcome o = VerifyCall{"XML:" + xml, 0, kHmacKey}.run();
        EXPECT_EQ(o.error, -59) << o.message;
        EXPECT_EQ(o.message, "Algorithm not allowed: " + c.refused);
        EXPECT_EQ(o.infoCount, 1);
        EXPECT_EQ(o.status(0), c.status);
    }
}

// A detached signature names its document relative to where the signature
// file is; text given in the call has no place of its own, and the current
// directory is where its references are looked for.
TEST_F(VerifyInterop, ARelativeReferenceIsReadBesideTheSignatureFile) {
    writeFile(dir.file("hmac.key"), kHmacKey);
    writeFile(dir.file("document.xml"), "<doc>total 10</doc>");
    // A minimal HMAC template whose only Reference is the relative URI "document.xml", with no Id
    // and no KeyInfo.
    const std::string templ =
        "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo><CanonicalizationMethod "
        "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/><SignatureMethod "
        "Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"/><Reference URI=\"document.xml\"><DigestMethod "
        "Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><DigestValue/></Reference></SignedInfo>"
        "<SignatureValue/></Signature>";
    const std::string signature = xmlsecSign(dir, templ, "--hmackey hmac.key");
    ASSERT_FALSE(signature.empty());
    writeFile(dir.file("signature.xml"), signature);
    // Another directory with another document of that name, and one with none.
    const std::string other = dir.file("other place"), empty = dir.file("empty");
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    // This copy has the same name but different content, so reading it instead of the signer's
    // copy breaks the digest.
    writeFile(other + "/document.xml", "<doc>total 99</doc>");

    struct Case {
        std::string from;  // the current directory
        std::string input;
        int error;
    } cases[] = {
        {dir.path(), "signature.xml", 1},
        {other, dir.file("signature.xml"), 1},
        {other, "../signature.xml", 1},
        {empty, dir.file("signature.xml"), 1},
        {empty, "file://" + dir.file("signature.xml"), 1},
        {dir.path(), "XML:" + signature, 1},
        {other, "XML:" + signature, -12},
        {empty, "XML:" + signature, -10},  // no such file here
    };
    // Saves the starting directory so each case can return to it.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " | " + c.input.substr(0, 60));
        ASSERT_EQ(chdir(c.from.c_str()), 0);
        VerifyCall::Outcome o = VerifyCall{c.input, 0, kHmacKey}.run();
        // Restored right after the call, before any EXPECT, so later cases and tests start from
        // the original directory.
        ASSERT_EQ(chdir(here), 0);
        EXPECT_EQ(o.error, c.error) << o.message;
        // A reference that cannot be read ends the call (-10) before its entry counts.
        if (c.error != -10) {
            // Error 1 expects '1' as the verdict character; -12 expects '0'.
            EXPECT_EQ(o.status(0)[2], c.error == 1 ? '1' : '0');
        }
    }
}
