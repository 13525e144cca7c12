// A process that loads the library at run time, uses it, unloads it and
// exits must end cleanly: exit status 0, no signal, no sanitizer report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "platform/crypt/certificate.h"
#include "platform/crypt/store.h"
#include "tests/support/pki_suite.h"
#include "tests/support/test_home.h"

extern char** environ;

namespace {

struct Ending {
    bool exited = false;
    int status = -1;
    int signal = 0;
    std::string output;
};

// Runs the helper with `steps` (and a signer's thumbprint), standard output
// and error to one file.
Ending runHelper(const std::string& steps, const std::string& thumbprintHex = {}, const std::string& keyBytesOrFile = {}) {
    testsupport::TempDir dir;
    std::string log = dir.file("out.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {DLOPEN_HELPER, VELDORAN_LIBRARY, steps.c_str(),
                          thumbprintHex.empty() ? nullptr : thumbprintHex.c_str(),
                          keyBytesOrFile.empty() ? nullptr : keyBytesOrFile.c_str(), nullptr};
    pid_t child = -1;
    Ending e;
    int rc = posix_spawn(&child, DLOPEN_HELPER, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return e;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return e;
    e.exited = WIFEXITED(status);
    e.status = e.exited ? WEXITSTATUS(status) : -1;
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    e.output = testsupport::readFile(log);
    return e;
}

void expectCleanEnd(const Ending& e) {
    EXPECT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.output;
    EXPECT_EQ(e.status, 0) << e.output;
    EXPECT_EQ(e.output.find("free()"), std::string::npos) << e.output;
    EXPECT_EQ(e.output.find("Sanitizer"), std::string::npos) << e.output;
    EXPECT_EQ(e.output.find("runtime error"), std::string::npos) << e.output;
}

TEST(LoadUnload, EveryWayEndsCleanly) {
    struct Case {
        const char* steps;
        bool signs;
    };
    const Case cases[] = {
        {"none", false},        // load, exit
        {"sign", true},         // load, sign, exit
        {"close", false},       // load, dlclose, exit
        {"sign+close", true},   // load, sign, dlclose, exit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        Ending e = runHelper(c.steps);
        expectCleanEnd(e);
        EXPECT_EQ(e.output.find("sign 1") != std::string::npos, c.signs) << e.output;
    }
}

// A host that returns from main while another thread is inside a sign or a
// verify: the exit must not pull the libraries from under the call. Each
// delay lands the exit in a different phase of the worker's calls.
TEST(LoadUnload, ExitWhileAnotherThreadIsInACallEndsCleanly) {
    for (int ms : {0, 20, 45, 70, 100, 140, 190, 260, 330, 400}) {
        SCOPED_TRACE(ms);
        expectCleanEnd(runHelper("busy" + std::to_string(ms)));
    }
}

// A host short of address space while it loads the library: the load
// fails, or it succeeds and the first call reports what failed, with a code
// and a text; the host never dies inside the load or the call. The limits
// step in small steps up to the address space a load and a sign took here,
// so that every stage of the start-up meets the limit in one row or another.
TEST(LoadUnload, ShortOfAddressSpaceTheLoadOrTheFirstCallFailsAndTheHostLives) {
#if defined(VELDORAN_SLOW_BUILD) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than a load needs, so no limit lands in its start-up";
#endif
    Ending unlimited = runHelper("sign peak");
    const size_t at = unlimited.output.find("peak ");
    ASSERT_NE(at, std::string::npos) << unlimited.output;
    const long peak = std::stol(unlimited.output.substr(at + 5));
    int loaded = 0, signedAtLimit = 0;
    for (long kb = peak - 3000; kb <= peak + 600; kb += 100) {
        SCOPED_TRACE(kb);
        Ending e = runHelper("limit" + std::to_string(kb) + " sign");
        // The system loader itself aborts when it cannot allocate a new
        // library's thread-local data; that is before any code of ours runs.
        if (e.status == 127 && e.output.find("cannot allocate memory for thread-local data") != std::string::npos)
            continue;
        EXPECT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.output;
        // 3: the load failed; 0 or 4: the call answered.
        EXPECT_TRUE(e.status == 0 || e.status == 3 || e.status == 4) << e.status << "\n" << e.output;
        if (e.status == 3) continue;
        ++loaded;
        const size_t line = e.output.find("sign ");
        ASSERT_NE(line, std::string::npos) << e.output;
        const std::string answer = e.output.substr(line + 5, e.output.find('\n', line) - line - 5);
        if (answer == "1 ") {
            ++signedAtLimit;
            continue;
        }
        // A failure says what failed; running out of memory is never a
        // verdict on the input.
        EXPECT_GT(answer.size(), answer.find(' ') + 1) << e.output;
    }
    EXPECT_GT(loaded, 0);
    EXPECT_GT(signedAtLimit, 0);
}

// Loading, signing with a certificate's key and unloading again and again
// leaves neither blocks (the sanitizer build reports any) nor the key
// behind: once the library is gone, no writable memory of the host holds
// the key's private exponent as the key object kept it.
struct LoadUnloadWithKey : testsupport::PkiSuite {
    // The test root in "ROOT", its intermediate in "CA", and the RSA leaf
    // with its key in "MY": the signer the helper names.
    morvik::crypt::Certificate installSigner() {
        using morvik::crypt::Certificate;
        using morvik::crypt::Store;
        Store::open("ROOT").addCertificate(Certificate::fromBytes(pki->root.cert().der()));
        Store::open("CA").addCertificate(Certificate::fromBytes(pki->intermediate.cert().der()));
        Certificate signer = Certificate::fromBytes(pki->rsaLeaf.der());
        Store::open("MY").addCertificate(signer);
        EXPECT_TRUE(Store::open("MY").addPrivateKey(signer, pki->rsaLeaf.key().get()));
        return signer;
    }
};

TEST_F(LoadUnloadWithKey, RepeatedCyclesLeaveNoKeyBehind) {
#if defined(VELDORAN_SLOW_BUILD) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The helper reads every writable mapping, and a sanitizer's shadow
    // memory is among them but may not be read.
    GTEST_SKIP() << "the memory search cannot read a sanitizer's shadow memory";
#endif
    const morvik::crypt::Certificate signer = installSigner();
    // Some bytes of the private exponent in the order its limbs hold them.
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pki->rsaLeaf.key().get(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
    std::string limbs(static_cast<size_t>(BN_num_bytes(d)), '\0');
    BN_bn2lebinpad(d, reinterpret_cast<unsigned char*>(&limbs[0]), static_cast<int>(limbs.size()));
    BN_clear_free(d);
    const std::string keyBytes = testpki::toHex(limbs.substr(64, 32));
    for (const char* steps : {"cycles1 sign+close", "cycles5 sign+close"}) {
        SCOPED_TRACE(steps);
        Ending e = runHelper(steps, signer.thumbprintHex(), keyBytes);
        expectCleanEnd(e);
        EXPECT_NE(e.output.find("sign 1 "), std::string::npos) << e.output;
        EXPECT_NE(e.output.find("key gone"), std::string::npos) << e.output;
    }
    // The helper's search finds the key while the library holds it.
    Ending loaded = runHelper("sign", signer.thumbprintHex(), keyBytes);
    EXPECT_NE(loaded.output.find("key kept"), std::string::npos) << loaded.output;
}

// A host short of address space while a call runs: the call answers its
// genuine result or that memory ran out (code 0, "std::bad_alloc"), never a
// verdict on the certificate or the document. The limits step from where
// the library starts to load up to the address space the call took here.
TEST_F(LoadUnloadWithKey, ShortOfAddressSpaceACallAnswersItsResultOrOutOfMemory) {
#if defined(VELDORAN_SLOW_BUILD) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve far more address space than a load needs, so no limit lands in a call";
#endif
    const morvik::crypt::Certificate certificate = installSigner();
    morvik::crypt::Store::open("AddressBook").addCertificate(certificate);  // the recipient
    const std::string thumbprint = certificate.thumbprintHex();
    testsupport::TempDir dir;
    const std::string signedFile = dir.file("signed.xml"), encryptedFile = dir.file("encrypted.xml");
    ASSERT_EQ(runHelper("sign save", thumbprint, signedFile).status, 0);
    ASSERT_EQ(runHelper("encrypt save", thumbprint, encryptedFile).status, 0);

    // Each call's genuine answer: its certificate's status, unlimited.
    struct Case {
        const char* operation;
        std::string file;
    };
    const Case cases[] = {{"sign", {}}, {"encrypt", {}}, {"verify", signedFile}, {"decrypt", encryptedFile}};
    int rows = 0, genuine = 0, outOfMemory = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const std::string name = c.operation;
        Ending unlimited = runHelper(name + " peak", thumbprint, c.file);
        ASSERT_EQ(unlimited.status, 0) << unlimited.output;
        const size_t at = unlimited.output.find("peak ");
        ASSERT_NE(at, std::string::npos) << unlimited.output;
        const long peak = std::stol(unlimited.output.substr(at + 5));
        const std::string certsLine = name + " certs ";
        const size_t certsAt = unlimited.output.find(certsLine);
        ASSERT_NE(certsAt, std::string::npos) << unlimited.output;
        const std::string genuineCerts = unlimited.output.substr(certsAt, unlimited.output.find('\n', certsAt) - certsAt);
        for (long kb = peak - 2000; kb <= peak; kb += 50) {
            SCOPED_TRACE(kb - peak);
            Ending e = runHelper("limit" + std::to_string(kb) + " " + name, thumbprint, c.file);
            // The system loader's own abort, before any code of ours runs.
            if (e.status == 127 && e.output.find("cannot allocate memory for thread-local data") != std::string::npos)
                continue;
            ASSERT_TRUE(e.exited) << "signal " << e.signal << "\n" << e.output;
            // 3: the load failed; 0 or 4: the call answered.
            ASSERT_TRUE(e.status == 0 || e.status == 3 || e.status == 4) << e.status << "\n" << e.output;
            if (e.status == 3 || e.output.find("start-up failed") != std::string::npos) continue;
            ++rows;
            const size_t line = e.output.find(name + " ");
            ASSERT_NE(line, std::string::npos) << e.output;
            const std::string answer = e.output.substr(line + name.size() + 1,
                                                       e.output.find('\n', line) - line - name.size() - 1);
            if (answer == "1 ") {
                ++genuine;
                EXPECT_NE(e.output.find(genuineCerts), std::string::npos) << e.output;
                continue;
            }
            EXPECT_EQ(answer, "0 std::bad_alloc") << e.output;
            if (answer == "0 std::bad_alloc") ++outOfMemory;
        }
    }
    // The range reaches both the calls that ran out and the ones that worked.
    EXPECT_GT(outOfMemory, 0);
    EXPECT_GT(genuine, 0);
    EXPECT_GT(rows, 0);
}

}  // namespace
