// The store tool, run as a user runs it, against PKCS #12 files made by openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/pkcs12.h>

#include "platform/base/paths.h"
#include "platform/crypt/store.h"
#include "tests/support/test_home.h"
#include "tools/testpki/testpki.h"

using namespace morvik::crypt;

namespace {

// The path is wrapped in single quotes, as is every path spliced into the command lines below, so
// a space in the build directory still leaves it one argument.
std::string tool() { return "'" + testsupport::binaryDir() + "/tools/morvik-store/morvik-store'"; }

// The names in a directory, sorted (none when it does not exist).
std::vector<std::string> filesIn(const std::string& dir) {
    // Sorting makes the result independent of readdir order, so tests can compare it with an
    // expected vector. Skipping "." and ".." means an empty directory and a missing one both give
    // {}. Tests use this to mean "nothing stored".
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A private extension of `bytes` bytes: what makes a certificate or a
// revocation list as large as a test needs.
X509_EXTENSION* paddingExtension(size_t bytes) {
    // The second argument 1 makes OpenSSL accept only the dotted numeric form of the identifier,
    // never a short or long name.
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    // The payload is simply `bytes` copies of 'p'. It is cast to int, so `bytes` must fit in an
    // int; kOversizeBytes (50,000,000) does.
    std::string padding(bytes, 'p');
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(padding.data()), static_cast<int>(bytes));
    // The extension is non-critical (0), and OpenSSL copies the object and the value into it, so
    // both are freed here. The caller owns the returned extension and frees it after adding it.
    X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
    return e;
}

// About 50 MB of DER: stored as PEM it is above the 64 MiB the library reads.
constexpr size_t kOversizeBytes = 50u * 1000 * 1000;

// Each test gets a fresh TempDir for its input files. The stores are opened through Store::open
// and directoryOf, and some tests clear them themselves between cases.
struct StoreTool : ::testing::Test {
    static const testpki::StandardPki& pki() {
        // The function-local static builds the keys and certificates once, on first use, and every
        // test shares them. No test may change them, which is why paddedCertificate and the
        // revocation-list padding work on duplicates.
        static testpki::StandardPki p = testpki::StandardPki::make();
        return p;
    }
    testsupport::TempDir dir;
    // A PKCS #12 file with the leaf, its key and the chain.
    std::string makePkcs12(const std::string& password, const std::string& extra = {}) {
        // Every call rewrites the inputs and id.p12 in the same TempDir, so a later call replaces
        // the file an earlier one returned.
        pki().rsaLeaf.write(dir.file("leaf.pem"));
        testsupport::writeFile(dir.file("leaf.key"), pki().rsaLeaf.key().pkcs8Pem());
        testsupport::writeFile(dir.file("chain.pem"), pki().intermediate.cert().pem() + pki().root.cert().pem());
        // The password is written with a newline because openssl's file: source and the tool's
        // --password-file both take it as a line. Tests reuse this "pass" file as the tool's
        // password file.
        testsupport::writeFile(dir.file("pass"), password + "\n");
        std::string out;
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void. On failure it is reported, and the path is still returned. `extra` goes right
        // after -export, for example "-legacy".
        EXPECT_EQ(0, testsupport::runCommand("openssl pkcs12 -export " + extra + " -in '" + dir.file("leaf.pem") +
                                                 "' -inkey '" + dir.file("leaf.key") + "' -certfile '" +
                                                 dir.file("chain.pem") + "' -passout 'file:" + dir.file("pass") +
                                                 "' -out '" + dir.file("id.p12") + "'",
                                             &out))
            << out;
        return dir.file("id.p12");
    }
};

// The three cases cover each password source, and one of them uses a file built with openssl's
// legacy algorithms. The password contains a space, so the whole line must be used and not just
// its first word.
TEST_F(StoreTool, ImportsPkcs12WithPasswordFromFileEnvironmentOrStdin) {
    struct Case {
        const char* extra;
        std::string how;
    } cases[] = {
        {"", "--password-file '" + dir.file("pass") + "'"},
        {"-legacy", "--password-env MORVIK_TEST_P12"},
        {"", "--password-stdin < '" + dir.file("pass") + "'"},
    };
    // The variable is set before the loop because only the --password-env case reads it.
    setenv("MORVIK_TEST_P12", "s3cret pass", 1);
    for (const Case& k : cases) {
        // The stores are not emptied between iterations, so later cases import into a MY and CA
        // that already hold these certificates. The checks below only look for presence.
        std::string p12 = makePkcs12("s3cret pass", k.extra);
        std::string out;
        ASSERT_EQ(0, testsupport::runCommand(tool() + " import-pkcs12 '" + p12 + "' " + k.how, &out)) << out;
        EXPECT_NE(std::string::npos, out.find(pki().rsaLeaf.sha1Hex() + " with private key")) << out;
        // The self-signed root comes from the chain in the file. It must be reported as skipped
        // and must land in neither ROOT nor CA.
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
    // A wrong password is a runtime failure (exit 1). The missing-argument call at the end is a
    // usage error (exit 2).
    EXPECT_EQ(1, testsupport::runCommand(tool() + " import-pkcs12 '" + p12 + "' --password-file '" +
                                             dir.file("wrong") + "'",
                                         &out));
    EXPECT_NE(std::string::npos, out.find("wrong password")) << out;
    // With no password option and an empty stdin, the tool must ask for one instead of trying an
    // empty password.
    EXPECT_EQ(1, testsupport::runCommand(tool() + " import-pkcs12 '" + p12 + "' < /dev/null", &out));
    EXPECT_NE(std::string::npos, out.find("needs a password")) << out;
    EXPECT_TRUE(Store::open("MY").certificates().empty());
    EXPECT_EQ(2, testsupport::runCommand(tool() + " import-pkcs12", &out));
}

TEST_F(StoreTool, ImportsCertificatesAndListsAndListsThem) {
    // Two PEM certificates go into one file, so import-cert must take every block. The DER file
    // checks that the other encoding is accepted too.
    testsupport::writeFile(dir.file("two.pem"), pki().root.cert().pem() + pki().intermediate.cert().pem());
    testsupport::writeFile(dir.file("one.der"), pki().dsaLeaf.der());
    testsupport::writeFile(dir.file("list.crl"), pki().currentCrl.der());
    std::string out;
    ASSERT_EQ(0, testsupport::runCommand(tool() + " import-cert ROOT '" + dir.file("two.pem") + "'", &out)) << out;
    ASSERT_EQ(0, testsupport::runCommand(tool() + " import-cert AddressBook '" + dir.file("one.der") + "'", &out));
    ASSERT_EQ(0, testsupport::runCommand(tool() + " import-crl CA '" + dir.file("list.crl") + "'", &out)) << out;
    EXPECT_EQ(2u, Store::open("ROOT").certificates().size());
    EXPECT_EQ(1u, Store::open("CA").crls().size());
    // A certificate given to import-crl is refused with exit 1.
    EXPECT_EQ(1, testsupport::runCommand(tool() + " import-crl CA '" + dir.file("one.der") + "'", &out));
    // A name with a path component fails at run time (exit 1) even with --create, unlike the usage
    // error (exit 2) for an unknown name.
    EXPECT_EQ(1, testsupport::runCommand(tool() + " import-cert --create ../x '" + dir.file("one.der") + "'", &out));

    ASSERT_EQ(0, testsupport::runCommand(tool() + " list", &out));
    // The store name is padded to 13 columns: "ROOT" plus 9 spaces, or "CA" plus 11, then the
    // counts.
    EXPECT_NE(std::string::npos, out.find("ROOT         2 certificate(s), 0 revocation list(s)")) << out;
    EXPECT_NE(std::string::npos, out.find("CA           0 certificate(s), 1 revocation list(s)")) << out;
    ASSERT_EQ(0, testsupport::runCommand(tool() + " list AddressBook", &out));
    // Listing one store prints each certificate's SHA-1 in hex, two spaces, then its name.
    EXPECT_NE(std::string::npos, out.find(pki().dsaLeaf.sha1Hex() + "  Dsa Signer")) << out;
}

// A store name outside the four the library reads is refused as a usage
// error unless --create says it is meant; nothing is created on refusal.
TEST_F(StoreTool, RefusesStoreNamesTheLibraryNeverReadsUnlessCreateIsGiven) {
    testsupport::writeFile(dir.file("one.der"), pki().dsaLeaf.der());
    testsupport::writeFile(dir.file("list.crl"), pki().currentCrl.der());
    std::string p12 = makePkcs12("pw");
    // Each fragment starts with a space and a quote so it can be appended directly after a command
    // or store name.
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
        // Each usage refusal must point the user at --create.
        if (c.exitStatus == 2) {
            EXPECT_NE(std::string::npos, out.find("--create")) << out;
        }
        struct stat st;
        // stat on the store directory tells whether the refused commands created anything.
        EXPECT_EQ(c.storeExists, stat(Store::directoryOf(c.store).c_str(), &st) == 0) << c.arguments;
    }
    EXPECT_TRUE(Store::open("AddressBook").findBySha1(pki().dsaLeaf.sha1()));
    EXPECT_TRUE(Store::open("Archive").findBySha1(pki().dsaLeaf.sha1()));
    EXPECT_EQ(1u, Store::open("Archive").crls().size());
    EXPECT_TRUE(Store::open("Escrow").findBySha1(pki().rsaLeaf.sha1()));
}

}  // namespace

