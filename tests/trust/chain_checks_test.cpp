// The certificate record and the trust checks: real chains of the test PKI
// in a temporary store root, and a scripted chain engine for the statuses
// no real chain produces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>

#include "platform/base/paths.h"
#include "platform/crypt/chain.h"
#include "platform/crypt/store.h"
#include "signer/dialogs/status_dialogs.h"
#include "signer/engine/cert_checks.h"
#include "signer/engine/records.h"
#include "tests/support/pki_suite.h"
#include "tests/support/test_home.h"
#include "tools/testpki/http_server.h"
#include "tools/testpki/testpki.h"

using namespace veldoran;
using morvik::crypt::Certificate;
using morvik::crypt::ChainStatus;
using morvik::crypt::Store;
namespace mc = morvik::crypt;

namespace {

// Wraps the DER bytes of a test PKI certificate in the library's Certificate, so each case checks
// exactly the certificate the PKI issued.
Certificate cert(const testpki::Cert& c) { return Certificate::fromBytes(c.der()); }

// A per-user root of its own for one row of a table.
struct FreshHome {
    // A temporary directory that lives as long as the struct and serves as this row's per-user
    // root.
    testsupport::TempDir dir;
    // Overwrites MORVIK_HOME before any store is opened, so this row's stores start empty and
    // never see another row's certificates.
    FreshHome() { setenv("MORVIK_HOME", dir.path().c_str(), 1); }
    // A file where the store's directory should be: the store cannot be opened.
    void block(const std::string& store) {
        // The stores directory must exist before the blocking file can be written into it.
        morvik::base::makeDirectories(dir.path() + "/stores");
        // A plain file sits where the named store's directory would be, so opening that store
        // fails; the failing-store rows rely on this to get -27 for CA and -28 for ROOT.
        testsupport::writeFile(dir.path() + "/stores/" + store, "not a store");
    }
};

// Counts the requests and passes them to the real engine.
struct CountingEngine : mc::ChainEngine {
    // The real store-backed engine builds every chain, so results match a run without the counter.
    mc::StoreChainEngine real;
    int calls = 0;
    // Counts every request, including each repeated revocation pass, and returns the real answer
    // unchanged.
    ChainStatus getChain(const Certificate& c, uint32_t flags) override {
        ++calls;
        return real.getChain(c, flags);
    }
};

// Answers from a script; the last answer repeats.
struct ScriptedEngine : mc::ChainEngine {
    // Must hold at least one answer before the first request, because front() is read without
    // checking for an empty deque.
    std::deque<ChainStatus> answers;
    int calls = 0;
    // The certificate and flags are ignored, so answers are handed out strictly in request order,
    // whichever pass asks.
    ChainStatus getChain(const Certificate&, uint32_t) override {
        ++calls;
        ChainStatus s = answers.front();
        // The last answer is never popped, so one entry can serve any number of requests. For
        // example, {answer(0), answer(0x1000040)} answers the certificate's chain and then all
        // nine repeated passes.
        if (answers.size() > 1) answers.pop_front();
        return s;
    }
};

// Swaps in an engine for one scope and restores the previous one on destruction, so a row's
// scripted engine never outlives that row.
struct EngineScope {
    // setChainEngine returns the engine it replaced, and the destructor puts that value back.
    explicit EngineScope(mc::ChainEngine* e) : before(mc::setChainEngine(e)) {}
    ~EngineScope() { mc::setChainEngine(before); }
    mc::ChainEngine* before;
};

// A chain answer whose first field is true and whose second carries the given status bits.
ChainStatus answer(uint32_t bits) { return {true, bits}; }
// A chain answer whose first field is false; the tables pair it with -15, "The chain could not be
// created".
const ChainStatus kNoChain = {false, 0};

// The fixture gives its static helpers the shared pki and server members from PkiSuite: the
// certificates, the lists and the distribution point.
struct Checks : testsupport::PkiSuite {
    // Reopens the named store under whatever per-user root is current at the call, so it must run
    // after that row's FreshHome is constructed.
    static void put(const char* store, const testpki::Cert& c) { Store::open(store).addCertificate(cert(c)); }
    // Puts the root in ROOT and the intermediate in CA, the layout the clean rows expect to verify
    // with code 1.
    static void trustChain() {
        put("ROOT", pki->root.cert());
        put("CA", pki->intermediate.cert());
    }
    // Uses AddDisposition::Always and asserts Added, so a later revocation pass finds this list in
    // CA without downloading it.
    static void storeCrl(const testpki::Crl& crl) {
        ASSERT_EQ(mc::AddResult::Added, Store::open("CA").addCrl(mc::Crl::fromBytes(crl.der()),
                                                                    mc::AddDisposition::Always));
    }
};

// Each row builds its own stores and runs the whole status check, then compares the code, the four
// status characters, and the window's three text lines with their icons.
TEST_F(Checks, RealChainsGiveTheirCodesAndStatusCharacters) {
    std::string tampered = pki->rsaLeaf.der();
    // The certificate still parses after one flipped bit but no longer verifies, so its row
    // expects -18.
    tampered[tampered.size() - 8] ^= 0x01;  // inside the signature value
    struct Case {
        const char* name;
        std::function<void()> setUp;
        Certificate certificate;
        // These option bits are passed as they are and also, through hasOption, as the revocation
        // flag.
        int32_t outputType;
        int16_t code;
        const char* status;
        int firstLine;  // the window's first text: 128 valid, 129 not
    } cases[] = {
        {"good chain", trustChain, cert(pki->rsaLeaf), 0, 1, "11XX", 128},
        {"good DSA leaf", trustChain, cert(pki->dsaLeaf), 0, 1, "11XX", 128},
        {"not revoked, list fetched", [] { trustChain(); server->serve("/int.crl", pki->currentCrl.der()); },
         cert(pki->rsaLeaf), OT_CHECK_REVOCATION, 1, "11X1", 128},
        {"revoked, list in CA", [] { trustChain(); storeCrl(pki->currentCrl); }, cert(pki->revokedLeaf),
         OT_CHECK_REVOCATION, -30, "11X0", 128},
        {"untrusted root", [] { put("CA", pki->root.cert()); put("CA", pki->intermediate.cert()); },
         cert(pki->rsaLeaf), OT_CHECK_REVOCATION, -20, "10XX", 128},
        {"missing intermediate", [] { put("ROOT", pki->root.cert()); }, cert(pki->rsaLeaf), OT_CHECK_REVOCATION, -22,
         "10XX", 128},
        {"intermediate from MY", [] { put("ROOT", pki->root.cert()); put("MY", pki->intermediate.cert()); },
         cert(pki->rsaLeaf), 0, 1, "11XX", 128},
        {"expired leaf", trustChain, cert(pki->expiredLeaf), 0, -16, "01XX", 129},
        {"not yet valid leaf", trustChain, cert(pki->notYetValidLeaf), 0, -16, "01XX", 129},
        {"bad signature", trustChain, Certificate::fromBytes(tampered), OT_CHECK_REVOCATION, -18, "10XX", 128},
        {"time check skipped", trustChain, cert(pki->expiredLeaf), OT_SKIP_TIME_CHECK, -16, "X1XX", 130},
    };
    // Every row constructs a new FreshHome, so certificates stored by one row never reach the
    // next.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FreshHome home;
        // setUp runs after FreshHome so its puts land in this row's root.
        k.setUp();
        // Taken before the check, so the comparison below counts only downloads made by this row.
        size_t requestsBefore = server->requests().size();
        ResultRecord result = newResultRecord(true);
        // Four placeholders plus the terminator; any position the check does not set stays 'X'.
        char status[6] = "XXXX";
        CStatusSigDlg window;
        std::string holder;
        // The revocation flag comes from the same output type, so only rows with
        // OT_CHECK_REVOCATION ask for the revocation pass.
        checkCertificateStatus(result, status, window, k.certificate, hasOption(k.outputType, OT_CHECK_REVOCATION),
                               k.outputType, holder);
        EXPECT_EQ(k.code, result.error);
        EXPECT_STREQ(k.status, status);
        EXPECT_EQ(loadString(k.firstLine), window.lines[0].text);
        // The icon follows the string id: 128 gives icon 0, 129 gives 1, and the skipped-time
        // row's 130 gives 2.
        EXPECT_EQ(k.firstLine - 128, window.lines[0].icon);
        // A '1' in the chain position picks string 131; '0' or 'X' picks 132.
        int chainLine = status[1] == '1' ? 131 : 132;
        EXPECT_EQ(loadString(chainLine), window.lines[1].text);
        // The revocation character picks the line: '1' gives 134 with icon 0, '0' gives 135 with
        // icon 1, and 'X' gives 136 with icon 2. For example, the revoked row "11X0" expects 135
        // and icon 1.
        int revocationLine = status[3] == '1' ? 134 : status[3] == '0' ? 135 : 136;
        EXPECT_EQ(loadString(revocationLine), window.lines[2].text);
        EXPECT_EQ(revocationLine - 134, window.lines[2].icon);
        // A chain fault that ends the check tries no list.
        if (k.code == -20 || k.code == -22 || k.code == -18) {
            EXPECT_EQ(requestsBefore, server->requests().size());
        }
    }
}

