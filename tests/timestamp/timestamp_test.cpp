// The time-stamp operations through the C exports, against the test
// time-stamp authority on 127.0.0.1, whose tokens xmlsec1 signs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include <sys/stat.h>

#include <openssl/sha.h>

#include "Veldoran11.h"
#include "platform/crypt/store.h"
#include "platform/ui/scripted.h"
#include "signer/timestamp/soap_requestor.h"
#include "tests/dialogs/scripted_fixture.h"
#include "tests/support/deadline.h"
#include "tests/support/test_home.h"
#include "tools/testtsa/test_tsa.h"

using namespace testsupport;

namespace {

const std::string kSha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
constexpr long kTotalTimeout = 5;

std::string sha1Of(const std::string& text) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

struct Outcome {
    int error;
    std::string message;
    std::string xml;
    bool hasXml;
    int infoCount;
    CertInfoRecord cert[2];
    TSInfoRecord ts;
    std::string digest() const { return std::string(reinterpret_cast<const char*>(ts.digest), sizeof ts.digest); }
    bool tsEmpty() const {
        static const TSInfoRecord zero{};
        return std::memcmp(&ts, &zero, sizeof ts) == 0;
    }
};

Outcome outcomeOf(ResultRecord r) {
    Outcome o{r.error, r.errorMessage, {}, r.xml != nullptr, r.infoCount, {r.certInfo[0], r.certInfo[1]}, r.tsInfo[0]};
    if (r.xml) o.xml.assign(r.xml, static_cast<size_t>(r.xmlLen));
    // No entry beyond the first is ever written.
    static const TSInfoRecord zero{};
    for (int i = 1; i < 20; ++i) EXPECT_EQ(std::memcmp(&r.tsInfo[i], &zero, sizeof zero), 0);
    FreeString(r.xml);
    return o;
}

PropRecord emptyProp() {
    PropRecord p;
    std::memset(&p, 0, sizeof p);
    return p;
}

Outcome callTimestamp(const std::string& data, const std::string& address, PropRecord p = emptyProp()) {
    p.cFileNames = const_cast<char*>(data.c_str());
    p.references = const_cast<char*>(address.c_str());
    // Every exchange ends within its own time limits; the guard only catches a hang.
    return outcomeOf(testsupport::returnsWithin(std::chrono::seconds(60), [&] { return timestamp(p); }));
}

Outcome callVerifyTimestamp(const std::string& token, const std::string& data, int32_t outputType = 0) {
    PropRecord p = emptyProp();
    p.cFileNames = const_cast<char*>(data.c_str());
    p.xmlNodePaths = const_cast<char*>(token.c_str());
    p.outputType = outputType;
    return outcomeOf(verifyTimestamp(p));
}

class Timestamps : public ScriptedDialogTest {
protected:
    static testpki::Authority* root;
    static testpki::Authority* intermediate;
    static testtsa::TestTsa* tsa;

    static void SetUpTestSuite() {
        root = new testpki::Authority(testpki::Authority::root("/CN=Morvik Test Root/O=Morvik Test/C=SI"));
        intermediate = new testpki::Authority(root->intermediate("/CN=Morvik Test Intermediate/O=Morvik Test/C=SI"));
        tsa = new testtsa::TestTsa(*intermediate, 600);
        veldoran::SoapLimits limits;
        limits.connectTimeoutSeconds = 2;
        limits.totalTimeoutSeconds = kTotalTimeout;
        veldoran::setDefaultSoapLimits(limits);
    }
    static void TearDownTestSuite() {
        veldoran::setDefaultSoapLimits({});
        delete tsa;
        delete intermediate;
        delete root;
    }
    void SetUp() override {
        ScriptedDialogTest::SetUp();
        put("ROOT", root->cert());
        put("CA", intermediate->cert());
    }
    static void put(const char* store, const testpki::Cert& c) {
        morvik::crypt::Store::open(store).addCertificate(morvik::crypt::Certificate::fromBytes(c.der()));
    }
    // The nonce the authority was last sent.
    static std::string sentNonce() {
        std::string r = tsa->lastRequest();
        size_t open = r.find("Nonce>");
        return r.substr(open + 6, r.find('<', open) - open - 6);
    }

    const std::string data = "XML:<invoice>total 10</invoice>";
};

testpki::Authority* Timestamps::root = nullptr;
testpki::Authority* Timestamps::intermediate = nullptr;
testtsa::TestTsa* Timestamps::tsa = nullptr;

}  // namespace

