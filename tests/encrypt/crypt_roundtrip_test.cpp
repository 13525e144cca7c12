// Encryption and decryption with a certificate made here: the round trip
// that must hold on every target, i386 included.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypt/store.h"
#include "tests/support/crypt_call.h"
#include "tests/support/test_home.h"
#include "tools/testpki/testpki.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;
using testsupport::CryptCall;

// The leaf certificate and its private key are stored in MY before any encryption.
TEST(CryptRoundTrip, FileAndElement) {
    testpki::Authority root = testpki::Authority::root("/CN=Round Trip Root");
    testpki::CertProfile profile;
    profile.subject = "/CN=Round Trip";
    testpki::Cert leaf = root.issue(profile);
    Certificate cert = Certificate::fromBytes(leaf.der());
    Store::open("MY").addCertificate(cert);
    ASSERT_TRUE(Store::open("MY").addPrivateKey(cert, leaf.key().get()));

    testsupport::TempDir dir;
    // Built with explicit lengths so the embedded NULs survive: 9 bytes, then 5000 q characters,
    // 5009 in all.
    const std::string bytes = std::string("\0\x01\xff zero\0", 9) + std::string(5000, 'q');
    testsupport::writeFile(dir.file("data.bin"), bytes);
    CryptCall call;
    call.files = dir.file("data.bin");
    call.outputType |= OT_KEYINFO_ISSUER_SERIAL;
    call.thumbprints = {leaf.sha1()};
    CryptCall::Outcome file = call.encrypt();
    // An error of 1 is success; on anything else the message is printed.
    ASSERT_EQ(file.error, 1) << file.message;

    CryptCall back;
    // The XML: prefix passes the document text itself instead of a file name.
    back.files = "XML:" + file.xml;
    back.outputType |= OT_ENVELOPED;
    CryptCall::Outcome raw = back.decrypt();
    ASSERT_EQ(raw.error, 1) << raw.message;
    // With OT_ENVELOPED set the raw bytes come back; == compares the whole string, embedded NULs
    // included.
    EXPECT_TRUE(raw.xml == bytes);
    EXPECT_TRUE(raw.terminated);

    call.files = "XML:<doc><p>one</p><q>two</q></doc>";
    call.paths = "1;X;";
    CryptCall::Outcome element = call.encrypt();
    ASSERT_EQ(element.error, 1) << element.message;
    back.files = "XML:" + element.xml;
    // Clearing OT_ENVELOPED decrypts in place, so the original element must reappear inside the
    // document.
    back.outputType &= ~OT_ENVELOPED;
    CryptCall::Outcome inPlace = back.decrypt();
    ASSERT_EQ(inPlace.error, 1) << inPlace.message;
    EXPECT_NE(inPlace.xml.find("<doc><p>one</p><q>two</q></doc>"), std::string::npos) << inPlace.xml;
}
