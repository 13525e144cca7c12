// Hostile encrypted documents, made from the recipient's public certificate
// only, through the C export in a child process: no signal, a code and a
// text, within a bound of memory.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VeldoranCOM.h"
#include "platform/base/codepage.h"
#include "platform/crypt/store.h"
#include "platform/ui/scripted.h"
#include "signer/engine/decrypt.h"
#include "tests/support/child_run.h"
#include "tests/support/crypt_call.h"
#include "tests/support/deadline.h"
#include "tests/support/pki_suite.h"
#include "tests/support/test_home.h"
#include "tools/testpki/http_server.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;
using testsupport::CryptCall;

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object);

namespace {

const std::string kXenc = "http://www.w3.org/2001/04/xmlenc#";
const std::string kAes128 = kXenc + "aes128-cbc";
const std::string kTripleDes = kXenc + "tripledes-cbc";
const std::string kElementType = kXenc + "Element";
const std::string kContentType = kXenc + "Content";

std::string randomBytes(size_t n) {
    std::string b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&b[0]), static_cast<int>(n));
    return b;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// `data` under the certificate's RSA public key with `padding`.
std::string rsaEncrypt(const std::string& certDer, const std::string& data, int padding) {
    const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
    std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())), X509_free);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pub(X509_get_pubkey(cert.get()), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(pub.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    size_t n = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, data.size());
    std::string out(n, '\0');
    EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n, in, data.size());
    out.resize(n);
    return out;
}

// RSA 1.5 under the certificate's public key.
std::string wrapFor(const std::string& certDer, const std::string& key) {
    return rsaEncrypt(certDer, key, RSA_PKCS1_PADDING);
}

// A block of the key's size that is no PKCS #1 v1.5 encryption block (its
// second byte is not 2), under the certificate's public key without padding.
std::string notConformingFor(const std::string& certDer) {
    std::string block = randomBytes(wrapFor(certDer, "k").size());
    block[0] = 0;
    block[1] = 3;
    return rsaEncrypt(certDer, block, RSA_NO_PADDING);
}

// XML Encryption's padding: the last byte counts it; `last` overrides that byte.
std::string padded(const std::string& plain, size_t block, int last = -1) {
    const size_t n = block - plain.size() % block;
    return plain + std::string(n - 1, '\0') + static_cast<char>(last >= 0 ? last : static_cast<int>(n));
}

// The IV, then AES-128-GCM of the data, then the tag.
std::string gcm(const std::string& key, const std::string& data) {
    const std::string iv = randomBytes(12);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    std::string out(data.size() + 16, '\0');
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[n]), &m);
    out.resize(static_cast<size_t>(n + m));
    unsigned char tag[16];
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
    return iv + out + std::string(reinterpret_cast<char*>(tag), 16);
}

// The IV, then CBC over data already padded.
std::string cbc(const std::string& method, const std::string& key, const std::string& data) {
    const EVP_CIPHER* cipher = method == kTripleDes ? EVP_des_ede3_cbc() : EVP_aes_128_cbc();
    const std::string iv = randomBytes(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)));
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string out(data.size() + 32, '\0');
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[n]), &m);
    out.resize(static_cast<size_t>(n + m));
    return iv + out;
}

const std::string kDeclarations =
    " xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";

std::string method(const std::string& uri) {
    return uri.empty() ? "<xenc:EncryptionMethod/>" : "<xenc:EncryptionMethod Algorithm=\"" + uri + "\"/>";
}

// An EncryptedKey naming the certificate by its bytes.
std::string encryptedKey(const std::string& certDer, const std::string& valueText,
                         const std::string& keyMethod = kXenc + "rsa-1_5") {
    return "<xenc:EncryptedKey>" + method(keyMethod) + "<ds:KeyInfo><ds:X509Data><ds:X509Certificate>" + base64(certDer) +
           "</ds:X509Certificate></ds:X509Data></ds:KeyInfo><xenc:CipherData><xenc:CipherValue>" + valueText +
           "</xenc:CipherValue></xenc:CipherData></xenc:EncryptedKey>";
}