TEST_F(Checks, AStaleListIsAskedNineTimesThenRecorded) {
    trustChain();
    storeCrl(pki->staleCrl);
    // The list in CA and the served list are the same stale one, so refetching never yields a
    // newer list.
    server->serve("/int.crl", pki->staleCrl.der());  // the distribution point has nothing newer
    // Chains are still built for real; the counter only records how many requests the check makes.
    CountingEngine engine;
    EngineScope scope(&engine);
    ResultRecord result = newResultRecord(true);
    char status[6] = "XXXX";
    std::string holder;
    checkCertificateChain(result, cert(pki->rsaLeaf), status, true, holder);
    EXPECT_EQ(-48, result.error);
    EXPECT_STREQ("Revocation status is unknown or certificate revocation was checked offline", result.errorMessage);
    EXPECT_STREQ("X1XX", status);
    // One request for the certificate's own chain, then nine revocation passes before -48 is
    // recorded.
    EXPECT_EQ(1 + 9, engine.calls);
    // The holder ends up with the DER of the stale list the passes worked from.
    EXPECT_EQ(pki->staleCrl.der(), holder);
}

TEST_F(Checks, NoListAnywhereEndsTheRevocationPass) {
    trustChain();
    // Its URL is taken while the server runs, so the leaf carries a real address that is stopped
    // before the check.
    testpki::HttpServer closed;
    testpki::CertProfile profile;
    profile.subject = "/CN=Unreachable/O=Morvik Test";
    profile.crlDistributionPoints = {{closed.url("/int.crl")}};
    // The leaf is issued by the intermediate that trustChain placed in CA, so the chain itself
    // checks clean and position 1 becomes '1'.
    Certificate leaf = cert(pki->intermediate.issue(profile));
    closed.stop();
    ResultRecord result = newResultRecord(true);
    char status[6] = "XXXX";
    std::string holder;
    checkCertificateChain(result, leaf, status, true, holder);
    EXPECT_EQ(-36, result.error);  // the download's failure comes first; -38 follows it
    EXPECT_STREQ("X1XX", status);
    // No list was obtained, so nothing is left in the holder.
    EXPECT_TRUE(holder.empty());
}

