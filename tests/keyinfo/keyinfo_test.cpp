// KeyInfo written for signers and recipients, and read back: the order of
// its children, round trips to the same certificate from "MY" and
// "AddressBook", and KeyInfo that names one certificate but carries another key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGKeyInfoX509.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyDSA.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoX509.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/enc/XSECCryptoX509.hpp>
#include <xsec/enc/XSECKeyInfoResolverDefault.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>
#include <xsec/xenc/XENCCipher.hpp>
#include <xsec/xenc/XENCEncryptedKey.hpp>

#include "platform/base/codepage.h"
#include "platform/crypt/store.h"
#include "signer/engine/cert_checks.h"
#include "signer/engine/dsig_support.h"
#include "signer/engine/keyinfo.h"
#include "signer/engine/utilities.h"
#include "tests/support/test_home.h"
#include "tools/testpki/testpki.h"

using namespace xercesc;
using namespace veldoran;
using morvik::crypt::Certificate;
using morvik::crypt::Store;

namespace {

// Builds a Certificate from the test certificate's DER bytes.
Certificate cert(const testpki::Cert& c) { return Certificate::fromBytes(c.der()); }

// A null text gives an empty string, so a missing local name compares as "" instead of failing
// inside the conversion.
std::string utf8(const XMLCh* text) { return text ? morvik::base::utf16ToUtf8(text) : std::string(); }

// Local names of an element's element children, X509Data's own in brackets:
// "KeyValue X509Data[X509SubjectName X509Certificate]".
std::string shape(const DOMElement* element) {
    // Only X509Data and KeyValue are opened up, one level per call, and other children show by
    // name alone. A null element gives "", the same as a KeyInfo with no children, so the cases
    // that expect nothing written accept either. For example, a KeyInfo holding a KeyValue with an
    // RSAKeyValue and then an X509Data with an X509Certificate gives "KeyValue[RSAKeyValue]
    // X509Data[X509Certificate]".
    std::string out;
    for (const DOMElement* c = element ? element->getFirstElementChild() : nullptr; c; c = c->getNextElementSibling()) {
        if (!out.empty()) out += " ";
        out += utf8(c->getLocalName());
        if (utf8(c->getLocalName()) == "X509Data") out += "[" + shape(c) + "]";
        if (utf8(c->getLocalName()) == "KeyValue") out += "[" + shape(c) + "]";
    }
    return out;
}

// The directory member is built before the constructor body reads its path. setenv's last argument
// 1 overwrites any value already set, and nothing restores the old value when the object goes.
struct FreshHome {
    testsupport::TempDir dir;
    FreshHome() { setenv("MORVIK_HOME", dir.path().c_str(), 1); }
};

// One enveloped signature over a small document, made and checked in
// memory. `fill` writes the KeyInfo; `signer` is the private key.
class SignedDocument {
public:
    // The steps run in this order: parse, append a blank signature to the root, add a reference
    // with URI "" and the enveloped transform, write KeyInfo through fill, then set the key and
    // sign. Any key whose base id is not RSA is wrapped as DSA and signed with DSA-SHA1; RSA keys
    // get RSA-SHA256. Releasing the signature object leaves the signed Signature element in the
    // document, which parser_ still owns.
    SignedDocument(EVP_PKEY* signer, const std::function<void(DSIGSignature&, const XSECCryptoKey&)>& fill) {
        // The size passed below is sizeof xml - 1, which leaves out the terminating NUL.
        static const char xml[] = "<doc><data>Invoice 42</data></doc>";
        parser_.setDoNamespaces(true);
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml), sizeof xml - 1, u"doc", false);
        parser_.parse(source);
        DOMDocument* doc = parser_.getDocument();
        DSIGSignature* sig = provider_.newSignature();
        sig->setDSIGNSPrefix(u"ds");
        bool rsa = EVP_PKEY_get_base_id(signer) == EVP_PKEY_RSA;
        DOMElement* node = sig->createBlankSignature(
            doc, DSIGConstants::s_unicodeStrURIEXC_C14N_NOC,
            rsa ? DSIGConstants::s_unicodeStrURIRSA_SHA256 : DSIGConstants::s_unicodeStrURIDSA_SHA1);
        doc->getDocumentElement()->appendChild(node);
        // URI "" selects the whole document. The enveloped transform keeps the Signature element,
        // KeyInfo included, out of the digest.
        sig->createReference(u"", DSIGConstants::s_unicodeStrURISHA256)->appendEnvelopedSignatureTransform();
        XSECCryptoKey* key = rsa ? static_cast<XSECCryptoKey*>(new OpenSSLCryptoKeyRSA(signer))
                                 : static_cast<XSECCryptoKey*>(new OpenSSLCryptoKeyDSA(signer));
        fill(*sig, *key);
        sig->setSigningKey(key);
        sig->sign();
        provider_.releaseSignature(sig);
    }

    // keyInfo searches only inside the signature element. The callers guard a null result, for
    // when nothing was written.
    DOMElement* signatureElement() { return findDSIGNode(parser_.getDocument(), u"Signature"); }
    DOMElement* keyInfo() { return findDSIGNode(signatureElement(), u"KeyInfo"); }

    // signer is tested as a bool for "found". verified stays false unless a certificate was found
    // and verify then succeeded.
    struct Outcome {
        Certificate signer;
        bool verified = false;
    };
    // As the verify operation does it: the library's default KeyInfo
    // resolver installed, then our resolution.
    Outcome resolveAndVerify(bool checkRevocation = false) {
        Outcome o;
        DSIGSignature* sig = provider_.newSignatureFromDOM(parser_.getDocument(), signatureElement());
        sig->load();
        XSECKeyInfoResolverDefault resolver;
        sig->setKeyInfoResolver(&resolver);
        o.signer = resolveVerificationKey(keyInfo(), *sig, checkRevocation);
        if (o.signer) o.verified = sig->verify();
        provider_.releaseSignature(sig);
        return o;
    }