// Random bytes as a wrapped key: each costs a private-key operation, which
// RSA-OAEP then refuses (version 1.5 might take some for a key). With a
// certificate it names that one, as an attacker's first key would.
std::string randomKey(const std::string& namedDer = {}) {
    const std::string method = kXenc + "rsa-oaep-mgf1p";
    if (!namedDer.empty()) return encryptedKey(namedDer, base64(randomBytes(16)), method);
    return "<xenc:EncryptedKey><xenc:EncryptionMethod Algorithm=\"" + method +
           "\"/><xenc:CipherData><xenc:CipherValue>" + base64(randomBytes(16)) +
           "</xenc:CipherValue></xenc:CipherData></xenc:EncryptedKey>";
}

// One EncryptedData; `attributes` go on it (Type, or none).
std::string encryptedData(const std::string& attributes, const std::string& contentMethod, const std::string& keys,
                          const std::string& valueText, bool declare = true) {
    return "<xenc:EncryptedData" + (declare ? kDeclarations : std::string()) + attributes + ">" + method(contentMethod) +
           "<ds:KeyInfo>" + keys + "</ds:KeyInfo><xenc:CipherData><xenc:CipherValue>" + valueText +
           "</xenc:CipherValue></xenc:CipherData></xenc:EncryptedData>";
}

// The usual part: `plain` under a fresh AES key wrapped for the certificate.
std::string part(const std::string& certDer, const std::string& plain, const std::string& type = kElementType,
                 bool declare = true) {
    const std::string key = randomBytes(16);
    return encryptedData(type.empty() ? "" : " Type=\"" + type + "\"", kAes128, encryptedKey(certDer, base64(wrapFor(certDer, key))),
                         base64(cbc(kAes128, key, padded(plain, 16))), declare);
}

std::string nested(size_t levels) {
    std::string s;
    s.reserve(levels * 7 + 8);
    for (size_t i = 0; i < levels; ++i) s += "<a>";
    s += "x";
    for (size_t i = 0; i < levels; ++i) s += "</a>";
    return s;
}

struct Hostile : testsupport::PkiSuite {
    void SetUp() override {
        morvik::ui::setBackend(morvik::ui::Backend::scripted);
        morvik::ui::clearScripts();
        Store::open("ROOT").addCertificate(Certificate::fromBytes(pki->root.cert().der()));
        Store::open("CA").addCertificate(Certificate::fromBytes(pki->intermediate.cert().der()));
        Certificate cert = Certificate::fromBytes(pki->rsaLeaf.der());
        Store::open("MY").addCertificate(cert);
        ASSERT_TRUE(Store::open("MY").addPrivateKey(cert, pki->rsaLeaf.key().get()));
    }
    static std::string der() { return pki->rsaLeaf.der(); }
    // "found" under a key wrapped last: before it a key of random bytes that
    // names the certificate, and `others` that name none.
    static std::string afterRandomKeys(size_t others) {
        const std::string key = randomBytes(16);
        std::string keys = randomKey(der());
        keys.reserve(others * 160);
        for (size_t i = 0; i < others; ++i) keys += randomKey();
        keys += encryptedKey(der(), base64(wrapFor(der(), key)));
        return encryptedData("", kAes128, keys, base64(cbc(kAes128, key, padded("found", 16))));
    }
    testsupport::TempDir dir;
};

// Between the code, the message and the result in what the child reports.
constexpr char kSeparator = '\x1f';

struct HostileCase {
    const char* name;
    std::function<std::string()> document;
    int32_t form;              // 0 in place, OT_ENVELOPED raw
    int code;
    const char* text;          // a part of the message ("" for success)
    const char* plain;         // raw form: what must come back (null: not checked)
    long megabytes;            // the most the child may grow
    const char* environment = nullptr;  // NAME=value for the call
};