TEST_F(Timestamps, EveryScenarioOfTheAuthorityGivesItsCode) {
    struct Case {
        const char* path;
        int error;
        std::string message;
        bool token;           // the token text is in xml
        int infoCount;
    } cases[] = {
        {"/granted", 1, "", true, 1},
        {"/granted-with-modifications", 1, "", true, 1},
        {"/rejected-signed", -44, "Timestamp request not granted", true, 0},
        {"/rejected", -9, "Could not find <Signature> node", false, 0},
        {"/granted-capital", -44, "Timestamp request not granted", true, 0},
        {"/no-nonce", -58, "Nonce doesn't match", true, 0},
        {"/other-nonce", -58, "Nonce doesn't match", true, 0},
        {"/sha256", -54, "Digest method not supported", true, 1},
        {"/ripemd160", -54, "Digest method not supported", true, 1},
        {"/other-digest", -55, "Digests doesn't match", true, 1},
        {"/long-policy", 1, "", true, 1},
        {"/no-policy", 0, "", true, 0},
        {"/zone-time", -62, "Invalid time-stamp creation time: 2005-03-01T10:20:30+01:00", true, 0},
        {"/no-date", -62, "Invalid time-stamp creation time: 2039-02-29T10:20:30Z", true, 0},
        {"/year-one", -62, "Invalid time-stamp creation time: 0001-01-01T00:00:00Z", true, 0},
        {"/after-2038", 1, "", true, 1},
        {"/soap-fault", 0, "SOAP Fault : ", false, 0},
        {"/http-500", 0, "Time-stamp request failed: the server answered with HTTP status 500", false, 0},
        {"/empty", 0, "Time-stamp request failed: the answer is empty", false, 0},
        {"/not-xml", 0, "Error parsing response message", false, 0},
        {"/huge", 0, "Time-stamp request failed: the answer is larger than 1048576 bytes", false, 0},
        {"/endless", 0, "Time-stamp request failed: no complete answer within 5 seconds", false, 0},
        // verify's chain code: the signer's root is nowhere to be found.
        {"/untrusted", -22, "The certificate or certificate chain is based on an untrusted root", true, 1},
        {"/no-usage", -19, "The certificate is not valid in its proposed usage", true, 1},
        {"/forged", -58, "Nonce doesn't match", true, 0},
        {"/unreferenced", 0, "", true, 0},
        {"/second-signature", 1, "", true, 2},
        {"/namespaces-on-response", 1, "", true, 1},
    };
    // Every token handed out is the signature as it was signed: it verifies
    // alone, whatever a later check found (trust is our verify's part).
    TempDir dir;
    const std::string judge = "xmlsec1 --verify --insecure --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object '" +
                              dir.file("token.xml") + "'";
    std::set<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        covered.insert(c.path);
        Outcome o = callTimestamp(data, tsa->url(c.path));
        EXPECT_EQ(o.error, c.error) << o.message;
        std::string m = c.message;
        EXPECT_EQ(o.message, m);
        EXPECT_EQ(o.hasXml, c.token);
        if (c.token) {
            EXPECT_EQ(o.xml.find("<ds:Signature xmlns:ds="), 0u) << o.xml.substr(0, 200);
            writeFile(dir.file("token.xml"), o.xml);
            std::string out;
            EXPECT_EQ(runCommand(judge, &out), 0) << out << o.xml;
        }
        EXPECT_EQ(o.infoCount, c.infoCount);
        EXPECT_EQ(o.tsEmpty(), c.error != 1 && c.error != -55) << c.path;
        if (c.path == std::string("/after-2038")) {
            EXPECT_EQ(std::string(o.ts.creationTime), "2038-01-20 03:14:08");
        }
    }
    for (const std::string& path : testtsa::TestTsa::scenarioPaths()) EXPECT_EQ(covered.count(path), 1u) << path;
}

