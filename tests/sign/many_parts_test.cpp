// One signature over many parts: thousands of elements named by node paths,
// thousands of small files in one enveloping signature. Each round trip runs
// in a child process guarded only against a hang; what was signed verifies
// and one changed part is refused. (Their speed is measured in bench/.)
#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_run.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using testsupport::runInChild;
using testsupport::SignCall;
using testsupport::verifyDocument;

namespace {

const std::string kKey = "many parts secret";
constexpr double kHangGuardSeconds = 300;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Signs in a child process and reports "references N, verify CODE STATUS,
// changed CODE": the second verification after `change` is replaced by `by`
// in the signed text.
testsupport::ChildOutcome signAndVerifyInChild(const SignCall& call, const std::string& change,
                                               const std::string& by) {
    return runInChild(
        [&] {
            SignCall::Outcome s = call.run();
            if (s.error != 1) return "sign " + std::to_string(s.error) + " " + s.message;
            std::string report = "references " + std::to_string(occurrences(s.xml, "<ds:Reference "));
            testsupport::VerifyCall::Outcome v = verifyDocument("XML:" + s.xml, 0, kKey);
            report += ", verify " + std::to_string(v.error) + " " + v.status(0);
            const size_t at = s.xml.find(change);
            if (at == std::string::npos) return report + ", nothing to change";
            s.xml.replace(at, change.size(), by);
            return report + ", changed " + std::to_string(verifyDocument("XML:" + s.xml, 0, kKey).error);
        },
        kHangGuardSeconds);
}

}  // namespace

TEST(ManyParts, TenThousandElementsByNodePathsSignAndVerify) {
#ifdef VELDORAN_SLOW_BUILD
    // A quarter under the sanitizers, whose instrumented walk of each path
    // would take minutes on a busy machine.
    constexpr int kElements = 2500;
#else
    constexpr int kElements = 10000;
#endif
    SignCall call;
    call.files = "XML:<doc>\n";
    for (int i = 0; i < kElements; ++i) {
        call.files += "<item>part " + std::to_string(i) + "</item>\n";
        call.paths += std::to_string(i) + ";X;";
    }
    call.files += "</doc>";
    call.outputType = OT_DETACHED;
    call.password = kKey;
    testsupport::ChildOutcome o = signAndVerifyInChild(call, "part 2345<", "part 2346<");
    EXPECT_TRUE(o.exited) << o.describe();
    EXPECT_EQ(o.report, "references " + std::to_string(kElements) + ", verify 1 XX1X, changed -12") << o.describe();
}

TEST(ManyParts, ThreeThousandSmallFilesInOneEnvelopingSignature) {
    constexpr int kFiles = 3000;
    testsupport::TempDir dir;
    SignCall call;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = dir.file("f" + std::to_string(i) + ".txt");
        testsupport::writeFile(name, "small file " + std::to_string(i) + "\n");
        call.files += name + ";";
    }
    call.outputType = OT_ENVELOPING;
    call.password = kKey;
    // "small file 2999\n" in base64, then "small file 2998\n".
    testsupport::ChildOutcome o = signAndVerifyInChild(call, "c21hbGwgZmlsZSAyOTk5Cg==", "c21hbGwgZmlsZSAyOTk4Cg==");
    EXPECT_TRUE(o.exited) << o.describe();
    EXPECT_EQ(o.report, "references 3000, verify 1 XX1X, changed -12") << o.describe();
}
