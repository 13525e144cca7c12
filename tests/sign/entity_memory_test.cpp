// Memory per entity: a small document whose entities expand to millions of
// characters, within the bounds, costs a small multiple of what it expands
// to on every road that parses it. Each call runs in a child process, whose
// peak resident memory is its own.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/child_run.h"
#include "tests/support/crypt_call.h"
#include "tests/support/hostile_xml.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using testsupport::repeatedText;

namespace {

// Four levels of ten references each, nine at the top: 9,999 expansions,
// the count bound's 10,000 not reached, and 9,000 copies of a 733-character
// text: 6.6 million characters from about 1 KB.
std::string expandingDocument(size_t characters = 733) {
    std::string doctype = "<!DOCTYPE r [<!ENTITY a \"" + std::string(characters, 'x') + "\">";
    doctype += "<!ENTITY b \"" + repeatedText("&a;", 10) + "\">";
    doctype += "<!ENTITY c \"" + repeatedText("&b;", 10) + "\">";
    doctype += "<!ENTITY d \"" + repeatedText("&c;", 10) + "\">]>";
    return doctype + "<r><p>" + repeatedText("&d;", 9) + "</p></r>";
}

constexpr size_t kExpandedCharacters = 9000 * 733;

}  // namespace

// Each road reads the same shape twice: once with one character in the
// innermost entity, once with 733. What the second costs beyond the first
// is what the expanded text costs.
TEST(EntityMemory, ExpandedTextCostsASmallMultipleOfItselfOnEveryRoad) {
    struct Signed {
        int error;
        std::string xml;
    };
    // The signed document keeps its DTD and references: verifying it reads
    // them again.
    const auto signedDocument = [](const std::string& document) {
        testsupport::SignCall call;
        call.files = "XML:" + document;
        call.outputType = OT_ENVELOPED;
        call.paths = "X;";
        const testsupport::SignCall::Outcome o = call.run();
        return Signed{o.error, o.xml};
    };
    struct Road {
        const char* what;
        std::function<std::string(const std::string&)> call;
        int code;
    } roads[] = {
        {"sign", [&](const std::string& document) { return std::to_string(signedDocument(document).error); }, 1},
        {"verify",
         [&](const std::string& document) {
             const Signed s = signedDocument(document);
             if (s.error != 1) return "sign " + std::to_string(s.error);
             return std::to_string(testsupport::verifyDocument("XML:" + s.xml, 0, "secret").error);
         },
         1},
        {"decrypt",
         [](const std::string& document) {
             testsupport::CryptCall call;
             call.files = "XML:" + document;
             return std::to_string(call.decrypt().error);
         },
         -53},
    };
    const std::string small = expandingDocument(1), large = expandingDocument();
    ASSERT_LT(large.size(), 1200u);
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        const testsupport::ChildOutcome base = testsupport::measureInChild([&] { return road.call(small); }, 120);
        const testsupport::ChildOutcome o = testsupport::measureInChild([&] { return road.call(large); }, 120);
        ASSERT_TRUE(base.exited && o.exited) << base.describe() << "\n" << o.describe();
        EXPECT_EQ(base.report, std::to_string(road.code)) << base.describe();
        EXPECT_EQ(o.report, std::to_string(road.code)) << o.describe();
#ifndef VELDORAN_SLOW_BUILD
        // The expanded text takes two bytes a character in the tree.
        EXPECT_LT(o.grownKilobytes() - base.grownKilobytes(), long(6 * kExpandedCharacters / 1024))
            << base.describe() << "\n" << o.describe();
#endif
    }
}
