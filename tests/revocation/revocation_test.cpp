// Revocation lists: distribution points, the store check, the download loop
// against a loopback server, and what may be added to "CA".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/base/paths.h"
#include "platform/crypt/store.h"
#include "signer/engine/records.h"
#include "signer/engine/revocation.h"
#include "tests/support/pki_suite.h"
#include "tests/support/test_home.h"
#include "tools/testpki/http_server.h"
#include "tools/testpki/ldap_server.h"
#include "tools/testpki/testpki.h"

using namespace veldoran;
using morvik::crypt::Certificate;
using morvik::crypt::Store;

namespace {

struct Revocation : testsupport::PkiSuite {
    ResultRecord result = newResultRecord(true);
    // The record that the store checks and the download loop write into. The tests read an error
    // of 1 as meaning nothing failed.
    char status[6] = "XXXX";
    // Six bytes holding four 'X' characters and the terminator. The tests check that a successful
    // download leaves them as they are, and that a failed one leaves status[3] at 'X'.
    std::string holder;

    // Wraps a test certificate's DER so the store and revocation calls can take it.
    static Certificate cert(const testpki::Cert& c) { return Certificate::fromBytes(c.der()); }
    // Puts the root in "ROOT" and the intermediate in "CA". Without this, the store check finds no
    // issuer and returns -37, and fetched lists cannot be verified for storing.
    void trustChain() {
        Store::open("ROOT").addCertificate(cert(pki->root.cert()));
        Store::open("CA").addCertificate(cert(pki->intermediate.cert()));
    }
    // Each inner vector is one distribution point, and its strings are that point's names in
    // order.
    Certificate leafWith(std::vector<std::vector<std::string>> points) {
        testpki::CertProfile profile;
        profile.subject = "/CN=Points/O=Morvik Test";
        profile.crlDistributionPoints = std::move(points);
        return cert(pki->intermediate.issue(profile));
    }
};

// Only the first name of each point counts. If that name's scheme is not accepted, as with https
// here, the whole point is dropped, even if a later name in it is usable. The accepted names keep
// their case and are each followed by ';'.
TEST_F(Revocation, DistributionPointsTakeTheFirstUsableNameOfEachPoint) {
    struct Case {
        std::vector<std::vector<std::string>> points;
        std::string list;
    } cases[] = {
        {{{"http://h/a.crl"}, {"ldap://h/cn=CA?certificateRevocationList;binary"}},
         "http://h/a.crl;ldap://h/cn=CA?certificateRevocationList;binary;"},
        {{{"HTTP://H/B.crl"}, {"ftp://h/c.crl"}, {"file:///srv/d.crl"}}, "HTTP://H/B.crl;ftp://h/c.crl;file:///srv/d.crl;"},
        {{{"http://first/x.crl", "http://second/y.crl"}}, "http://first/x.crl;"},
        {{{"https://h/a.crl", "http://h/skipped.crl"}, {"http://h/b.crl"}}, "http://h/b.crl;"},
    };
    for (const Case& k : cases) {
        ResultRecord r = newResultRecord();
        EXPECT_EQ(k.list, getCrlDistributionPoints(r, leafWith(k.points)));
        // Success leaves the record's error at 1 rather than setting anything.
        EXPECT_EQ(1, r.error);
    }
}

// An empty result alone does not tell the cases apart; the code and message do. A leaf with no
// points and a leaf with only https names both give -34, and an extension that cannot be decoded
// gives -35.
TEST_F(Revocation, DistributionPointsAbsentUnusableAndMalformedAreToldApart) {
    testpki::CertProfile malformed;
    // Raw extension bytes written as they stand, which the decoder cannot read.
    malformed.rawCrlDistributionPoints = std::string("\x30\x05\x30\x03\xa0\xff", 6);
    struct Case {
        Certificate certificate;
        int16_t code;
        const char* message;
    } cases[] = {
        {leafWith({}), -34, "Certificate does not have CRL distribution points property"},
        {leafWith({{"https://h/only.crl"}}), -34, "Certificate does not have CRL distribution points property"},
        {cert(pki->intermediate.issue(malformed)), -35, "Cannot decode CRL DP URL from certificate"},
    };
    for (const Case& k : cases) {
        ResultRecord r = newResultRecord();
        EXPECT_EQ("", getCrlDistributionPoints(r, k.certificate));
        EXPECT_EQ(k.code, r.error);
        EXPECT_STREQ(k.message, r.errorMessage);
    }
}

// A list already in "CA" answers the check by itself. The server's request log stays empty.
TEST_F(Revocation, CurrentListInTheStoreIsFoundWithoutFetching) {
    trustChain();
    ASSERT_TRUE(addCrlToCaStore(result, pki->currentCrl.der()));
    EXPECT_TRUE(checkRevocationInStore(result, cert(pki->revokedLeaf), holder));
    EXPECT_EQ(pki->currentCrl.der(), holder);
    EXPECT_EQ(1, result.error);
    EXPECT_TRUE(server->requests().empty());
    // The list in the store names the revoked leaf and not the good one.
    morvik::crypt::Crl stored = morvik::crypt::Crl::fromBytes(holder);
    EXPECT_TRUE(stored.lists(cert(pki->revokedLeaf)));
    EXPECT_FALSE(stored.lists(cert(pki->rsaLeaf)));
}

// Before trustChain, the issuer of rsaLeaf is unknown, giving -37 with an empty message. A stale
// list makes the check return false, but the list is still copied into holder and the error stays
// 1.
TEST_F(Revocation, StoreCheckWithoutIssuerOrWithAStaleList) {
    EXPECT_FALSE(checkRevocationInStore(result, cert(pki->rsaLeaf), holder));
    EXPECT_EQ(-37, result.error);
    EXPECT_STREQ("", result.errorMessage);
    EXPECT_FALSE(checkRevocationInStore(result, Certificate(), holder));

    trustChain();
    ResultRecord r = newResultRecord();
    ASSERT_TRUE(addCrlToCaStore(r, pki->staleCrl.der()));
    EXPECT_FALSE(checkRevocationInStore(r, cert(pki->rsaLeaf), holder));
    EXPECT_EQ(pki->staleCrl.der(), holder);  // handed over, current or not
    EXPECT_EQ(1, r.error);
}

// A plain file where a store directory should be makes that store fail to open. Blocking "CA"
// gives -27 and blocking "ROOT" gives -28. Each pass sets MORVIK_HOME to a fresh directory, so
// only one store is blocked at a time.
TEST_F(Revocation, StoreCheckFailsWhenAStoreCannotBeOpened) {
    for (const char* blocked : {"CA", "ROOT"}) {
        testsupport::TempDir home;
        setenv("MORVIK_HOME", home.path().c_str(), 1);
        morvik::base::makeDirectories(home.path() + "/stores");
        testsupport::writeFile(home.path() + "/stores/" + blocked, "a file where the store should be");
        ResultRecord r = newResultRecord();
        EXPECT_FALSE(checkRevocationInStore(r, cert(pki->rsaLeaf), holder));
        // Adding a list needs only "CA", so the same -27 applies there.
        EXPECT_EQ(std::string(blocked) == "CA" ? -27 : -28, r.error);
        if (std::string(blocked) == "CA") {
            ResultRecord a = newResultRecord();
            EXPECT_FALSE(addCrlToCaStore(a, pki->currentCrl.der()));
            EXPECT_EQ(-27, a.error);
        }
    }
}

// The first URL is not served, so the loop goes on to the next point. It stops at the first list
// it gets, so /third.crl is never requested. That list is added to "CA", and status is left
// untouched.
TEST_F(Revocation, DownloadLoopMovesOnFromAFailingUrlToOneThatServes) {
    trustChain();
    server->serve("/second.crl", pki->currentCrl.der());
    Certificate leaf = leafWith({{server->url("/first.crl")}, {server->url("/second.crl")}, {server->url("/third.crl")}});
    EXPECT_TRUE(downloadCrls(result, leaf, status, holder));
    EXPECT_EQ(1, result.error);
    EXPECT_STREQ("XXXX", status);
    EXPECT_EQ(pki->currentCrl.der(), holder);
    std::vector<std::string> expected = {"/first.crl", "/second.crl"};
    EXPECT_EQ(expected, server->requests());
    ASSERT_EQ(1u, Store::open("CA").crls().size());
    EXPECT_EQ(pki->currentCrl.der(), Store::open("CA").crls()[0].der());
    // Now the store answers by itself.
    std::string again;
    EXPECT_TRUE(checkRevocationInStore(result, cert(pki->revokedLeaf), again));
}

// The distribution point carries the entry's name with spaces escaped as %20. It still reaches the
// entry the server holds under the unescaped name.
TEST_F(Revocation, DownloadLoopFetchesFromAnLdapDistributionPoint) {
    trustChain();
    testpki::LdapServer ldap;
    ldap.serve("cn=Morvik Test Intermediate,o=Morvik Test", "certificateRevocationList;binary", pki->currentCrl.der());
    Certificate leaf = leafWith({{server->url("/gone.crl")},
                                 {ldap.url("cn=Morvik%20Test%20Intermediate,o=Morvik%20Test",
                                           "certificateRevocationList;binary")}});
    EXPECT_TRUE(downloadCrls(result, leaf, status, holder));
    EXPECT_EQ(1, result.error);
    EXPECT_EQ(pki->currentCrl.der(), holder);
    ASSERT_EQ(1u, Store::open("CA").crls().size());
}

// The server is stopped after its URL is taken, so the one point cannot be reached. The loop ends
// with -36 and its message, and the stale list found in the store stays in holder.
TEST_F(Revocation, DownloadLoopThatGetsNothingRecordsTheFailure) {
    trustChain();
    ResultRecord first = newResultRecord();
    ASSERT_TRUE(addCrlToCaStore(first, pki->staleCrl.der()));
    ASSERT_FALSE(checkRevocationInStore(first, cert(pki->rsaLeaf), holder));
    testpki::HttpServer closed;
    std::string unreachable = closed.url("/int.crl");
    closed.stop();
    EXPECT_FALSE(downloadCrls(result, leafWith({{unreachable}}), status, holder));
    EXPECT_EQ(-36, result.error);
    EXPECT_STREQ("Download of CRL failed", result.errorMessage);
    EXPECT_EQ('X', status[3]);
    EXPECT_EQ(pki->staleCrl.der(), holder);  // the stale list stays in the holder

    // No distribution point: -34 comes first and stays.
    ResultRecord none = newResultRecord();
    // The leaf has no distribution points, so the error is -34, not the download failure.
    EXPECT_FALSE(downloadCrls(none, leafWith({}), status, holder));
    EXPECT_EQ(-34, none.error);
}

// Storing depends on the issuer verifying the list, not on the fetch succeeding. With no trust,
// the fetch returns true with -33 and nothing is stored. A list under the intermediate's name but
// signed with the root's key also gives -33. Bytes that are not a list fail the fetch and leave
// the error at 1.
TEST_F(Revocation, AListIsStoredOnlyWhenItsIssuerVerifiesIt) {
    // Served but no issuer known: fetched, not stored.
    server->serve("/orphan.crl", pki->currentCrl.der());
    EXPECT_TRUE(retrieveCrlByUrl(result, server->url("/orphan.crl"), holder));
    EXPECT_EQ(-33, result.error);
    EXPECT_EQ(pki->currentCrl.der(), holder);
    EXPECT_TRUE(Store::open("CA").crls().empty());

    trustChain();
    testpki::Crl forged = pki->intermediate.crlSignedBy(pki->root.cert().key(), {});
    server->serve("/forged.crl", forged.der());
    ResultRecord r = newResultRecord();
    EXPECT_FALSE(downloadCrls(r, leafWith({{server->url("/forged.crl")}}), status, holder));
    EXPECT_EQ(-33, r.error);
    EXPECT_TRUE(Store::open("CA").crls().empty());

    ResultRecord a = newResultRecord();
    EXPECT_FALSE(addCrlToCaStore(a, "not a revocation list"));
    EXPECT_EQ(-33, a.error);
    // Not a list at all: nothing fetched, nothing recorded.
    server->serve("/page", "<html/>");
    ResultRecord b = newResultRecord();
    EXPECT_FALSE(retrieveCrlByUrl(b, server->url("/page"), holder));
    EXPECT_EQ(1, b.error);
}

// Adding newer twice and then older: each call returns true with error 1, yet "CA" keeps only
// newer. A list from another issuer, the root, is kept beside it, making two.
TEST_F(Revocation, AddingKeepsTheNewestAndAnOlderOrSameListCountsAsSuccess) {
    trustChain();
    testpki::Crl older = pki->intermediate.crl({}, -7200, 86400, 1);
    testpki::Crl newer = pki->intermediate.crl({}, -60, 86400, 2);
    for (const testpki::Crl* c : {&newer, &newer, &older}) {
        ResultRecord r = newResultRecord();
        EXPECT_TRUE(addCrlToCaStore(r, c->der()));
        EXPECT_EQ(1, r.error);
    }
    ASSERT_EQ(1u, Store::open("CA").crls().size());
    EXPECT_EQ(newer.der(), Store::open("CA").crls()[0].der());
    // A list issued by the root verifies against "ROOT".
    ResultRecord r = newResultRecord();
    EXPECT_TRUE(addCrlToCaStore(r, pki->root.crl({}).der()));
    EXPECT_EQ(2u, Store::open("CA").crls().size());
}

}  // namespace
