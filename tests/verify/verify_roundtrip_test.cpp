// Our own HMAC signatures verified through the verify export: the round
// trip that must hold on every target, i386 included.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

// Each case signs once, verifies with the right password, then with a wrong one, then with one
// byte of signed content flipped; the last two must both give XX0X, and the flip must also give
// -12.
TEST(VerifyRoundTrip, OwnHmacSignaturesVerifyAndAChangedByteOrPasswordFails) {
    testsupport::TempDir dir;
    // The length is passed so the string keeps its zero bytes; a constructor that reads up to the
    // first zero would give an empty string here.
    testsupport::writeFile(dir.file("data.bin"), std::string("\x00\x10\x80\xff binary", 12));
    struct Case {
        const char* what;
        std::string files;
        int32_t outputType;
        std::string paths;
        std::string signedText;  // a piece of signed content to change
    } cases[] = {
        {"enveloping base64", dir.file("data.bin"), OT_ENVELOPING | OT_SHA256, "", "ABCA"},
        {"enveloped", "XML:<doc><p>one</p><q>two</q></doc>", OT_ENVELOPED, "X;", "two"},
        {"detached node paths", "XML:<doc><p>one</p><q>two</q></doc>", OT_DETACHED | OT_NO_DS_PREFIX, "1;X;", "two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::SignCall sign;
        sign.files = c.files;
        sign.outputType = c.outputType;
        sign.paths = c.paths;
        testsupport::SignCall::Outcome s = sign.run();
        ASSERT_EQ(s.error, 1) << s.message;

        // One VerifyCall serves all three runs below: only its password or its document changes
        // between them.
        testsupport::VerifyCall verify{"XML:" + s.xml, 0, "secret"};
        testsupport::VerifyCall::Outcome good = verify.run();
        EXPECT_EQ(good.error, 1) << good.message << s.xml;
        EXPECT_EQ(good.infoCount, 1);
        EXPECT_EQ(good.status(0), "XX1X");

        verify.password = "Secret";
        EXPECT_EQ(verify.run().status(0), "XX0X");

        verify.password = "secret";
        size_t at = verify.document.find(c.signedText);
        ASSERT_NE(at, std::string::npos) << verify.document;
        // XOR with 1 flips the lowest bit of the first matched character, e.g. the 't' of "two"
        // becomes 'u', so the content no longer matches its digest.
        verify.document[at] ^= 1;
        testsupport::VerifyCall::Outcome changed = verify.run();
        EXPECT_EQ(changed.error, -12);
        EXPECT_EQ(changed.status(0), "XX0X");
    }
}
