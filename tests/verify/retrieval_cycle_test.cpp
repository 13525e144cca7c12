// RetrievalMethods that lead back to themselves, on every road that loads a
// KeyInfo: each call runs in a child process, so a crash fails the row
// instead of the test program; each must end with its road's code and a
// text that names the fault, quickly, and a RetrievalMethod that leads
// nowhere twice is still taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Veldoran11.h"
#include "tests/support/child_run.h"
#include "tests/support/test_home.h"

using namespace testsupport;

namespace {

const std::string kDsig = "http://www.w3.org/2000/09/xmldsig#";
const std::string kXenc = "http://www.w3.org/2001/04/xmlenc#";

// An EncryptedKey whose KeyInfo retrieves `target`.
std::string encryptedKey(const std::string& id, const std::string& target) {
    // Each key holds a RetrievalMethod of type EncryptedKey that points at `target`, plus a fixed
    // cipher value. Chaining keys by their Ids is how the loops and chains below are built.
    return "<xenc:EncryptedKey xmlns:xenc=\"" + kXenc + "\" Id=\"" + id + "\"><xenc:EncryptionMethod Algorithm=\"" + kXenc +
           "rsa-1_5\"/><ds:KeyInfo><ds:RetrievalMethod URI=\"" + target + "\" Type=\"" + kXenc +
           "EncryptedKey\"/></ds:KeyInfo><xenc:CipherData><xenc:CipherValue>AAAA</xenc:CipherValue></xenc:CipherData>"
           "</xenc:EncryptedKey>";
}

// The KeyInfo contents of each shape.
struct Shape {
    const char* what;
    std::string keys;
    bool refused;
};

// Four shapes must be refused: a key that retrieves itself (plainly and by xpointer), two keys
// that retrieve each other, and 13 keys k0 to k12 linked by 12 retrievals. The last shape follows
// one retrieval to a key whose own target is missing, and it must not be refused.
const Shape kShapes[] = {
    {"retrieves itself", encryptedKey("k1", "#k1"), true},
    {"retrieves itself by xpointer", encryptedKey("k1", "#xpointer(id('k1'))"), true},
    {"two retrieve each other", encryptedKey("k1", "#k2") + encryptedKey("k2", "#k1"), true},
    {"a chain longer than the bound",
     [] {
         std::string keys;
         for (int i = 0; i < 12; ++i) keys += encryptedKey("k" + std::to_string(i), "#k" + std::to_string(i + 1));
         return keys + encryptedKey("k12", "#none");
     }(),
     true},
    {"retrieves what retrieves nothing", encryptedKey("k1", "#k2") + encryptedKey("k2", "#none"), false},
};

// The Id declared as an ID, as the hostile documents do.
const std::string kDoctype = "<!DOCTYPE doc [<!ATTLIST xenc:EncryptedKey Id ID #IMPLIED>]>";

// The digest and signature value are fixed text, not computed, so the rows judge only how each
// road handles the KeyInfo.
std::string signature(const std::string& keys) {
    return "<ds:Signature xmlns:ds=\"" + kDsig + "\"><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\""
           "http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/><ds:SignatureMethod Algorithm=\"" + kDsig +
           "hmac-sha1\"/><ds:Reference URI=\"#d\"><ds:DigestMethod Algorithm=\"" + kDsig +
           "sha1\"/><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo><ds:SignatureValue>AAAA"
           "</ds:SignatureValue><ds:KeyInfo>" + keys + "</ds:KeyInfo></ds:Signature>";
}

// The DOCTYPE makes each key's Id attribute an ID, which is what lets "#k1" and id('k1') resolve
// to the keys.
std::string signedDocument(const std::string& keys) {
    return kDoctype + "<doc><data Id=\"d\">total 10</data>" + signature(keys) + "</doc>";
}

std::string encryptedDocument(const std::string& keys) {
    return kDoctype + "<doc><xenc:EncryptedData xmlns:xenc=\"" + kXenc + "\" xmlns:ds=\"" + kDsig +
           "\" Type=\"" + kXenc + "Element\"><xenc:EncryptionMethod Algorithm=\"" + kXenc +
           "aes128-cbc\"/><ds:KeyInfo>" + keys + "</ds:KeyInfo><xenc:CipherData><xenc:CipherValue>AAAA"
           "</xenc:CipherValue></xenc:CipherData></xenc:EncryptedData></doc>";
}

// Packs the result as "code|message" for the child's report. The result's xml is released with
// FreeString before the text is returned.
std::string outcome(const ResultRecord& r) {
    std::string text = std::to_string(r.error) + "|" + r.errorMessage;
    FreeString(r.xml);
    return text;
}

// `call` runs inside the child and returns that packed text, built from the shape's keys and,
// where the road needs files, from `dir`.
struct Road {
    const char* name;
    int code;  // the road's code for a fault of the security library's input
    std::string (*call)(const Shape& shape, const TempDir& dir);
};

const Road kRoads[] = {
    {"verify", -10,
     [](const Shape& s, const TempDir&) {
         std::string input = "XML:" + signedDocument(s.keys);
         PropRecord p;
         // Zeroing the record leaves every field the road does not set at 0 or null. The input
         // string and the password are locals that outlive the call.
         std::memset(&p, 0, sizeof p);
         p.cFileNames = input.data();
         p.hmacPassword = const_cast<char*>("secret");
         return outcome(verify(p));
     }},
    {"sign a template", -6,
     [](const Shape& s, const TempDir&) {
         std::string input = "XML:" + signedDocument(s.keys);
         PropRecord p;
         std::memset(&p, 0, sizeof p);
         p.cFileNames = input.data();
         // OT_SIGN_TEMPLATE sends the same document, with its RetrievalMethods, through the sign
         // road as a template.
         p.outputType = OT_SIGN_TEMPLATE;
         p.hmacPassword = const_cast<char*>("secret");
         return outcome(sign(p));
     }},
    {"decrypt", -50,
     [](const Shape& s, const TempDir&) {
         std::string input = "XML:" + encryptedDocument(s.keys);
         PropRecord p;
         std::memset(&p, 0, sizeof p);
         p.cFileNames = input.data();
         return outcome(decrypt(p));
     }},
    {"verify a stored time-stamp token", -10,
     [](const Shape& s, const TempDir& dir) {
         // This road reads the data and the token from files in the shared directory. Each row
         // overwrites both files before the call.
         writeFile(dir.file("data.txt"), "total 10");
         writeFile(dir.file("token.xml"), signedDocument(s.keys));
         std::string data = dir.file("data.txt"), token = dir.file("token.xml");
         PropRecord p;
         std::memset(&p, 0, sizeof p);
         p.cFileNames = data.data();
         p.xmlNodePaths = token.data();
         return outcome(verifyTimestamp(p));
     }},
};

}  // namespace