TEST_F(Hostile, EncryptedDocumentsEndWithACodeAndATextWithinBounds) {
    // 736 bytes pad to 752; with the IV 768 bytes, 1024 base64 characters.
    const std::string plain736 = "<e>" + std::string(736 - 7, 'p') + "</e>";
    // Under the parser's count of expansions, but 900 million characters.
    const std::string bomb = [] {
        std::string d = "<!DOCTYPE r [<!ENTITY a \"" + std::string(130000, 'x') + "\"><!ENTITY b \"";
        for (int j = 0; j < 100; ++j) d += "&a;";
        d += "\">]><r>";
        for (int j = 0; j < 70; ++j) d += "&b;";
        return d + "</r>";
    }();
    const std::vector<HostileCase> cases = {
        {"content CipherValue of exactly 1024 characters, in place",
         [&] { return "<r>" + part(der(), plain736) + "</r>"; }, 0, 1, "", nullptr, 100},
        {"content CipherValue of exactly 1024 characters, raw",
         [&] { return part(der(), plain736); }, OT_ENVELOPED, 1, "", plain736.c_str(), 100},
        {"key CipherValue of exactly 1024 characters",
         [&] {
             const std::string key = randomBytes(16);
             std::string value = base64(wrapFor(der(), key));
             value += std::string(1024 - value.size(), ' ');
             return encryptedData(" Type=\"" + kElementType + "\"", kAes128, encryptedKey(der(), value),
                                  base64(cbc(kAes128, key, padded("<e>k</e>", 16))));
         },
         OT_ENVELOPED, 1, "", "<e>k</e>", 100},
        {"EncryptionMethod of the data without Algorithm",
         [&] {
             const std::string key = randomBytes(16);
             return encryptedData("", "", encryptedKey(der(), base64(wrapFor(der(), key))),
                                  base64(cbc(kAes128, key, padded("x", 16))));
         },
         OT_ENVELOPED, -50, "no Algorithm attribute on EncryptionMethod", nullptr, 100},
        {"EncryptionMethod of the key without Algorithm, in place",
         [&] {
             const std::string key = randomBytes(16);
             return "<r>" +
                    encryptedData("", kAes128, encryptedKey(der(), base64(wrapFor(der(), key)), ""),
                                  base64(cbc(kAes128, key, padded("x", 16)))) +
                    "</r>";
         },
         0, -50, "no Algorithm attribute on EncryptionMethod", nullptr, 100},
        {"last padding byte 0",
         [&] {
             const std::string key = randomBytes(16);
             return encryptedData("", kAes128, encryptedKey(der(), base64(wrapFor(der(), key))),
                                  base64(cbc(kAes128, key, padded("data", 16, 0))));
         },
         OT_ENVELOPED, -50, "wrong key or damaged cipher text", nullptr, 100},
        {"CipherValue holding only the IV",
         [&] {
             const std::string key = randomBytes(16);
             return encryptedData("", kAes128, encryptedKey(der(), base64(wrapFor(der(), key))), base64(randomBytes(16)));
         },
         OT_ENVELOPED, -50, "no data after its initialisation vector", nullptr, 100},
        {"plaintext 100,000 levels deep, in place",
         [&] { return "<r>" + part(der(), nested(100000)) + "</r>"; }, 0, -7,
         "nested deeper than the allowed number of levels: 1000", nullptr, 300},
        {"plaintext that passes the depth where it stands",
         [&] { return "<r><s>" + part(der(), nested(999)) + "</s></r>"; }, 0, -7,
         "nested deeper than the allowed number of levels: 1000", nullptr, 100},
        {"plaintext that reaches the depth where it stands",
         [&] { return "<r>" + part(der(), nested(999)) + "</r>"; }, 0, 1, "", nullptr, 100},
        {"plaintext attribute beyond the bound",
         [&] { return "<r>" + part(der(), "<e a=\"" + std::string(2000, 'v') + "\"/>") + "</r>"; }, 0, -7,
         "Attribute value is longer than the allowed number of characters: 1000", nullptr, 100,
         "MORVIK_MAX_ATTRIBUTE_CHARS=1000"},
        {"entity bomb around an EncryptedData",
         [&] { return bomb; }, 0, -7, "Entity expansion exceeds", nullptr, 200},
        {"document 200,000 levels deep",
         [&] { return "<r>" + nested(200000) + part(der(), "<e/>", kElementType) + "</r>"; }, OT_ENVELOPED, -7,
         "nested deeper than the allowed number of levels", nullptr, 200},
        {"5,000 EncryptedKeys that match no certificate before the one that does",
         [&] {
             const std::string key = randomBytes(16);
             std::string keys;
             for (int i = 0; i < 5000; ++i)
                 keys += "<xenc:EncryptedKey>" + method(kXenc + "rsa-1_5") + "<ds:KeyInfo><ds:X509SubjectName>CN=Nobody " +
                         std::to_string(i) + "</ds:X509SubjectName></ds:KeyInfo><xenc:CipherData><xenc:CipherValue>" +
                         base64(randomBytes(256)) + "</xenc:CipherValue></xenc:CipherData></xenc:EncryptedKey>";
             keys += encryptedKey(der(), base64(wrapFor(der(), key)));
             return encryptedData("", kAes128, keys, base64(cbc(kAes128, key, padded("found", 16))));
         },
         OT_ENVELOPED, 1, "", "found", 300},
        // Each key tried costs a private-key operation: after the one that
        // names the certificate, only so many others are tried.
        {"100,000 EncryptedKeys of random values before the one that opens the content",
         [&] { return afterRandomKeys(100000); }, OT_ENVELOPED, -50,
         "No key found in the EncryptedKey elements tried: at most 32 besides the one that names", nullptr, 300},
        {"32 EncryptedKeys tried besides the one that names the certificate", [&] { return afterRandomKeys(31); },
         OT_ENVELOPED, 1, "", "found", 100},
        {"the number of EncryptedKeys tried is a setting", [&] { return afterRandomKeys(3); }, OT_ENVELOPED, -50, "tried: at most 3 besides the one that names the certificate", nullptr, 100,
         "MORVIK_MAX_KEY_ATTEMPTS=3"},
        {"document element replaced by text",
         [&] { return part(der(), "just text", kContentType); }, 0, -50, "it is not one element", nullptr, 100},
        {"document element replaced by two elements",
         [&] { return part(der(), "<a/><b/>", kContentType); }, 0, -50, "it is not one element", nullptr, 100},
        {"binary data without Type decrypted in place",
         [&] { return part(der(), std::string("\x01\x02 binary \xff", 12), ""); }, 0, -50,
         "wrong key or damaged cipher text", nullptr, 100},
        {"data of a Type that is not XML, in place",
         [&] { return part(der(), std::string("\x01\x02 binary \xff", 12), "urn:example:octets"); }, 0, -50,
         "holds data, not XML", nullptr, 100},
        {"a first EncryptedKey that unwraps to a key of the wrong length",
         [&] {
             const std::string key = randomBytes(24);
             return encryptedData("", kTripleDes,
                                  encryptedKey(der(), base64(wrapFor(der(), randomBytes(16)))) +
                                      encryptedKey(der(), base64(wrapFor(der(), key))),
                                  base64(cbc(kTripleDes, key, padded("second", 8))));
         },
         OT_ENVELOPED, 1, "", "second", 100},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document = c.document();
        testsupport::ChildOutcome o = testsupport::runInChild(
            [&] {
                std::unique_ptr<testsupport::ScopedEnvironment> env;
                if (c.environment) {
                    const std::string setting = c.environment;
                    const size_t eq = setting.find('=');
                    env = std::make_unique<testsupport::ScopedEnvironment>(setting.substr(0, eq).c_str(), setting.substr(eq + 1));
                }
                morvik::ui::queueScript([](morvik::ui::DialogDriver& d) { d.close(); });
                CryptCall call;
                call.files = "XML:" + document;
                call.outputType |= c.form;
                CryptCall::Outcome r = call.decrypt();
                return std::to_string(r.error) + kSeparator + r.message + kSeparator + (r.hasXml ? "xml" + r.xml : "none");
            },
            60);  // a guard against a hang, not a measure of speed
        EXPECT_TRUE(o.exited) << o.describe();
        const size_t first = o.report.find(kSeparator), second = o.report.find(kSeparator, first + 1);
        EXPECT_NE(second, std::string::npos) << o.report;
        if (!o.exited || second == std::string::npos) continue;
        EXPECT_EQ(o.report.substr(0, first), std::to_string(c.code)) << o.report.substr(0, 2000);
        const std::string message = o.report.substr(first + 1, second - first - 1);
        const std::string rest = o.report.substr(second + 1);
        if (c.code == 1) {
            EXPECT_EQ(rest.compare(0, 3, "xml"), 0);
            if (c.plain) {
                EXPECT_EQ(rest.substr(3), c.plain);
            }
        } else {
            EXPECT_NE(message.find(c.text), std::string::npos) << message;
            EXPECT_EQ(rest, "none");
        }
#ifndef VELDORAN_SLOW_BUILD
        EXPECT_LT(o.grownKilobytes(), c.megabytes * 1024) << o.describe();
#endif
    }
}

