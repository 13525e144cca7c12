// XML Encryption judged by xmlsec1, the outside implementation, in both
// directions: it decrypts what encrypt writes, and decrypt recovers what it
// encrypts from a Triple-DES / RSA 1.5 template.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypt/store.h"
#include "tests/support/crypt_call.h"
#include "tests/support/pki_suite.h"
#include "tests/support/test_home.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;
using testsupport::CryptCall;

namespace {

const std::string kDocument = "<doc><p>one</p><q>two</q></doc>";

// Every byte value, zeros among them, and a length that is no multiple of the block.
std::string binaryContent() {
    std::string bytes;
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes + std::string(5, '\0');
}

// Shares one partner certificate across the suite, issued once by the suite's intermediate. Before
// each test it files both recipients' certificates, writes their keys and PEM files for xmlsec1,
// and writes the two plaintext files.
struct EncryptInterop : testsupport::PkiSuite {
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so it lives
    // across every test and is null outside the suite.
    static inline testpki::Cert* partner = nullptr;
    static void SetUpTestSuite() {
        // The base set-up runs first because the partner is issued from pki->intermediate, which
        // the base provides.
        PkiSuite::SetUpTestSuite();
        testpki::CertProfile profile;
        profile.subject = "/CN=Second Partner/O=Firma/C=SI";
        partner = new testpki::Cert(pki->intermediate.issue(profile));
    }
    static void TearDownTestSuite() {
        // The partner is freed before the base tears down, the reverse of the order in which
        // set-up built them.
        delete partner;
        partner = nullptr;
        PkiSuite::TearDownTestSuite();
    }

    // Runs before each test, so every test starts with both certificates filed and both plaintext
    // files written again in a fresh directory.
    void SetUp() override {
        // Recipients are partners: their certificates are in "AddressBook",
        // without keys. Decrypting happens where the keys are: "MY".
        for (const testpki::Cert* c : {&pki->rsaLeaf, partner}) {
            Certificate cert = Certificate::fromBytes(c->der());
            Store::open("AddressBook").addCertificate(cert);
        }
        // A second loop puts the same certificates into "MY" together with their private keys; our
        // own decrypt looks for keys there.
        for (const testpki::Cert* c : {&pki->rsaLeaf, partner}) keepKeyInMy(*c);
        // The file names "leaf" and "partner" are the key names that xmlsecDecrypt takes.
        writeKey(pki->rsaLeaf, "leaf");
        writeKey(*partner, "partner");
        // data.bin holds the binary plaintext of the file cases and doc.xml the XML one; later
        // tests read both by these names.
        testsupport::writeFile(dir.file("data.bin"), binaryContent());
        testsupport::writeFile(dir.file("doc.xml"), kDocument);
    }

    // Writes name.key as PKCS#8 PEM and name.pem beside it, the pair that xmlsec1's --privkey-pem
    // takes as "name.key,name.pem".
    void writeKey(const testpki::Cert& c, const std::string& name) {
        testsupport::writeFile(dir.file(name + ".key"), c.key().pkcs8Pem());
        c.write(dir.file(name + ".pem"));
    }

    // ASSERT_TRUE inside this void helper returns only from the helper on failure; the calling
    // test goes on, and gtest still records the failure.
    static void keepKeyInMy(const testpki::Cert& c) {
        Certificate cert = Certificate::fromBytes(c.der());
        Store::open("MY").addCertificate(cert);
        ASSERT_TRUE(Store::open("MY").addPrivateKey(cert, c.key().get()));
    }

    // xmlsec1's decryption of `xml` with one key ("leaf" or "partner"); its
    // exit status, and what it wrote.
    int xmlsecDecrypt(const std::string& xml, const std::string& key, std::string& plain) {
        // Each call overwrites enc.xml and deletes the previous run's "out", so a failed run
        // cannot leave an earlier plaintext to be read.
        testsupport::writeFile(dir.file("enc.xml"), xml);
        std::remove(dir.file("out").c_str());
        std::string output;
        // The command runs inside the temporary directory so the relative names of the key,
        // certificate, input and output resolve there.
        int status = testsupport::runCommand("cd '" + dir.path() + "' && xmlsec1 --decrypt "
                                             "--privkey-pem " + key + ".key," + key + ".pem --output out enc.xml",
                                             &output);
        // On failure, plain carries xmlsec1's messages instead of a plaintext, so a caller's
        // failure message shows why it failed.
        plain = status == 0 ? testsupport::readFile(dir.file("out")) : output;
        return status;
    }

    // The canonical form of a file of the directory, by xmllint.
    std::string canonical(const std::string& file) {
        std::string out;
        // EXPECT rather than ASSERT: when xmllint fails, the failure is recorded and whatever c14n
        // then holds is still returned for the comparison.
        EXPECT_EQ(testsupport::runCommand("xmllint --c14n '" + dir.file(file) + "' > '" + dir.file("c14n") + "'", &out), 0)
            << out;
        return testsupport::readFile(dir.file("c14n"));
    }