private:
    // Members are destroyed in reverse order, so provider_ goes before the parser that owns the
    // document its signatures point into.
    XercesDOMParser parser_;
    XSECProvider provider_;
};

// One PKI serves the whole suite. commaCa is an intermediate under the root whose name contains a
// comma, and commaLeaf has commas and quotes in its subject and no key identifier extension.
// TearDownTestSuite deletes them in reverse order of creation.
struct KeyInfoTest : ::testing::Test {
    static testpki::StandardPki* pki;
    static testpki::Authority* commaCa;
    static testpki::Cert* commaLeaf;  // names with commas, no key identifier extension
    static void SetUpTestSuite() {
        pki = new testpki::StandardPki(testpki::StandardPki::make());
        commaCa = new testpki::Authority(pki->root.intermediate("/CN=Issuing CA, Ljubljana/O=Morvik Test/C=SI"));
        testpki::CertProfile p;
        p.subject = "/CN=Novak, Ana/O=Morvik \"Test\"/C=SI";
        p.subjectKeyIdentifier = false;
        commaLeaf = new testpki::Cert(commaCa->issue(p));
    }
    static void TearDownTestSuite() {
        delete commaLeaf;
        delete commaCa;
        delete pki;
    }
};
testpki::StandardPki* KeyInfoTest::pki = nullptr;
testpki::Authority* KeyInfoTest::commaCa = nullptr;
testpki::Cert* KeyInfoTest::commaLeaf = nullptr;

