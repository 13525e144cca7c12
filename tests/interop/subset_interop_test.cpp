// Documents with internal DTD subsets of every shape, signed, encrypted
// and decrypted in place: the document written back means what the input
// meant, as xmllint reads both with entities expanded, and xmlsec1
// verifies the signature and decrypts what we encrypt.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypt/store.h"
#include "tests/support/crypt_call.h"
#include "tests/support/pki_suite.h"
#include "tests/support/sign_call.h"
#include "tests/support/subset_shapes.h"
#include "tests/support/test_home.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;
using namespace testsupport;

namespace {

// The HMAC key for signing, also written to key.bin for xmlsec1.
const std::string kKey = "subset secret";
// The elements whose meaning xmllintMeaning compares: t, and s, which holds the encrypted part.
const std::vector<std::string> kJudged = {"t", "s"};

// `t` is judged in clear; `s` is the part encrypted.
std::string documentOf(const SubsetShape& shape) {
    // The shape's subset goes inside the DOCTYPE of r. t gets the shape's attributes and its use
    // as content; s holds the same use plus " secret", so both elements depend on the subset.
    return "<!DOCTYPE r [" + shape.subset + "]><r><t" + shape.attributes + ">" + shape.use + "</t><s>" + shape.use +
           " secret</s></r>";
}

struct SubsetInterop : PkiSuite {
    // Puts the RSA leaf certificate in the AddressBook and MY stores and its private key in MY,
    // then writes the key as PKCS#8 PEM and the certificate as PEM for xmlsec1.
    void SetUp() override {
        writeFile(dir.file("key.bin"), kKey);
        Certificate cert = Certificate::fromBytes(pki->rsaLeaf.der());
        Store::open("AddressBook").addCertificate(cert);
        Store::open("MY").addCertificate(cert);
        ASSERT_TRUE(Store::open("MY").addPrivateKey(cert, pki->rsaLeaf.key().get()));
        writeFile(dir.file("leaf.key"), pki->rsaLeaf.key().pkcs8Pem());
        pki->rsaLeaf.write(dir.file("leaf.pem"));
    }

    // Each caller passes its own file name, so input and output written in one round do not
    // overwrite each other before xmllint reads them.
    std::string meaningOf(const std::string& xml, const std::string& name) {
        writeFile(dir.file(name), xml);
        return xmllintMeaning(dir.file(name), kJudged);
    }

    // 0 when xmlsec1 with `options` on `file` succeeds.
    int xmlsec(const std::string& options, std::string* output) {
        // Runs in dir, so the relative names in options resolve there.
        return runCommand("cd '" + dir.path() + "' && xmlsec1 " + options, output);
    }