    testsupport::TempDir dir;
};

// Drops a leading XML declaration and any CR or LF at either end, but not spaces. For example,
// "<?xml version=\"1.0\"?>\n<doc/>\n" becomes "<doc/>", so xmlsec1's output and ours compare with
// the bare document.
std::string withoutDeclaration(std::string xml) {
    if (xml.compare(0, 5, "<?xml") == 0) xml = xml.substr(xml.find("?>") + 2);
    while (!xml.empty() && (xml.front() == '\n' || xml.front() == '\r')) xml.erase(0, 1);
    while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r')) xml.pop_back();
    return xml;
}

// Counts occurrences that do not overlap, because each search resumes after the whole match. For
// example, "aaaa" holds "aa" twice, not three times.
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Bytes of a length that neither repeat within a piece nor compress.
std::string bytesOf(size_t length) {
    // The state is seeded with the length, so each length gets its own sequence. Each byte is bits
    // 32–39 of the state after three shift-and-xor steps.
    std::string out(length, '\0');
    unsigned long long x = 0x9E3779B97F4A7C15ull + length;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 32);
    }
    return out;
}

// Whole files of lengths around the cipher's blocks, the text's lines (57
// bytes of 76 characters) and the pieces the file is read in (1 MiB): xmlsec1
// decrypts each to the same bytes (it writes nothing for an empty file), and
// the text has the layout of the rest of our base64 (every line 76
// characters, a line feed only after a full one).
TEST_F(EncryptInterop, WholeFilesOfEveryBoundaryLengthDecryptInXmlsec) {
    // 1 << 20 is 1048576 bytes.
    const size_t piece = 1 << 20;
    // The lengths sit on either side of the 8-byte block: 7, 8, 9 and piece±1. They also sit where
    // the ciphertext fills whole 57-byte lines: 440 and 447 both give 456 cipher bytes, which is
    // 8×57, while 448 gives 464.
    const size_t lengths[] = {1, 7, 8, 9, 33, 40, 41, 440, 447, 448, 999999, 1000000,
                              piece - 9, piece - 8, piece - 1, piece, piece + 1, piece + 56, 2 * piece + 3};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        const std::string plain = bytesOf(length);
        testsupport::writeFile(dir.file("sized.bin"), plain);
        CryptCall call;
        call.files = dir.file("sized.bin");
        call.thumbprints.push_back(pki->rsaLeaf.sha1());
        // One whole file encrypted to the RSA leaf alone. An error of 1 is what every success in
        // this file expects.
        CryptCall::Outcome o = call.encrypt();
        ASSERT_EQ(o.error, 1) << o.message;
        EXPECT_TRUE(o.terminated);
        std::string back;
        ASSERT_EQ(xmlsecDecrypt(o.xml, "leaf", back), 0) << back;
        EXPECT_TRUE(back == plain) << back.size() << " bytes, not " << plain.size();

        // The IV and the padded blocks, as base64 lines.
        const size_t end = o.xml.rfind("</xenc:CipherValue>");
        ASSERT_NE(end, std::string::npos);
        // 18 is the length of "<xenc:CipherValue>", so start points just past the opening tag.
        const size_t start = o.xml.rfind("<xenc:CipherValue>", end) + 18;
        const std::string text = o.xml.substr(start, end - start);
        // An 8-byte IV plus the padded blocks. Padding always adds between 1 and 8 bytes, hence
        // length/8 + 1 blocks: length 7 gives 8 + 8 = 16, and length 8 gives 8 + 16 = 24.
        const size_t cipherBytes = 8 + (length / 8 + 1) * 8;
        // Base64 characters plus one line feed per full 57-byte line. For 456 cipher bytes that is
        // 608 + 8 = 616; for 24 it is 32 + 0.
        EXPECT_EQ(text.size(), (cipherBytes + 2) / 3 * 4 + cipherBytes / 57);
        // Walks the text line by line. Every line that has more text after it must be exactly 76
        // characters, and no line may be longer.
        for (size_t at = 0; at < text.size();) {
            const size_t feed = text.find('\n', at);
            const size_t line = (feed == std::string::npos ? text.size() : feed) - at;
            // This branch covers a line with no feed at all, or a line whose feed is followed by
            // more text; the final fed line also passes, because its length is checked below.
            if (feed == std::string::npos || feed + 1 < text.size()) {
                ASSERT_TRUE(line == 76 || feed == std::string::npos) << "line at " << at << ": " << line;
            }
            ASSERT_LE(line, 76u);
            at += line + 1;
        }
        // A trailing feed appears exactly when the cipher bytes fill whole lines. Length 440 gives
        // 456 = 8×57 and ends in '\n'; length 441 gives 464 and does not.
        EXPECT_EQ(!text.empty() && text.back() == '\n', cipherBytes % 57 == 0);
    }
}