TEST_F(Checks, StoresThatFailOrHoldNoIssuer) {
    // The issuer chain after a time fault, on a record of its own.
    struct Case {
        const char* name;
        // setUp receives the row's own FreshHome so it can block a store in that same root.
        std::function<void(FreshHome&)> setUp;
        int16_t code;
    } cases[] = {
        {"CA cannot be opened", [](FreshHome& h) { put("ROOT", pki->root.cert()); h.block("CA"); }, -27},
        {"ROOT cannot be opened", [](FreshHome& h) { put("CA", pki->intermediate.cert()); h.block("ROOT"); }, -28},
        {"issuer only in MY", [](FreshHome&) { put("ROOT", pki->root.cert()); put("MY", pki->intermediate.cert()); },
         -29},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FreshHome home;
        k.setUp(home);
        ResultRecord issuerResult = newResultRecord(true);
        // Starts with '0' in the chain position, as after a time fault; each of these failures
        // leaves it unchanged.
        char status[6] = "X0XX";
        // The return value says whether a revocation pass follows, and each of these rows returns
        // false.
        EXPECT_FALSE(checkIssuerChain(issuerResult, cert(pki->expiredLeaf), status));
        EXPECT_EQ(k.code, issuerResult.error);
        EXPECT_STREQ("X0XX", status);
    }
    // In the whole check -16 stays recorded and the check ends at the
    // missing issuer: no revocation pass.
    {
        FreshHome home;
        put("ROOT", pki->root.cert());
        put("MY", pki->intermediate.cert());
        ResultRecord result = newResultRecord(true);
        char status[6] = "XXXX";
        std::string holder;
        checkCertificateChain(result, cert(pki->expiredLeaf), status, true, holder);
        // The expired leaf's -16 is recorded first, and the issuer failure does not replace it.
        EXPECT_EQ(-16, result.error);
        EXPECT_STREQ("X0XX", status);
        EXPECT_TRUE(server->requests().empty());
    }
    // The revocation pass meets the store failures itself: a clean chain
    // through "MY" with "CA" unusable.
    FreshHome home;
    put("ROOT", pki->root.cert());
    put("MY", pki->intermediate.cert());
    home.block("CA");
    ResultRecord result = newResultRecord(true);
    char status[6] = "XXXX";
    std::string holder;
    // The chain builds through MY, so position 1 is '1'. The revocation pass then reaches the
    // blocked CA and records the same -27 the issuer check gives.
    checkCertificateChain(result, cert(pki->rsaLeaf), status, true, holder);
    EXPECT_EQ(-27, result.error);
    EXPECT_STREQ("X1XX", status);
}