TEST_F(Timestamps, GrantedTokenCarriesTheRequestAndVerifiesLater) {
    Outcome o = callTimestamp(data, tsa->url("/granted?x=1#fragment"));
    ASSERT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(o.xml.size(), o.xml.find("</ds:Signature>") + 15);
    EXPECT_EQ(o.infoCount, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.cert[0].certHash), 20), tsa->signer().sha1());
    EXPECT_STREQ(o.cert[0].status, "111X");

    // What the authority was sent: HTTP/1.0, SOAP 1.1, tsa:service holding
    // exactly the digest and a nonce of at least 64 random bits.
    std::string request = tsa->lastRequest();
    EXPECT_EQ(request.find("POST /granted?x=1 HTTP/1.0\r\n"), 0u) << request.substr(0, 60);
    EXPECT_NE(request.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nSOAPAction: \"\"\r\n"), std::string::npos);
    EXPECT_NE(request.find("<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>"
                           "<tsa:service xmlns:tsa=\"urn:Entrust-TSA\"><ts:TimeStampRequest"),
              std::string::npos)
        << request;
    EXPECT_EQ(request.find("Policy"), std::string::npos);
    std::string nonce = sentNonce();
    EXPECT_GE(nonce.size(), 20u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);

    EXPECT_EQ(std::string(o.ts.nonce), nonce);
    EXPECT_EQ(o.digest(), sha1Of("<invoice>total 10</invoice>"));
    EXPECT_EQ(std::string(o.ts.digestAlg), kSha1);
    EXPECT_EQ(std::string(o.ts.policy), "1.3.6.1.4.1.99999.1.1");
    EXPECT_EQ(std::strlen(o.ts.creationTime), 19u);
    EXPECT_EQ(o.ts.creationTime[10], ' ');
    EXPECT_NE(std::string(o.ts.serialNumber), "");

    // Later, against the same data (as text and as a file) and against changed data.
    Outcome same = callVerifyTimestamp("XML:" + o.xml, data);
    EXPECT_EQ(same.error, 1) << same.message;
    EXPECT_EQ(std::memcmp(&same.ts, &o.ts, sizeof o.ts), 0);
    EXPECT_FALSE(same.hasXml);
    TempDir dir;
    writeFile(dir.file("token.xml"), o.xml);
    writeFile(dir.file("invoice.xml"), "<invoice>total 10</invoice>");
    Outcome fromFiles = callVerifyTimestamp(dir.file("token.xml"), dir.file("invoice.xml"));
    EXPECT_EQ(fromFiles.error, 1) << fromFiles.message;
    writeFile(dir.file("invoice.xml"), "<invoice>total 11</invoice>");
    Outcome changed = callVerifyTimestamp(dir.file("token.xml"), dir.file("invoice.xml"));
    EXPECT_EQ(changed.error, -55);
    EXPECT_EQ(changed.message, "Digests doesn't match");
    EXPECT_EQ(std::memcmp(&changed.ts, &o.ts, sizeof o.ts), 0) << "tsInfo[0] stays filled";

    // A changed byte of the token: verify's code, nothing of the information.
    std::string tampered = o.xml;
    tampered.replace(tampered.find("<ts:SerialNumber>") + 17, 1, "9");
    Outcome bad = callVerifyTimestamp("XML:" + tampered, data);
    EXPECT_EQ(bad.error, -12);
    EXPECT_TRUE(bad.tsEmpty());
    // The data's digest is not even computed then: a missing data file changes nothing.
    EXPECT_EQ(callVerifyTimestamp("XML:" + tampered, dir.file("missing")).error, -12);
}

TEST_F(Timestamps, OnlyTheSignedInformationCounts) {
    const std::string digest = sha1Of("<invoice>total 10</invoice>");
    // The forged copy claims this data; the signed information another digest and nonce.
    std::string forged = tsa->token("/forged", digest, "999");
    ASSERT_LT(forged.find("Id=\"Forged\""), forged.find("Id=\"TimeStampInfo-"));
    Outcome o = callVerifyTimestamp("XML:" + forged, data);
    EXPECT_EQ(o.error, -55) << o.message;
    EXPECT_EQ(std::string(o.ts.nonce), "12345");
    EXPECT_NE(o.digest(), digest);

    Outcome unreferenced = callVerifyTimestamp("XML:" + tsa->token("/unreferenced", digest, "999"), data);
    EXPECT_EQ(unreferenced.error, 0);
    EXPECT_EQ(unreferenced.message, "");
    EXPECT_TRUE(unreferenced.tsEmpty());

    // Two signatures: both verified, the information of the first.
    Outcome two = callVerifyTimestamp("XML:" + tsa->token("/second-signature", digest, "999"), data);
    EXPECT_EQ(two.error, 1) << two.message;
    EXPECT_EQ(two.infoCount, 2);
    EXPECT_EQ(std::string(two.ts.nonce), "999");

    // A policy of 60 characters keeps its first 49.
    Outcome longPolicy = callVerifyTimestamp("XML:" + tsa->token("/long-policy", digest, "999"), data);
    EXPECT_EQ(longPolicy.error, 1) << longPolicy.message;
    EXPECT_EQ(std::string(longPolicy.ts.policy), ("1.3.6.1.4.1.99999." + std::string(42, '7')).substr(0, 49));

    Outcome other = callVerifyTimestamp("XML:" + tsa->token("/sha256", digest, "999"), data);
    EXPECT_EQ(other.error, -54);
    EXPECT_TRUE(other.tsEmpty());

    // The signer's usage is required whatever checks the option bits skip.
    std::string noUsage = "XML:" + tsa->token("/no-usage", digest, "999");
    for (int32_t options : {0, OT_SKIP_CHAIN_CHECK | OT_SKIP_TIME_CHECK}) {
        Outcome u = callVerifyTimestamp(noUsage, data, options);
        EXPECT_EQ(u.error, -19) << options;
        EXPECT_TRUE(u.tsEmpty());
    }
}