// A file of a few MiB encrypts, as xmlsec1 encrypts it; how long each
// takes is measured in bench/ (the encrypt workload), not here.
TEST_F(EncryptInterop, AWholeFileOfAFewMiBEncryptsAsInXmlsec) {
    // 3 MiB plus 5 bytes, so the length is no multiple of the block or of the piece.
    testsupport::writeFile(dir.file("big.bin"), bytesOf(3 * (1 << 20) + 5));
    // A template with Triple-DES content and an RSA 1.5 key transport; xmlsec1 fills both empty
    // CipherValues.
    testsupport::writeFile(dir.file("big-template.xml"),
                           "<EncryptedData xmlns=\"http://www.w3.org/2001/04/xmlenc#\"><EncryptionMethod "
                           "Algorithm=\"http://www.w3.org/2001/04/xmlenc#tripledes-cbc\"/><KeyInfo "
                           "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><EncryptedKey "
                           "xmlns=\"http://www.w3.org/2001/04/xmlenc#\"><EncryptionMethod "
                           "Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-1_5\"/><CipherData><CipherValue/>"
                           "</CipherData></EncryptedKey></KeyInfo><CipherData><CipherValue/></CipherData>"
                           "</EncryptedData>");
    {
        CryptCall call;
        call.files = dir.file("big.bin");
        call.thumbprints.push_back(pki->rsaLeaf.sha1());
        // Only success is checked on both sides; the two outputs are not compared.
        EXPECT_EQ(call.encrypt().error, 1);
    }
    {
        std::string output;
        // des-192 is the session key that the template's tripledes-cbc method takes.
        EXPECT_EQ(testsupport::runCommand("cd '" + dir.path() + "' && xmlsec1 --encrypt --session-key des-192 "
                                          "--pubkey-cert-pem leaf.pem --binary-data big.bin --output big.xml "
                                          "big-template.xml", &output), 0) << output;
    }
}

