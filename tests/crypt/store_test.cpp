// Stores on disk: layout, order, properties, finds, issuer lookup and the
// revocation-list store, with certificates made by the test PKI.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <set>
#include <thread>

#include "platform/base/paths.h"
#include "platform/crypt/names.h"
#include "platform/crypt/store.h"
#include "tests/support/test_home.h"
#include "tools/testpki/testpki.h"

using namespace morvik::crypt;

namespace {

const testpki::StandardPki& pki() {
    static testpki::StandardPki p = testpki::StandardPki::make("http://127.0.0.1:9/crl");
    return p;
}

Certificate cert(const testpki::Cert& c) { return Certificate::fromBytes(c.der()); }
Crl crl(const testpki::Crl& c) { return Crl::fromBytes(c.der()); }

std::string storeDir(const std::string& name) { return morvik::base::userRoot() + "/stores/" + name; }

std::string opensslOutput(const testpki::Cert& c, const std::string& args) {
    testsupport::TempDir dir;
    c.write(dir.file("c.pem"));
    std::string out;
    EXPECT_EQ(0, testsupport::runCommand("openssl x509 -in '" + dir.file("c.pem") + "' " + args, &out)) << out;
    return out;
}

TEST(Store, OpensByNameCreatingTheDirectory) {
    Store my = Store::open("my");
    ASSERT_TRUE(my.isOpen()) << my.error();
    EXPECT_EQ("MY", my.name());
    struct stat st;
    ASSERT_EQ(0, stat(storeDir("MY").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(Store::open("Work certs").isOpen());
    for (const char* bad : {"", "../MY", "a/b", ".hidden", "x\ny"}) {
        Store s = Store::open(bad);
        EXPECT_FALSE(s.isOpen()) << bad;
        EXPECT_FALSE(s.error().empty());
    }
    std::vector<std::string> expected = {"AddressBook", "CA", "MY", "ROOT", "Work certs"};
    EXPECT_EQ(expected, Store::list());
}

TEST(Store, EnumeratesInFileNameOrderAndHandlesOutliveTheStore) {
    std::vector<const testpki::Cert*> all = {&pki().rsaLeaf, &pki().dsaLeaf, &pki().expiredLeaf, &pki().revokedLeaf};
    Certificate kept;
    {
        Store my = Store::open("MY");
        for (const testpki::Cert* c : all) ASSERT_EQ(AddResult::Added, my.addCertificate(cert(*c)));
        kept = my.findBySha1(pki().rsaLeaf.sha1());
    }
    EXPECT_EQ(pki().rsaLeaf.sha1(), kept.sha1());
    std::vector<std::string> hashes;
    for (const testpki::Cert* c : all) hashes.push_back(c->sha1Hex());
    std::sort(hashes.begin(), hashes.end());
    Store reopened = Store::open("MY");
    ASSERT_EQ(all.size(), reopened.certificates().size());
    for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], reopened.certificates()[i].thumbprintHex());
    // What is written is complete PEM; no temporary file stays behind.
    std::string onDisk = testsupport::readFile(storeDir("MY") + "/" + hashes[0] + ".crt");
    EXPECT_EQ(0u, onDisk.rfind("-----BEGIN CERTIFICATE-----", 0));
    std::string out;
    testsupport::runCommand("ls -A '" + storeDir("MY") + "' | grep -c tmp", &out);
    EXPECT_EQ("0\n", out);
}

TEST(Store, ReadsFilesPlacedByHandAndSkipsStrayOnes) {
    std::string dir = storeDir("CA");
    morvik::base::makeDirectories(dir);
    testsupport::writeFile(dir + "/by-hand.crt", pki().intermediate.cert().der());  // DER
    testsupport::writeFile(dir + "/broken.crt", "not a certificate");
    testsupport::writeFile(dir + "/notes.txt", pki().root.cert().pem());
    Store ca = Store::open("CA");
    ASSERT_EQ(1u, ca.certificates().size());
    EXPECT_EQ(pki().intermediate.cert().sha1(), ca.certificates()[0].sha1());
}

// A store's certificates are decoded when first looked at. A file whose
// outline reads as a certificate's but that does not decode is no
// certificate of the store for any lookup; bytes after a DER certificate do
// not change its thumbprint.
TEST(Store, AFileThatDecodesOnlyInOutlineIsNoCertificate) {
    std::string undecodable = pki().dsaLeaf.der();
    // The first validity time's tag (UTCTime, 0x17) made an octet string:
    // the outline stands, the certificate does not decode.
    const std::string notBefore = "\x30\x1e\x17\x0d";
    const size_t at = undecodable.find(notBefore);
    ASSERT_NE(std::string::npos, at);
    undecodable[at + 2] = '\x04';
    ASSERT_FALSE(Certificate::fromBytes(undecodable));
    std::string dir = storeDir("MY");
    morvik::base::makeDirectories(dir);
    testsupport::writeFile(dir + "/0-undecodable.crt", undecodable);
    testsupport::writeFile(dir + "/1-trailing.crt", pki().rsaLeaf.der() + "trailing bytes");
    const Certificate dsa = cert(pki().dsaLeaf), rsa = cert(pki().rsaLeaf);

    Store my = Store::open("MY");
    EXPECT_EQ(rsa, my.findBySha1(rsa.sha1()));
    EXPECT_FALSE(my.findBySha1(dsa.sha1()));
    EXPECT_TRUE(my.certificatesNamed(dsa.subjectName()).empty());
    ASSERT_EQ(1u, my.certificates().size());
    EXPECT_EQ(rsa, my.certificates()[0]);
    EXPECT_FALSE(my.findBySubjectText("Dsa Signer"));
}

// Rewrites a file in place (same inode) with bytes of the same length, and
// gives it back its modification time: what a rewrite within one clock tick
// of the last read looks like to stat.
void rewriteInPlaceKeepingTime(const std::string& path, const std::string& bytes) {
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    ASSERT_EQ(static_cast<off_t>(bytes.size()), before.st_size);
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, futimens(fd, times));
    close(fd);
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    ASSERT_EQ(before.st_ino, after.st_ino);
}

