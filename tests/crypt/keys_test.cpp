// Private keys beside their certificates: written 0600, refused when others
// can read them, never for a certificate that does not come from a store.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/crypt/store.h"
#include "tests/support/deadline.h"
#include "tests/support/test_home.h"
#include "tools/testpki/testpki.h"

using namespace morvik::crypt;

namespace {

struct Keys : ::testing::Test {
    static const testpki::StandardPki& pki() {
        static testpki::StandardPki p = testpki::StandardPki::make();
        return p;
    }
    Store my = Store::open("MY");
    Certificate stored(const testpki::Cert& c) {
        Certificate plain = Certificate::fromBytes(c.der());
        my.addCertificate(plain);
        return my.findBySha1(plain.sha1());
    }
    std::string keyPath(const Certificate& c) { return my.directory() + "/" + c.thumbprintHex() + ".key"; }
};

TEST_F(Keys, WrittenWithMode0600AndReadBackForRsaAndDsa) {
    for (const testpki::Cert* c : {&pki().rsaLeaf, &pki().dsaLeaf}) {
        Certificate s = stored(*c);
        ASSERT_TRUE(my.addPrivateKey(s, c->key().get()));
        struct stat st;
        ASSERT_EQ(0, stat(keyPath(s).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_EQ(0u, testsupport::readFile(keyPath(s)).rfind("-----BEGIN PRIVATE KEY-----", 0));
        PrivateKey k = Store::open("MY").findBySha1(s.sha1()).privateKey();
        ASSERT_EQ(KeyStatus::Ok, k.status) << k.error;
        EXPECT_EQ(1, EVP_PKEY_eq(k.key.get(), c->key().get()));
    }
}

TEST_F(Keys, RefusedWhenOthersCanReadOrWhenItIsALink) {
    Certificate s = stored(pki().rsaLeaf);
    ASSERT_TRUE(my.addPrivateKey(s, pki().rsaLeaf.key().get()));
    for (mode_t mode : {0640, 0604, 0660}) {
        chmod(keyPath(s).c_str(), mode);
        PrivateKey k = s.privateKey();
        EXPECT_EQ(KeyStatus::Unprotected, k.status) << std::oct << mode;
        EXPECT_FALSE(k.key);
        EXPECT_FALSE(s.hasPrivateKey());
    }
    chmod(keyPath(s).c_str(), 0600);
    EXPECT_TRUE(s.hasPrivateKey());
    testsupport::TempDir elsewhere;
    ASSERT_EQ(0, rename(keyPath(s).c_str(), elsewhere.file("k").c_str()));
    ASSERT_EQ(0, symlink(elsewhere.file("k").c_str(), keyPath(s).c_str()));
    EXPECT_NE(KeyStatus::Ok, s.privateKey().status);
}

TEST_F(Keys, AbsentForDocumentCertificatesAndForeignOrBrokenFiles) {
    Certificate s = stored(pki().rsaLeaf);
    ASSERT_TRUE(my.addPrivateKey(s, pki().rsaLeaf.key().get()));
    EXPECT_EQ(KeyStatus::NoKey, Certificate::fromBytes(pki().rsaLeaf.der()).privateKey().status);
    EXPECT_EQ(KeyStatus::NoKey, stored(pki().dsaLeaf).privateKey().status);
    // A key that belongs to another certificate is neither written nor used.
    Certificate other = stored(pki().expiredLeaf);
    EXPECT_FALSE(my.addPrivateKey(other, pki().rsaLeaf.key().get()));
    testsupport::writeFile(keyPath(other), pki().rsaLeaf.key().pkcs8Pem());
    chmod(keyPath(other).c_str(), 0600);
    EXPECT_EQ(KeyStatus::Mismatch, other.privateKey().status);
    testsupport::writeFile(keyPath(other), "garbage");
    EXPECT_EQ(KeyStatus::Unreadable, other.privateKey().status);
}

TEST_F(Keys, NeverWaitsOnAFifoOrDeviceAndRefusesWhatIsTooLargeForAKey) {
    Certificate s = stored(pki().rsaLeaf);
    ASSERT_TRUE(my.addPrivateKey(s, pki().rsaLeaf.key().get()));
    const std::string path = keyPath(s);
    struct Case {
        const char* what;
        std::function<void()> place;
        KeyStatus status;
    } cases[] = {
        {"a FIFO of mode 0600", [&] { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }, KeyStatus::Unprotected},
        {"a link to /dev/zero", [&] { ASSERT_EQ(0, symlink("/dev/zero", path.c_str())); }, KeyStatus::Unreadable},
        {"two megabytes", [&] {
             testsupport::writeFile(path, std::string(2 * 1024 * 1024, 'A'));
             chmod(path.c_str(), 0600);
         }, KeyStatus::Unreadable},
    };
    for (const Case& c : cases) {
        unlink(path.c_str());
        c.place();
        PrivateKey k = testsupport::returnsWithin(std::chrono::seconds(60), [&] { return s.privateKey(); });
        EXPECT_EQ(c.status, k.status) << c.what << ": " << k.error;
        EXPECT_FALSE(k.key) << c.what;
    }
    // FIFOs in place of a certificate and a list: the store opens without
    // waiting and keeps what it can read.
    unlink(path.c_str());
    ASSERT_EQ(0, mkfifo((my.directory() + "/0000.crt").c_str(), 0600));
    ASSERT_EQ(0, mkfifo((my.directory() + "/0000.crl").c_str(), 0600));
    Store again = testsupport::returnsWithin(std::chrono::seconds(60), [] { return Store::open("MY"); });
    EXPECT_TRUE(again.findBySha1(s.sha1()));
}

}  // namespace
