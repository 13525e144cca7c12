// Sign never waits for good: inputs that are FIFOs or devices, a key file
// replaced by a FIFO, a template whose KeyInfo points at a server that
// never answers, and references on a slow server all end with a clear
// failure by their deadline.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/crypt/store.h"
#include "tests/support/deadline.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tools/testpki/http_server.h"
#include "tools/testpki/testpki.h"

using testsupport::SignCall;
using testsupport::returnsWithin;
using testsupport::secondsSince;

namespace {

// Bound given to `returnsWithin` for each call; every deadline the tests expect is well under it.
constexpr auto kLimit = std::chrono::seconds(60);

// Replaces every occurrence. Resuming after the inserted text keeps a `to` that contains `from`
// from being replaced again.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// An HMAC template over #d whose KeyInfo holds only a RetrievalMethod.
std::string templateRetrieving(const std::string& url) {
    // The digest and signature values are placeholders. The only key information is the
    // RetrievalMethod URL, so signing must fetch it.
    return "XML:<doc><data Id=\"d\">x</data><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
           "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
           "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"/>"
           "<ds:Reference URI=\"#d\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
           "<ds:DigestValue>-</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>-</ds:SignatureValue>"
           "<ds:KeyInfo><ds:RetrievalMethod URI=\"" + url + "\"/></ds:KeyInfo></ds:Signature></doc>";
}

}  // namespace

TEST(SignBounded, FifosAndDevicesAsInputsEndWithAClearFailure) {
    testsupport::TempDir dir;
    // Each kind of special file exists as .txt and .xml, since text inputs and XML inputs fail
    // with different codes (-62 and -7 in the table).
    for (const char* name : {"fifo.txt", "fifo.xml"}) ASSERT_EQ(0, mkfifo(dir.file(name).c_str(), 0600));
    for (const char* name : {"zero.txt", "zero.xml"}) ASSERT_EQ(0, symlink("/dev/zero", dir.file(name).c_str()));
    testsupport::writeFile(dir.file("huge.txt"), "");
    // One byte over 1024^3, the limit named in the expected message. `truncate` extends the file
    // without writing data.
    ASSERT_EQ(0, truncate(dir.file("huge.txt").c_str(), 1024LL * 1024 * 1024 + 1));  // sparse
    struct Case {
        const char* what;
        std::string files;
        int32_t outputType;
        std::string paths;
        int error;
        std::string messageStart;
    } cases[] = {
        {"enveloping text from a FIFO", "{d}/fifo.txt", OT_ENVELOPING, "", -62,
         "Cannot read input file: " "cannot open {d}/fifo.txt: not a regular file"},
        {"enveloping text from a device", "{d}/zero.txt", OT_ENVELOPING, "", -62,
         "Cannot read input file: " "cannot open {d}/zero.txt: not a regular file"},
        {"enveloping text too large for any result", "{d}/huge.txt", OT_ENVELOPING, "", -62,
         "Cannot read input file: " "cannot read {d}/huge.txt: larger than 1073741824 bytes"},
        {"enveloping XML from a FIFO", "{d}/fifo.xml", OT_ENVELOPING, "X;", -7,
         "Error at file {d}/fifo.xml\r\nMessage: not a regular file"},
        {"enveloped XML from a device", "{d}/zero.xml", OT_ENVELOPED, "X;", -7,
         "Error at file {d}/zero.xml\r\nMessage: not a regular file"},
        {"a template from a FIFO", "{d}/fifo.xml", OT_SIGN_TEMPLATE, "", -7,
         "Error at file {d}/fifo.xml\r\nMessage: not a regular file"},
        {"a detached reference to a FIFO", "{d}/fifo.txt", OT_DETACHED, "", -10,
         "Error opening URI file://{d}/fifo.txt: not a regular file"},
        {"a detached reference to /dev/zero", "/dev/zero", OT_DETACHED, "", -10,
         "Error opening URI file:///dev/zero: not a regular file"},
    };
    // Each whole message is compared after putting the temp directory in place of "{d}". Adjacent
    // literals in the table join into one string.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignCall call;
        call.files = replaced(c.files, "{d}", dir.path());
        call.outputType = c.outputType;
        call.paths = c.paths;
        SignCall::Outcome o = returnsWithin(kLimit, [&] { return call.run(); });
        EXPECT_EQ(o.error, c.error) << o.message;
        EXPECT_EQ(o.message, replaced(c.messageStart, "{d}", dir.path()));
        EXPECT_FALSE(o.hasXml);
    }
}