// Only the scripted statuses drive these checks. The real stores matter just for the list stored
// in CA, and calls counts the answers consumed.
TEST_F(Checks, EveryChainStatusMapsToItsCode) {
    trustChain();
    storeCrl(pki->currentCrl);  // so the revocation pass starts without fetching
    struct Case {
        std::vector<ChainStatus> answers;  // the certificate's chain, then the passes (or the issuer's chain)
        int16_t code;
        const char* message;
        const char* status;
        int calls;
    } cases[] = {
        {{answer(0), answer(0)}, 1, "", "X1X1", 2},
        {{answer(mc::kTrustRevoked), answer(0)}, 1, "", "X1X1", 2},
        {{kNoChain}, -15, "The chain could not be created", "X0XX", 1},
        {{answer(0x2), answer(0), answer(0)}, -17, "Certificates in the chain are not properly time-nested", "X1X1", 3},
        {{answer(0x8)}, -18, "Certificate does not have a valid signature", "X0XX", 1},
        {{answer(0x10), answer(0)}, -19, "The certificate is not valid in its proposed usage", "X0X1", 2},
        {{answer(0x20)}, -20, "The certificate or certificate chain is based on an untrusted root", "X0XX", 1},
        {{answer(0x80)}, -21, "Certificate was issued by a CA that the original certificate had certified", "X0XX", 1},
        {{answer(0x10000)}, -22, "The certificate or certificate chain is based on an untrusted root", "X0XX", 1},
        {{answer(0x20000), answer(0)}, -23, "A CTL used to create this chain was not time-valid", "X0X1", 2},
        {{answer(0x40000), answer(0)}, -24, "A CTL used to create this chain did not have a valid signature", "X0X1", 2},
        {{answer(0x80000), answer(0)}, -25, "A CTL used to create this chain is not valid for this usage", "X0X1", 2},
        {{answer(0x11), answer(0)}, -26, "Unknown error during chain check", "X0X1", 2},
        {{answer(0x40), answer(0)}, -26, "Unknown error during chain check", "X0X1", 2},
        // A fault that ends the check alone ends it among others: no revocation pass.
        {{answer(0x21)}, -26, "Unknown error during chain check", "X0XX", 1},
        {{answer(0x10001)}, -26, "Unknown error during chain check", "X0XX", 1},
        {{answer(0x88)}, -26, "Unknown error during chain check", "X0XX", 1},
        // The revocation passes.
        {{answer(0), answer(mc::kTrustRevoked)}, -30, "Certificate has been revoked", "X1X0", 2},
        {{answer(0), answer(0x40)}, -31, "Revocation status is unknown or certificate revocation was checked offline",
         "X1XX", 2},
        {{answer(0), answer(0x10)}, -32, "Unknown error during CRL check", "X1XX", 2},
        {{answer(0), kNoChain}, -15, "The chain could not be created", "X1XX", 2},
        {{answer(0), answer(0x1000040), answer(0x40)}, -31,
         "Revocation status is unknown or certificate revocation was checked offline", "X1XX", 3},
        {{answer(0), answer(0x1000040)}, -48,
         "Revocation status is unknown or certificate revocation was checked offline", "X1XX", 10},
    };
    // The trace shows the code, because several rows share -26.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        ScriptedEngine engine;
        // Each row gets a new engine, so calls starts at zero and the answers start from the top.
        engine.answers.assign(k.answers.begin(), k.answers.end());
        // Declared before the check and destroyed at the end of the iteration, so the next row
        // installs its own engine.
        EngineScope scope(&engine);
        ResultRecord result = newResultRecord(true);
        char status[6] = "XXXX";
        std::string holder;
        checkCertificateChain(result, cert(pki->rsaLeaf), status, true, holder);
        EXPECT_EQ(k.code, result.error);
        EXPECT_STREQ(k.message, result.errorMessage);
        EXPECT_STREQ(k.status, status);
        EXPECT_EQ(k.calls, engine.calls);
    }
    // Eight offline answers and then a clean one: no -48.
    ScriptedEngine engine;
    engine.answers.push_back(answer(0));
    for (int i = 0; i < 8; ++i) engine.answers.push_back(answer(0x1000040));
    engine.answers.push_back(answer(0));
    EngineScope scope(&engine);
    ResultRecord result = newResultRecord(true);
    char status[6] = "XXXX";
    std::string holder;
    checkCertificateChain(result, cert(pki->rsaLeaf), status, true, holder);
    EXPECT_EQ(1, result.error);
    EXPECT_STREQ("X1X1", status);
    EXPECT_EQ(10, engine.calls);
}

