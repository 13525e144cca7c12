// Signatures made by an outside implementation: xmlsec1 signs templates
// written here, with the test PKI's keys or an HMAC key, and verify must
// accept each with the signer's entry, and reject it once a byte changes.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypt/store.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tools/testpki/testpki.h"

using testsupport::VerifyCall;

namespace {

const std::string kHmacKey = "interop secret";
const std::string kContent = "<data Id=\"d\">total 10</data>";

enum class Mode { enveloped, enveloping, detachedById };
enum class Key { rsa, dsa, hmac };
enum class KeyInfo { certificate, keyValue, none };

std::string signatureMethod(Key key, bool sha256) {
    switch (key) {
        case Key::rsa:
            return sha256 ? "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256" : "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
        case Key::dsa:
            return sha256 ? "http://www.w3.org/2009/xmldsig11#dsa-sha256" : "http://www.w3.org/2000/09/xmldsig#dsa-sha1";
        case Key::hmac: break;
    }
    return sha256 ? "http://www.w3.org/2001/04/xmldsig-more#hmac-sha256" : "http://www.w3.org/2000/09/xmldsig#hmac-sha1";
}

// A template for xmlsec1 --sign, written as an outside signer's user would.
std::string signatureTemplate(Mode mode, Key key, bool sha256, KeyInfo keyInfo) {
    const std::string digest =
        sha256 ? "http://www.w3.org/2001/04/xmlenc#sha256" : "http://www.w3.org/2000/09/xmldsig#sha1";
    std::string reference;
    if (mode == Mode::enveloped)
        reference = "<Reference URI=\"\"><Transforms><Transform "
                    "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></Transforms>";
    else
        reference = std::string("<Reference URI=\"#") + (mode == Mode::enveloping ? "obj" : "d") + "\">";
    std::string signature =
        "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
        "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
        "<SignatureMethod Algorithm=\"" + signatureMethod(key, sha256) + "\"/>" + reference +
        "<DigestMethod Algorithm=\"" + digest + "\"/><DigestValue/></Reference></SignedInfo><SignatureValue/>";
    if (keyInfo == KeyInfo::certificate) signature += "<KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>";
    if (keyInfo == KeyInfo::keyValue) signature += "<KeyInfo><KeyValue/></KeyInfo>";
    if (mode == Mode::enveloping) return signature + "<Object Id=\"obj\">" + kContent + "</Object></Signature>";
    return "<doc>" + kContent + signature + "</Signature></doc>";
}

class VerifyInterop : public ::testing::Test {
protected:
    void SetUp() override { testsupport::writeFile(dir.file("hmac.key"), kHmacKey); }

    // The document xmlsec1 signed; fails the test when it cannot sign.
    std::string xmlsecSign(const std::string& templ, const std::string& keyOptions) {
        testsupport::writeFile(dir.file("template.xml"), templ);
        std::string output;
        int status = testsupport::runCommand("cd '" + dir.path() + "' && xmlsec1 --sign " + keyOptions +
                                                 " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object"
                                                 " --id-attr:Id data --output signed.xml template.xml",
                                             &output);
        EXPECT_EQ(status, 0) << output << templ;
        return status == 0 ? testsupport::readFile(dir.file("signed.xml")) : std::string();
    }

    testsupport::TempDir dir;
};

}  // namespace

TEST_F(VerifyInterop, XmlsecHmacSignaturesVerifyAndAChangedByteFails) {
    for (Mode mode : {Mode::enveloped, Mode::enveloping, Mode::detachedById}) {
        for (bool sha256 : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + (sha256 ? " SHA-256" : " SHA-1"));
            std::string xml = xmlsecSign(signatureTemplate(mode, Key::hmac, sha256, KeyInfo::none), "--hmackey hmac.key");
            ASSERT_FALSE(xml.empty());
            VerifyCall call{"XML:" + xml, 0, kHmacKey};
            VerifyCall::Outcome o = call.run();
            EXPECT_EQ(o.error, 1) << o.message << xml;
            EXPECT_EQ(o.infoCount, 1);
            EXPECT_EQ(o.status(0), "XX1X");

            size_t at = call.document.find("total 10");
            ASSERT_NE(at, std::string::npos);
            call.document[at + 7] = '1';
            o = call.run();
            EXPECT_EQ(o.error, -12);
            EXPECT_EQ(o.status(0)[2], '0');
        }
    }
}
