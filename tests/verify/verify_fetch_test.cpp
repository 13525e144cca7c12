// What verify fetches and reads, and for how long: our resolver from the
// first load on (a KeyInfo RetrievalMethod to a server that never answers),
// regular files only, the signature value checked before any reference is
// fetched, and one deadline for all the fetching of a call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "tests/dialogs/scripted_fixture.h"
#include "tests/support/deadline.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tools/testpki/http_server.h"

using testsupport::SignCall;
using testsupport::change;
using testsupport::returnsWithin;
using testsupport::secondsSince;
using testsupport::verifyDocument;
using Outcome = testsupport::VerifyCall::Outcome;

namespace {

constexpr auto kLimit = std::chrono::seconds(60);
const char kInvalidValue[] = "Validation of <SignedInfo> failed";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

class VerifyFetching : public ScriptedDialogTest {
protected:
    // An HMAC signature ("secret") of these files or URLs, as "XML:" text.
    std::string signedText(const std::string& files, int32_t outputType, const std::string& paths = "") {
        SignCall call;
        call.files = files;
        call.outputType = outputType;
        call.paths = paths;
        SignCall::Outcome o = call.run();
        EXPECT_EQ(o.error, 1) << o.message;
        return "XML:" + o.xml;
    }
    Outcome verifyInTime(const std::string& document, const std::string& password = "secret") {
        return returnsWithin(kLimit, [&] { return verifyDocument(document, 0, password); });
    }

    testsupport::TempDir dir;
};

}  // namespace