// Each case writes KeyInfo through appendSignatureKeyInfo with the given bits and compares the
// resulting layout with the expected shape. Then it checks the content of any X509CRL,
// X509Certificate and X509SKI child against the source bytes.
TEST_F(KeyInfoTest, SignatureKeyInfoFollowsTheBitsInTheirOrder) {
    const int32_t all = OT_KEYINFO_SUBJECT_NAME | OT_KEYINFO_ISSUER_SERIAL | OT_KEYINFO_KEY_VALUE | OT_KEYINFO_SKI |
                        OT_KEYINFO_CERTIFICATE | OT_KEYINFO_CRL;
    struct Case {
        int32_t bits;
        const testpki::Cert* signer;
        std::string crl;
        const char* shape;
    } cases[] = {
        {OT_KEYINFO_CERTIFICATE | OT_KEYINFO_KEY_VALUE, &pki->rsaLeaf, "", "KeyValue[RSAKeyValue] X509Data[X509Certificate]"},
        {OT_KEYINFO_SUBJECT_NAME | OT_KEYINFO_KEY_VALUE, &pki->rsaLeaf, "", "X509Data[X509SubjectName] KeyValue[RSAKeyValue]"},
        {OT_KEYINFO_CRL, &pki->rsaLeaf, pki->currentCrl.der(), ""},
        {OT_KEYINFO_CRL | OT_KEYINFO_CERTIFICATE, &pki->rsaLeaf, "", "X509Data[X509Certificate X509CRL]"},
        {OT_KEYINFO_SKI | OT_KEYINFO_KEY_VALUE, &pki->dsaLeaf, "", "KeyValue[DSAKeyValue] X509Data[X509SKI]"},
        // No key identifier extension: the identifier is the hash of the public key.
        {OT_KEYINFO_SKI | OT_KEYINFO_CERTIFICATE, commaLeaf, "", "X509Data[X509SKI X509Certificate]"},
        {all, &pki->rsaLeaf, pki->currentCrl.der(),
         "X509Data[X509SubjectName X509IssuerSerial X509SKI X509Certificate X509CRL] KeyValue[RSAKeyValue]"},
        {0, &pki->rsaLeaf, "", ""},
    };
    // Two cases expect only an empty KeyInfo: CRL without certificate, and no bits at all. With
    // CRL and CERTIFICATE but an empty CRL string, the case still expects an X509CRL element,
    // whose decoded text must then be empty.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.shape);
        Certificate signer = cert(*k.signer);
        bool written = false;
        // written is captured by reference and set inside the SignedDocument constructor, before
        // the signature is made.
        SignedDocument doc(k.signer->key().get(), [&](DSIGSignature& sig, const XSECCryptoKey& key) {
            written = appendSignatureKeyInfo(signer, sig, k.bits, key, k.crl);
        });
        EXPECT_TRUE(written);
        EXPECT_EQ(k.shape, shape(doc.keyInfo()));
        // Guards a null KeyInfo, so the cases that write nothing skip all three content checks.
        auto child = [&](const char16_t* name) { return doc.keyInfo() ? findDSIGNode(doc.keyInfo(), name) : nullptr; };
        if (DOMElement* crl = child(u"X509CRL")) {
            EXPECT_EQ(k.crl, bytesFromBase64(utf8(crl->getTextContent())));
        }
        if (DOMElement* c = child(u"X509Certificate")) {
            EXPECT_EQ(signer.der(), bytesFromBase64(utf8(c->getTextContent())));
        }
        if (DOMElement* ski = child(u"X509SKI")) {
            EXPECT_EQ(signer.keyIdentifier(), bytesFromBase64(utf8(ski->getTextContent())));
        }
    }
}