TEST_F(EncryptInterop, XmlsecDecryptsWhatEncryptWrites) {
    struct Case {
        const char* what;
        std::string files;
        std::string paths;
        int32_t options;
        std::vector<const testpki::Cert*> recipients;
        std::string expected;  // the file's bytes, or the document as it was
        std::string hidden;    // what the encrypted document must not show
    };
    // An empty paths string encrypts the whole file. Otherwise hidden is a piece of the plaintext
    // that must be absent from the output, showing that the chosen element or content really was
    // encrypted.
    const Case cases[] = {
        {"binary file", dir.file("data.bin"), "", OT_KEYINFO_CERTIFICATE, {&pki->rsaLeaf}, binaryContent(), ""},
        {"one element", dir.file("doc.xml"), "1;X;", OT_KEYINFO_ISSUER_SERIAL, {&pki->rsaLeaf}, kDocument, ">two<"},
        {"an element's content", dir.file("doc.xml"), "0;X;", OT_ENCRYPT_CONTENT | OT_KEYINFO_SKI, {&pki->rsaLeaf},
         kDocument, ">one<"},
        {"two recipients, file", dir.file("data.bin"), "", OT_KEYINFO_CERTIFICATE, {&pki->rsaLeaf, partner},
         binaryContent(), ""},
        {"two recipients, element", dir.file("doc.xml"), "X;", OT_KEYINFO_SUBJECT_NAME, {partner, &pki->rsaLeaf},
         kDocument, "<p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CryptCall call;
        call.files = c.files;
        call.paths = c.paths;
        // |= keeps CryptCall's default output bits and adds the case's KeyInfo and content
        // choices.
        call.outputType |= c.options;
        for (const testpki::Cert* r : c.recipients) call.thumbprints.push_back(r->sha1());
        CryptCall::Outcome o = call.encrypt();
        ASSERT_EQ(o.error, 1) << o.message;
        // One info per recipient.
        ASSERT_EQ(o.infoCount, static_cast<int>(c.recipients.size()));
        EXPECT_TRUE(o.terminated);
        if (!c.hidden.empty()) {
            EXPECT_EQ(o.xml.find(c.hidden), std::string::npos) << o.xml;
        }
        for (size_t k = 0; k < c.recipients.size(); ++k) {
            // certHash and subject come back in the order the thumbprints were given.
            EXPECT_EQ(o.certHash[k], c.recipients[k]->sha1());
            // Each EncryptedData carries one EncryptedKey per recipient, in order.
            size_t at = o.xml.find("Recipient=\"" + o.subject[k] + "\"");
            EXPECT_NE(at, std::string::npos) << o.xml;
            if (k > 0) {
                // Compares first occurrences: the EncryptedKey for recipient k must come after the
                // one for recipient k-1.
                EXPECT_GT(at, o.xml.find("Recipient=\"" + o.subject[k - 1] + "\""));
            }
        }
        // Each recipient's key alone must decrypt, proving that every EncryptedKey wraps the same
        // session key.
        for (const testpki::Cert* r : c.recipients) {
            const std::string key = r == partner ? "partner" : "leaf";
            SCOPED_TRACE("with the key of " + key + " alone");
            std::string plain;
            ASSERT_EQ(xmlsecDecrypt(o.xml, key, plain), 0) << plain << "\n" << o.xml;
            // File cases compare bytes exactly, zeros included. Element cases drop the declaration
            // and outer line breaks that xmlsec1 may add.
            if (c.paths.empty())
                EXPECT_TRUE(plain == c.expected) << plain.size() << " bytes, not " << c.expected.size();
            else
                EXPECT_EQ(withoutDeclaration(plain), c.expected);
        }
        // And our own decryption agrees, from the keys in "MY".
        CryptCall back;
        // The "XML:" prefix passes the encrypted document itself rather than a path.
        back.files = "XML:" + o.xml;
        // OT_ENVELOPED is set only for a whole-file plaintext, as in
        // DecryptRecoversWhatXmlsecEncrypts; element cases decrypt in place.
        if (c.paths.empty()) back.outputType |= OT_ENVELOPED;
        CryptCall::Outcome d = back.decrypt();
        ASSERT_EQ(d.error, 1) << d.message;
        // Although "MY" holds both keys, the first certHash names the first recipient.
        EXPECT_EQ(d.certHash[0], c.recipients[0]->sha1());
        if (c.paths.empty())
            EXPECT_TRUE(d.xml == c.expected) << d.xml.size() << " bytes, not " << c.expected.size();
        else
            EXPECT_EQ(withoutDeclaration(d.xml), c.expected);
    }
}

// What xmlsec1 encrypts with a session key sent under RSA 1.5: Triple-DES
// as encrypt writes it, and AES in CBC and GCM modes as other senders may.
TEST_F(EncryptInterop, DecryptRecoversWhatXmlsecEncrypts) {
    // An empty X509Certificate, for xmlsec1 to fill with the leaf certificate given by
    // --pubkey-cert-pem.
    const std::string keyInfo =
        "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><EncryptedKey xmlns=\"http://www.w3.org/2001/04/xmlenc#\">"
        "<EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-1_5\"/>"
        "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data><X509Certificate/></X509Data></KeyInfo>"
        "<CipherData><CipherValue/></CipherData></EncryptedKey></KeyInfo>";
    // With an empty type the template is for raw data; with the Element Type it is for an element.
    auto templ = [&](const std::string& method, const std::string& type) {
        return "<EncryptedData xmlns=\"http://www.w3.org/2001/04/xmlenc#\"" + type + "><EncryptionMethod Algorithm=\"" +
               method + "\"/>" + keyInfo + "<CipherData><CipherValue/></CipherData></EncryptedData>";
    };
    testsupport::writeFile(dir.file("plain.xml"), "<doc><p>one</p><secret id=\"s\">two</secret></doc>");
    // Always reads enc.xml, so every command passed in must write --output enc.xml.
    auto xmlsecEncrypt = [&](const std::string& sessionKey, const std::string& what) {
        std::string output;
        int status = testsupport::runCommand("cd '" + dir.path() + "' && xmlsec1 --encrypt --session-key " + sessionKey +
                                                 " --pubkey-cert-pem leaf.pem " + what,
                                             &output);
        EXPECT_EQ(status, 0) << output;
        return testsupport::readFile(dir.file("enc.xml"));
    };
    struct Method {
        const char* sessionKey;
        const char* uri;
    };
    // Each session key's size matches its URI. GCM takes the same aes-128 key under the xmlenc11
    // namespace.
    const Method methods[] = {
        {"des-192", "http://www.w3.org/2001/04/xmlenc#tripledes-cbc"},
        {"aes-128", "http://www.w3.org/2001/04/xmlenc#aes128-cbc"},
        {"aes-256", "http://www.w3.org/2001/04/xmlenc#aes256-cbc"},
        {"aes-128", "http://www.w3.org/2009/xmlenc11#aes128-gcm"},
    };
    for (const Method& m : methods) {
        SCOPED_TRACE(m.uri);
        testsupport::writeFile(dir.file("file-template.xml"), templ(m.uri, ""));
        testsupport::writeFile(dir.file("element-template.xml"),
                               templ(m.uri, " Type=\"http://www.w3.org/2001/04/xmlenc#Element\""));

        // The raw form: the file's bytes exactly, zeros kept.
        std::string file = xmlsecEncrypt(m.sessionKey, "--binary-data data.bin --output enc.xml file-template.xml");
        CryptCall call;
        call.files = "XML:" + file;
        call.outputType |= OT_ENVELOPED;
        CryptCall::Outcome raw = call.decrypt();
        ASSERT_EQ(raw.error, 1) << raw.message;
        EXPECT_TRUE(raw.xml == binaryContent()) << raw.xml.size() << " bytes";
        EXPECT_TRUE(raw.terminated);
        // The one RSA 1.5 EncryptedKey, for the leaf.
        EXPECT_EQ(raw.infoCount, 1);
        EXPECT_EQ(raw.certHash[0], pki->rsaLeaf.sha1());

        // In place: the element comes back where it was.
        std::string element =
            xmlsecEncrypt(m.sessionKey, "--xml-data plain.xml --node-name secret --output enc.xml element-template.xml");
        // Before decrypting, the secret's text must already be gone from the output.
        ASSERT_EQ(element.find(">two<"), std::string::npos);
        call.files = dir.file("enc.xml");
        call.outputType &= ~OT_ENVELOPED;
        CryptCall::Outcome inPlace = call.decrypt();
        ASSERT_EQ(inPlace.error, 1) << inPlace.message;
        EXPECT_NE(inPlace.xml.find("<doc><p>one</p><secret id=\"s\">two</secret></doc>"), std::string::npos)
            << inPlace.xml;
        // No EncryptedData is left once the element is restored.
        EXPECT_EQ(inPlace.xml.find("EncryptedData"), std::string::npos);
    }
}

// A session key sent under RSA-OAEP, wrapped by openssl with the digest
// and mask digest the method names (SHA-1 where it names none; openssl's
// mask follows its digest unless told), a label
// where OAEPparams gives one: the file comes back; a method outside the
// table is refused as unsupported, and another digest than openssl used
// is the wrong key.
TEST_F(EncryptInterop, DecryptUnwrapsSessionKeysSentUnderRsaOaep) {
    // 32 hex digits each: a 16-byte AES-128 key and a 16-byte IV, fixed so openssl and the
    // document agree.
    const std::string key = "00112233445566778899aabbccddeeff", iv = "0f0e0d0c0b0a09080706050403020100";
    const std::string x = "http://www.w3.org/2001/04/xmlenc#", x11 = "http://www.w3.org/2009/xmlenc11#";
    const std::string d = "http://www.w3.org/2000/09/xmldsig#", m = "http://www.w3.org/2001/04/xmldsig-more#";
    // Takes two hex digits per byte, for example "0f" → 15; the input must have an even length.
    auto bytesOfHex = [](const std::string& hex) {
        std::string bytes;
        for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    };
    std::string output;
    // Writes one line of base64 (-A) into "b64" and returns it. Each call overwrites the file, and
    // output is shared with the other commands.
    auto base64Of = [&](const std::string& file) {
        EXPECT_EQ(testsupport::runCommand("cd '" + dir.path() + "' && openssl base64 -A -in " + file + " -out b64", &output), 0)
            << output;
        return testsupport::readFile(dir.file("b64"));
    };
    testsupport::writeFile(dir.file("session.key"), bytesOfHex(key));
    // openssl enc adds PKCS#7 padding by default, so the blocks are padded whole.
    ASSERT_EQ(testsupport::runCommand("cd '" + dir.path() + "' && openssl enc -aes-128-cbc -K " + key + " -iv " + iv +
                                      " -in data.bin -out body",
                                      &output),
              0)
        << output;
    // The IV goes first, then the blocks, the layout a CBC CipherValue holds.
    const std::string cipher = bytesOfHex(iv) + testsupport::readFile(dir.file("body"));
    testsupport::writeFile(dir.file("cipher"), cipher);
    const std::string cipherText = base64Of("cipher");
    testsupport::writeFile(dir.file("leaf.der"), pki->rsaLeaf.der());
    // The leaf's certificate, in base64, names the recipient of every wrapped key below.
    const std::string recipient = "<KeyInfo xmlns=\"" + d + "\"><X509Data><X509Certificate>" + base64Of("leaf.der") +
                                  "</X509Certificate></X509Data></KeyInfo>";
    struct Case {
        const char* what;
        std::string method, digest, mgf, params;  // as the document names them
        std::string wrap;                          // openssl's -pkeyopt options
        // 1 for success; -50 where the method is refused or the key does not unwrap.
        int error;
    } cases[] = {
        {"mgf1p, no DigestMethod", x + "rsa-oaep-mgf1p", "", "", "", "", 1},
        {"mgf1p with SHA-256 and a label", x + "rsa-oaep-mgf1p", x + "sha256", "", "bGFiZWw=",
         "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha1 -pkeyopt rsa_oaep_label:6c6162656c", 1},
        {"xmlenc11, SHA-256 and MGF1 SHA-256", x11 + "rsa-oaep", x + "sha256", x11 + "mgf1sha256", "",
         "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256", 1},
        {"xmlenc11, SHA-512 and MGF1 SHA-384", x11 + "rsa-oaep", x + "sha512", x11 + "mgf1sha384", "",
         "-pkeyopt rsa_oaep_md:sha512 -pkeyopt rsa_mgf1_md:sha384", 1},
        {"xmlenc11, SHA-224, no MGF", x11 + "rsa-oaep", m + "sha224", "", "", "-pkeyopt rsa_oaep_md:sha224 -pkeyopt rsa_mgf1_md:sha1", 1},
        {"xmlenc11, SHA-384 and MGF1 SHA-1", x11 + "rsa-oaep", m + "sha384", x11 + "mgf1sha1", "",
         "-pkeyopt rsa_oaep_md:sha384 -pkeyopt rsa_mgf1_md:sha1", 1},
        {"an MGF outside the table", x11 + "rsa-oaep", x + "sha256", x11 + "mgf1md5", "", "-pkeyopt rsa_oaep_md:sha256",
         -50},
        {"another digest than the key was wrapped with", x11 + "rsa-oaep", x + "sha512", x11 + "mgf1sha256", "",
         "-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256", -50},
    };
    // Each case wraps the same session key again with its own OAEP options, into "wrapped".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(testsupport::runCommand("cd '" + dir.path() + "' && openssl pkeyutl -encrypt -certin -inkey leaf.pem "
                                          "-pkeyopt rsa_padding_mode:oaep " + c.wrap + " -in session.key -out wrapped",
                                          &output),
                  0)
            << output;
        // EncryptionMethod gets DigestMethod, MGF and OAEPparams children only where the case
        // gives them, then the recipient KeyInfo.
        const std::string method =
            "<EncryptionMethod Algorithm=\"" + c.method + "\">" +
            (c.digest.empty() ? "" : "<DigestMethod xmlns=\"" + d + "\" Algorithm=\"" + c.digest + "\"/>") +
            (c.mgf.empty() ? "" : "<MGF xmlns=\"" + x11 + "\" Algorithm=\"" + c.mgf + "\"/>") +
            (c.params.empty() ? "" : "<OAEPparams>" + c.params + "</OAEPparams>") + "</EncryptionMethod>" + recipient;
        CryptCall call;
        // The content method is always aes128-cbc over the same ciphertext, so only the key
        // wrapping differs between cases.
        call.files = "XML:<EncryptedData xmlns=\"" + x + "\"><EncryptionMethod Algorithm=\"" + x +
                     "aes128-cbc\"/><KeyInfo xmlns=\"" + d + "\"><EncryptedKey xmlns=\"" + x + "\">" + method +
                     "<CipherData><CipherValue>" + base64Of("wrapped") +
                     "</CipherValue></CipherData></EncryptedKey></KeyInfo><CipherData><CipherValue>" +
                     cipherText +
                     "</CipherValue></CipherData></EncryptedData>";
        call.outputType |= OT_ENVELOPED;
        CryptCall::Outcome o = call.decrypt();
        ASSERT_EQ(o.error, c.error) << o.message;
        // A refusal must come with a message.
        if (c.error == 1) EXPECT_TRUE(o.xml == binaryContent()) << o.xml.size() << " bytes";
        else EXPECT_FALSE(o.message.empty());
    }
}