TEST(SignBounded, AKeyFileReplacedByAFifoIsRefusedWithoutWaiting) {
    testpki::StandardPki pki = testpki::StandardPki::make();
    morvik::crypt::Store my = morvik::crypt::Store::open("MY");
    morvik::crypt::Certificate cert = morvik::crypt::Certificate::fromBytes(pki.rsaLeaf.der());
    my.addCertificate(cert);
    ASSERT_TRUE(my.addPrivateKey(cert, pki.rsaLeaf.key().get()));
    // The key file is named by the certificate's hex thumbprint in the store directory. It is
    // replaced by a FIFO, whose open could block.
    const std::string key = my.directory() + "/" + cert.thumbprintHex() + ".key";
    ASSERT_EQ(0, unlink(key.c_str()));
    ASSERT_EQ(0, mkfifo(key.c_str(), 0600));

    SignCall call;
    call.files = "XML:<doc><p/></doc>";
    // The time and chain checks are skipped, so the expected -4 follows from the key rather than
    // from certificate checks.
    call.outputType = OT_ENVELOPED | OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
    call.paths = "X;";
    call.password = "";
    call.thumbprint = pki.rsaLeaf.sha1();
    SignCall::Outcome o = returnsWithin(kLimit, [&] { return call.run(); });
    EXPECT_EQ(o.error, -4) << o.message;
    EXPECT_FALSE(o.hasXml);
}

// The server answers after 30 s, within the guard: had the deadline not
// ended the fetch, the answer would have come and the failure would be
// another one.
TEST(SignBounded, ATemplateRetrievingItsKeyInfoFromASlowServerEndsByTheDeadline) {
    testpki::HttpServer slow;
    slow.serve("/key", "<ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"/>");
    slow.delay("/key", 30);
    // The 2 s fetch deadline is far below the server's 30 s delay, and both are under `kLimit`.
    testsupport::ScopedEnvironment deadline("MORVIK_FETCH_DEADLINE_SECONDS", "2");
    SignCall call;
    call.files = templateRetrieving(slow.url("/key"));
    call.outputType = OT_SIGN_TEMPLATE;
    SignCall::Outcome o = returnsWithin(kLimit, [&] { return call.run(); });
    EXPECT_EQ(o.error, -6) << o.message;
    // `rfind` at position 0 tests that the message starts with this text.
    EXPECT_EQ(o.message.rfind("Error opening URI " + slow.url("/key"), 0), 0u) << o.message;
    EXPECT_FALSE(o.hasXml);
    // Exactly one request: the fetch is not retried after the deadline.
    EXPECT_EQ(slow.requests().size(), 1u);
}

TEST(SignBounded, DetachedReferencesOnASlowServerShareOneDeadline) {
    testpki::HttpServer slow;
    std::string files;
    for (const char* path : {"/a", "/b", "/c", "/d"}) {
        slow.serve(path, std::string("content of ") + path);
        // Each answer takes 2 s against a 3 s deadline. With the fetches made in order, as the
        // expected /b failure shows, /a ends near 2 s and /b would end near 4 s.
        slow.delay(path, 2);
        files += slow.url(path) + ";";
    }
    testsupport::ScopedEnvironment deadline("MORVIK_FETCH_DEADLINE_SECONDS", "3");
    SignCall call;
    call.files = files;
    call.outputType = OT_DETACHED;
    const auto start = std::chrono::steady_clock::now();
    SignCall::Outcome o = returnsWithin(kLimit, [&] { return call.run(); });
    const double took = secondsSince(start);
    // At least 2.8 s shows the call waited out the shared deadline instead of failing early.
    EXPECT_GE(took, 2.8);
    // One deadline for all: the second answer misses it, though each alone
    // comes in time.
    EXPECT_EQ(o.error, -10) << o.message;
    EXPECT_EQ(o.message.rfind("Error opening URI " + slow.url("/b"), 0), 0u) << o.message;
    EXPECT_FALSE(o.hasXml);
}
