// Verifying enveloping objects whose base64 text is kept out of the DOM while
// the document is read: signatures that xmlsec1 made over such objects, read
// through the base64 step alone or also canonicalised, verify, and one changed
// letter fails them; a large object takes its text's size in memory once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "signer/engine/object_text.h"
#include "signer/engine/utilities.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tests/support/xmlsec_sign.h"

namespace {

const char kPassword[] = "object secret";
const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";

std::string patterned(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 151) ^ (i >> 7));
    return bytes;
}

std::string reference(const std::string& uri, const std::string& transforms) {
    return "<Reference URI=\"" + uri + "\">" + (transforms.empty() ? "" : "<Transforms>" + transforms + "</Transforms>") +
           "<DigestMethod Algorithm=\"" + kDsig + "sha1\"/><DigestValue/></Reference>";
}

const std::string kBase64 = "<Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/>";

// Changes one base64 letter of the object's text, far from its ends.
void changeLetterInObject(std::string& xml) {
    size_t start = xml.find("<Object");
    size_t at = xml.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", xml.find('\n', start + (xml.size() - start) / 2));
    xml[at] = xml[at] == 'A' ? 'B' : 'A';
}

TEST(ObjectText, SignaturesOverALargeObjectVerifyHoweverTheyReadIt) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("key.bin"), kPassword);
    // Well above the size from which the text is kept aside.
    const std::string text = veldoran::base64FromBytes(patterned(400 * 1000));
    const size_t half = text.find('\n', text.size() / 2) + 1;
    struct Case {
        const char* label;
        std::string references, content;
    } cases[] = {
        {"base64 step only", reference("#obj", kBase64), text},
        {"also canonicalised", reference("#obj", kBase64) + reference("#obj", ""), text},
        {"also canonicalised through an XPointer", reference("#obj", kBase64) + reference("#xpointer(id('obj'))", ""),
         text},
        {"a comment inside the text", reference("#obj", kBase64),
         text.substr(0, half) + "<!-- note -->" + text.substr(half)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string templ = "<Signature xmlns=\"" + kDsig +
                                  "\"><SignedInfo><CanonicalizationMethod "
                                  "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/><SignatureMethod "
                                  "Algorithm=\"" + kDsig + "hmac-sha1\"/>" + c.references +
                                  "</SignedInfo><SignatureValue/><Object Id=\"obj\">" + c.content +
                                  "</Object></Signature>";
        std::string xml = testsupport::xmlsecSign(dir, templ, "--hmackey key.bin");
        ASSERT_FALSE(xml.empty());
        testsupport::writeFile(dir.file("signed.xml"), xml);
        testsupport::VerifyCall::Outcome o = testsupport::verifyDocument(dir.file("signed.xml"), 0, kPassword);
        EXPECT_EQ(o.error, 1) << o.message;
        EXPECT_EQ(o.status(0).substr(2, 1), "1") << o.status(0);

        changeLetterInObject(xml);
        testsupport::writeFile(dir.file("changed.xml"), xml);
        o = testsupport::verifyDocument(dir.file("changed.xml"), 0, kPassword);
        EXPECT_NE(o.error, 1) << o.message;
        EXPECT_EQ(o.status(0).substr(2, 1), "0") << o.status(0);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(VELDORAN_SLOW_BUILD)
TEST(ObjectText, VerifyingALargeObjectTakesLittleMoreThanItsTextInMemory) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("large.bin"), patterned(48 * 1000 * 1000));
    {
        testsupport::SignCall call;
        call.files = dir.file("large.bin");
        call.outputType = OT_ENVELOPING;
        call.password = kPassword;
        testsupport::SignCall::Outcome o = call.run();
        ASSERT_EQ(o.error, 1) << o.message;
        testsupport::writeFile(dir.file("signed.xml"), o.xml);
    }
    pid_t child = fork();
    if (child == 0) {
        struct rusage before {};
        getrusage(RUSAGE_SELF, &before);
        testsupport::VerifyCall::Outcome o = testsupport::verifyDocument(dir.file("signed.xml"), 0, kPassword);
        struct rusage after {};
        getrusage(RUSAGE_SELF, &after);
        const long grownMb = (after.ru_maxrss - before.ru_maxrss) / 1024;
        _exit(o.error == 1 && o.status(0).substr(2, 1) == "1" ? static_cast<int>(std::min(grownMb, 250L)) : 255);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 255) << "the large object did not verify";
    // The text is 64 MB. Held in the DOM (two bytes a character, in a text
    // node grown piece by piece) it takes over 250 MB.
    EXPECT_LT(WEXITSTATUS(status), 100) << WEXITSTATUS(status) << " MB";
}
#endif

}  // namespace