// The key-encryption key is always rsaLeaf's public key. The recipient in each case only changes
// what appendEncryptedKeyKeyInfo writes into the EncryptedKey's KeyInfo. The DSA case expects
// false, and keeps only the subject name written before the import fails.
TEST_F(KeyInfoTest, EncryptedKeyKeyInfoIsAlwaysAnRsaKeyValue) {
    XercesDOMParser parser;
    static const char xml[] = "<doc/>";
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml), sizeof xml - 1, u"doc", false);
    parser.setDoNamespaces(true);
    parser.parse(source);
    XSECProvider provider;
    struct Case {
        const testpki::Cert* recipient;
        int32_t bits;
        bool written;
        const char* shape;
    } cases[] = {
        {&pki->rsaLeaf, OT_KEYINFO_ISSUER_SERIAL | OT_KEYINFO_KEY_VALUE | OT_KEYINFO_CERTIFICATE, true,
         "X509Data[X509IssuerSerial X509Certificate] KeyValue[RSAKeyValue]"},
        {&pki->rsaLeaf, OT_KEYINFO_CRL | OT_KEYINFO_SKI, true, "X509Data[X509SKI X509CRL]"},
        // A DSA recipient's key cannot be imported: what follows is not written.
        {&pki->dsaLeaf, OT_KEYINFO_SUBJECT_NAME | OT_KEYINFO_KEY_VALUE | OT_KEYINFO_CERTIFICATE, false,
         "X509Data[X509SubjectName]"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.shape);
        XENCCipher* cipher = provider.newCipher(parser.getDocument());
        cipher->setKEK(importRsaPublicKey(cert(pki->rsaLeaf)).release());
        // Aggregate initialisation fills the remaining 13 bytes with zero.
        unsigned char sessionKey[16] = {1, 2, 3};
        XENCEncryptedKey* ek = cipher->encryptKey(sessionKey, sizeof sessionKey, DSIGConstants::s_unicodeStrURIRSA_1_5);
        EXPECT_EQ(k.written, appendEncryptedKeyKeyInfo(cert(*k.recipient), *ek, k.bits, ""));
        EXPECT_EQ(k.shape, shape(findDSIGNode(ek->getElement(), u"KeyInfo")));
        // The encrypted key is deleted by the test, and each cipher is released within its own
        // iteration.
        delete ek;
        provider.releaseCipher(cipher);
    }
}

// This covers 3 signers × 2 stores × 5 kinds, 30 cases in all, each with its own home directory.
// revokedLeaf sits in the same store, so a lookup that takes the first certificate it finds would
// be caught. ASSERT_TRUE ends the whole test at the first case that finds no signer.
TEST_F(KeyInfoTest, EveryKindResolvesToTheSignerFromMyAndFromTheAddressBook) {
    const int32_t kinds[] = {OT_KEYINFO_CERTIFICATE, OT_KEYINFO_KEY_VALUE, OT_KEYINFO_ISSUER_SERIAL, OT_KEYINFO_SKI,
                             OT_KEYINFO_SUBJECT_NAME};
    for (const testpki::Cert* signer : {&pki->rsaLeaf, &pki->dsaLeaf, commaLeaf}) {
        for (const char* storeName : {"MY", "AddressBook"}) {
            for (int32_t kind : kinds) {
                SCOPED_TRACE(std::string(storeName) + " " + std::to_string(kind) + " " + signer->sha1Hex());
                FreshHome home;
                Store::open(storeName).addCertificate(cert(*signer));
                Store::open(storeName).addCertificate(cert(pki->revokedLeaf));  // another, not matching
                SignedDocument doc(signer->key().get(), [&](DSIGSignature& sig, const XSECCryptoKey& key) {
                    appendSignatureKeyInfo(cert(*signer), sig, kind, key, "");
                });
                SignedDocument::Outcome o = doc.resolveAndVerify();
                ASSERT_TRUE(o.signer);
                EXPECT_EQ(signer->sha1(), o.signer.sha1());
                EXPECT_TRUE(o.verified);
            }
        }
    }
}

