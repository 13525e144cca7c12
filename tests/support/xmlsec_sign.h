// Signatures made by xmlsec1, the outside implementation, from templates
// written here: the verify tests' independent signer.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_home.h"

namespace testsupport {

enum class SigMode { enveloped, enveloping, detachedById };
enum class SigKey { rsa, dsa, hmac, ecdsa };
enum class SigKeyInfo { certificate, keyValue, none, issuerSerial };

// The signed content of every template: an element with Id "d".
inline const std::string kSignedContent = "<data Id=\"d\">total 10</data>";

struct SignatureTemplate {
    SigMode mode = SigMode::enveloping;
    SigKey key = SigKey::rsa;
    bool sha256 = false;
    SigKeyInfo keyInfo = SigKeyInfo::certificate;
    std::string id;                      // the Signature's Id; none when empty
    std::string objectId = "obj";        // enveloping: the object's Id
    std::string content = kSignedContent;  // what the object or document holds
    int hmacOutputBits = 0;              // an explicit HMACOutputLength; none when 0

    std::string signatureMethod() const {
        switch (key) {
            case SigKey::rsa:
                return sha256 ? "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
                              : "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
            case SigKey::dsa:
                return sha256 ? "http://www.w3.org/2009/xmldsig11#dsa-sha256" : "http://www.w3.org/2000/09/xmldsig#dsa-sha1";
            case SigKey::ecdsa:
                return sha256 ? "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256"
                              : "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha1";
            case SigKey::hmac: break;
        }
        return sha256 ? "http://www.w3.org/2001/04/xmldsig-more#hmac-sha256" : "http://www.w3.org/2000/09/xmldsig#hmac-sha1";
    }

    std::string text() const {
        const std::string digest =
            sha256 ? "http://www.w3.org/2001/04/xmlenc#sha256" : "http://www.w3.org/2000/09/xmldsig#sha1";
        std::string reference;
        if (mode == SigMode::enveloped)
            reference = "<Reference URI=\"\"><Transforms><Transform "
                        "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></Transforms>";
        else
            reference = "<Reference URI=\"#" + (mode == SigMode::enveloping ? objectId : std::string("d")) + "\">";
        std::string signature =
            "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"" + (id.empty() ? "" : " Id=\"" + id + "\"") +
            "><SignedInfo><CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
            "<SignatureMethod Algorithm=\"" + signatureMethod() +
            (hmacOutputBits ? "\"><HMACOutputLength>" + std::to_string(hmacOutputBits) + "</HMACOutputLength></SignatureMethod>"
                            : "\"/>") +
            reference + "<DigestMethod Algorithm=\"" +
            digest + "\"/><DigestValue/></Reference></SignedInfo><SignatureValue/>";
        if (keyInfo == SigKeyInfo::certificate) signature += "<KeyInfo><X509Data><X509Certificate/></X509Data></KeyInfo>";
        if (keyInfo == SigKeyInfo::keyValue) signature += "<KeyInfo><KeyValue/></KeyInfo>";
        // xmlsec1 writes the issuer as RFC 2253 text.
        if (keyInfo == SigKeyInfo::issuerSerial)
            signature += "<KeyInfo><X509Data><X509IssuerSerial/></X509Data></KeyInfo>";
        if (mode == SigMode::enveloping)
            return signature + "<Object Id=\"" + objectId + "\">" + content + "</Object></Signature>";
        return "<doc>" + content + signature + "</Signature></doc>";
    }
};

// Signs `templ` with xmlsec1 in `dir` ("--privkey-pem key,cert" or
// "--hmackey file", relative to dir) and returns the signed document
// without its XML declaration; empty, after a test failure, when it cannot.
inline std::string xmlsecSign(const TempDir& dir, const std::string& templ, const std::string& keyOptions) {
    writeFile(dir.file("template.xml"), templ);
    std::string output;
    int status = runCommand("cd '" + dir.path() + "' && xmlsec1 --sign " + keyOptions +
                                " --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object"
                                " --id-attr:Id data --output signed.xml template.xml",
                            &output);
    EXPECT_EQ(status, 0) << output << templ;
    if (status != 0) return {};
    std::string xml = readFile(dir.file("signed.xml"));
    return xml.compare(0, 5, "<?xml") == 0 ? xml.substr(xml.find("?>") + 2) : xml;
}

}  // namespace testsupport