// Each row gives the issuer check one scripted chain answer; the bool records whether a revocation
// pass should follow.
TEST_F(Checks, TheIssuerChainHasItsOwnMapping) {
    trustChain();
    struct Case {
        ChainStatus issuerChain;
        int16_t code;
        char chain;
        bool revocationPass;
    } cases[] = {
        {answer(0), 1, '1', true},
        {answer(0x1), -16, '0', true},
        {answer(0x2), -17, '0', true},
        {answer(0x4), -26, '0', true},
        {answer(0x8), -18, '0', false},
        {answer(0x10), -19, '0', true},
        {answer(0x20), -20, '0', false},
        {answer(0x80), -21, '0', false},
        {answer(0x10000), -22, '0', false},
        {answer(0x80000), -25, '0', true},
        {answer(0x30), -26, '0', false},  // an untrusted root among other faults
        {kNoChain, -15, '0', false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        ScriptedEngine engine;
        // A single answer, which the scripted engine repeats for any further request.
        engine.answers = {k.issuerChain};
        EngineScope scope(&engine);
        ResultRecord result = newResultRecord(true);
        char status[6] = "X0XX";
        EXPECT_EQ(k.revocationPass, checkIssuerChain(result, cert(pki->expiredLeaf), status));
        EXPECT_EQ(k.code, result.error);
        EXPECT_EQ(k.chain, status[1]);
    }
}

// OT_SKIP_CHAIN_CHECK wins over OT_CHECK_REVOCATION: the engine is never asked, nothing is
// downloaded, and only the time character is set.
TEST_F(Checks, SkippedChainCheckDoesNoChainOrRevocationWork) {
    ScriptedEngine engine;
    engine.answers = {answer(0)};
    EngineScope scope(&engine);
    ResultRecord result = newResultRecord(true);
    char status[6] = "XXXX";
    CStatusSigDlg window;
    std::string holder;
    checkCertificateStatus(result, status, window, cert(pki->rsaLeaf), true, OT_SKIP_CHAIN_CHECK | OT_CHECK_REVOCATION,
                           holder);
    // The engine would have answered clean, so zero calls shows the chain step is skipped rather
    // than passed.
    EXPECT_EQ(0, engine.calls);
    EXPECT_STREQ("1XXX", status);
    EXPECT_EQ(1, result.error);
    EXPECT_EQ(loadString(133), window.lines[1].text);
    // String 133 with icon 2 on the chain line marks the skipped check; the revocation line shows
    // 136, as for 'X'.
    EXPECT_EQ(2, window.lines[1].icon);
    EXPECT_EQ(loadString(136), window.lines[2].text);
    EXPECT_TRUE(server->requests().empty());
}

// Each serial byte is written as two lowercase hex digits and a space. A 66-byte serial gives 198
// characters, and a 67-byte one gives an empty string.
TEST_F(Checks, RecordCarriesThumbprintSerialAndNames) {
    struct Case {
        std::string serial;  // most significant first
        std::string text;
    } cases[] = {
        {std::string("\x05", 1), "05 "},
        {std::string("\x0a\x1f\x03", 3), "0a 1f 03 "},
        {std::string("\x01") + std::string(65, '\xab'), "01 " + [] {
             std::string s;
             for (int i = 0; i < 65; ++i) s += "ab ";
             return s;
         }()},
        {std::string("\x01") + std::string(66, '\xab'), ""},
    };
    for (const Case& k : cases) {
        testpki::CertProfile profile;
        // A 140-character description is used as the subject, and the record keeps its first 127
        // characters.
        profile.subject = "/description=" + std::string(140, 'n');
        profile.serial = k.serial;
        testpki::Cert issued = pki->intermediate.issue(profile);
        CertInfoRecord record = buildCertRecord(cert(issued));
        EXPECT_EQ(k.text, record.serialNumber);
        // certHash holds 20 raw bytes, compared with the SHA-1 the PKI computes for the issued
        // certificate.
        EXPECT_EQ(issued.sha1(), std::string(reinterpret_cast<const char*>(record.certHash), 20));
        EXPECT_EQ(std::string(127, 'n'), record.subject);
        EXPECT_STREQ("Morvik Test Intermediate", record.issuer);
        // A freshly built record carries error 0 and an empty status before any check runs.
        EXPECT_EQ(0, record.error);
        EXPECT_STREQ("", record.status);
    }
    // A 66-byte serial with a different byte value also gives 66 × 3 = 198 characters, the longest
    // that is kept.
    EXPECT_EQ(198u, std::string(buildCertRecord(cert([&] {
                                    testpki::CertProfile p;
                                    p.serial = std::string("\x01") + std::string(65, '\x02');
                                    return pki->intermediate.issue(p);
                                }())).serialNumber)
                        .size());
}

TEST_F(Checks, NamesAndKeysOfACertificate) {
    Certificate leaf = cert(pki->rsaLeaf);
    // false asks for the subject's name and true for the issuer's; the same flag applies to
    // certX500Name.
    EXPECT_EQ("Ana Novak", certSimpleName(leaf, false));
    EXPECT_EQ("Morvik Test Intermediate", certSimpleName(leaf, true));
    EXPECT_EQ("CN=Ana Novak, O=Morvik Test, C=SI", certX500Name(leaf, false));
    EXPECT_EQ("CN=Morvik Test Intermediate, O=Morvik Test, C=SI", certX500Name(leaf, true));
    EXPECT_NE(nullptr, importRsaPublicKey(leaf));
    // Only the RSA leaf yields a key; the DSA leaf gives nullptr.
    EXPECT_EQ(nullptr, importRsaPublicKey(cert(pki->dsaLeaf)));

    // Decodes the blob with OpenSSL and compares it with the leaf's subject through mc::sameName,
    // freeing the decoded name before returning.
    auto sameAsSubject = [&](const std::string& der) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
        bool same = mc::sameName(name, leaf.subjectName());
        X509_NAME_free(name);
        return same;
    };
    EXPECT_TRUE(sameAsSubject(nameStringToBlob("CN=Ana Novak, O=Morvik Test, C=SI", false)));
    // With true the components are read in reverse order, so the reversed string matches; without
    // the flag the same string does not.
    EXPECT_TRUE(sameAsSubject(nameStringToBlob("C=SI, O=Morvik Test, CN=Ana Novak", true)));
    EXPECT_FALSE(sameAsSubject(nameStringToBlob("C=SI, O=Morvik Test, CN=Ana Novak", false)));
    // Text that is not a name gives an empty blob.
    EXPECT_EQ("", nameStringToBlob("no name here", false));

    EXPECT_TRUE(checkTimeValidity(leaf));
    // Both expired and not-yet-valid leaves fail the time check.
    EXPECT_FALSE(checkTimeValidity(cert(pki->expiredLeaf)));
    EXPECT_FALSE(checkTimeValidity(cert(pki->notYetValidLeaf)));
}

}  // namespace