namespace {

// A copy of `leaf` carrying `padding` bytes more, signed again by `issuer`.
Certificate paddedCertificate(const testpki::Cert& leaf, const testpki::Authority& issuer, size_t padding) {
    // The shared leaf is duplicated so the fixture's certificate is never changed. OpenSSL copies
    // the extension into x, so e is freed at once.
    X509* x = X509_dup(leaf.get());
    X509_EXTENSION* e = paddingExtension(padding);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    // Adding the extension voids the old signature, so the copy is signed again with the issuer's
    // key to stay a valid certificate of that issuer.
    X509_sign(x, issuer.cert().key().get(), EVP_sha256());
    Certificate c(x);
    X509_free(x);
    return c;
}

}  // namespace

// What the library would never read (stored as PEM above its 64 MiB) is
// refused at import with the bound named, and nothing is stored.
TEST_F(StoreTool, RefusesWhatTheLibraryCouldNotReadBack) {
    const Certificate big = paddedCertificate(pki().rsaLeaf, pki().intermediate, kOversizeBytes);
    // These two asserts pin the premise: the tool can read the DER input, but the PEM it would
    // store exceeds what the library reads.
    ASSERT_LT(big.der().size(), morvik::base::kMaxReadFileBytes);
    ASSERT_GT(big.pem().size(), morvik::base::kMaxReadFileBytes);
    testsupport::writeFile(dir.file("big.der"), big.der());
    {
        // Null and zero arguments take OpenSSL's defaults for name, extra certificates, algorithms
        // and iteration counts.
        PKCS12* p12 = PKCS12_create("pw", nullptr, pki().rsaLeaf.key().get(), big.x509(), nullptr, 0, 0, 0, 0, 0);
        ASSERT_TRUE(p12);
        unsigned char* der = nullptr;
        // With der null, i2d_PKCS12 allocates the buffer, which OPENSSL_free releases after the
        // copy.
        int n = i2d_PKCS12(p12, &der);
        PKCS12_free(p12);
        ASSERT_GT(n, 0);
        testsupport::writeFile(dir.file("big.p12"), std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
        OPENSSL_free(der);
        // makePkcs12 is not called in this test, so "pass" is written here with the password given
        // to PKCS12_create.
        testsupport::writeFile(dir.file("pass"), "pw\n");
    }
    {
        // The fixture's revocation list is duplicated, padded the same way and signed again with
        // the intermediate's key.
        X509_CRL* crl = X509_CRL_dup(pki().currentCrl.get());
        X509_EXTENSION* e = paddingExtension(kOversizeBytes);
        X509_CRL_add_ext(crl, e, -1);
        X509_EXTENSION_free(e);
        X509_CRL_sign(crl, pki().intermediate.cert().key().get(), EVP_sha256());
        testsupport::writeFile(dir.file("big.crl"), Crl(crl).der());
        X509_CRL_free(crl);
    }
    // The refusal must name the bound in decimal bytes.
    const std::string bound = std::to_string(morvik::base::kMaxReadFileBytes);
    struct Case {
        std::string arguments;
        const char* store;
    } cases[] = {
        {"import-cert AddressBook '" + dir.file("big.der") + "'", "AddressBook"},
        {"import-pkcs12 '" + dir.file("big.p12") + "' --password-file '" + dir.file("pass") + "'", "MY"},
        {"import-crl CA '" + dir.file("big.crl") + "'", "CA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string out;
        EXPECT_EQ(1, testsupport::runCommand(tool() + " " + c.arguments, &out)) << out;
        EXPECT_TRUE(contains(out, bound)) << out;
        // An empty or absent store directory both mean nothing was stored.
        EXPECT_EQ(filesIn(Store::directoryOf(c.store)), std::vector<std::string>{});
    }
}

// The store files the library passes over are named by list, with why.
TEST_F(StoreTool, ListNamesTheFilesTheLibraryCannotRead) {
    Store ca = Store::open("CA");
    // The Store API is used directly, so a readable certificate sits beside the unreadable files
    // added next.
    ASSERT_EQ(ca.addCertificate(Certificate::fromBytes(pki().intermediate.cert().der())), AddResult::Added);
    const std::string at = ca.directory() + "/";
    {
        // Sparse: larger than the reader takes without filling the disk.
        FILE* f = std::fopen((at + "huge.crt").c_str(), "w");
        ASSERT_TRUE(f);
        // Seeking to offset kMaxReadFileBytes and writing one byte gives a file of exactly bound +
        // 1 bytes, one over the limit. The cast needs the bound to fit in a long.
        ASSERT_EQ(0, std::fseek(f, static_cast<long>(morvik::base::kMaxReadFileBytes), SEEK_SET));
        std::fputc('x', f);
        std::fclose(f);
    }
    // Three distinct reasons follow: text that does not parse, and a valid certificate under the
    // .crl extension, which must be read as a revocation list.
    testsupport::writeFile(at + "words.crt", "not a certificate at all\n");
    testsupport::writeFile(at + "cert-as.crl", pki().rsaLeaf.der());
    // A file whose extension the library ignores is not reported at all; only .crt and .crl files
    // count as unreadable.
    testsupport::writeFile(at + "notes.txt", "the library never looks at this\n");
    std::string out;
    ASSERT_EQ(0, testsupport::runCommand(tool() + " list CA", &out)) << out;
    EXPECT_TRUE(contains(out, pki().intermediate.cert().sha1Hex())) << out;
    const std::string bound = std::to_string(morvik::base::kMaxReadFileBytes);
    for (const std::string& line : {"cannot be read by the library: huge.crt (larger than " + bound + " bytes)",
                                    std::string("cannot be read by the library: words.crt (not a certificate)"),
                                    std::string("cannot be read by the library: cert-as.crl (not a revocation list)")})
        EXPECT_TRUE(contains(out, line)) << line << "\n" << out;
    EXPECT_FALSE(contains(out, "notes.txt")) << out;
    ASSERT_EQ(0, testsupport::runCommand(tool() + " list", &out)) << out;
    // The summary counts the three reported files but not notes.txt.
    EXPECT_TRUE(contains(out, "CA           1 certificate(s), 0 revocation list(s), 3 file(s) the library cannot read"))
        << out;

    // A key file the library refuses is named with the certificate.
    Store my = Store::open("MY");
    Certificate leaf = Certificate::fromBytes(pki().rsaLeaf.der());
    ASSERT_EQ(my.addCertificate(leaf), AddResult::Added);
    ASSERT_TRUE(my.addPrivateKey(leaf, pki().rsaLeaf.key().get()));
    // The key file is named after the certificate's SHA-1. Making it readable by group and others
    // gets it refused by the library, and list must say so next to the certificate.
    ASSERT_EQ(0, chmod((my.directory() + "/" + pki().rsaLeaf.sha1Hex() + ".key").c_str(), 0644));
    ASSERT_EQ(0, testsupport::runCommand(tool() + " list MY", &out)) << out;
    EXPECT_TRUE(contains(out, "private key refused: ")) << out;
}

// Every certificate block of a PEM file is read or reported: one damaged
// or left open fails the import (exit 1) without losing the blocks after it.
TEST_F(StoreTool, ReportsDamagedOrUnclosedPemBlocks) {
    const std::string root = pki().root.cert().pem(), leaf = pki().rsaLeaf.pem();
    std::string damaged = pki().intermediate.cert().pem();
    // '!' is not a base64 character, so the middle block no longer decodes.
    damaged[damaged.size() / 2] = '!';
    std::string unclosed = pki().intermediate.cert().pem();
    // Cutting at "-----END" leaves a BEGIN line with no END. A following block must still be found
    // after it.
    unclosed.resize(unclosed.find("-----END"));
    struct Case {
        const char* what;
        std::string pem;
        std::vector<std::string> imported;
        const char* message;
    } cases[] = {
        {"damaged block between", root + damaged + leaf, {pki().root.cert().sha1Hex(), pki().rsaLeaf.sha1Hex()},
         "block 2 (CERTIFICATE, line "},
        {"unclosed block between", root + unclosed + leaf, {pki().root.cert().sha1Hex(), pki().rsaLeaf.sha1Hex()},
         "block 2 (CERTIFICATE, line "},
        {"unclosed block at the end", root + unclosed, {pki().root.cert().sha1Hex()}, "has no matching END line"},
        {"nothing readable", unclosed, {}, "holds no certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // AddressBook persists across cases, so it is emptied before each one to compare exactly
        // what this case stored.
        for (const std::string& f : filesIn(Store::directoryOf("AddressBook")))
            unlink((Store::directoryOf("AddressBook") + "/" + f).c_str());
        testsupport::writeFile(dir.file("in.pem"), c.pem);
        std::string out;
        EXPECT_EQ(1, testsupport::runCommand(tool() + " import-cert AddressBook '" + dir.file("in.pem") + "'", &out));
        EXPECT_TRUE(contains(out, c.message)) << out;
        // The count is checked only when something was imported; the "nothing readable" case
        // stores no file.
        if (!c.imported.empty()) {
            EXPECT_TRUE(contains(out, "imported " + std::to_string(c.imported.size()) + " certificate(s)")) << out;
        }
        std::vector<std::string> expected;
        // Stored certificates are named by SHA-1 hex plus ".crt", sorted to match filesIn.
        for (const std::string& t : c.imported) expected.push_back(t + ".crt");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(filesIn(Store::directoryOf("AddressBook")), expected) << out;
    }
}

// A write that fails (here: the file-size limit) leaves the store as it
// was: no certificate without its key, no temporary file, and the reason
// in the system's words. The tool is not killed by the limit's signal.
TEST_F(StoreTool, FailedWritesLeaveTheStoreAsItWasAndSayWhy) {
    std::string p12 = makePkcs12("pw");
    testsupport::writeFile(dir.file("list.crl"), pki().currentCrl.der());
    testsupport::writeFile(dir.file("one.pem"), pki().dsaLeaf.pem());
    const std::string pkcs12 = "import-pkcs12 '" + p12 + "' --password-file '" + dir.file("pass") + "'";
    // These are the sizes of the leaf's certificate and key as PEM, the two files a PKCS #12
    // import writes to MY.
    const unsigned long certBytes = pki().rsaLeaf.pem().size(), keyBytes = pki().rsaLeaf.key().pkcs8Pem().size();
    struct Case {
        std::string arguments;
        unsigned long limit;
        const char* store;
    } cases[] = {
        {pkcs12, 100, "MY"},
        {pkcs12, std::min(certBytes, keyBytes) + 1, "MY"},  // the smaller of the two fits
        {"import-cert ROOT '" + dir.file("one.pem") + "'", 100, "ROOT"},
        {"import-crl CA '" + dir.file("list.crl") + "'", 100, "CA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments + " limited to " + std::to_string(c.limit));
        testsupport::LimitedRun run = testsupport::runCommandWithFileLimit(tool() + " " + c.arguments, c.limit);
        // Signal 0 means the tool survived the limit's signal and reported EFBIG itself, in the
        // system's own words via strerror.
        EXPECT_EQ(run.signal, 0) << run.output;
        EXPECT_EQ(run.exitStatus, 1) << run.output;
        EXPECT_TRUE(contains(run.output, std::strerror(EFBIG))) << run.output;
        EXPECT_EQ(filesIn(Store::directoryOf(c.store)), std::vector<std::string>{}) << run.output;
    }

    // Imported before: a failed import again keeps the certificate and its key.
    std::string out;
    ASSERT_EQ(0, testsupport::runCommand(tool() + " " + pkcs12, &out)) << out;
    // The files already in MY are recorded so the failed re-import can be checked to have neither
    // removed nor added any.
    const std::vector<std::string> before = filesIn(Store::directoryOf("MY"));
    testsupport::LimitedRun run = testsupport::runCommandWithFileLimit(tool() + " " + pkcs12, 100);
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_EQ(filesIn(Store::directoryOf("MY")), before);
    EXPECT_TRUE(Store::open("MY").findBySha1(pki().rsaLeaf.sha1()).hasPrivateKey());
}

// Only a regular file is replaced: a device, FIFO or directory where a store
// file goes is refused by name and stays as it is, with nothing else left
// behind; a symbolic link is written through.
TEST_F(StoreTool, WritesOverRegularFilesOnlyAndThroughLinks) {
    std::string p12 = makePkcs12("pw");
    testsupport::writeFile(dir.file("list.crl"), pki().currentCrl.der());
    testsupport::writeFile(dir.file("one.pem"), pki().dsaLeaf.pem());
    const std::string pkcs12 = "import-pkcs12 '" + p12 + "' --password-file '" + dir.file("pass") + "'";
    const std::string importCert = "import-cert ROOT '" + dir.file("one.pem") + "'";
    const std::string crlFile = lowerHex(Crl::fromBytes(pki().currentCrl.der()).sha1()) + ".crl";
    const std::string rsa = pki().rsaLeaf.sha1Hex(), dsa = pki().dsaLeaf.sha1Hex();
    enum Kind { Device, Fifo, Folder };
    struct Case {
        std::string arguments;
        const char* store;
        std::string file;
        Kind kind;
        const char* named;
    } cases[] = {
        {importCert, "ROOT", dsa + ".crt", Device, "is a character device, not a regular file"},
        {importCert, "ROOT", dsa + ".crt", Folder, "is a directory, not a regular file"},
        {"import-crl CA '" + dir.file("list.crl") + "'", "CA", crlFile, Fifo, "is a FIFO, not a regular file"},
        // The key is written first: it goes again when the certificate cannot be.
        {pkcs12, "MY", rsa + ".crt", Fifo, "is a FIFO, not a regular file"},
        {pkcs12, "MY", rsa + ".key", Device, "is a character device, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments + " over " + c.file);
        const std::string store = Store::directoryOf(c.store), node = store + "/" + c.file;
        ASSERT_TRUE(morvik::base::makeDirectories(store));
        // Each case puts a non-regular node exactly where the store file would go. The character
        // device uses an arbitrary major and minor pair.
        const int made = c.kind == Device ? mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3))
                         : c.kind == Fifo ? mkfifo(node.c_str(), 0600)
                                          : mkdir(node.c_str(), 0700);
        ASSERT_EQ(made, 0) << std::strerror(errno);
        std::string out;
        // The message must name the full path of the node and its kind.
        EXPECT_EQ(testsupport::runCommand(tool() + " " + c.arguments, &out), 1) << out;
        EXPECT_TRUE(contains(out, node + " " + c.named)) << out;
        struct stat st;
        ASSERT_EQ(lstat(node.c_str(), &st), 0);
        // lstat confirms the node was neither replaced nor followed.
        EXPECT_TRUE(c.kind == Device ? S_ISCHR(st.st_mode) : c.kind == Fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
        // Only the node itself remains: no temporary file, and in the PKCS #12 cases no key
        // written before the certificate failed.
        EXPECT_EQ(filesIn(store), std::vector<std::string>{c.file});
        // The node is removed so the next case on the same store starts empty.
        ASSERT_EQ(c.kind == Folder ? rmdir(node.c_str()) : unlink(node.c_str()), 0);
    }

    // A store file that is a link: the link stays, the file it names gets
    // the certificate.
    const std::string root = Store::directoryOf("ROOT"), elsewhere = dir.file("kept/root.crt");
    ASSERT_TRUE(morvik::base::makeDirectories(dir.file("kept")));
    testsupport::writeFile(elsewhere, "old\n");
    // The link sits where the DSA leaf's file goes in ROOT and names a regular file outside the
    // store holding "old".
    ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/" + dsa + ".crt").c_str()), 0);
    std::string out;
    ASSERT_EQ(testsupport::runCommand(tool() + " " + importCert, &out), 0) << out;
    struct stat st;
    ASSERT_EQ(lstat((root + "/" + dsa + ".crt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // After the import, the link's target parses as a certificate, while the link itself stays a
    // link.
    EXPECT_TRUE(Certificate::fromBytes(testsupport::readFile(elsewhere)));
    // Neither directory gains a temporary or backup file from writing through the link.
    EXPECT_EQ(filesIn(root), std::vector<std::string>{dsa + ".crt"});
    EXPECT_EQ(filesIn(dir.file("kept")), std::vector<std::string>{"root.crt"});
    EXPECT_TRUE(Store::open("ROOT").findBySha1(pki().dsaLeaf.sha1()));
}