// The server answers after 30 s, within the guard: had the deadline not
// ended the fetch, the answer would have come and the failure would be
// another one.
TEST_F(VerifyFetching, ARetrievalMethodToASlowServerEndsByTheDeadline) {
    testpki::HttpServer slow;
    slow.serve("/key", "<ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"/>");
    slow.delay("/key", 30);
    testsupport::ScopedEnvironment deadline("MORVIK_FETCH_DEADLINE_SECONDS", "2");
    testsupport::writeFile(dir.file("content.xml"), "<n>7</n>");
    std::string xml = signedText(dir.file("content.xml"), OT_ENVELOPING, "X;");
    // KeyInfo is not signed: the signature value still holds.
    change(xml, "</ds:SignatureValue>",
           "</ds:SignatureValue><ds:KeyInfo><ds:RetrievalMethod URI=\"" + slow.url("/key") + "\"/></ds:KeyInfo>");
    Outcome o = verifyInTime(xml);
    EXPECT_EQ(o.error, -10) << o.message;
    EXPECT_EQ(o.message.rfind("Error opening URI " + slow.url("/key"), 0), 0u) << o.message;
    EXPECT_EQ(o.infoCount, 0);
    EXPECT_EQ(slow.requests().size(), 1u);  // fetched through our resolver, once
}

TEST_F(VerifyFetching, FifosAndDevicesAsDocumentOrReferenceFailAtOnce) {
    testsupport::writeFile(dir.file("a.txt"), "referenced\n");
    const std::string detached = signedText(dir.file("a.txt"), OT_DETACHED);
    ASSERT_EQ(verifyDocument(detached, 0, "secret").error, 1);
    ASSERT_EQ(0, mkfifo(dir.file("fifo.xml").c_str(), 0600));
    const std::string a = dir.file("a.txt");
    struct Case {
        const char* what;
        std::function<void()> place;  // what a.txt becomes
        std::string document;
        int error;
        std::string message;
    } cases[] = {
        {"the document a FIFO", [] {}, "{d}/fifo.xml", -7, "Error at file {d}/fifo.xml\r\nMessage: not a regular file"},
        {"the document a device", [] {}, "/dev/zero", -7, "Error at file /dev/zero\r\nMessage: not a regular file"},
        {"the referenced file now a FIFO", [&] { ASSERT_EQ(0, mkfifo(a.c_str(), 0600)); }, detached, -10,
         "Error opening URI file://{d}/a.txt: not a regular file"},
        {"the referenced file now a link to /dev/zero", [&] { ASSERT_EQ(0, symlink("/dev/zero", a.c_str())); },
         detached, -10, "Error opening URI file://{d}/a.txt: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(a.c_str());
        c.place();
        Outcome o = verifyInTime(replaced(c.document, "{d}", dir.path()));
        EXPECT_EQ(o.error, c.error) << o.message;
        EXPECT_EQ(o.message, replaced(c.message, "{d}", dir.path()));
        EXPECT_EQ(o.infoCount, 0);
    }
}

TEST_F(VerifyFetching, OnlyAHoldingSignatureValueIsFollowedByFetchingAndAllFetchesShareOneDeadline) {
    testpki::HttpServer server;
    std::string files;
    for (const char* path : {"/a", "/b", "/c", "/d"}) {
        server.serve(path, std::string("content of ") + path);
        files += server.url(path) + ";";
    }
    const std::string xml = signedText(files, OT_DETACHED);
    size_t requests = server.requests().size();

    // Valid: every reference fetched, as before.
    Outcome o = verifyInTime(xml);
    EXPECT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(o.status(0), "XX1X");
    EXPECT_EQ(server.requests().size(), requests + 4);
    requests = server.requests().size();

    // A wrong key: the value over SignedInfo fails, and nothing is fetched.
    o = verifyInTime(xml, "Secret");
    EXPECT_EQ(o.error, -12);
    EXPECT_EQ(o.message, kInvalidValue);
    EXPECT_EQ(o.status(0), "XX0X");
    EXPECT_EQ(o.infoCount, 1);
    EXPECT_EQ(server.requests().size(), requests);

    // Four answers of 2 s each under a deadline of 3 s: the call ends by it.
    testsupport::ScopedEnvironment deadline("MORVIK_FETCH_DEADLINE_SECONDS", "3");
    for (const char* path : {"/a", "/b", "/c", "/d"}) server.delay(path, 2);
    const auto start = std::chrono::steady_clock::now();
    o = verifyInTime(xml);
    const double took = secondsSince(start);
    EXPECT_GE(took, 2.8);
    // One deadline for all: the second answer misses it, though each alone
    // comes in time.
    EXPECT_EQ(o.error, -10) << o.message;
    EXPECT_EQ(o.message.rfind("Error opening URI " + server.url("/b"), 0), 0u) << o.message;
}

TEST_F(VerifyFetching, AFailingSignatureValueStillNamesTheReferencesInTheDocumentThatFail) {
    testsupport::writeFile(dir.file("content.xml"), "<n>7</n>");
    const std::string good = signedText(dir.file("content.xml"), OT_ENVELOPING, "X;");
    std::string changed = good;
    change(changed, "<n>7</n>", "<n>8</n>");
    struct Case {
        const std::string& document;
        const char* password;
        int error;
        std::string message;
    } cases[] = {
        {good, "secret", 1, ""},
        {good, "Secret", -12, kInvalidValue},
        {changed, "secret", -12, "Reference URI=\"#data1\" failed to verify\n"},
        {changed, "Secret", -12, std::string("Reference URI=\"#data1\" failed to verify\n") + kInvalidValue},
    };
    for (const Case& c : cases) {
        Outcome o = verifyInTime(c.document, c.password);
        EXPECT_EQ(o.error, c.error) << c.password << " " << o.message;
        EXPECT_EQ(o.message, c.message) << c.password;
    }
}

TEST_F(VerifyFetching, TimeInThePasswordDialogIsNoFetchingTime) {
    testpki::HttpServer server;
    server.serve("/a", "first");
    server.serve("/b", "second");
    const std::string xml = signedText(server.url("/a") + ";" + server.url("/b") + ";", OT_DETACHED);
    testsupport::ScopedEnvironment deadline("MORVIK_FETCH_DEADLINE_SECONDS", "1");
    morvik::ui::queueScript([](morvik::ui::DialogDriver& d) {
        usleep(1500000);  // the user takes longer than all the fetching may
        d.type(5015, "secret");
        d.press(1);
    });
    Outcome o = returnsWithin(kLimit, [&] { return verifyDocument(xml, 0, ""); });
    EXPECT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(o.status(0), "XX1X");
}