// Two PEM texts of one length: PEM readers skip what follows the end line.
void sameLength(std::string& a, std::string& b) {
    std::string& shorter = a.size() < b.size() ? a : b;
    shorter.append((a.size() < b.size() ? b.size() : a.size()) - shorter.size(), '\n');
}

std::set<std::string> thumbprints(const Store& s) {
    std::set<std::string> out;
    for (const Certificate& c : s.certificates()) out.insert(c.thumbprintHex());
    return out;
}

// A store is decoded once; opened again it hands out the same decoded
// certificates, and every change to its files between two opens is seen by
// the second: an added, removed, renamed-over or rewritten file.
TEST(Store, OpenedAgainReadsOnlyWhatChanged) {
    const std::string dir = storeDir("MY");
    const Certificate rsa = cert(pki().rsaLeaf), dsa = cert(pki().dsaLeaf), expired = cert(pki().expiredLeaf),
                      revoked = cert(pki().revokedLeaf);
    Store::open("MY").addCertificate(rsa);
    Store::open("MY").addCertificate(dsa);
    Store first = Store::open("MY");
    ASSERT_EQ(2u, first.certificates().size());
    Store again = Store::open("MY");
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(first.certificates()[i].x509(), again.certificates()[i].x509()) << i;

    std::string expiredPem = expired.pem(), revokedPem = revoked.pem();
    sameLength(expiredPem, revokedPem);
    const std::string byHand = dir + "/by-hand.crt";
    struct Step {
        const char* change;
        std::function<void()> apply;
        std::set<std::string> expected;
    };
    const Step steps[] = {
        {"a certificate placed by hand", [&] { testsupport::writeFile(byHand, expiredPem); },
         {rsa.thumbprintHex(), dsa.thumbprintHex(), expired.thumbprintHex()}},
        {"the same file rewritten in place, same length and time", [&] { rewriteInPlaceKeepingTime(byHand, revokedPem); },
         {rsa.thumbprintHex(), dsa.thumbprintHex(), revoked.thumbprintHex()}},
        {"a file renamed over it", [&] { ASSERT_TRUE(morvik::base::writeFileAtomically(byHand, expiredPem)); },
         {rsa.thumbprintHex(), dsa.thumbprintHex(), expired.thumbprintHex()}},
        {"a certificate removed", [&] { ASSERT_EQ(0, unlink((dir + "/" + dsa.thumbprintHex() + ".crt").c_str())); },
         {rsa.thumbprintHex(), expired.thumbprintHex()}},
        {"it turned into a stray file", [&] { rewriteInPlaceKeepingTime(byHand, std::string(expiredPem.size(), 'x')); },
         {rsa.thumbprintHex()}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        Store::open("MY");  // what the second open is compared with
        step.apply();
        Store after = Store::open("MY");
        EXPECT_EQ(step.expected, thumbprints(after));
        // What did not change is not decoded again.
        EXPECT_EQ(first.findBySha1(rsa.sha1()).x509(), after.findBySha1(rsa.sha1()).x509());
    }

    // Once a file is older than a clock tick can hide, its stamp alone
    // tells: rewritten in place later, it has a new time.
    testsupport::writeFile(byHand, expiredPem);
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    Store settled = Store::open("MY");
    EXPECT_EQ(settled.findBySha1(expired.sha1()).x509(), Store::open("MY").findBySha1(expired.sha1()).x509());
    int fd = open(byHand.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(revokedPem.size()), write(fd, revokedPem.data(), revokedPem.size()));
    close(fd);
    EXPECT_EQ((std::set<std::string>{rsa.thumbprintHex(), revoked.thumbprintHex()}), thumbprints(Store::open("MY")));
}

// Once the directory is older than a clock tick can hide, its listing is
// kept; a name added or removed changes the directory, and the next open
// lists it again.
TEST(Store, ASettledDirectoryListedAgainAfterEveryChangeOfItsNames) {
    const std::string dir = storeDir("CA");
    const Certificate rsa = cert(pki().rsaLeaf), dsa = cert(pki().dsaLeaf);
    const Crl list = crl(pki().currentCrl);
    Store::open("CA").addCertificate(rsa);
    struct Step {
        const char* change;
        std::function<void()> apply;
        std::set<std::string> certificates;
        size_t crls;
    };
    const Step steps[] = {
        {"a certificate and a list added",
         [&] {
             Store::open("CA").addCertificate(dsa);
             testsupport::writeFile(dir + "/by-hand.crl", list.pem());
         },
         {rsa.thumbprintHex(), dsa.thumbprintHex()}, 1},
        {"a certificate removed", [&] { ASSERT_EQ(0, unlink((dir + "/" + rsa.thumbprintHex() + ".crt").c_str())); },
         {dsa.thumbprintHex()}, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        std::this_thread::sleep_for(std::chrono::milliseconds(3100));
        Store::open("CA");
        Store::open("CA");  // the listing kept
        step.apply();
        const Store after = Store::open("CA");
        EXPECT_EQ(step.certificates, thumbprints(after));
        EXPECT_EQ(step.crls, after.crls().size());
    }
}

TEST(CrlStore, OpenedAgainSeesListsAddedAndRemoved) {
    const testpki::Authority& ia = pki().intermediate;
    const Crl one = crl(ia.crl({}, -7200, 86400, 1)), two = crl(ia.crl({}, -60, 86400, 2));
    Store::open("CA").addCrl(one, AddDisposition::Always);
    ASSERT_EQ(1u, Store::open("CA").crls().size());
    Store::open("CA").addCrl(two, AddDisposition::Always);
    ASSERT_EQ(2u, Store::open("CA").crls().size());
    ASSERT_EQ(0, unlink((storeDir("CA") + "/" + lowerHex(one.sha1()) + ".crl").c_str()));
    Store ca = Store::open("CA");
    ASSERT_EQ(1u, ca.crls().size());
    EXPECT_EQ(two.der(), ca.crls()[0].der());
}

// The key's file is judged on every use, also for a certificate decoded once.
TEST(Store, KeyModeCheckedOnEveryUseOfAKeptCertificate) {
    Store my = Store::open("MY");
    const Certificate rsa = cert(pki().rsaLeaf);
    my.addCertificate(rsa);
    ASSERT_TRUE(my.addPrivateKey(rsa, pki().rsaLeaf.key().get()));
    const std::string key = storeDir("MY") + "/" + rsa.thumbprintHex() + ".key";
    EXPECT_EQ(KeyStatus::Ok, Store::open("MY").findBySha1(rsa.sha1()).privateKey().status);
    chmod(key.c_str(), 0644);
    EXPECT_EQ(KeyStatus::Unprotected, Store::open("MY").findBySha1(rsa.sha1()).privateKey().status);
    chmod(key.c_str(), 0600);
    EXPECT_EQ(KeyStatus::Ok, Store::open("MY").findBySha1(rsa.sha1()).privateKey().status);
    // Another key written over it, in place, and the right one again.
    const std::string own = testsupport::readFile(key);
    testsupport::writeFile(key, pki().expiredLeaf.key().pkcs8Pem());
    EXPECT_EQ(KeyStatus::Mismatch, Store::open("MY").findBySha1(rsa.sha1()).privateKey().status);
    testsupport::writeFile(key, own);
    EXPECT_EQ(KeyStatus::Ok, Store::open("MY").findBySha1(rsa.sha1()).privateKey().status);
    unlink(key.c_str());
    EXPECT_EQ(KeyStatus::NoKey, Store::open("MY").findBySha1(rsa.sha1()).privateKey().status);
}

// Stores opened on several threads while another adds and removes a file:
// every open sees the store either before or after a change, whole.
TEST(Store, OpensOnManyThreadsWhileTheStoreChanges) {
    const Certificate rsa = cert(pki().rsaLeaf), dsa = cert(pki().dsaLeaf);
    Store::open("MY").addCertificate(rsa);
    const std::string extra = storeDir("MY") + "/" + dsa.thumbprintHex() + ".crt";
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                Store s = Store::open("MY");
                if (!s.findBySha1(rsa.sha1()) || s.certificates().size() > 2) ++bad;
            }
        });
    for (int i = 0; i < 200; ++i) {
        if (i % 2) unlink(extra.c_str());
        else Store::open("MY").addCertificate(dsa);
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(1u, Store::open("MY").certificates().size());
}