// A cipher text kept elsewhere is refused for what it is, and nothing is
// fetched: no request reaches the server, and the named pipe that stands
// for the file is never opened (opening it would wait for a writer).
TEST_F(Hostile, ACipherReferenceIsRefusedAndNothingIsFetched) {
    testpki::HttpServer server;
    const std::string key = randomBytes(16);
    server.serve("/cipher", cbc(kAes128, key, padded("<e>far</e>", 16)));
    const std::string pipe = dir.file("cipher");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    for (const std::string& uri : {server.url("/cipher"), "file://" + pipe}) {
        for (int32_t form : {0, OT_ENVELOPED}) {
            SCOPED_TRACE(uri + (form ? ", raw" : ", in place"));
            const std::string document =
                "<r><xenc:EncryptedData" + kDeclarations + " Type=\"" + kElementType + "\">" + method(kAes128) +
                "<ds:KeyInfo>" + encryptedKey(der(), base64(wrapFor(der(), key))) +
                "</ds:KeyInfo><xenc:CipherData><xenc:CipherReference URI=\"" + uri +
                "\"/></xenc:CipherData></xenc:EncryptedData></r>";
            testsupport::ChildOutcome o = testsupport::runInChild([&] {
                CryptCall call;
                call.files = "XML:" + document;
                call.outputType |= form;
                CryptCall::Outcome r = call.decrypt();
                return std::to_string(r.error) + kSeparator + r.message + kSeparator + (r.hasXml ? "xml" : "none");
            });
            EXPECT_TRUE(o.exited) << o.describe();
            EXPECT_EQ(o.report, "-50" + std::string(1, kSeparator) +
                                    "A CipherReference is not supported: the cipher text must be in a CipherValue" +
                                    kSeparator + "none");
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

// The content keys decryptions went on with, as the engine reports them.
std::vector<std::string> gKeysUsed;
void noteKey(const unsigned char* key, size_t n) { gKeysUsed.emplace_back(reinterpret_cast<const char*>(key), n); }

// The attack on RSA v1.5 tells a wrapped key that unwraps from one that
// does not by the work or the text that follows. A v1.5 key that does not
// unwrap, or unwraps to a key of the wrong length, is replaced by a random
// key of the method's length, new for every call, and the content is
// decrypted with it: the text is the one of any wrong key. OAEP refuses.
TEST_F(Hostile, AVersion15KeyThatDoesNotUnwrapGoesOnWithARandomKey) {
    const std::string contentKey = randomBytes(24);
    const std::string shortKey = randomBytes(16);
    const std::string cipherText = base64(cbc(kTripleDes, contentKey, padded("<e>secret</e>", 8)));
    const std::string failed = "Decryption failed: wrong key or damaged cipher text";
    const struct {
        const char* name;
        std::function<std::string()> keys;
        const char* attempts;  // MORVIK_MAX_KEY_ATTEMPTS, or null
        bool random;  // false: the content key itself; true: a random one; neither with OAEP
        bool oaep;
    } cases[] = {
        {"the key wrapped with v1.5", [&] { return encryptedKey(der(), base64(wrapFor(der(), contentKey))); }, nullptr,
         false, false},
        {"a v1.5 block that is not conforming", [&] { return encryptedKey(der(), base64(notConformingFor(der()))); },
         nullptr, true, false},
        {"a conforming v1.5 key of 16 bytes for Triple-DES",
         [&] { return encryptedKey(der(), base64(wrapFor(der(), shortKey))); }, nullptr, true, false},
        {"a v1.5 block that is not conforming among more keys than are tried",
         [&] { return encryptedKey(der(), base64(notConformingFor(der()))) + randomKey() + randomKey() + randomKey(); },
         "1", true, false},
        {"an OAEP key of random bytes", [&] { return randomKey(der()); }, nullptr, false, true},
    };
    veldoran::setContentKeyObserver(noteKey);
    struct Restore {
        ~Restore() { veldoran::setContentKeyObserver(nullptr); }
    } restore;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<testsupport::ScopedEnvironment> env;
        if (c.attempts) env = std::make_unique<testsupport::ScopedEnvironment>("MORVIK_MAX_KEY_ATTEMPTS", c.attempts);
        const std::string document = "<r>" + encryptedData("", kTripleDes, c.keys(), cipherText) + "</r>";
        gKeysUsed.clear();
        for (int round = 0; round < 2; ++round) {
            CryptCall call;
            call.files = "XML:" + document;
            const CryptCall::Outcome o = call.decrypt();
            if (!c.random && !c.oaep) {
                EXPECT_EQ(o.error, 1) << o.message;
                EXPECT_NE(o.xml.find("<r><e>secret</e></r>"), std::string::npos) << o.xml;
            } else {
                EXPECT_EQ(o.error, -50);
                EXPECT_EQ(o.message, failed);
                EXPECT_FALSE(o.hasXml);
            }
        }
        if (c.oaep) {
            EXPECT_TRUE(gKeysUsed.empty());
            continue;
        }
        ASSERT_EQ(gKeysUsed.size(), 2u);
        for (const std::string& used : gKeysUsed) EXPECT_EQ(used.size(), 24u);
        if (!c.random) {
            EXPECT_EQ(gKeysUsed[0], contentKey);
            EXPECT_EQ(gKeysUsed[1], contentKey);
        } else {
            EXPECT_NE(gKeysUsed[0], gKeysUsed[1]);
            for (const std::string& used : gKeysUsed) {
                EXPECT_NE(used, contentKey);
                EXPECT_NE(used.substr(0, 16), shortKey);
            }
        }
    }
}

// AES-GCM, the method to choose where integrity matters, refuses any
// changed byte of its cipher text, whatever it would decrypt to, in both
// forms and with the one text, before anything decrypted is parsed or
// returned.
TEST_F(Hostile, AesGcmRefusesEveryChangedCipherText) {
    const std::string plain = "<e>" + std::string(60, 'p') + "</e>";
    const std::string key = randomBytes(16);
    const std::string keys = encryptedKey(der(), base64(wrapFor(der(), key)));
    const std::string gcmUri = "http://www.w3.org/2009/xmlenc11#aes128-gcm";
    const std::string cipherText = gcm(key, plain);
    // The IV, a byte of the data that turns the first 'p' into '<', the tag.
    const size_t changes[] = {0, 12 + 3, cipherText.size() - 1};
    for (int32_t form : {0, OT_ENVELOPED}) {
        SCOPED_TRACE(form ? "raw" : "in place");
        auto decrypted = [&](const std::string& c) {
            CryptCall call;
            call.files = "XML:<r>" + encryptedData(" Type=\"" + kElementType + "\"", gcmUri, keys, base64(c)) + "</r>";
            call.outputType |= form;
            return call.decrypt();
        };
        const CryptCall::Outcome unchanged = decrypted(cipherText);
        EXPECT_EQ(unchanged.error, 1) << unchanged.message;
        EXPECT_NE(unchanged.xml.find(plain), std::string::npos) << unchanged.xml;
        for (size_t at : changes) {
            SCOPED_TRACE(at);
            std::string changed = cipherText;
            changed[at] = static_cast<char>(changed[at] ^ (at == 15 ? 'p' ^ '<' : 0x01));
            const CryptCall::Outcome o = decrypted(changed);
            EXPECT_EQ(o.error, -50);
            EXPECT_EQ(o.message, "Decryption failed: wrong key or damaged cipher text");
            EXPECT_FALSE(o.hasXml);
        }
    }
}

// A decryption through the COM face: code and message.
std::pair<int, std::string> decryptThroughCom(const std::string& document) {
    IClassFactory* factory = nullptr;
    IVeldoran* veldoran = nullptr;
    if (DllGetClassObject(CLSID_Veldoran, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK ||
        factory->CreateInstance(nullptr, IID_IVeldoran, reinterpret_cast<void**>(&veldoran)) != S_OK)
        return {0, "no COM object"};
    factory->Release();
    IProp* prop = nullptr;
    veldoran->CreatePropObject(&prop);
    const std::u16string files = morvik::base::ansiToUtf16("XML:" + document);
    BSTR text = SysAllocStringLen(files.data(), static_cast<uint32_t>(files.size()));
    prop->put_cFileNames(text);
    SysFreeString(text);
    prop->put_outputType(OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK);
    IResult* result = nullptr;
    std::pair<int, std::string> outcome{0, "Decrypt failed"};
    if (veldoran->Decrypt(prop, &result) == S_OK) {
        SHORT error = 0;
        BSTR message = nullptr;
        result->get_error(&error);
        result->get_errorMessage(&message);
        outcome = {error, message ? morvik::base::utf16ToAnsi(std::u16string_view(message, SysStringLen(message))) : ""};
        SysFreeString(message);
        result->Release();
    }
    prop->Release();
    veldoran->Release();
    return outcome;
}

// The CBC padding oracle: Type is not protected, so an attacker may remove
// it or change it. However the cipher text was changed, with good padding
// or bad, each Type gives one text, and a Type of data is refused before
// anything is decrypted.
TEST_F(Hostile, ChangedCipherTextsGiveOneTextWhateverTheirPadding) {
    // 67 bytes: the padding is short of a whole block for both ciphers.
    const std::string plain = "<e>" + std::string(60, 'p') + "</e>";
    using Change = std::function<std::string(const std::string& method, const std::string& key, size_t block)>;
    // Flips the first byte of a block of the cipher text (0: the IV).
    auto flipped = [&](size_t at, char mask) {
        return [=](const std::string& m, const std::string& key, size_t block) {
            std::string c = cbc(m, key, padded(plain, block));
            c[at * block] = static_cast<char>(c[at * block] ^ mask);
            return c;
        };
    };
    // The last byte of the padding, made from the block's length.
    auto padding = [&](int (*last)(size_t block)) {
        return [=](const std::string& m, const std::string& key, size_t block) {
            return cbc(m, key, padded(plain, block, last(block)));
        };
    };
    const struct {
        const char* name;
        Change change;
    } changes[] = {
        {"last padding byte 0", padding([](size_t) { return 0; })},
        {"last padding byte 255", padding([](size_t) { return 255; })},
        {"last padding byte one more than the block", padding([](size_t b) { return static_cast<int>(b) + 1; })},
        // '<' where 'p' stood at the start of the second block; the first decrypts to noise.
        {"a middle block flipped", flipped(1, 'p' ^ '<')},
        // The '<' at the start becomes '='.
        {"an IV byte flipped", flipped(0, 0x01)},
        {"padding of a whole block", padding([](size_t b) { return static_cast<int>(b); })},
    };
    const struct {
        const char* name;
        std::string attributes;
        std::string text;
    } types[] = {
        {"Type Element", " Type=\"" + kElementType + "\"", "Decryption failed: wrong key or damaged cipher text"},
        {"no Type", "", "Decryption failed: wrong key or damaged cipher text"},
        {"a Type of data", " Type=\"urn:example:octets\"",
         "The EncryptedData holds data, not XML: decrypt it in the raw form to get its bytes"},
    };
    for (const std::string& m : {kAes128, kTripleDes}) {
        const size_t block = m == kTripleDes ? 8 : 16;
        const std::string key = randomBytes(m == kTripleDes ? 24 : 16);
        const std::string keys = encryptedKey(der(), base64(wrapFor(der(), key)));
        for (const auto& type : types) {
            SCOPED_TRACE(m + ", " + type.name);
            auto document = [&](const std::string& cipherText) {
                return "<r>" + encryptedData(type.attributes, m, keys, base64(cipherText)) + "</r>";
            };
            // Unchanged, XML decrypts and data is refused for what it is.
            CryptCall unchanged;
            unchanged.files = "XML:" + document(cbc(m, key, padded(plain, block)));
            const CryptCall::Outcome o = unchanged.decrypt();
            if (type.attributes.find("octets") == std::string::npos) {
                EXPECT_EQ(o.error, 1) << o.message;
                EXPECT_NE(o.xml.find(plain), std::string::npos) << o.xml;
            } else {
                EXPECT_EQ(o.message, type.text);
            }
            for (const auto& change : changes) {
                SCOPED_TRACE(change.name);
                const std::string changed = document(change.change(m, key, block));
                CryptCall call;
                call.files = "XML:" + changed;
                const CryptCall::Outcome c = call.decrypt();
                EXPECT_EQ(c.error, -50);
                EXPECT_EQ(c.message, type.text);
                EXPECT_FALSE(c.hasXml);
                EXPECT_EQ(decryptThroughCom(changed), std::make_pair(-50, type.text));
            }
        }
    }
}

}  // namespace