// The recipient named as xmlsec1 names it: RFC 2253 text, letters beyond
// ASCII as escaped UTF-8 ("CN=Bob \\C4\\8Cerni\\C4\\8D"), last RDN first.
TEST_F(EncryptInterop, DecryptFindsTheRecipientXmlsecNames) {
    testpki::CertProfile profile;
    // The subject is given C first and CN last; the expected text below has them reversed.
    profile.subject = "/C=SI/O=Morvik Test/CN=Bob \xC4\x8C" "erni\xC4\x8D";
    const testpki::Cert bob = pki->intermediate.issue(profile);
    keepKeyInMy(bob);
    // Writes bob.key and bob.pem so xmlsec1 can encrypt to Bob by file.
    writeKey(bob, "bob");
    testsupport::writeFile(dir.file("plain.xml"), "<doc><p>one</p><secret id=\"s\">two</secret></doc>");
    struct Case {
        const char* keyInfo;
        const char* written;  // what xmlsec1 must have written
    } cases[] = {
        {"<X509SubjectName/>", "<X509SubjectName>CN=Bob \\C4\\8Cerni\\C4\\8D,O=Morvik Test,C=SI</X509SubjectName>"},
        {"<X509IssuerSerial/>", "<X509IssuerName>C=SI,O=Morvik Test,CN=Morvik Test Intermediate<"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyInfo);
        testsupport::writeFile(
            dir.file("template.xml"),
            std::string("<EncryptedData xmlns=\"http://www.w3.org/2001/04/xmlenc#\" "
                        "Type=\"http://www.w3.org/2001/04/xmlenc#Element\"><EncryptionMethod "
                        "Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"/>"
                        "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><EncryptedKey "
                        "xmlns=\"http://www.w3.org/2001/04/xmlenc#\"><EncryptionMethod "
                        "Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-1_5\"/><KeyInfo "
                        "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data>") +
                c.keyInfo +
                "</X509Data></KeyInfo><CipherData><CipherValue/></CipherData></EncryptedKey></KeyInfo>"
                "<CipherData><CipherValue/></CipherData></EncryptedData>");
        std::string output;
        ASSERT_EQ(testsupport::runCommand("cd '" + dir.path() + "' && xmlsec1 --encrypt --session-key aes-128 "
                                          "--pubkey-cert-pem bob.pem --xml-data plain.xml --node-name secret "
                                          "--output enc.xml template.xml",
                                          &output),
                  0)
            << output;
        const std::string encrypted = testsupport::readFile(dir.file("enc.xml"));
        ASSERT_NE(encrypted.find(c.written), std::string::npos) << encrypted;
        CryptCall call;
        call.files = dir.file("enc.xml");
        CryptCall::Outcome o = call.decrypt();
        // Checked before the error, so a wrong match is reported even when decryption then fails.
        EXPECT_EQ(o.certHash[0], bob.sha1());
        ASSERT_EQ(o.error, 1) << o.message << encrypted;
        EXPECT_NE(o.xml.find("<secret id=\"s\">two</secret>"), std::string::npos) << o.xml;
    }
}