TEST(Certificate, PropertiesAgreeWithOpenssl) {
    const testpki::Cert& leaf = pki().rsaLeaf;
    Certificate c = cert(leaf);
    std::string fp = opensslOutput(leaf, "-noout -fingerprint -sha1");
    std::string hex;
    for (char ch : fp.substr(fp.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
    EXPECT_EQ(hex, c.thumbprintHex());
    EXPECT_EQ(c.sha1(), leaf.sha1());

    std::string serial = opensslOutput(leaf, "-noout -serial");
    EXPECT_EQ(serial.substr(7, serial.size() - 8), [&] {
        std::string s = testpki::toHex(c.serialBytes());
        for (char& ch : s) ch = static_cast<char>(std::toupper(ch));
        return s;
    }());

    std::tm before{}, after{};
    ASSERT_TRUE(c.notBefore(before));
    ASSERT_TRUE(c.notAfter(after));
    EXPECT_EQ(1, after.tm_year - before.tm_year);
    EXPECT_EQ(0, c.timeValidity());
    EXPECT_EQ(1, cert(pki().expiredLeaf).timeValidity());
    EXPECT_EQ(-1, cert(pki().notYetValidLeaf).timeValidity());
    EXPECT_EQ("1.2.840.113549.1.1.1", c.publicKeyAlgorithmOid());
    EXPECT_EQ("1.2.840.10040.4.1", cert(pki().dsaLeaf).publicKeyAlgorithmOid());
}

TEST(Certificate, SerialBytesStayAsEncoded) {
    struct Case {
        std::string serial, expected;
    } cases[] = {
        {"\x05", "\x05"},
        {std::string("\x80", 1), std::string("\x00\x80", 2)},  // the sign byte stays
        {"\x0a\x1f\x03", "\x0a\x1f\x03"},
        {std::string(66, '\x11'), std::string(66, '\x11')},
    };
    for (const Case& k : cases) {
        testpki::CertProfile profile;
        profile.serial = k.serial;
        EXPECT_EQ(testpki::toHex(k.expected), testpki::toHex(cert(pki().root.issue(profile)).serialBytes()));
    }
}

TEST(Certificate, KeyIdentifierIsTheExtensionElseTheHashOfTheKeyInfo) {
    Certificate withSki = cert(pki().rsaLeaf);
    std::string text = opensslOutput(pki().rsaLeaf, "-noout -ext subjectKeyIdentifier");
    std::string hex;
    for (char ch : text.substr(text.find('\n')))
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
    EXPECT_EQ(hex, testpki::toHex(withSki.keyIdentifier()));

    testpki::CertProfile profile;
    profile.subjectKeyIdentifier = false;
    testpki::Cert bare = pki().root.issue(profile);
    testsupport::TempDir dir;
    bare.write(dir.file("c.pem"));
    std::string out;
    ASSERT_EQ(0, testsupport::runCommand("openssl x509 -in '" + dir.file("c.pem") +
                                             "' -noout -pubkey | openssl pkey -pubin -outform DER | openssl sha1 -r",
                                         &out));
    EXPECT_EQ(out.substr(0, 40), testpki::toHex(cert(bare).keyIdentifier()));
}

TEST(Store, FindsByEveryKindAndContinuesAfterAPreviousMatch) {
    Store my = Store::open("MY");
    for (const testpki::Cert* c : {&pki().rsaLeaf, &pki().dsaLeaf, &pki().expiredLeaf, &pki().revokedLeaf})
        my.addCertificate(cert(*c));
    const Certificate rsa = cert(pki().rsaLeaf), dsa = cert(pki().dsaLeaf);

    EXPECT_EQ(rsa, my.findBySha1(rsa.sha1()));
    EXPECT_FALSE(my.findBySha1(std::string(20, '\0')));
    EXPECT_EQ(rsa, my.findBySubjectText("ana NOVAK"));
    EXPECT_FALSE(my.findBySubjectText("Nobody"));
    EXPECT_EQ(dsa, my.findBySubjectName(dsa.subjectDer()));
    EXPECT_EQ(dsa, my.findByKeyIdentifier(dsa.keyIdentifier()));
    EXPECT_EQ(rsa, my.findByPublicKeyInfo(rsa.publicKeyInfoDer()));
    EXPECT_EQ(dsa, my.findByPublicKey(dsa.publicKey()));
    EXPECT_FALSE(my.findByPublicKey(cert(pki().root.cert()).publicKey()));

    // Every leaf has the same issuer: walking the issuer search visits each once, in store order.
    std::vector<std::string> seen;
    for (Certificate c = my.findByIssuerText("test intermediate"); c;
         c = my.findByIssuerText("test intermediate", c))
        seen.push_back(c.thumbprintHex());
    ASSERT_EQ(4u, seen.size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Subject texts are searched in the values, not the keys.
    EXPECT_FALSE(my.findBySubjectText("CN="));
    EXPECT_EQ(my.certificates()[0], my.findBySubjectText("morvik test, si"));
}

TEST(Store, SubjectNameFindHonoursRdnOrder) {
    Store my = Store::open("MY");
    my.addCertificate(cert(pki().rsaLeaf));
    std::string written, reversed;
    ASSERT_TRUE(encodeNameString("C=SI, O=Morvik Test, CN=Ana Novak", false, written));
    ASSERT_TRUE(encodeNameString("C=SI, O=Morvik Test, CN=Ana Novak", true, reversed));
    EXPECT_FALSE(my.findBySubjectName(written));
    EXPECT_TRUE(my.findBySubjectName(reversed));
}

TEST(Store, IssuerLookupReportsSignatureAndTimeChecks) {
    Store ca = Store::open("CA");
    ca.addCertificate(cert(pki().intermediate.cert()));
    // An authority with the same name but another key: found by name, fails the signature check.
    testpki::Authority impostor = testpki::Authority::root("/CN=Morvik Test Intermediate/O=Morvik Test/C=SI");
    Store other = Store::open("Other");
    other.addCertificate(cert(impostor.cert()));

    struct Case {
        const testpki::Cert* subject;
        Store* store;
        bool found;
        uint32_t flagsAfter;
    } cases[] = {
        {&pki().rsaLeaf, &ca, true, 0},
        {&pki().expiredLeaf, &ca, true, kCheckTimeValidity},
        {&pki().notYetValidLeaf, &ca, true, kCheckTimeValidity},
        {&pki().intermediate.cert(), &ca, false, 3},
    };
    for (const Case& k : cases) {
        uint32_t flags = kCheckSignature | kCheckTimeValidity;
        Certificate issuer = k.store->issuerOf(cert(*k.subject), flags);
        EXPECT_EQ(k.found, static_cast<bool>(issuer));
        EXPECT_EQ(k.flagsAfter, flags);
    }
    // The impostor's key identifier differs from the leaf's authority key id.
    uint32_t flags = kCheckSignature;
    EXPECT_FALSE(other.issuerOf(cert(pki().rsaLeaf), flags));
    // Without an authority key id the name decides, and the signature check tells.
    testpki::CertProfile noAki;
    noAki.authorityKeyIdentifier = false;
    Store mixed = Store::open("Mixed");
    mixed.addCertificate(cert(impostor.cert()));
    flags = kCheckSignature | kCheckTimeValidity;
    EXPECT_TRUE(mixed.issuerOf(cert(pki().intermediate.issue(noAki)), flags));
    EXPECT_EQ(kCheckSignature, flags);
}

TEST(CrlStore, FirstListOfAnIssuerWithItsChecks) {
    Store ca = Store::open("CA");
    Certificate issuer = cert(pki().intermediate.cert());
    uint32_t flags = 3;
    EXPECT_FALSE(ca.firstCrlOf(issuer, flags));
    ASSERT_EQ(AddResult::Added, ca.addCrl(crl(pki().currentCrl), AddDisposition::Always));
    flags = 3;
    Crl found = ca.firstCrlOf(issuer, flags);
    ASSERT_TRUE(found);
    EXPECT_EQ(0u, flags);
    EXPECT_TRUE(found.lists(cert(pki().revokedLeaf)));
    EXPECT_FALSE(found.lists(cert(pki().rsaLeaf)));
    EXPECT_TRUE(testsupport::readFile(storeDir("CA") + "/" + lowerHex(found.sha1()) + ".crl").size() > 0);

    Store stale = Store::open("Stale");
    stale.addCrl(crl(pki().staleCrl), AddDisposition::Always);
    flags = 3;
    EXPECT_TRUE(stale.firstCrlOf(issuer, flags));
    EXPECT_EQ(kCheckTimeValidity, flags);

    Store forged = Store::open("Forged");
    forged.addCrl(crl(pki().intermediate.crlSignedBy(pki().root.cert().key(), {})), AddDisposition::Always);
    flags = 3;
    EXPECT_TRUE(forged.firstCrlOf(issuer, flags));
    EXPECT_EQ(kCheckSignature, flags);
    // Lists of another issuer are not this issuer's.
    flags = 3;
    EXPECT_FALSE(forged.firstCrlOf(cert(pki().root.cert()), flags));
}

// Several lists of one issuer placed by hand, their file names in either
// order: the one taken is current, verified by the issuer and the latest of
// those; a stale list, or a newer one of the same name under another key,
// never is.
TEST(CrlStore, TheListTakenIsTheIssuersLatestCurrentOneWhateverTheFileNames) {
    const testpki::Authority& ia = pki().intermediate;
    const testpki::Authority impostor = testpki::Authority::root("/CN=Morvik Test Intermediate/O=Morvik Test/C=SI");
    const testpki::Crl newest = ia.crl({}, -60, 86400, 3);
    const testpki::Crl lists[] = {pki().staleCrl, ia.crl({}, -7200, 86400, 2), newest, impostor.crl({}, -10, 86400, 4)};
    const Certificate issuer = cert(ia.cert());
    for (bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "newest list in the third name" : "newest list in the second name");
        const std::string dir = storeDir(ascending ? "Up" : "Down");
        Store::open(ascending ? "Up" : "Down");
        for (size_t i = 0; i < std::size(lists); ++i)
            testsupport::writeFile(dir + "/" + std::to_string(ascending ? i : std::size(lists) - i) + ".crl",
                                   lists[i].pem());
        Store store = Store::open(ascending ? "Up" : "Down");
        ASSERT_EQ(std::size(lists), store.crls().size());
        uint32_t flags = kCheckSignature | kCheckTimeValidity;
        const Crl taken = store.firstCrlOf(issuer, flags);
        EXPECT_EQ(0u, flags);
        EXPECT_EQ(newest.der(), taken.der());
    }
    // Only the stale one: it is still what there is, with its fault told.
    Store stale = Store::open("Stale");
    stale.addCrl(crl(pki().staleCrl), AddDisposition::Always);
    uint32_t flags = kCheckSignature | kCheckTimeValidity;
    EXPECT_EQ(pki().staleCrl.der(), stale.firstCrlOf(issuer, flags).der());
    EXPECT_EQ(kCheckTimeValidity, flags);
}

// Lookups by name match names as the certificate engine does (letter case,
// blanks), in a store as read and in a handle that has just added to it.
TEST(Store, NamedLookupsMatchNamesAsNamesAreMatched) {
    const Certificate rsa = cert(pki().rsaLeaf), expired = cert(pki().expiredLeaf);
    Store::open("MY").addCertificate(rsa);
    Store::open("CA").addCrl(crl(pki().currentCrl), AddDisposition::Always);
    std::string der;
    ASSERT_TRUE(encodeNameString("c=si, o=MORVIK  test, cn=ana novak", true, der));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> written(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())),
                                                             X509_NAME_free);
    ASSERT_TRUE(written);
    ASSERT_TRUE(sameName(written.get(), rsa.subjectName()));

    Store my = Store::open("MY");
    ASSERT_EQ(1u, my.certificatesNamed(written.get()).size());
    EXPECT_EQ(rsa, my.certificatesNamed(written.get())[0]);
    EXPECT_TRUE(my.certificatesNamed(cert(pki().root.cert()).subjectName()).empty());
    my.addCertificate(expired);
    EXPECT_EQ(1u, my.certificatesNamed(expired.subjectName()).size());
    EXPECT_EQ(1u, Store::open("MY").certificatesNamed(expired.subjectName()).size());

    Store ca = Store::open("CA");
    const Certificate intermediate = cert(pki().intermediate.cert());
    EXPECT_EQ(1u, ca.crlsIssuedBy(intermediate.subjectName()).size());
    EXPECT_TRUE(ca.crlsIssuedBy(rsa.subjectName()).empty());
    ca.addCrl(crl(pki().staleCrl), AddDisposition::Always);
    EXPECT_EQ(2u, ca.crlsIssuedBy(intermediate.subjectName()).size());
}

TEST(CrlStore, AddIfNewerKeepsTheNewestOfAnIssuer) {
    const testpki::Authority& ia = pki().intermediate;
    testpki::Crl older = ia.crl({}, -7200, 86400, 1), newer = ia.crl({}, -60, 86400, 2);
    Store ca = Store::open("CA");
    EXPECT_EQ(AddResult::Added, ca.addCrl(crl(older), AddDisposition::Newer));
    EXPECT_EQ(AddResult::Exists, ca.addCrl(crl(older), AddDisposition::Newer));
    EXPECT_EQ(AddResult::Added, ca.addCrl(crl(newer), AddDisposition::Newer));
    EXPECT_EQ(AddResult::Exists, ca.addCrl(crl(older), AddDisposition::Newer));
    ASSERT_EQ(1u, Store::open("CA").crls().size());  // the older one was replaced on disk too
    EXPECT_EQ(newer.der(), Store::open("CA").crls()[0].der());
    // Add-always keeps both.
    EXPECT_EQ(AddResult::Added, ca.addCrl(crl(older), AddDisposition::Always));
    EXPECT_EQ(2u, Store::open("CA").crls().size());
}

}  // namespace