TEST_F(Timestamps, FailuresBeforeAnythingIsSent) {
    size_t before = tsa->requests().size();
    TempDir dir;
    Outcome unreadable = callTimestamp(dir.file("missing.xml"), tsa->url("/granted"));
    EXPECT_EQ(unreadable.error, -62);
    EXPECT_EQ(unreadable.message,
              "Cannot read input file: cannot open " + dir.file("missing.xml") + ": No such file or directory");
    // Only an absolute http or https URL can be asked; the others say so.
    for (const std::string& address :
         {std::string(), std::string("tsa/stamp"), std::string("/tsa"), std::string("127.0.0.1:1/tsa"),
          std::string("ftp://127.0.0.1/"), std::string("http://"), std::string("https:///tsa"),
          std::string("file:///etc/passwd")}) {
        SCOPED_TRACE(address);
        Outcome refused = callTimestamp(data, address);
        EXPECT_EQ(refused.error, 0);
        EXPECT_EQ(refused.message, "Time-stamp request failed: the address is not an absolute http or https URL");
        EXPECT_FALSE(refused.hasXml);
    }

    // https: the client certificate first; none in "MY" for the description.
    PropRecord described = emptyProp();
    described.infoCount = 1;
    std::memset(described.certInfo[0].certHash, 0x11, 20);
    Outcome notInMy = callTimestamp(data, "HTTPS://127.0.0.1:1/tsa", described);
    EXPECT_EQ(notInMy.error, -3);
    EXPECT_EQ(notInMy.message, "User did not choose certificate");

    // With infoCount 0 the user chooses; cancelling ends it.
    morvik::ui::queueScript([](morvik::ui::DialogDriver& d) {
        EXPECT_EQ(d.text(5016), "Choose certificate to use for SSL");
        d.press(5005);
    });
    Outcome cancelled = callTimestamp(data, "https://127.0.0.1:1/tsa");
    EXPECT_EQ(cancelled.error, -3);

    // A client certificate found, nobody listening: the setup failure.
    testpki::CertProfile client;
    client.subject = "/CN=Ana Novak/O=Morvik Test/C=SI";
    testpki::Cert ana = intermediate->issue(client);
    put("MY", ana);
    std::memcpy(described.certInfo[0].certHash, ana.sha1().data(), 20);
    Outcome https = callTimestamp(data, "https://127.0.0.1:1/tsa", described);
    EXPECT_EQ(https.error, 0);
    EXPECT_EQ(https.message, "An error occurred in XSECURIResolverSSLWin32");
    EXPECT_FALSE(https.hasXml);
    EXPECT_EQ(tsa->requests().size(), before);
}