TEST(RetrievalCycles, EveryRoadRefusesThemWithoutCrashing) {
    TempDir dir;
    for (const Road& road : kRoads) {
        for (const Shape& shape : kShapes) {
            SCOPED_TRACE(std::string(road.name) + ": " + shape.what);
            // Each call runs in a child with a limit of 60. A crash or an overrun then shows in
            // the outcome (exited, signal) instead of ending the test program.
            ChildOutcome o = runInChild([&] { return road.call(shape, dir); }, 60);
            ASSERT_TRUE(o.exited) << o.describe();
            EXPECT_EQ(o.signal, 0);
            // The code is the text before the first bar and the message is everything after it, so
            // a bar inside the message does not split it.
            const size_t bar = o.report.find('|');
            ASSERT_NE(bar, std::string::npos) << o.report;
            const std::string message = o.report.substr(bar + 1);
            // Refused shapes must give the road's own code and a message that starts with the
            // prefix. The chain that ends at a missing target only has to avoid any refusal text,
            // whatever its code.
            if (shape.refused) {
                EXPECT_EQ(o.report.substr(0, bar), std::to_string(road.code)) << o.report;
                EXPECT_EQ(message.find("RetrievalMethod refused: "), 0u) << o.report;
            } else {
                EXPECT_EQ(message.find("RetrievalMethod refused"), std::string::npos) << o.report;
            }
        }
    }
}
