// The store tool, run as a user runs it, against PKCS #12 files made by openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "platform/crypt/store.h"
#include "tests/support/test_home.h"
#include "tools/testpki/testpki.h"

using namespace morvik::crypt;

namespace {

std::string tool() { return "'" + testsupport::binaryDir() + "/tools/morvik-store/morvik-store'"; }

struct StoreTool : ::testing::Test {
    static const testpki::StandardPki& pki() {
        static testpki::StandardPki p = testpki::StandardPki::make();
        return p;
    }
    testsupport::TempDir dir;
    // A PKCS #12 file with the leaf, its key and the chain.
    std::string makePkcs12(const std::string& password, const std::string& extra = {}) {
        pki().rsaLeaf.write(dir.file("leaf.pem"));
        testsupport::writeFile(dir.file("leaf.key"), pki().rsaLeaf.key().pkcs8Pem());
        testsupport::writeFile(dir.file("chain.pem"), pki().intermediate.cert().pem() + pki().root.cert().pem());
        testsupport::writeFile(dir.file("pass"), password + "\n");
        std::string out;
        EXPECT_EQ(0, testsupport::runCommand("openssl pkcs12 -export " + extra + " -in '" + dir.file("leaf.pem") +
                                                 "' -inkey '" + dir.file("leaf.key") + "' -certfile '" +
                                                 dir.file("chain.pem") + "' -passout 'file:" + dir.file("pass") +
                                                 "' -out '" + dir.file("id.p12") + "'",
                                             &out))
            << out;
        return dir.file("id.p12");
    }
};

TEST_F(StoreTool, ImportsPkcs12WithPasswordFromFileEnvironmentOrStdin) {
    struct Case {
        const char* extra;
        std::string how;
    } cases[] = {
        {"", "--password-file '" + dir.file("pass") + "'"},
        {"-legacy", "--password-env MORVIK_TEST_P12"},
        {"", "--password-stdin < '" + dir.file("pass") + "'"},
    };
    setenv("MORVIK_TEST_P12", "s3cret pass", 1);
    for (const Case& k : cases) {
        std::string p12 = makePkcs12("s3cret pass", k.extra);
        std::string out;
        ASSERT_EQ(0, testsupport::runCommand(tool() + " import-pkcs12 '" + p12 + "' " + k.how, &out)) << out;
        EXPECT_NE(std::string::npos, out.find(pki().rsaLeaf.sha1Hex() + " with private key")) << out;
        EXPECT_NE(std::string::npos, out.find("skipped self-signed")) << out;
        Certificate c = Store::open("MY").findBySha1(pki().rsaLeaf.sha1());
        ASSERT_TRUE(c);
        EXPECT_TRUE(c.hasPrivateKey());
        EXPECT_TRUE(Store::open("CA").findBySha1(pki().intermediate.cert().sha1()));
        EXPECT_FALSE(Store::open("ROOT").findBySha1(pki().root.cert().sha1()));
        EXPECT_FALSE(Store::open("CA").findBySha1(pki().root.cert().sha1()));
    }
    unsetenv("MORVIK_TEST_P12");
}

TEST_F(StoreTool, RefusesAWrongOrMissingPassword) {
    std::string p12 = makePkcs12("right");
    testsupport::writeFile(dir.file("wrong"), "wrong\n");
    std::string out;
    EXPECT_EQ(1, testsupport::runCommand(tool() + " import-pkcs12 '" + p12 + "' --password-file '" +
                                             dir.file("wrong") + "'",
                                         &out));
    EXPECT_NE(std::string::npos, out.find("wrong password")) << out;
    EXPECT_EQ(1, testsupport::runCommand(tool() + " import-pkcs12 '" + p12 + "' < /dev/null", &out));
    EXPECT_NE(std::string::npos, out.find("needs a password")) << out;
    EXPECT_TRUE(Store::open("MY").certificates().empty());
    EXPECT_EQ(2, testsupport::runCommand(tool() + " import-pkcs12", &out));
}

TEST_F(StoreTool, ImportsCertificatesAndListsAndListsThem) {
    testsupport::writeFile(dir.file("two.pem"), pki().root.cert().pem() + pki().intermediate.cert().pem());
    testsupport::writeFile(dir.file("one.der"), pki().dsaLeaf.der());
    testsupport::writeFile(dir.file("list.crl"), pki().currentCrl.der());
    std::string out;
    ASSERT_EQ(0, testsupport::runCommand(tool() + " import-cert ROOT '" + dir.file("two.pem") + "'", &out)) << out;
    ASSERT_EQ(0, testsupport::runCommand(tool() + " import-cert AddressBook '" + dir.file("one.der") + "'", &out));
    ASSERT_EQ(0, testsupport::runCommand(tool() + " import-crl CA '" + dir.file("list.crl") + "'", &out)) << out;
    EXPECT_EQ(2u, Store::open("ROOT").certificates().size());
    EXPECT_EQ(1u, Store::open("CA").crls().size());
    EXPECT_EQ(1, testsupport::runCommand(tool() + " import-crl CA '" + dir.file("one.der") + "'", &out));
    EXPECT_EQ(1, testsupport::runCommand(tool() + " import-cert --create ../x '" + dir.file("one.der") + "'", &out));

    ASSERT_EQ(0, testsupport::runCommand(tool() + " list", &out));
    EXPECT_NE(std::string::npos, out.find("ROOT         2 certificate(s), 0 revocation list(s)")) << out;
    EXPECT_NE(std::string::npos, out.find("CA           0 certificate(s), 1 revocation list(s)")) << out;
    ASSERT_EQ(0, testsupport::runCommand(tool() + " list AddressBook", &out));
    EXPECT_NE(std::string::npos, out.find(pki().dsaLeaf.sha1Hex() + "  Dsa Signer")) << out;
}

// A store name outside the four the library reads is refused as a usage
// error unless --create says it is meant; nothing is created on refusal.
TEST_F(StoreTool, RefusesStoreNamesTheLibraryNeverReadsUnlessCreateIsGiven) {
    testsupport::writeFile(dir.file("one.der"), pki().dsaLeaf.der());
    testsupport::writeFile(dir.file("list.crl"), pki().currentCrl.der());
    std::string p12 = makePkcs12("pw");
    const std::string cert = " '" + dir.file("one.der") + "'";
    const std::string crl = " '" + dir.file("list.crl") + "'";
    const std::string pkcs12 = " '" + p12 + "' --password-file '" + dir.file("pass") + "'";
    struct Case {
        std::string arguments;
        int exitStatus;
        const char* store;  // the store that exists afterwards, or not
        bool storeExists;
    } cases[] = {
        {"import-cert BOGUS" + cert, 2, "BOGUS", false},
        {"import-crl Bogus" + crl, 2, "Bogus", false},
        {"import-pkcs12" + pkcs12 + " --store BOGUS", 2, "BOGUS", false},
        {"list BOGUS", 2, "BOGUS", false},
        {"import-cert addressbook" + cert, 0, "AddressBook", true},
        {"import-cert --create Archive" + cert, 0, "Archive", true},
        {"import-crl Archive --create" + crl, 0, "Archive", true},
        {"import-pkcs12" + pkcs12 + " --store Escrow --create", 0, "Escrow", true},
        {"list Archive", 0, "Archive", true},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(c.exitStatus, testsupport::runCommand(tool() + " " + c.arguments, &out)) << c.arguments << "\n" << out;
        if (c.exitStatus == 2) {
            EXPECT_NE(std::string::npos, out.find("--create")) << out;
        }
        struct stat st;
        EXPECT_EQ(c.storeExists, stat(Store::directoryOf(c.store).c_str(), &st) == 0) << c.arguments;
    }
    EXPECT_TRUE(Store::open("AddressBook").findBySha1(pki().dsaLeaf.sha1()));
    EXPECT_TRUE(Store::open("Archive").findBySha1(pki().dsaLeaf.sha1()));
    EXPECT_EQ(1u, Store::open("Archive").crls().size());
    EXPECT_TRUE(Store::open("Escrow").findBySha1(pki().rsaLeaf.sha1()));
}

}  // namespace
