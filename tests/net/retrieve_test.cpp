// URL retrieval against a real HTTP server on 127.0.0.1 and real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/net/retrieve_url.h"
#include "tests/support/deadline.h"
#include "tests/support/test_home.h"
#include "tools/testpki/http_server.h"
#include "tools/testpki/ldap_server.h"

using namespace morvik::net;

namespace {

// The same five bytes, zeros included, must arrive unchanged over HTTP and from a file URL. HTTP
// also records status 200.
TEST(RetrieveUrl, FetchesHttpAndFileBodiesWholeWithZeroBytes) {
    testpki::HttpServer server;
    std::string body("a\0b\0c", 5);
    server.serve("/x.crl", body);
    RetrieveResult r = retrieveUrl(server.url("/x.crl"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(body, r.body);
    EXPECT_EQ(200, r.status);

    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("list.crl"), body);
    r = retrieveUrl("file://" + dir.file("list.crl"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(body, r.body);
    // A missing file is reported as NotFound, not as a general failure.
    r = retrieveUrl("file://" + dir.file("missing.crl"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(RetrieveFailure::NotFound, r.failure);
}

TEST(RetrieveUrl, TellsEachFailureApart) {
    testpki::HttpServer server;
    server.serve("/error", "an error page", 500);
    // A redirect to a file URL is not followed into the local file system, and its body stays
    // empty. The relative redirect to "/target" is followed.
    server.redirect("/to-file", "file:///etc/hostname");
    server.redirect("/to-http", "/target");
    server.serve("/target", "moved here");
    server.serve("/slow", "late");
    // The delay must outlast the one-second total timeout set below, because that case expects
    // Timeout.
    server.delay("/slow", 3);
    testpki::HttpServer closed;
    std::string closedUrl = closed.url("/x");
    closed.stop();  // its port now refuses connections

    // An HTTP error status is a failure. The status is kept, the body is dropped, and the error
    // text contains the code.
    RetrieveResult r = retrieveUrl(server.url("/missing"));
    EXPECT_EQ(RetrieveFailure::HttpStatus, r.failure);
    EXPECT_EQ(404, r.status);
    EXPECT_TRUE(r.body.empty());
    EXPECT_NE(std::string::npos, r.error.find("404")) << r.error;
    r = retrieveUrl(server.url("/error"));
    EXPECT_EQ(RetrieveFailure::HttpStatus, r.failure);
    EXPECT_TRUE(r.body.empty());

    r = retrieveUrl(server.url("/to-http"));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ("moved here", r.body);
    r = retrieveUrl(server.url("/to-file"));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.body.empty());

    // Unsupported schemes, text that is not a URL, and the empty string all give BadUrl with error
    // text set.
    for (const char* bad : {"gopher://127.0.0.1/x", "dict://127.0.0.1/", "no url at all", ""}) {
        r = retrieveUrl(bad);
        EXPECT_EQ(RetrieveFailure::BadUrl, r.failure) << bad;
        EXPECT_FALSE(r.error.empty());
    }
    r = retrieveUrl(closedUrl);
    EXPECT_EQ(RetrieveFailure::NoConnection, r.failure) << r.error;

    RetrieveOptions quick;
    quick.totalTimeoutSeconds = 1;
    r = retrieveUrl(server.url("/slow"), quick);
    EXPECT_EQ(RetrieveFailure::Timeout, r.failure) << r.error;
}

// No options are passed, so the default cap applies. 5120000 bytes pass, and 5120001 give TooLarge
// with the partial body discarded.
TEST(RetrieveUrl, CapsTheBodyAtTheLimitExactly) {
    testpki::HttpServer server;
    server.serve("/full", std::string(5120000, 'x'));
    server.serve("/over", std::string(5120001, 'x'));
    RetrieveResult r = retrieveUrl(server.url("/full"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(5120000u, r.body.size());
    r = retrieveUrl(server.url("/over"));
    EXPECT_EQ(RetrieveFailure::TooLarge, r.failure);
    EXPECT_TRUE(r.body.empty());
}

// maxBytes of 10 puts the 10-byte and 11-byte files on either side of the cap.
TEST(RetrieveUrl, FileUrlsNameRegularFilesOnlyUnderTheCap) {
    testsupport::TempDir dir;
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    ASSERT_EQ(0, symlink("/dev/zero", dir.file("zero.crl").c_str()));
    testsupport::writeFile(dir.file("ten.crl"), std::string(10, 'x'));
    testsupport::writeFile(dir.file("eleven.crl"), std::string(11, 'x'));
    // The space in this file name is written as "%20" in the URL below, so file paths are decoded.
    // The host "localhost" is accepted, and any other host gives BadUrl.
    testsupport::writeFile(dir.file("a b.crl"), "spaced");
    RetrieveOptions capped;
    capped.maxBytes = 10;
    struct Case {
        std::string url;
        RetrieveFailure failure;
        std::string body;
    } cases[] = {
        {"file://" + dir.file("fifo"), RetrieveFailure::NotFound, ""},  // never waits for a writer
        {"file://" + dir.file("zero.crl"), RetrieveFailure::NotFound, ""},  // a device, not read without end
        {"file:///dev/zero", RetrieveFailure::NotFound, ""},
        {"file://" + dir.path(), RetrieveFailure::NotFound, ""},
        {"file://" + dir.file("eleven.crl"), RetrieveFailure::TooLarge, ""},
        {"file://" + dir.file("ten.crl"), RetrieveFailure::None, std::string(10, 'x')},
        {"file://localhost" + dir.file("a%20b.crl"), RetrieveFailure::None, "spaced"},
        {"file://elsewhere" + dir.file("ten.crl"), RetrieveFailure::BadUrl, ""},
    };
    for (const Case& c : cases) {
        RetrieveResult r =
            testsupport::returnsWithin(std::chrono::seconds(60), [&] { return retrieveUrl(c.url, capped); });
        EXPECT_EQ(c.failure, r.failure) << c.url << ": " << r.error;
        EXPECT_EQ(c.failure == RetrieveFailure::None, r.ok) << c.url;
        EXPECT_EQ(c.body, r.body) << c.url;
    }
}

TEST(RetrieveUrl, ADeadlineCutsEveryTimeoutShortAndEndsLaterRetrievalsAtOnce) {
    testpki::SilentServer silent(600);
    RetrieveOptions options;
    // Timeouts of their own far beyond the guard: only the deadline ends the wait in time.
    options.connectTimeoutSeconds = 600;
    options.totalTimeoutSeconds = 600;
    // The deadline is 1.5 s away, far below the 600-second timeouts, so only the deadline can end
    // the wait in time.
    options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    auto start = std::chrono::steady_clock::now();
    RetrieveResult r =
        testsupport::returnsWithin(std::chrono::seconds(60), [&] { return retrieveUrl(silent.url("/x"), options); });
    const double took = testsupport::secondsSince(start);
    EXPECT_EQ(RetrieveFailure::Timeout, r.failure) << r.error;
    // At least 1.3 s shows the call really waited until near the deadline and did not give up at
    // once.
    EXPECT_GE(took, 1.3);
    EXPECT_EQ(1, silent.connections());

    // Past the deadline nothing is even tried.
    r = testsupport::returnsWithin(std::chrono::seconds(60), [&] { return retrieveUrl(silent.url("/y"), options); });
    EXPECT_EQ(RetrieveFailure::Timeout, r.failure) << r.error;
    EXPECT_FALSE(r.error.empty());
    // The 200 ms pause gives a late connection time to be counted; the count must still be 1.
    usleep(200000);
    EXPECT_EQ(1, silent.connections());
}

TEST(RetrieveUrl, TakesTheBinaryValueOutOfAnLdapAnswer) {
    testpki::LdapServer server;
    std::string der("\x30\x03\x02\x01\x00 and more", 14);
    server.serve("cn=Test CA,o=Morvik", "certificateRevocationList;binary", der);
    // The DN is percent-encoded in the URL and stored without encoding on the server, so the URL
    // is decoded before the search.
    RetrieveResult r = retrieveUrl(server.url("cn=Test%20CA,o=Morvik", "certificateRevocationList;binary"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(der, r.body);
    r = retrieveUrl(server.url("cn=Nobody", "certificateRevocationList;binary"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(RetrieveFailure::NotFound, r.failure) << r.error;

    // The cap counts the value, not its base64 text.
    RetrieveOptions capped;
    // The 3000-byte value becomes 4000 characters of base64 on the wire. Passing at a cap of 3000
    // shows the cap is applied to the decoded bytes.
    capped.maxBytes = 3000;
    server.serve("cn=full", "certificateRevocationList;binary", std::string(3000, '\x01'));
    server.serve("cn=over", "certificateRevocationList;binary", std::string(3001, '\x01'));
    r = retrieveUrl(server.url("cn=full", "certificateRevocationList;binary"), capped);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(3000u, r.body.size());
    r = retrieveUrl(server.url("cn=over", "certificateRevocationList;binary"), capped);
    EXPECT_EQ(RetrieveFailure::TooLarge, r.failure) << r.error;
}

// "::" marks a base64 value, which is decoded, and a single ":" marks plain text, which is taken
// as written. Only the first attribute counts. An entry with no attribute, an empty answer, or
// invalid base64 gives false.
TEST(LdapAnswer, YieldsTheFirstValueDecoded) {
    struct Case {
        std::string answer;
        bool ok;
        std::string value;
    } cases[] = {
        {"DN: cn=Test CA,o=Morvik\n\tcertificateRevocationList;binary:: AAECAw==\n\n", true, std::string("\0\1\2\3", 4)},
        {"DN: cn=x\n\tcertificateRevocationList;binary:: AAEC\n\tother:: AAAA\n\n", true, std::string("\0\1\2", 3)},
        {"DN: cn=x\n\tdescription: plain text\n\n", true, "plain text"},
        {"DN: cn=x\n\n", false, ""},
        {"", false, ""},
        {"DN: cn=x\n\tcertificateRevocationList;binary:: ***\n", false, ""},
    };
    for (const Case& k : cases) {
        std::string value;
        EXPECT_EQ(k.ok, firstLdapValue(k.answer, value)) << k.answer;
        // The value is compared only on success; the test sets no rule for its contents after a
        // failure.
        if (k.ok) {
            EXPECT_EQ(k.value, value);
        }
    }
}

}  // namespace
