// A file whose name has a letter outside ASCII is found on every road,
// whether the record names it in the ANSI code page or, with
// OT_UTF8_FILE_NAMES, in UTF-8.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/base/codepage.h"
#include "signer/engine/utilities.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using testsupport::SignCall;

namespace {

const char kTemplate[] =
    "<doc><data Id=\"d\">total 10</data><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
    "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"/>"
    "<ds:Reference URI=\"#d\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
    "<ds:DigestValue>-</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>-</ds:SignatureValue>"
    "</ds:Signature></doc>";

std::string inAnsi(const std::string& utf8) { return morvik::base::utf16ToAnsi(morvik::base::utf8ToUtf16(utf8)); }

// How a record carries a name that the file system holds in UTF-8.
struct Encoding {
    const char* what;
    int32_t bit;
    std::string (*record)(const std::string& utf8);
};
const Encoding kEncodings[] = {
    {"ANSI code page", 0, inAnsi},
    {"UTF-8", OT_UTF8_FILE_NAMES, [](const std::string& utf8) { return utf8; }},
};

// A directory and files named with "č", which the ANSI code page holds as one byte.
class NonAsciiNames : public ::testing::Test {
protected:
    void SetUp() override {
        if (inAnsi("\xc4\x8d") == "?") GTEST_SKIP() << "the ANSI code page has no letter c with caron";
        ASSERT_EQ(mkdir(folder().c_str(), 0700), 0);
        testsupport::writeFile(path("račun.txt"), "total 10\n");
        testsupport::writeFile(path("račun.xml"), "<račun><p>one</p><q>two</q></račun>");
        testsupport::writeFile(path("predloga račun.xml"), kTemplate);
    }
    std::string folder() const { return dir.file("računi"); }
    std::string path(const std::string& name) const { return folder() + "/" + name; }

    testsupport::TempDir dir;
};

}  // namespace

TEST_F(NonAsciiNames, EveryRoadFindsTheFileInEitherEncoding) {
    struct Road {
        const char* what;
        std::string file;
        int32_t outputType;
        std::string paths;
    } roads[] = {
        {"enveloping a text file", "račun.txt", OT_ENVELOPING, ""},
        {"enveloping an XML file", "račun.xml", OT_ENVELOPING, "X;"},
        {"enveloped", "račun.xml", OT_ENVELOPED, "X;"},
        {"detached file", "račun.txt", OT_DETACHED, ""},
        {"detached with node paths", "račun.xml", OT_DETACHED, "0;X;"},
        {"template", "predloga račun.xml", OT_SIGN_TEMPLATE, ""},
    };
    for (const Encoding& e : kEncodings) {
        for (const Road& r : roads) {
            SCOPED_TRACE(std::string(e.what) + ": " + r.what);
            SignCall call;
            call.files = e.record(path(r.file));
            call.outputType = r.outputType | e.bit;
            call.paths = r.paths;
            SignCall::Outcome o = call.run();
            EXPECT_EQ(o.error, 1) << o.message;
            if (o.error != 1) continue;
            if (r.outputType == OT_DETACHED && r.paths.empty()) {
                // A file URI in percent-escaped UTF-8, whatever the record's encoding.
                EXPECT_NE(o.xml.find("URI=\"file://" + dir.path() + "/ra%C4%8Duni/ra%C4%8Dun.txt\""),
                          std::string::npos)
                    << o.xml;
            }
            // What was signed is what verifies: the detached file is read again by its URI.
            testsupport::VerifyCall::Outcome v = testsupport::verifyDocument("XML:" + o.xml, 0, "secret");
            EXPECT_EQ(v.error, 1) << v.message;
            EXPECT_EQ(v.status(0), "XX1X");
        }
    }
}

TEST_F(NonAsciiNames, VerifyAndTheSizeAndDigestHelpersFindTheFile) {
    SignCall call;
    call.files = "XML:<doc><p>one</p></doc>";
    call.outputType = OT_ENVELOPED;
    call.paths = "X;";
    SignCall::Outcome o = call.run();
    ASSERT_EQ(o.error, 1) << o.message;
    testsupport::writeFile(path("podpisan račun.xml"), o.xml);
    const std::string content = testsupport::readFile(path("račun.txt"));

    for (const Encoding& e : kEncodings) {
        SCOPED_TRACE(e.what);
        testsupport::VerifyCall::Outcome v =
            testsupport::verifyDocument(e.record(path("podpisan račun.xml")), e.bit, "secret");
        EXPECT_EQ(v.error, 1) << v.message;
        EXPECT_EQ(v.status(0), "XX1X");

        const std::string list = e.record(path("račun.txt") + ";" + path("račun.xml") + ";");
        EXPECT_EQ(veldoran::totalFileSize(list, e.bit),
                  static_cast<int32_t>(content.size() + testsupport::readFile(path("račun.xml")).size()));
        EXPECT_EQ(veldoran::digestFileSha1(e.record(path("račun.txt")).c_str(), e.bit),
                  veldoran::digestFileSha1(("XML:" + content).c_str()));

        // A missing file is named in the messages' own code page.
        v = testsupport::verifyDocument(e.record(path("ničesar.xml")), e.bit, "secret");
        EXPECT_EQ(v.error, -7);
        EXPECT_EQ(v.message.rfind("Error at file " + inAnsi(path("ničesar.xml")) + "\r\n", 0), 0u) << v.message;
    }
    // The name in the other encoding names another file.
    EXPECT_EQ(veldoran::totalFileSize(inAnsi(path("račun.txt")) + ";", OT_UTF8_FILE_NAMES), -1);
    EXPECT_EQ(veldoran::totalFileSize(path("račun.txt") + ";", 0), -1);
}
