// Hostile shapes of input on the sign and verify roads: each call ends with
// a code in bounded time, and the calling process lives on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/deadline.h"
#include "tests/support/hostile_xml.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using testsupport::SignCall;
using testsupport::VerifyCall;
using testsupport::verifyDocument;

namespace {

std::string nested(size_t depth, const std::string& inner) {
    std::string doc;
    doc.reserve(depth * 7 + inner.size());
    for (size_t i = 0; i < depth; ++i) doc += "<a>";
    doc += inner;
    for (size_t i = 0; i < depth; ++i) doc += "</a>";
    return doc;
}

struct Setting {
    Setting(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~Setting() { unsetenv(name_); }
    const char* name_;
};

const std::string kTimeStampInfo =
    "<ts:TimeStampInfo xmlns:ts=\"http://www.entrust.com/schemas/timestamp-protocol-20020207\">"
    "<ts:SerialNumber>77</ts:SerialNumber></ts:TimeStampInfo>";

// An enveloping HMAC time-stamp-like signature over `content`.
std::string tokenOver(const testsupport::TempDir& dir, const std::string& content) {
    testsupport::writeFile(dir.file("content.xml"), content);
    SignCall call;
    call.files = dir.file("content.xml");
    call.outputType = OT_ENVELOPING;
    call.paths = "X;";
    call.uriIds = "data;";
    call.sigId = "TimeStampToken";
    SignCall::Outcome o = call.run();
    EXPECT_EQ(o.error, 1) << o.message;
    return o.xml;
}

}  // namespace

TEST(HostileInput, DeepNestingIsRefusedOnEveryRoadThatParses) {
    testsupport::TempDir dir;
    // Deeper than allowed: refused right at parsing, on each road that parses.
    testsupport::writeFile(dir.file("deep.xml"), nested(200000, ""));
    struct Road {
        const char* what;
        int32_t outputType;
        std::string paths;
    } roads[] = {
        {"enveloped", OT_ENVELOPED, "X;"},
        {"detached with node paths", OT_DETACHED, "0;X;"},
        {"enveloping an XML file", OT_ENVELOPING, "X;"},
        {"template", OT_SIGN_TEMPLATE, ""},
    };
    for (const Road& road : roads) {
        SignCall call;
        call.files = dir.file("deep.xml");
        call.outputType = road.outputType;
        call.paths = road.paths;
        SignCall::Outcome o = call.run();
        EXPECT_EQ(o.error, -7) << road.what << ": " << o.message;
        EXPECT_NE(o.message.find("nested deeper than the allowed number of levels: 1000"), std::string::npos)
            << road.what << ": " << o.message;
        EXPECT_FALSE(o.hasXml) << road.what;
    }
    VerifyCall::Outcome refused = verifyDocument(dir.file("deep.xml"), 0);
    EXPECT_EQ(refused.error, -7) << refused.message;

    // A time-stamp token whose signed object nests 30,000 levels deep (its
    // details are searched before the signature is checked).
    std::string token = tokenOver(dir, "<a>" + kTimeStampInfo + "</a>");
    testsupport::change(token, kTimeStampInfo, nested(30000, kTimeStampInfo));
    VerifyCall::Outcome deepToken = verifyDocument("XML:" + token, 0, "secret");
    EXPECT_EQ(deepToken.error, -7) << deepToken.message;
    EXPECT_NE(deepToken.message.find("levels: 1000"), std::string::npos) << deepToken.message;
}

TEST(HostileInput, SignAndVerifyAtTheDefaultDepthBound) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("doc.xml"), nested(999, "text"));
    SignCall call;
    call.files = dir.file("doc.xml");
    call.outputType = OT_ENVELOPED;
    call.paths = "X;";
    SignCall::Outcome signedDoc = call.run();
    ASSERT_EQ(signedDoc.error, 1) << signedDoc.message;
    VerifyCall::Outcome verified = verifyDocument("XML:" + signedDoc.xml, 0, "secret");
    EXPECT_EQ(verified.error, 1) << verified.message;
    EXPECT_EQ(verified.status(0), "XX1X");
}

