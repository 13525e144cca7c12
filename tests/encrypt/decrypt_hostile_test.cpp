// Hostile encrypted documents, made from the recipient's public certificate
// only, through the C export in a child process: no signal, a code and a
// text, within bounds of time and memory.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypt/store.h"
#include "platform/ui/scripted.h"
#include "tests/support/child_run.h"
#include "tests/support/crypt_call.h"
#include "tests/support/pki_suite.h"
#include "tests/support/test_home.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;
using testsupport::CryptCall;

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

// RSA 1.5 under the certificate's public key.
std::string wrapFor(const std::string& certDer, const std::string& key) {
    const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
    std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())), X509_free);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pub(X509_get_pubkey(cert.get()), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(pub.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    size_t n = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(key.data());
    EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, key.size());
    std::string out(n, '\0');
    EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n, in, key.size());
    out.resize(n);
    return out;
}

// XML Encryption's padding: the last byte counts it; `last` overrides that byte.
std::string padded(const std::string& plain, size_t block, int last = -1) {
    const size_t n = block - plain.size() % block;
    return plain + std::string(n - 1, '\0') + static_cast<char>(last >= 0 ? last : static_cast<int>(n));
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
    double seconds;
    long megabytes;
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
         [&] { return "<r>" + part(der(), plain736) + "</r>"; }, 0, 1, "", nullptr, 10, 100},
        {"content CipherValue of exactly 1024 characters, raw",
         [&] { return part(der(), plain736); }, OT_ENVELOPED, 1, "", plain736.c_str(), 10, 100},
        {"key CipherValue of exactly 1024 characters",
         [&] {
             const std::string key = randomBytes(16);
             std::string value = base64(wrapFor(der(), key));
             value += std::string(1024 - value.size(), ' ');
             return encryptedData(" Type=\"" + kElementType + "\"", kAes128, encryptedKey(der(), value),
                                  base64(cbc(kAes128, key, padded("<e>k</e>", 16))));
         },
         OT_ENVELOPED, 1, "", "<e>k</e>", 10, 100},
        {"EncryptionMethod of the data without Algorithm",
         [&] {
             const std::string key = randomBytes(16);
             return encryptedData("", "", encryptedKey(der(), base64(wrapFor(der(), key))),
                                  base64(cbc(kAes128, key, padded("x", 16))));
         },
         OT_ENVELOPED, -50, "no Algorithm attribute on EncryptionMethod", nullptr, 10, 100},
        {"EncryptionMethod of the key without Algorithm, in place",
         [&] {
             const std::string key = randomBytes(16);
             return "<r>" +
                    encryptedData("", kAes128, encryptedKey(der(), base64(wrapFor(der(), key)), ""),
                                  base64(cbc(kAes128, key, padded("x", 16)))) +
                    "</r>";
         },
         0, -50, "no Algorithm attribute on EncryptionMethod", nullptr, 10, 100},
        {"last padding byte 0",
         [&] {
             const std::string key = randomBytes(16);
             return encryptedData("", kAes128, encryptedKey(der(), base64(wrapFor(der(), key))),
                                  base64(cbc(kAes128, key, padded("data", 16, 0))));
         },
         OT_ENVELOPED, -50, "wrong key or damaged cipher text", nullptr, 10, 100},
        {"CipherValue holding only the IV",
         [&] {
             const std::string key = randomBytes(16);
             return encryptedData("", kAes128, encryptedKey(der(), base64(wrapFor(der(), key))), base64(randomBytes(16)));
         },
         OT_ENVELOPED, -50, "no data after its initialisation vector", nullptr, 10, 100},
        {"plaintext 100,000 levels deep, in place",
         [&] { return "<r>" + part(der(), nested(100000)) + "</r>"; }, 0, -7,
         "nested deeper than the allowed number of levels: 1000", nullptr, 10, 300},
        {"plaintext that passes the depth where it stands",
         [&] { return "<r><s>" + part(der(), nested(999)) + "</s></r>"; }, 0, -7,
         "nested deeper than the allowed number of levels: 1000", nullptr, 10, 100},
        {"plaintext that reaches the depth where it stands",
         [&] { return "<r>" + part(der(), nested(999)) + "</r>"; }, 0, 1, "", nullptr, 10, 100},
        {"plaintext attribute beyond the bound",
         [&] { return "<r>" + part(der(), "<e a=\"" + std::string(2000, 'v') + "\"/>") + "</r>"; }, 0, -7,
         "Attribute value is longer than the allowed number of characters: 1000", nullptr, 10, 100,
         "MORVIK_MAX_ATTRIBUTE_CHARS=1000"},
        {"entity bomb around an EncryptedData",
         [&] { return bomb; }, 0, -7, "Entity expansion exceeds", nullptr, 5, 200},
        {"document 200,000 levels deep",
         [&] { return "<r>" + nested(200000) + part(der(), "<e/>", kElementType) + "</r>"; }, OT_ENVELOPED, -7,
         "nested deeper than the allowed number of levels", nullptr, 5, 200},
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
         OT_ENVELOPED, 1, "", "found", 5, 300},
        {"document element replaced by text",
         [&] { return part(der(), "just text", kContentType); }, 0, -50, "it is not one element", nullptr, 10, 100},
        {"document element replaced by two elements",
         [&] { return part(der(), "<a/><b/>", kContentType); }, 0, -50, "it is not one element", nullptr, 10, 100},
        {"binary data decrypted in place",
         [&] { return part(der(), std::string("\x01\x02 binary \xff", 12), ""); }, 0, -50,
         "holds data, not XML", nullptr, 10, 100},
        {"a first EncryptedKey that unwraps to a key of the wrong length",
         [&] {
             const std::string key = randomBytes(24);
             return encryptedData("", kTripleDes,
                                  encryptedKey(der(), base64(wrapFor(der(), randomBytes(16)))) +
                                      encryptedKey(der(), base64(wrapFor(der(), key))),
                                  base64(cbc(kTripleDes, key, padded("second", 8))));
         },
         OT_ENVELOPED, 1, "", "second", 10, 100},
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
            60);  // a guard against a hang only: a busy machine is slow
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

}  // namespace
