// Entities that expand to elements, on the sign and verify roads: each call
// runs in a child process and must end with its code, never a signal; what
// is signed verifies, and a forged signature is refused.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_run.h"
#include "tests/support/sign_call.h"
#include "tests/support/verify_call.h"

using testsupport::runInChild;
using testsupport::SignCall;
using testsupport::verifyDocument;

namespace {

const std::string kKey = "entity secret";
const int32_t kVerifyOptions = OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;

// Elements inside entity expansions, at several depths and beside the
// signed element.
const char* const kDocuments[] = {
    "<!DOCTYPE r [<!ENTITY m \"<e/>\">]><r><s><t>&m;</t></s></r>",
    "<!DOCTYPE r [<!ENTITY m \"<e Id='x'><f/></e>\"><!ENTITY n \"text &m; <g>&m;</g>\">]>"
    "<r><s><t>&n;</t><u/></s><v>&m;</v></r>",
};

// The signed result and its verification code, as one line of text.
std::string signAndVerify(const char* document, int32_t outputType, const char* paths) {
    SignCall call;
    call.files = std::string("XML:") + document;
    call.outputType = outputType;
    call.paths = paths;
    call.password = kKey;
    SignCall::Outcome o = call.run();
    if (o.error != 1) return "sign " + std::to_string(o.error) + " " + o.message;
    testsupport::VerifyCall::Outcome v = verifyDocument("XML:" + o.xml, kVerifyOptions, kKey);
    return "sign 1 verify " + std::to_string(v.error) + " " + v.message;
}

}  // namespace

TEST(EntityElements, SignAndVerifyEndWithTheirCodes) {
    struct Road {
        const char* what;
        int32_t outputType;
        const char* paths;
    } roads[] = {
        {"detached", OT_DETACHED, "0;X;"},
        {"enveloped", OT_ENVELOPED, "0;X;"},
        {"enveloped, whole document", OT_ENVELOPED, "X;"},
        {"detached, the parent of the reference", OT_DETACHED, "0;0;X;"},
    };
    for (const char* document : kDocuments) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.what) + ": " + document);
            testsupport::ChildOutcome o =
                runInChild([&] { return signAndVerify(document, road.outputType, road.paths); }, 60);
            EXPECT_TRUE(o.exited) << o.describe();
            EXPECT_EQ(o.report.rfind("sign 1 verify 1 ", 0), 0u) << o.describe();
        }
    }
}

TEST(EntityElements, AForgedSignatureIsRefusedWithoutASignal) {
    // A reference by Id and elements from entities: no key is needed to get here.
    const std::string forged =
        "<!DOCTYPE r [<!ENTITY m \"<e/>\">]><r><s><t>&m;</t></s><d Id=\"d\">x</d>"
        "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
        "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
        "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#hmac-sha1\"/>"
        "<Reference URI=\"#d\"><DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
        "<DigestValue>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</DigestValue></Reference></SignedInfo>"
        "<SignatureValue>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</SignatureValue></Signature></r>";
    testsupport::ChildOutcome o = runInChild(
        [&] { return std::to_string(verifyDocument("XML:" + forged, kVerifyOptions, kKey).error); }, 60);
    EXPECT_TRUE(o.exited) << o.describe();
    EXPECT_EQ(o.report, "-12") << o.describe();
}