// An element or the content of one, encrypted by xmlsec1 and decrypted in
// place: the document comes back as it was before encryption, in canonical
// form, and as xmlsec1 decrypts it. (xmlsec1 decrypts one part a run, and
// puts UTF-8 bytes into a document that declares another encoding: there
// only the original judges.)
TEST_F(EncryptInterop, InPlaceDecryptionGivesBackTheDocumentThatWasEncrypted) {
    // A text of 300000 characters.
    const std::string longText(300000, 'w');
    std::string lacking;  // characters that ISO-8859-2 lacks: written back as references, longer
    // 100000 references of 8 characters each, 800000 characters of source.
    for (int i = 0; i < 100000; ++i) lacking += "&#x4E00;";
    struct Case {
        const char* what;
        std::string document;
        std::vector<std::string> nodes;  // for --node-name, encrypted in turn: [namespace:]name
        // When xmlsecJudges is false, the result is compared only with the original's canonical
        // form.
        bool xmlsecJudges;
    } cases[] = {
        {"namespaces declared above it",
         "<a:doc xmlns:a=\"urn:a\" xmlns=\"urn:d\" xmlns:b=\"urn:b\"><x><a:secret b:at=\"1\">t<b:in/><y/></a:secret>"
         "</x></a:doc>",
         {"urn:a:secret"}, true},
        {"the prefixed document element itself", "<p:doc xmlns:p=\"urn:p\"><p:in p:at=\"v\">v</p:in>\n</p:doc>",
         {"urn:p:doc"}, true},
        {"characters above U+FFFF in a name, a text and an attribute",
         "<doc><secret at=\"\xF0\x90\x80\x80\">\xF0\x9F\x98\x80 <\xF0\x90\x80\x80n>x</\xF0\x90\x80\x80n></secret></doc>",
         {"secret"}, true},
        {"escapes, a CDATA section, a comment, a processing instruction",
         "<doc>\n<secret>a&lt;b &amp; &#x10000; <![CDATA[<c>]]><!-- c --><?pi d?></secret></doc>", {"secret"}, true},
        {"a DTD whose entity is used beside it",
         "<!DOCTYPE doc [<!ENTITY e \"expanded\">]>\n<doc><p>&e;</p><secret>s<in/></secret></doc>", {"secret"}, true},
        {"a DTD whose entity and attribute default are used inside it",
         "<!DOCTYPE doc [<!ENTITY e \"expanded <b>bold</b>\"><!ATTLIST in d CDATA \"dv\">]>\n"
         "<doc><secret>s &e;<in/></secret></doc>",
         {"secret"}, true},
        {"long texts among short ones",
         "<doc><secret><t>" + longText + "<b/>tail</t><u>short</u><v>" + longText + "</v><w>x</w></secret></doc>", {"secret"},
         true},
        {"three parts, the first the last child of its parent",
         "<doc><a><s1>one</s1></a><s2>two</s2><b><s3>three</s3>x</b></doc>", {"s1", "s2", "s3"}, false},
        {"a document in ISO-8859-2",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?>\n<doc><secret at=\"\xB9\">\xB9\xE8\xBE</secret></doc>", {"secret"},
         false},
        {"a document in ISO-8859-2, its content characters it lacks",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?>\n<doc><secret>" + lacking + "</secret></doc>", {"secret"}, false},
    };
    for (const Case& c : cases) {
        // Every case is tried twice, encrypting the element itself and then only its content.
        for (const char* type : {"Element", "Content"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + type);
            testsupport::writeFile(dir.file("plain.xml"), c.document);
            testsupport::writeFile(
                dir.file("template.xml"),
                std::string("<EncryptedData xmlns=\"http://www.w3.org/2001/04/xmlenc#\" "
                            "Type=\"http://www.w3.org/2001/04/xmlenc#") +
                    type +
                    "\"><EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"/>"
                    "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><EncryptedKey "
                    "xmlns=\"http://www.w3.org/2001/04/xmlenc#\"><EncryptionMethod "
                    "Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-1_5\"/><KeyInfo "
                    "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data><X509Certificate/></X509Data></KeyInfo>"
                    "<CipherData><CipherValue/></CipherData></EncryptedKey></KeyInfo>"
                    "<CipherData><CipherValue/></CipherData></EncryptedData>");
            // Several nodes are encrypted in turn. Each run's enc.xml is copied to next.xml, which
            // becomes the next run's input, so three nodes leave three EncryptedData elements in
            // one file.
            std::string input = "plain.xml";
            for (const std::string& node : c.nodes) {
                std::string output;
                ASSERT_EQ(testsupport::runCommand("cd '" + dir.path() + "' && xmlsec1 --encrypt --session-key aes-128 "
                                                  "--pubkey-cert-pem leaf.pem --xml-data " + input + " --node-name '" +
                                                      node + "' --output enc.xml template.xml && cp enc.xml next.xml",
                                                  &output),
                          0)
                    << output;
                input = "next.xml";
            }
            const std::string encrypted = testsupport::readFile(dir.file("enc.xml"));
            // The template's opening tag has attributes, so "EncryptedData>" matches only closing
            // tags: one per encrypted node.
            ASSERT_EQ(countOf(encrypted, "EncryptedData>"), c.nodes.size()) << encrypted;
            CryptCall call;
            call.files = dir.file("enc.xml");
            // No OT_ENVELOPED: the document is decrypted in place.
            CryptCall::Outcome o = call.decrypt();
            ASSERT_EQ(o.error, 1) << o.message;
            testsupport::writeFile(dir.file("ours.xml"), o.xml);
            // Compared in canonical form, so attribute order, quoting and empty-element syntax do
            // not matter.
            const std::string ours = canonical("ours.xml");
            EXPECT_EQ(ours, canonical("plain.xml")) << o.xml.substr(0, 2000);
            if (!c.xmlsecJudges) continue;
            std::string theirs;
            // xmlsec1 decrypts a single part, which is why the three-part case skips this.
            ASSERT_EQ(xmlsecDecrypt(encrypted, "leaf", theirs), 0) << theirs;
            testsupport::writeFile(dir.file("theirs.xml"), theirs);
            EXPECT_EQ(ours, canonical("theirs.xml"));
        }
    }
}

// What encrypt writes, decrypted by xmlsec1 and by decrypt, gives back the
// document's canonical form: every namespace declaration in scope travels
// in the plaintext, used by a name or only by a QName in a value, and an
// empty content is encrypted as the empty plaintext. (xmlsec1 neither puts
// an empty content in place nor writes no bytes: there openssl judges, by
// unwrapping the key and decrypting the blocks to one block of padding.)
TEST_F(EncryptInterop, DecryptionOfWhatEncryptWritesGivesBackTheCanonicalForm) {
    struct Case {
        const char* what;
        std::string document;
        std::string paths;
        int32_t options;
        // empty marks the cases whose content is empty; openssl then judges, not xmlsec1.
        bool empty = false;
    } cases[] = {
        {"declarations no name uses, QNames in an attribute and a text",
         "<doc xmlns:q=\"urn:q\"><secret xmlns:t=\"urn:t\" kind=\"t:Invoice\" of=\"q:Buyer\"><c xmlns:x=\"urn:x\">x:Value</c>"
         "</secret></doc>",
         "0;X;", 0},
        {"the content, a text naming a binding of the document element",
         "<doc xmlns:q=\"urn:q\"><secret xmlns:t=\"urn:t\"><c>q:Name</c>t:Kind<d kind=\"q:x\"/></secret></doc>", "0;X;",
         OT_ENCRYPT_CONTENT},
        {"the document element", "<doc xmlns:q=\"urn:q\" xmlns=\"urn:d\" kind=\"q:v\"><e/></doc>", "X;", 0},
        {"a prefixed element under a default namespace, one child undeclaring it",
         "<doc xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:secret><inner xmlns=\"\">v</inner><d/></p:secret></doc>", "0;X;", 0},
        {"an element undeclaring the default namespace", "<doc xmlns=\"urn:d\"><plain xmlns=\"\"><x/></plain></doc>",
         "0;X;", 0},
        {"content under a default namespace, one child undeclaring it",
         "<doc xmlns=\"urn:d\" xmlns:p=\"urn:p\"><box><n xmlns=\"\">v</n>text<p:m/><d/></box></doc>", "0;X;",
         OT_ENCRYPT_CONTENT},
        {"an xml:lang above it, which stays there", "<doc xml:lang=\"sl\"><secret>t<in/></secret></doc>", "0;X;", 0},
        {"a prefix bound again below", "<doc xmlns:a=\"urn:1\"><s xmlns:a=\"urn:2\" v=\"a:x\"><a:in/></s></doc>", "0;X;",
         0},
        {"an empty content", "<doc><e></e><f/></doc>", "0;X;", OT_ENCRYPT_CONTENT, true},
        {"an empty content written as an empty element", "<doc><e>x</e><f/></doc>", "1;X;", OT_ENCRYPT_CONTENT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::writeFile(dir.file("plain.xml"), c.document);
        const std::string original = canonical("plain.xml");
        CryptCall call;
        call.files = dir.file("plain.xml");
        call.paths = c.paths;
        // The certificate is always carried in KeyInfo, along with the case's own options.
        call.outputType |= c.options | OT_KEYINFO_CERTIFICATE;
        call.thumbprints.push_back(pki->rsaLeaf.sha1());
        CryptCall::Outcome o = call.encrypt();
        ASSERT_EQ(o.error, 1) << o.message;
        // Exactly one closing EncryptedData tag.
        EXPECT_EQ(countOf(o.xml, "EncryptedData>"), 1u) << o.xml;

        std::string theirs;
        if (c.empty) {
            // The first CipherValue is the wrapped key, the last the content's.
            auto value = [&](size_t at, const std::string& file) {
                const std::string open = "<xenc:CipherValue>";
                const size_t start = at + open.size();
                std::string text = o.xml.substr(start, o.xml.find("</xenc:CipherValue>", start) - start);
                text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
                testsupport::writeFile(dir.file(file), text + "\n");
            };
            value(o.xml.find("<xenc:CipherValue>"), "key.b64");
            value(o.xml.rfind("<xenc:CipherValue>"), "data.b64");
            // Decodes and unwraps the key with leaf.key under PKCS#1, splits the data into an
            // 8-byte IV and the blocks, then decrypts with -nopad so the padding stays. od turns
            // the key and IV bytes into the hex that -K and -iv take.
            ASSERT_EQ(testsupport::runCommand(
                          "cd '" + dir.path() + "' && openssl base64 -d -A -in key.b64 -out key.wrapped && "
                          "openssl pkeyutl -decrypt -inkey leaf.key -pkeyopt rsa_padding_mode:pkcs1 -in key.wrapped "
                          "-out key.bin && openssl base64 -d -A -in data.b64 -out data.bin && head -c 8 data.bin > iv.bin && "
                          "tail -c +9 data.bin > blocks.bin && openssl enc -d -des-ede3-cbc -nopad "
                          "-K $(od -An -tx1 key.bin | tr -d ' \\n') -iv $(od -An -tx1 iv.bin | tr -d ' \\n') "
                          "-in blocks.bin -out padding.bin",
                          &theirs),
                      0)
                << theirs;
            const std::string padding = testsupport::readFile(dir.file("padding.bin"));
            // An empty plaintext encrypts to a single block of padding: 8 bytes, the last of them
            // 8.
            ASSERT_EQ(padding.size(), 8u);
            EXPECT_EQ(padding.back(), '\x08');
        } else {
            ASSERT_EQ(xmlsecDecrypt(o.xml, "leaf", theirs), 0) << theirs << "\n" << o.xml;
            testsupport::writeFile(dir.file("theirs.xml"), theirs);
            EXPECT_EQ(canonical("theirs.xml"), original) << theirs;
        }

        CryptCall back;
        back.files = "XML:" + o.xml;
        // back carries no OT_ENVELOPED, so the part is restored in place and the whole document
        // comes back.
        CryptCall::Outcome d = back.decrypt();
        ASSERT_EQ(d.error, 1) << d.message;
        testsupport::writeFile(dir.file("ours.xml"), d.xml);
        EXPECT_EQ(canonical("ours.xml"), original) << d.xml;
    }
}

}  // namespace