// The value is refused once it passes the bound, before the rest of it is
// read: a 16 MB value read whole took 260 MB. Text given as "XML:" is read
// where it stands, not copied first.
TEST(HostileInput, ALongAttributeValueIsRefusedAtTheBound) {
    testsupport::TempDir dir;
    const std::string value(16 * 1024 * 1024, 'v');
    testsupport::writeFile(dir.file("wide.xml"), "<doc><p x=\"" + value + "\"/></doc>");
    const testsupport::ChildOutcome o = testsupport::measureInChild([&] {
        SignCall call;
        call.files = dir.file("wide.xml");
        call.outputType = OT_ENVELOPED;
        call.paths = "X;";
        SignCall::Outcome signedDoc = call.run();
        return testsupport::codeReport(signedDoc.error, signedDoc.message);
    });
    testsupport::expectRefusedInBounds(o, -7, "Attribute value is longer than the allowed number of characters: 1000000",
                                       16 * 1024);

    // A signature made elsewhere over such a value is refused the same way.
    VerifyCall verifier;
    verifier.document =
        "XML:<doc><p x=\"" + value + "\"/><ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#'/></doc>";
    const testsupport::ChildOutcome v = testsupport::measureInChild([&] {
        VerifyCall::Outcome refused = verifier.run();
        return testsupport::codeReport(refused.error, refused.message);
    });
    testsupport::expectRefusedInBounds(v, -7, "Attribute value is longer than the allowed number", 16 * 1024);
}

// Attributes of one element, up to the bound: signed and verified, xmlsec1
// agreeing, with a guard against a hang only (how the cost grows is measured
// in bench/). One more is refused while read.
TEST(HostileInput, AnElementWithAsManyAttributesAsAllowedSignsAndVerifies) {
    testsupport::TempDir dir;
    // Names written out of order, in two namespaces and in none, so that
    // the canonical order is not the written one: 3 declarations and 9,997
    // attributes.
    const auto element = [](size_t count) {
        std::string e = "<e xmlns=\"urn:d\" xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"";
        for (size_t i = 3; i < count; ++i)
            e += std::string(i % 3 == 0 ? " p:" : i % 3 == 1 ? " q:" : " ") + "a" + std::to_string(i * 7919 % 100000) +
                 "=\"" + std::to_string(i) + "\"";
        return "<doc>" + e + "/></doc>";
    };
    testsupport::writeFile(dir.file("wide.xml"), element(10000));
    testsupport::writeFile(dir.file("wider.xml"), element(10001));
    testsupport::writeFile(dir.file("key.bin"), "secret");
    const auto signFile = [&](const std::string& name) {
        SignCall call;
        call.files = dir.file(name);
        call.outputType = OT_ENVELOPED;
        call.paths = "X;";
        return call.run();
    };
    const testsupport::ChildOutcome o = testsupport::runInChild([&] {
        SignCall::Outcome s = signFile("wide.xml");
        if (s.error != 1) return "sign " + std::to_string(s.error) + " " + s.message;
        testsupport::writeFile(dir.file("signed.xml"), s.xml);
        return std::to_string(verifyDocument(dir.file("signed.xml"), 0, "secret").error);
    });
    ASSERT_TRUE(o.exited) << o.describe();
    EXPECT_EQ(o.report, "1") << o.describe();
    std::string out;
    EXPECT_EQ(testsupport::runCommand("xmlsec1 --verify --hmackey '" + dir.file("key.bin") + "' '" +
                                          dir.file("signed.xml") + "'",
                                      &out),
              0)
        << out;

    SignCall::Outcome refused = signFile("wider.xml");
    EXPECT_EQ(refused.error, -7);
    EXPECT_NE(refused.message.find("Element has more than the allowed number of attributes: 10000"), std::string::npos)
        << refused.message;
}
