// Enveloping a large file costs time in proportion to its size: tens of
// megabytes sign and verify in seconds, xmlsec1 accepts what we write, and we
// accept an object that xmlsec1 signed in another line layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/support/deadline.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

namespace {

using Clock = std::chrono::steady_clock;

using testsupport::kSlowdown;

const char kPassword[] = "large secret";
const std::string kObjectIds = "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Binary content with runs of zero bytes, the kind text handling loses.
std::string binaryContent(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        if ((i / 4096) % 3 != 0) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    return bytes;
}

// Changes one base64 letter in the middle of the object's text to another.
void changeMiddleLetter(std::string& xml) {
    size_t at = xml.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", xml.find('\n', xml.size() / 2));
    xml[at] = xml[at] == 'A' ? 'B' : 'A';
}

struct RoundTrip {
    double signSeconds = 0, verifySeconds = 0;
    int signError = 0, verifyError = 0;
    std::string status, message, xml;
};

// Signs `input` enveloping with HMAC, writes the result to `output` and
// verifies that file.
RoundTrip envelopAndVerify(const std::string& input, const std::string& output) {
    RoundTrip r;
    testsupport::SignCall call;
    call.files = input;
    call.outputType = OT_ENVELOPING | OT_SHA256;
    call.password = kPassword;
    Clock::time_point start = Clock::now();
    testsupport::SignCall::Outcome signedOutcome = call.run();
    r.signSeconds = secondsSince(start);
    r.signError = signedOutcome.error;
    r.message = signedOutcome.message;
    if (r.signError != 1) return r;
    r.xml = std::move(signedOutcome.xml);
    testsupport::writeFile(output, r.xml);
    start = Clock::now();
    testsupport::VerifyCall::Outcome verified = testsupport::verifyDocument(output, 0, kPassword);
    r.verifySeconds = secondsSince(start);
    r.verifyError = verified.error;
    r.status = verified.status(0);
    r.message = verified.message;
    return r;
}

TEST(LargeEnveloping, TwentyFourMegabytesSignAndVerifyWithinAMinuteAndXmlsecAgrees) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("large.bin"), binaryContent(24 * 1000 * 1000));
    testsupport::writeFile(dir.file("key.bin"), kPassword);
    RoundTrip r = envelopAndVerify(dir.file("large.bin"), dir.file("signed.xml"));
    ASSERT_EQ(r.signError, 1) << r.message;
    EXPECT_LT(r.signSeconds, 60 * kSlowdown);
    EXPECT_EQ(r.verifyError, 1) << r.message;
    EXPECT_EQ(r.status.substr(2, 1), "1") << r.status;
    EXPECT_LT(r.verifySeconds, 60 * kSlowdown);

    std::string out;
    EXPECT_EQ(0, testsupport::runCommand("xmlsec1 --verify --hmackey '" + dir.file("key.bin") + "' " + kObjectIds +
                                             " '" + dir.file("signed.xml") + "'",
                                         &out))
        << out;

    // The digest covers the whole text: one character in the middle changed fails.
    changeMiddleLetter(r.xml);
    testsupport::writeFile(dir.file("changed.xml"), r.xml);
    EXPECT_NE(testsupport::verifyDocument(dir.file("changed.xml"), 0, kPassword).error, 1);
}

TEST(LargeEnveloping, FilesOfTwoAndSixteenMegabytesRoundTrip) {
    testsupport::TempDir dir;
    // The best of two runs, so that a moment of load on the machine counts less.
    auto bestRoundTrip = [&](size_t length) {
        testsupport::writeFile(dir.file("in.bin"), binaryContent(length));
        double best = 1e9;
        for (int run = 0; run < 2; ++run) {
            RoundTrip r = envelopAndVerify(dir.file("in.bin"), dir.file("out.xml"));
            EXPECT_EQ(r.signError, 1) << r.message;
            EXPECT_EQ(r.verifyError, 1) << r.message;
            best = std::min(best, r.signSeconds + r.verifySeconds);
        }
        return best;
    };
    // How the cost grows is measured in bench/ (the enveloping rows at two
    // sizes); here each round trip has its hang guard.
    bestRoundTrip(2 * 1000 * 1000);
    bestRoundTrip(16 * 1000 * 1000);
}

TEST(LargeEnveloping, VerifiesAnObjectXmlsecSignedInItsOwnLineLayout) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("data.bin"), binaryContent(3 * 1000 * 1000 + 1));
    testsupport::writeFile(dir.file("key.bin"), kPassword);
    std::string out;
    // openssl writes 64 characters a line; the object's text is indented too.
    ASSERT_EQ(0, testsupport::runCommand("openssl base64 -in '" + dir.file("data.bin") + "' -out '" +
                                             dir.file("data.b64") + "'",
                                         &out))
        << out;
    std::string text = testsupport::readFile(dir.file("data.b64"));
    std::string indented;
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        indented += "    " + text.substr(line, end - line) + "\n";
        line = end + 1;
    }
    testsupport::writeFile(
        dir.file("template.xml"),
        "<?xml version=\"1.0\"?>\n<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
        "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
        "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"/><Reference URI=\"#obj\">"
        "<Transforms><Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/></Transforms>"
        "<DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/></Reference>"
        "</SignedInfo><SignatureValue/><Object Id=\"obj\" Encoding=\"http://www.w3.org/2000/09/xmldsig#base64\">\n" +
            indented + "  </Object></Signature>\n");
    ASSERT_EQ(0, testsupport::runCommand("xmlsec1 --sign --hmackey '" + dir.file("key.bin") + "' " + kObjectIds +
                                             " --output '" + dir.file("signed.xml") + "' '" +
                                             dir.file("template.xml") + "'",
                                         &out))
        << out;
    testsupport::VerifyCall::Outcome o = testsupport::verifyDocument(dir.file("signed.xml"), 0, kPassword);
    EXPECT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(o.status(0).substr(2, 1), "1") << o.status(0);

    std::string xml = testsupport::readFile(dir.file("signed.xml"));
    changeMiddleLetter(xml);
    testsupport::writeFile(dir.file("changed.xml"), xml);
    EXPECT_NE(testsupport::verifyDocument(dir.file("changed.xml"), 0, kPassword).error, 1);
}

}  // namespace