// Every document is signed with the intruder's key, while its KeyInfo also points at rsaLeaf, the
// only certificate in MY. The check allows no signer, another certificate, or a failed verify, and
// refuses only rsaLeaf reported together with a successful verify.
TEST_F(KeyInfoTest, TheReportedCertificatesKeyIsTheOneThatVerifies) {
    FreshHome home;
    Store::open("MY").addCertificate(cert(pki->rsaLeaf));
    const testpki::Cert& intruder = *commaLeaf;  // not in any store
    auto keyValueOf = [](DSIGSignature& sig, const testpki::Cert& c) {
        // A temporary RSA wrapper around the certificate's private key supplies the KeyValue.
        appendSignatureKeyInfo(cert(c), sig, OT_KEYINFO_KEY_VALUE, OpenSSLCryptoKeyRSA(c.key().get()), "");
    };
    struct Case {
        const char* name;
        std::function<void(DSIGSignature&)> fill;
    } cases[] = {
        {"intruder's key before the trusted certificate",
         [&](DSIGSignature& sig) {
             keyValueOf(sig, intruder);
             // The trusted certificate is appended by hand, as base64 of its DER, after the
             // intruder's KeyValue.
             sig.appendX509Data()->appendX509Certificate(
                 morvik::base::utf8ToUtf16(base64FromBytes(pki->rsaLeaf.der())).c_str());
         }},
        {"intruder's key before the trusted issuer and serial",
         [&](DSIGSignature& sig) {
             keyValueOf(sig, intruder);
             // The empty key object is passed because ISSUER_SERIAL writes no KeyValue.
             appendSignatureKeyInfo(cert(pki->rsaLeaf), sig, OT_KEYINFO_ISSUER_SERIAL, OpenSSLCryptoKeyRSA(), "");
         }},
        {"trusted subject name after the intruder's certificate",
         [&](DSIGSignature& sig) {
             appendSignatureKeyInfo(cert(intruder), sig, OT_KEYINFO_CERTIFICATE, OpenSSLCryptoKeyRSA(), "");
             appendSignatureKeyInfo(cert(pki->rsaLeaf), sig, OT_KEYINFO_SUBJECT_NAME, OpenSSLCryptoKeyRSA(), "");
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The fill ignores the signing key handed in, so only the case's KeyInfo is written.
        SignedDocument doc(intruder.key().get(), [&](DSIGSignature& sig, const XSECCryptoKey&) { k.fill(sig); });
        SignedDocument::Outcome o = doc.resolveAndVerify();
        EXPECT_FALSE(o.signer && o.signer.sha1() == pki->rsaLeaf.sha1() && o.verified);
    }
}

// Only AddressBook holds rsaLeaf. none is an empty store list and stores holds just that book, so
// the lookups below can be tried against both.
TEST_F(KeyInfoTest, ResolutionEdgeCases) {
    FreshHome home;
    Store::open("AddressBook").addCertificate(cert(pki->rsaLeaf));
    Certificate leaf = cert(pki->rsaLeaf);
    auto text = [](const std::string& s) { return morvik::base::utf8ToUtf16(s); };
    const StoreList none;
    Store book = Store::open("AddressBook");
    const StoreList stores = {&book};

    // X509Certificate decides even when X509IssuerSerial follows, and is
    // taken from the document, not from the stores.
    {
        // dsaLeaf is in no store, so resolving it shows the certificate is taken from the
        // document.
        SignedDocument doc(pki->dsaLeaf.key().get(), [&](DSIGSignature& sig, const XSECCryptoKey& key) {
            appendSignatureKeyInfo(cert(pki->dsaLeaf), sig, OT_KEYINFO_CERTIFICATE | OT_KEYINFO_ISSUER_SERIAL, key, "");
        });
        SignedDocument::Outcome o = doc.resolveAndVerify();
        EXPECT_EQ(pki->dsaLeaf.sha1(), o.signer.sha1());
        EXPECT_TRUE(o.verified);
    }
    // Only a KeyName, and no KeyInfo at all: nothing.
    {
        SignedDocument doc(pki->rsaLeaf.key().get(),
                           [&](DSIGSignature& sig, const XSECCryptoKey&) { sig.appendKeyName(u"Ana"); });
        EXPECT_FALSE(doc.resolveAndVerify().signer);
        SignedDocument bare(pki->rsaLeaf.key().get(), [](DSIGSignature&, const XSECCryptoKey&) {});
        EXPECT_FALSE(bare.resolveAndVerify().signer);
    }
    // Serials as decimal integers.
    const unsigned char a[] = {0x80, 0x01}, b[] = {0xff, 0x00}, c[] = {0x05};
    // The expectations read the bytes least significant first: {0x80, 0x01} is 0x0180 = 384, and
    // {0xff, 0x00} is 0x00ff = 255.
    EXPECT_EQ("384", serialBytesToBigInteger(a, 2));
    EXPECT_EQ("255", serialBytesToBigInteger(b, 2));
    EXPECT_EQ("5", serialBytesToBigInteger(c, 1));
    std::u16string issuer = text(leaf.x500Name(true));
    // Leading zeros on the decimal serial still match. A hex form finds nothing, and so does an
    // empty store list even with the right serial.
    EXPECT_EQ(leaf, findCertByIssuerSerial(issuer.c_str(), text("00" + decimalSerial(leaf)).c_str(), stores));
    EXPECT_FALSE(findCertByIssuerSerial(issuer.c_str(), text("0x12").c_str(), stores));
    EXPECT_FALSE(findCertByIssuerSerial(issuer.c_str(), text(decimalSerial(leaf)).c_str(), none));
    // The issuer is compared as a name: RDN order either way, key and value
    // letter case and runs of blanks do not count; other values do.
    for (const char* same : {"cn=morvik test intermediate, O=Morvik  Test, C=SI",
                             "C=SI,O=Morvik Test,CN=Morvik Test Intermediate"})
        EXPECT_EQ(leaf, findCertByIssuerSerial(text(same).c_str(), text(decimalSerial(leaf)).c_str(), stores)) << same;
    // Turns that fail: one letter missing from the CN, a missing RDN, and an order that is neither
    // forward nor fully reversed.
    for (const char* other : {"CN=Morvik Test Intermediat, O=Morvik Test, C=SI", "O=Morvik Test, C=SI",
                              "O=Morvik Test, CN=Morvik Test Intermediate, C=SI"})
        EXPECT_FALSE(findCertByIssuerSerial(text(other).c_str(), text(decimalSerial(leaf)).c_str(), stores)) << other;
    // A subject name written most significant RDN last.
    EXPECT_EQ(leaf, findCertBySubjectName(text("C=SI, O=Morvik Test, CN=Ana Novak").c_str(), stores));
    // Text that does not parse as a name finds nothing, and so does an empty key identifier.
    EXPECT_FALSE(findCertBySubjectName(text("not a name").c_str(), stores));
    EXPECT_FALSE(findCertByKeyIdentifier(text("").c_str(), stores));
}

// Resolution checks a carried list and stores nothing: the verify
// operation stores it once the whole call has verified.
TEST_F(KeyInfoTest, ACrlInTheKeyInfoThatItsIssuerDidNotSignRefusesTheSigner) {
    // The second CRL lists the intermediate's revocations but is signed with the root's key.
    // Without the revocation check both documents resolve; with it, only the one carrying the
    // correctly signed CRL does. The CA store holds the intermediate so the CRL's issuer can be
    // found, and it must hold no CRLs after either call.
    struct Case {
        std::string crl;
        bool resolved;
    } cases[] = {
        {pki->currentCrl.der(), true},
        {pki->intermediate.crlSignedBy(pki->root.cert().key(), {}).der(), false},
    };
    for (const Case& k : cases) {
        FreshHome home;
        Store::open("MY").addCertificate(cert(pki->rsaLeaf));
        Store::open("CA").addCertificate(cert(pki->intermediate.cert()));
        SignedDocument doc(pki->rsaLeaf.key().get(), [&](DSIGSignature& sig, const XSECCryptoKey& key) {
            appendSignatureKeyInfo(cert(pki->rsaLeaf), sig, OT_KEYINFO_CERTIFICATE | OT_KEYINFO_CRL, key, k.crl);
        });
        EXPECT_TRUE(doc.resolveAndVerify(false).signer);
        EXPECT_TRUE(Store::open("CA").crls().empty());
        EXPECT_EQ(k.resolved, static_cast<bool>(doc.resolveAndVerify(true).signer));
        EXPECT_TRUE(Store::open("CA").crls().empty());
    }
}

// The provider's certificate objects share what they decode by text; each
// must still be what the library's own object makes of the same text, in
// any order: another certificate of the same length, one changed letter,
// the same certificate without line breaks, no certificate at all.
TEST_F(KeyInfoTest, ProviderCertificatesAreTheLibrarysOwnForEveryText) {
    // The installed provider's certificate object must not be the library's OpenSSLCryptoX509. The
    // message is printed when it is.
    std::unique_ptr<XSECCryptoX509> probe(XSECPlatformUtils::g_cryptoProvider->X509());
    ASSERT_EQ(nullptr, dynamic_cast<OpenSSLCryptoX509*>(probe.get())) << "the library's own provider is in place";
    auto wrapped = [](const testpki::Cert& c) {
        OpenSSLCryptoX509 x(c.get());
        // The library's DER encoding is read back as text, and that same text is what load feeds
        // in.
        return std::string(x.getDEREncodingSB().rawCharBuffer());
    };
    auto issue = [&](const char* name) {
        testpki::CertProfile profile;
        profile.subject = std::string("/CN=") + name + "/O=Firma/C=SI";
        // The serial is 16 copies of the name's eighth character: 'A' for "Signer A", 'B' for
        // "Signer B". Names and serials are the same length, so the two texts are too, which the
        // next assertion confirms.
        profile.serial = std::string(16, name[7]);
        return pki->intermediate.issue(profile);
    };
    const std::string a = wrapped(issue("Signer A")), b = wrapped(issue("Signer B")), d = wrapped(pki->dsaLeaf);
    ASSERT_EQ(a.size(), b.size());
    std::string aFlat = a, aChanged = a;
    aFlat.erase(std::remove(aFlat.begin(), aFlat.end(), '\n'), aFlat.end());
    // Swaps the middle character for a different one, A becoming B and anything else becoming A.
    aChanged[aChanged.size() / 2] = aChanged[aChanged.size() / 2] == 'A' ? 'B' : 'A';
    struct Outcome {
        bool loaded = false;
        std::string text, modulus;
        XSECCryptoKey::KeyType type = XSECCryptoKey::KEY_NONE;
    };
    // loaded is set only if loading throws no XSECCryptoException, and other exceptions pass
    // through. The modulus is filled only for RSA keys, so it stays empty for DSA.
    auto load = [](XSECCryptoX509& x, const std::string& text) {
        Outcome o;
        try {
            x.loadX509Base64Bin(text.c_str(), static_cast<unsigned int>(text.size()));
            o.loaded = true;
            o.text = x.getDEREncodingSB().rawCharBuffer();
            o.type = x.getPublicKeyType();
            std::unique_ptr<XSECCryptoKey> key(x.clonePublicKey());
            if (auto* rsa = dynamic_cast<OpenSSLCryptoKeyRSA*>(key.get())) {
                const BIGNUM* n = nullptr;
                // The library hands its key out as an RSA, whose modulus only the old call reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
                RSA_get0_key(rsa->getOpenSSLRSA(), &n, nullptr, nullptr);
#pragma GCC diagnostic pop
                char* hex = BN_bn2hex(n);
                o.modulus = hex;
                OPENSSL_free(hex);
            }
        } catch (const XSECCryptoException&) {
        }
        return o;
    };
    // A comes back after other texts of the same length, after a changed one, after a flat one and
    // after a failure. This checks that nothing shared from an earlier load decides a later one.
    const std::pair<const char*, std::string> texts[] = {
        {"A", a}, {"B, as long as A", b}, {"A again", a}, {"A with one letter changed", aChanged},
        {"A without line breaks", aFlat}, {"a DSA certificate", d}, {"not base64 of a certificate", "bm90IGEgY2VydA=="},
        {"A once more", a},
    };
    // reused loads every text in sequence, while fresh is new for each text. Both are compared
    // with a new library object.
    std::unique_ptr<XSECCryptoX509> reused(XSECPlatformUtils::g_cryptoProvider->X509());
    for (const auto& [what, text] : texts) {
        SCOPED_TRACE(what);
        OpenSSLCryptoX509 library;
        const Outcome expected = load(library, text);
        std::unique_ptr<XSECCryptoX509> fresh(XSECPlatformUtils::g_cryptoProvider->X509());
        for (XSECCryptoX509* ours : {fresh.get(), reused.get()}) {
            const Outcome got = load(*ours, text);
            EXPECT_EQ(expected.loaded, got.loaded);
            // Contents are compared only when both sides loaded; a difference in loading is
            // already reported above.
            if (!expected.loaded || !got.loaded) continue;
            EXPECT_EQ(expected.text, got.text);
            EXPECT_EQ(expected.type, got.type);
            EXPECT_EQ(expected.modulus, got.modulus);
        }
    }
}

}  // namespace