    TempDir dir;
};

TEST_F(SubsetInterop, SignedDocumentsMeanWhatTheInputMeant) {
    for (const SubsetShape& shape : subsetShapes("t")) {
        SCOPED_TRACE(shape.what);
        const std::string input = documentOf(shape);
        SignCall call;
        call.files = "XML:" + input;
        // Enveloped over the whole document ("X;") with SHA-256, keyed by kKey.
        call.outputType = OT_ENVELOPED | OT_SHA256;
        call.paths = "X;";
        call.password = kKey;
        SignCall::Outcome o = call.run();
        ASSERT_EQ(o.error, 1) << o.message;
        EXPECT_EQ(meaningOf(o.xml, "signed.xml"), meaningOf(input, "input.xml")) << o.xml;
        // xmlsec1 leaves entity references unexpanded: it reads the
        // document as xmllint expands it.
        std::string output;
        // --noent expands entities and --dtdattr adds attributes defaulted by the DTD. xmlsec1
        // then verifies judged.xml, not signed.xml.
        ASSERT_EQ(runCommand("cd '" + dir.path() + "' && xmllint --noent --dtdattr --output judged.xml signed.xml",
                             &output),
                  0)
            << output;
        EXPECT_EQ(xmlsec("--verify --hmackey key.bin judged.xml", &output), 0) << output << o.xml;
    }
}

TEST_F(SubsetInterop, EncryptedInPlaceTheDocumentMeansWhatTheInputMeant) {
    for (const SubsetShape& shape : subsetShapes("t")) {
        SCOPED_TRACE(shape.what);
        const std::string input = documentOf(shape);
        const std::string meant = meaningOf(input, "input.xml");
        CryptCall call;
        call.files = "XML:" + input;
        // Path 1 selects s, the second child of r, which is encrypted in place while t stays in
        // clear.
        call.paths = "1;X;";
        // Adds the certificate to KeyInfo; the thumbprint below picks the recipient.
        call.outputType |= OT_KEYINFO_CERTIFICATE;
        call.thumbprints.push_back(pki->rsaLeaf.sha1());
        CryptCall::Outcome o = call.encrypt();
        ASSERT_EQ(o.error, 1) << o.message;
        ASSERT_NE(o.xml.find("EncryptedData"), std::string::npos) << o.xml;
        writeFile(dir.file("enc.xml"), o.xml);
        std::string output;
        // xmlsec1 decrypts with the leaf's private key and certificate, and its result must mean
        // what the input meant.
        ASSERT_EQ(xmlsec("--decrypt --privkey-pem leaf.key,leaf.pem --output theirs.xml enc.xml", &output), 0)
            << output << o.xml;
        EXPECT_EQ(xmllintMeaning(dir.file("theirs.xml"), kJudged), meant) << o.xml;
        // Our own decrypt of the same enc.xml must reach the same meaning.
        CryptCall back;
        back.files = dir.file("enc.xml");
        CryptCall::Outcome d = back.decrypt();
        ASSERT_EQ(d.error, 1) << d.message;
        EXPECT_EQ(meaningOf(d.xml, "ours.xml"), meant) << d.xml;
    }
}

// What xmlsec1 encrypts in place, decrypted by us and by xmlsec1: both
// mean what the document meant before.
TEST_F(SubsetInterop, DecryptedInPlaceTheDocumentMeansWhatTheInputMeant) {
    // An element-type EncryptedData template: AES-128-CBC content, with the session key wrapped by
    // RSA 1.5 for the certificate. xmlsec1 fills the empty values.
    writeFile(dir.file("template.xml"),
              "<EncryptedData xmlns=\"http://www.w3.org/2001/04/xmlenc#\" "
              "Type=\"http://www.w3.org/2001/04/xmlenc#Element\"><EncryptionMethod "
              "Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"/><KeyInfo "
              "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><EncryptedKey xmlns=\"http://www.w3.org/2001/04/xmlenc#\">"
              "<EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-1_5\"/><KeyInfo "
              "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data><X509Certificate/></X509Data></KeyInfo>"
              "<CipherData><CipherValue/></CipherData></EncryptedKey></KeyInfo><CipherData><CipherValue/>"
              "</CipherData></EncryptedData>");
    for (const SubsetShape& shape : subsetShapes("t")) {
        SCOPED_TRACE(shape.what);
        const std::string input = documentOf(shape);
        const std::string meant = meaningOf(input, "plain.xml");
        std::string output;
        // xmlsec1 encrypts element s of plain.xml in place, with a fresh AES-128 session key.
        ASSERT_EQ(xmlsec("--encrypt --session-key aes-128 --pubkey-cert-pem leaf.pem --xml-data plain.xml "
                         "--node-name s --output enc.xml template.xml",
                         &output),
                  0)
            << output;
        ASSERT_EQ(xmlsec("--decrypt --privkey-pem leaf.key,leaf.pem --output theirs.xml enc.xml", &output), 0)
            << output;
        EXPECT_EQ(xmllintMeaning(dir.file("theirs.xml"), kJudged), meant);
        CryptCall call;
        call.files = dir.file("enc.xml");
        CryptCall::Outcome o = call.decrypt();
        ASSERT_EQ(o.error, 1) << o.message;
        EXPECT_EQ(meaningOf(o.xml, "ours.xml"), meant) << o.xml;
    }
}

}  // namespace