// A token signed inside a response that declares its namespaces once, on
// ts:TimeStampResponse, with inclusive canonicalisation: written alone it
// keeps those declarations, so it verifies on its own, for us and for
// xmlsec1.
TEST_F(Timestamps, TokenCutFromItsResponseKeepsTheNamespacesItWasSignedWith) {
    TempDir dir;
    root->cert().write(dir.file("root.pem"));
    intermediate->cert().write(dir.file("intermediate.pem"));
    const std::string judge = "xmlsec1 --verify --trusted-pem '" + dir.file("root.pem") + "' --untrusted-pem '" +
                              dir.file("intermediate.pem") +
                              "' --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object ";
    std::string out;
    // The authority's answer as it stands is valid.
    const std::string digest = sha1Of("<invoice>total 10</invoice>");
    writeFile(dir.file("response.xml"), tsa->response("/namespaces-on-response", digest, "999"));
    ASSERT_EQ(runCommand(judge + "'" + dir.file("response.xml") + "'", &out), 0) << out;

    Outcome o = callTimestamp(data, tsa->url("/namespaces-on-response"));
    ASSERT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(o.xml.find("<ds:Signature "), 0u) << o.xml.substr(0, 200);
    EXPECT_EQ(std::string(o.ts.nonce), sentNonce());
    writeFile(dir.file("token.xml"), o.xml);
    EXPECT_EQ(runCommand(judge + "'" + dir.file("token.xml") + "'", &out), 0) << out << o.xml;
    Outcome later = callVerifyTimestamp("XML:" + o.xml, data);
    EXPECT_EQ(later.error, 1) << later.message;
    EXPECT_EQ(std::memcmp(&later.ts, &o.ts, sizeof o.ts), 0);
}

// One fault, one code: a creation time with a time-zone offset is -62 with
// its text, from timestamp and from verifyTimestamp alike.
TEST_F(Timestamps, CreationTimeInAnotherZoneIsOneFault) {
    const std::string expected = "Invalid time-stamp creation time: 2005-03-01T10:20:30+01:00";
    Outcome stamped = callTimestamp(data, tsa->url("/zone-time"));
    EXPECT_EQ(stamped.error, -62);
    EXPECT_EQ(stamped.message, expected);
    ASSERT_TRUE(stamped.hasXml);
    for (const std::string& token : {"XML:" + stamped.xml,
                                     "XML:" + tsa->token("/zone-time", sha1Of("<invoice>total 10</invoice>"), "9")}) {
        Outcome later = callVerifyTimestamp(token, data);
        EXPECT_EQ(later.error, -62);
        EXPECT_EQ(later.message, expected);
        EXPECT_TRUE(later.tsEmpty());
    }
}

// The data file's name is converted once, from the record's code page (or
// UTF-8 when the caller says so) to the file system's: the file named is
// the file stamped, never one whose name is the text converted twice. A
// name that is no regular file is -62 with its name.
TEST_F(Timestamps, DataFileNameIsConvertedOnce) {
    TempDir dir;
    const std::string utf8Name = dir.file("ra\xC4\x8Dun.txt");       // as the file system holds it
    const std::string ansiName = dir.file("ra\xE8un.txt");            // the same name in windows-1250
    const std::string twiceName = dir.file("ra\xC3\x84\xC5\xA4un.txt");  // its UTF-8 read as windows-1250 again
    writeFile(utf8Name, "the invoice");
    writeFile(twiceName, "another file");
    const std::string token = [&] {
        Outcome o = callTimestamp(ansiName, tsa->url("/granted"));
        EXPECT_EQ(o.error, 1) << o.message;
        EXPECT_EQ(o.digest(), sha1Of("the invoice"));
        return "XML:" + o.xml;
    }();
    EXPECT_EQ(callVerifyTimestamp(token, ansiName).error, 1);
    EXPECT_EQ(callVerifyTimestamp(token, utf8Name, OT_UTF8_FILE_NAMES).error, 1);
    // The UTF-8 bytes without the UTF-8 bit are windows-1250 text: the other file.
    EXPECT_EQ(callVerifyTimestamp(token, utf8Name).error, -55);
    EXPECT_EQ(callVerifyTimestamp(token, twiceName, OT_UTF8_FILE_NAMES).error, -55);

    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;  // in the record's code page
        std::string reason;
    } cases[] = {
        {dir.file("ni ra\xE8una.txt"), "No such file or directory"},
        {dir.path(), "Is a directory"},
        {dir.file("fifo"), "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = "Cannot read input file: cannot open " + c.name + ": " + c.reason;
        size_t before = tsa->requests().size();
        Outcome stamped = callTimestamp(c.name, tsa->url("/granted"));
        EXPECT_EQ(stamped.error, -62);
        EXPECT_EQ(stamped.message, expected);
        EXPECT_EQ(tsa->requests().size(), before);
        Outcome later = callVerifyTimestamp(token, c.name);
        EXPECT_EQ(later.error, -62);
        EXPECT_EQ(later.message, expected);
    }
}
