// HMAC signatures that this library's own security library verifies again:
// the round trip that must hold on every target, i386 included.
#include <gtest/gtest.h>

#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/enc/XSECCryptoKeyHMAC.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include "signer/engine/dsig_support.h"
#include "signer/engine/uri_resolver.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"

using namespace xercesc;

namespace {

// Verifies the first signature of `xml` with the HMAC key, through the same
// preparation (Id names, resolver, base64 step) that signing uses.
bool verifies(const std::string& xml, const std::string& password) {
    XercesDOMParser parser;
    parser.setDoNamespaces(true);
    // The buffer is not adopted (last argument false), so `xml` must stay alive until parsing
    // ends; "signed" only names the source in parser messages.
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), u"signed", false);
    parser.parse(source);
    DOMDocument* doc = parser.getDocument();
    XSECProvider provider;
    veldoran::UriResolver resolver;
    // The signature object belongs to the provider and must be handed back through
    // releaseSignature once verification is done.
    DSIGSignature* sig = provider.newSignatureFromDOM(doc, veldoran::findDSIGNode(doc, u"Signature"));
    sig->load();
    // Runs after load() and before verify(), so the loaded signature is checked under the same Id
    // and URI handling that signing used.
    veldoran::prepareSignature(*sig, resolver);
    XSECCryptoKeyHMAC* key = XSECPlatformUtils::g_cryptoProvider->keyHMAC();
    // The password's bytes are the raw HMAC key with its byte count as length, so "secret" and
    // "Secret" differ in one byte and give different keys.
    key->setKey(reinterpret_cast<unsigned char*>(const_cast<char*>(password.data())),
                static_cast<unsigned int>(password.size()));
    sig->setSigningKey(key);
    bool ok = sig->verify();
    provider.releaseSignature(sig);
    return ok;
}

}  // namespace

TEST(SignRoundTrip, EnvelopingHmacSignatureVerifiesAndAChangeBreaksIt) {
    testsupport::TempDir dir;
    // The explicit length keeps the leading zero byte, which a C-string constructor would stop at.
    testsupport::writeFile(dir.file("data.bin"), std::string("\x00\x10\x80\xff binary", 12));
    testsupport::writeFile(dir.file("part.xml"), "<part><n>7</n></part>");
    // Checks plain enveloping and SHA-256 without the ds prefix, so the round trip covers both
    // digest choice and prefix handling.
    for (int32_t options : {OT_ENVELOPING, OT_ENVELOPING | OT_SHA256 | OT_NO_DS_PREFIX}) {
        SCOPED_TRACE(options);
        testsupport::SignCall call;
        call.files = dir.file("data.bin") + ";" + dir.file("part.xml");
        call.outputType = options;
        call.paths = "X;";
        testsupport::SignCall::Outcome o = call.run();
        // An error value of 1 is the library's success code.
        ASSERT_EQ(o.error, 1) << o.message;
        // The test expects SignCall to sign with the key "secret"; the wrong-case password must
        // fail.
        EXPECT_TRUE(verifies(o.xml, "secret")) << o.xml;
        EXPECT_FALSE(verifies(o.xml, "Secret"));
        std::string changed = o.xml;
        // The search can only succeed because "X;" embeds part.xml as XML rather than base64, so
        // its text appears literally in the signed output.
        size_t at = changed.find(">7</n>");
        ASSERT_NE(at, std::string::npos);
        // `at` points at '>', so at + 1 is the '7'; changing it to '8' alters the signed content
        // and must break verification.
        changed[at + 1] = '8';
        EXPECT_FALSE(verifies(changed, "secret"));
    }
}
