// The encrypt and decrypt operations' own outcomes: the node-path walk,
// recipients and their checks, damaged and wrongly keyed cipher texts, the
// document's encoding, schema validation without the network.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/crypt/store.h"
#include "platform/ui/scripted.h"
#include "signer/engine/decrypt.h"
#include "tests/support/child_run.h"
#include "tests/support/crypt_call.h"
#include "tests/support/deadline.h"
#include "tests/support/hostile_xml.h"
#include "tests/support/pki_suite.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tools/testpki/http_server.h"

using morvik::crypt::Certificate;
using morvik::crypt::Store;
using testsupport::CryptCall;
using testsupport::SignCall;
using testsupport::VerifyCall;

namespace {

enum { kChooserList = 5003, kChooserOk = 5004 };

const std::string kTree = "<r><a><a1>x1</a1><a2>x2</a2></a><b>y</b><c>z</c></r>";

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> parts;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        parts.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string withoutDeclaration(std::string xml) {
    if (xml.compare(0, 5, "<?xml") == 0) xml = xml.substr(xml.find("?>") + 2);
    while (!xml.empty() && (xml.front() == '\n' || xml.front() == '\r')) xml.erase(0, 1);
    while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r')) xml.pop_back();
    return xml;
}

std::string base64Decode(const std::string& text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
    std::string out(clean.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    out.resize(static_cast<size_t>(n));
    size_t pad = clean.size() >= 2 && clean[clean.size() - 2] == '=' ? 2 : clean.size() >= 1 && clean.back() == '=' ? 1 : 0;
    out.resize(out.size() - pad);
    return out;
}

std::string base64Encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Applies `change` to the bytes of the last CipherValue (the content's).
void changeContentCipher(std::string& xml, void (*change)(std::string&)) {
    const std::string open = "<xenc:CipherValue>", close = "</xenc:CipherValue>";
    size_t start = xml.rfind(open);
    ASSERT_NE(start, std::string::npos);
    start += open.size();
    size_t end = xml.find(close, start);
    std::string bytes = base64Decode(xml.substr(start, end - start));
    change(bytes);
    xml.replace(start, end - start, base64Encode(bytes));
}

struct Crypt : testsupport::PkiSuite {
    static inline testpki::Cert* partner = nullptr;
    static void SetUpTestSuite() {
        PkiSuite::SetUpTestSuite();
        testpki::CertProfile profile;
        profile.subject = "/CN=Second Partner/O=Firma/C=SI";
        partner = new testpki::Cert(pki->intermediate.issue(profile));
    }
    static void TearDownTestSuite() {
        delete partner;
        partner = nullptr;
        PkiSuite::TearDownTestSuite();
    }

    void SetUp() override {
        morvik::ui::setBackend(morvik::ui::Backend::scripted);
        morvik::ui::clearScripts();
        Store::open("ROOT").addCertificate(Certificate::fromBytes(pki->root.cert().der()));
        Store::open("CA").addCertificate(Certificate::fromBytes(pki->intermediate.cert().der()));
        keepKeyInMy(pki->rsaLeaf);
        Store::open("AddressBook").addCertificate(Certificate::fromBytes(partner->der()));
        testsupport::writeFile(dir.file("tree.xml"), kTree);
    }

    static void keepKeyInMy(const testpki::Cert& c) {
        Certificate cert = Certificate::fromBytes(c.der());
        Store::open("MY").addCertificate(cert);
        ASSERT_TRUE(Store::open("MY").addPrivateKey(cert, c.key().get()));
    }

    static CryptCall encryptFor(const std::string& files, const std::string& paths,
                                std::vector<const testpki::Cert*> recipients,
                                int32_t options = OT_KEYINFO_CERTIFICATE) {
        CryptCall call;
        call.files = files;
        call.paths = paths;
        call.outputType |= options;
        for (const testpki::Cert* r : recipients) call.thumbprints.push_back(r->sha1());
        return call;
    }

    static CryptCall::Outcome decryptText(const std::string& xml, int32_t options = 0,
                                          std::vector<const testpki::Cert*> records = {}) {
        CryptCall call;
        call.files = "XML:" + xml;
        call.outputType |= options;
        for (const testpki::Cert* r : records) call.thumbprints.push_back(r->sha1());
        return call.decrypt();
    }

    testsupport::TempDir dir;
};

TEST_F(Crypt, NodePathWalk) {
    struct Case {
        const char* paths;
        int32_t options;
        int error;           // 1, or 0 for a walk that selects nothing
        int encrypted;       // EncryptedData elements written
        const char* hidden;  // texts now encrypted, ";"-separated
        const char* visible;
    };
    const Case cases[] = {
        {"X;", 0, 1, 1, "<r>;>x1<;>y<;>z<", ""},
        {"X;", OT_ENCRYPT_CONTENT, 1, 1, "<a>;>y<;>z<", "<r>"},
        {"0;X;1;X;", 0, 1, 2, ">x1<;>x2<;>y<", "<r>;<c>z</c>"},   // counting restarts at the first child
        {"0;1;X;", 0, 1, 1, ">x2<", "<a1>x1</a1>;<b>y</b>"},  // into "a", then its second child
        {"2;X;", OT_ENCRYPT_CONTENT, 1, 1, ">z<", "<c><xenc:EncryptedData;<b>y</b>"},
        {"1;", 0, 1, 0, "", "<b>y</b>;>x1<"},                  // no "X": nothing encrypted
        {";X;", 0, 1, 0, "", ">x1<"},                          // an empty token ends the walk
        {"0;X;0;X;", 0, 1, 1, ">x1<", "<r>;<b>y</b>"},        // the second encrypts the first EncryptedData
        {"5;X;", 0, 0, 0, "", ""},                           // past the last sibling
        {"1;0;X;", 0, 0, 0, "", ""},                         // "b" has no element child
        {"X;X;", 0, 0, 0, "", ""},                           // the document element is gone
        {"X;0;X;", 0, 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.paths) + (c.options ? " (content)" : ""));
        CryptCall::Outcome o = encryptFor(dir.file("tree.xml"), c.paths, {&pki->rsaLeaf}, OT_KEYINFO_CERTIFICATE | c.options).encrypt();
        ASSERT_EQ(o.error, c.error) << o.message;
        if (c.error != 1) {
            EXPECT_FALSE(o.hasXml);
            EXPECT_EQ(o.message, "");
            continue;
        }
        EXPECT_EQ(countOf(o.xml, "<xenc:EncryptedData"), static_cast<size_t>(c.encrypted)) << o.xml;
        EXPECT_EQ(countOf(o.xml, "<xenc:EncryptedKey"), static_cast<size_t>(c.encrypted));
        for (const std::string& text : split(c.hidden))
            EXPECT_EQ(o.xml.find(text), std::string::npos) << text << " in " << o.xml;
        for (const std::string& text : split(c.visible))
            EXPECT_NE(o.xml.find(text), std::string::npos) << text << " not in " << o.xml;
        // Whatever was encrypted, decrypting in place gives the document back.
        CryptCall::Outcome back = decryptText(o.xml);
        ASSERT_EQ(back.error, c.encrypted ? 1 : -53) << back.message;
        if (c.encrypted) {
            EXPECT_EQ(withoutDeclaration(back.xml), kTree);
        }
    }
}

TEST_F(Crypt, RecipientsTheirChecksAndTheirEntries) {
    // Partner from "AddressBook" without a key, an expired certificate of
    // "MY": each entry holds its own certificate's checks.
    keepKeyInMy(pki->expiredLeaf);
    CryptCall call = encryptFor(dir.file("tree.xml"), "X;", {partner, &pki->expiredLeaf}, OT_KEYINFO_CERTIFICATE);
    call.outputType &= ~(OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK);
    CryptCall::Outcome o = call.encrypt();
    EXPECT_EQ(o.error, -16);  // the expired one's, and the operation went on
    ASSERT_TRUE(o.hasXml);
    EXPECT_EQ(o.infoCount, 2);
    EXPECT_EQ(o.status[0], "11XX");
    EXPECT_EQ(o.status[1], "01XX");
    EXPECT_EQ(o.certHash[0], partner->sha1());
    EXPECT_EQ(o.subject[0], "Second Partner");
    EXPECT_LT(o.xml.find("Recipient=\"Second Partner\""), o.xml.find("Recipient=\"" + o.subject[1] + "\""));

    // The status window, once the document is made, shows the last recipient's checks.
    std::string shown;
    morvik::ui::queueScript([&](morvik::ui::DialogDriver& d) {
        shown = d.text(5007);
        d.pressEnter();
    });
    call.outputType |= OT_SHOW_STATUS;
    EXPECT_EQ(call.encrypt().error, -16);
    EXPECT_EQ(shown, "Certificate is not time valid");
    call.outputType &= ~OT_SHOW_STATUS;

    // With OT_RECIPIENTS_FROM_MY the partner is looked for in "MY" only.
    call.outputType |= OT_RECIPIENTS_FROM_MY;
    o = call.encrypt();
    EXPECT_EQ(o.error, -3);
    EXPECT_FALSE(o.hasXml);

    // A record that matches nothing: -3, no text, no entries.
    o = encryptFor(dir.file("tree.xml"), "X;", {&pki->revokedLeaf}).encrypt();
    EXPECT_EQ(o.error, -3);
    EXPECT_EQ(o.message, "User did not choose certificate");
    EXPECT_FALSE(o.hasXml);
    EXPECT_EQ(o.infoCount, 0);

    // The chooser: cancelled is -3; two rows chosen are two recipients.
    CryptCall chosen = encryptFor(dir.file("tree.xml"), "X;", {});
    morvik::ui::queueScript([](morvik::ui::DialogDriver& d) { d.close(); });
    EXPECT_EQ(chosen.encrypt().error, -3);
    morvik::ui::queueScript([](morvik::ui::DialogDriver& d) {
        ASSERT_EQ(d.listRows(kChooserList).size(), 1u);  // "AddressBook" holds the partner only
        d.selectRows(kChooserList, {0});
        d.press(kChooserOk);
    });
    o = chosen.encrypt();
    EXPECT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(o.infoCount, 1);
    EXPECT_EQ(o.certHash[0], partner->sha1());
}

TEST_F(Crypt, EachRecipientCarriesItsOwnRevocationList) {
    testpki::CertProfile profile;
    profile.subject = "/CN=Other Intermediate";
    profile.ca = true;
    testpki::Authority other = pki->root.intermediate("/CN=Other Intermediate", profile);
    profile = {};
    profile.subject = "/CN=Other Partner";
    testpki::Cert otherLeaf = other.issue(profile);
    const std::string otherCrl = other.crl({}).der();
    Store ca = Store::open("CA");
    ca.addCertificate(Certificate::fromBytes(other.cert().der()));
    ca.addCrl(morvik::crypt::Crl::fromBytes(pki->currentCrl.der()), morvik::crypt::AddDisposition::Always);
    ca.addCrl(morvik::crypt::Crl::fromBytes(otherCrl), morvik::crypt::AddDisposition::Always);
    Store::open("AddressBook").addCertificate(Certificate::fromBytes(otherLeaf.der()));

    CryptCall call = encryptFor(dir.file("tree.xml"), "X;", {partner, &otherLeaf},
                                OT_KEYINFO_CERTIFICATE | OT_KEYINFO_CRL | OT_CHECK_REVOCATION);
    call.outputType &= ~OT_SKIP_CHAIN_CHECK;
    CryptCall::Outcome o = call.encrypt();
    ASSERT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(o.status[0], "X1X1");
    EXPECT_EQ(o.status[1], "X1X1");
    // The X509CRL of each EncryptedKey, in recipient order.
    std::vector<std::string> lists;
    for (size_t at = o.xml.find("<ds:X509CRL>"); at != std::string::npos; at = o.xml.find("<ds:X509CRL>", at + 1)) {
        size_t start = at + 12;
        lists.push_back(base64Decode(o.xml.substr(start, o.xml.find("</ds:X509CRL>", start) - start)));
    }
    ASSERT_EQ(lists.size(), 2u) << o.xml;
    EXPECT_TRUE(lists[0] == pki->currentCrl.der());
    EXPECT_TRUE(lists[1] == otherCrl);
}

// Every recipient's revocation lists are fetched within the one fetch time
// of the call: ten recipients whose five addresses each answer a byte a
// second. The first address takes the whole time; once it is used up no
// other address is even asked, where a time of its own for each recipient
// would ask at least one address each.
TEST_F(Crypt, TheRevocationFetchesOfAllRecipientsShareTheFetchDeadline) {
    testpki::HttpServer slow;
    std::vector<testpki::Cert> recipients;
    for (int r = 0; r < 10; ++r) {
        testpki::CertProfile p;
        p.subject = "/CN=Slow Recipient " + std::to_string(r) + "/O=Firma/C=SI";
        for (int i = 0; i < 5; ++i) {
            const std::string path = "/r" + std::to_string(r) + "-" + std::to_string(i) + ".crl";
            slow.serve(path, std::string(4096, 'x'));
            slow.trickle(path);
            p.crlDistributionPoints.push_back({slow.url(path)});
        }
        recipients.push_back(pki->intermediate.issue(p));
        Store::open("AddressBook").addCertificate(Certificate::fromBytes(recipients.back().der()));
    }
    std::vector<const testpki::Cert*> chosen;
    for (const testpki::Cert& c : recipients) chosen.push_back(&c);
    CryptCall call = encryptFor(dir.file("tree.xml"), "X;", chosen, OT_KEYINFO_CERTIFICATE | OT_CHECK_REVOCATION);
    call.outputType &= ~OT_SKIP_CHAIN_CHECK;

    testsupport::ScopedEnvironment deadline("MORVIK_FETCH_DEADLINE_SECONDS", "1");
    CryptCall::Outcome o = testsupport::returnsWithin(std::chrono::seconds(300), [&] { return call.encrypt(); });
    EXPECT_EQ(o.error, -36) << o.message;
    EXPECT_LE(slow.requests().size(), 1u);
}

TEST_F(Crypt, WholeFileMode) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* mimeType;  // null: no attribute
    };
    const Case cases[] = {
        {"report.pdf", "%PDF-1.4 \x01\x02", "application/pdf"},
        {"data.nosuchextension", std::string("a\0b\0", 4), nullptr},
        {"empty.txt", "", "text/plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(dir.file(c.name), c.bytes);
        CryptCall::Outcome o = encryptFor(dir.file(c.name), "", {&pki->rsaLeaf}, OT_KEYINFO_KEY_VALUE).encrypt();
        ASSERT_EQ(o.error, 1) << o.message;
        const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ";
        EXPECT_EQ(o.xml.compare(0, declaration.size(), declaration), 0) << o.xml;
        if (c.mimeType)
            EXPECT_NE(o.xml.find(std::string("MimeType=\"") + c.mimeType + "\""), std::string::npos) << o.xml;
        else
            EXPECT_EQ(o.xml.find("MimeType"), std::string::npos) << o.xml;
        CryptCall::Outcome back = decryptText(o.xml, OT_ENVELOPED);  // found by its KeyValue
        ASSERT_EQ(back.error, 1) << back.message;
        EXPECT_TRUE(back.xml == c.bytes);
        EXPECT_TRUE(back.terminated);
    }
    // The name as a record carries it, in the ANSI code page ("č" is 0xE8).
    testsupport::writeFile(dir.file("ra\xC4\x8Dun.pdf"), "%PDF");
    CryptCall::Outcome named = encryptFor(dir.file("ra\xE8un.pdf"), "", {&pki->rsaLeaf}).encrypt();
    ASSERT_EQ(named.error, 1) << named.message;
    EXPECT_EQ(decryptText(named.xml, OT_ENVELOPED).xml, "%PDF");

    // XML text and missing files are files that cannot be opened: 0, no text.
    for (const std::string& files : {std::string("XML:<a/>"), dir.file("missing.bin"), dir.path()}) {
        CryptCall::Outcome o = encryptFor(files, "", {&pki->rsaLeaf}).encrypt();
        EXPECT_EQ(o.error, 0) << files;
        EXPECT_EQ(o.message, "");
        EXPECT_FALSE(o.hasXml);
        EXPECT_EQ(o.infoCount, 1);  // the recipient's entry was written before
    }
}

TEST_F(Crypt, WrongKeysAndDamagedCipherTexts) {
    testsupport::writeFile(dir.file("data.bin"), std::string(100, 'A') + std::string(100, '\0'));
    CryptCall::Outcome forPartner = encryptFor(dir.file("tree.xml"), "X;", {partner}, OT_KEYINFO_ISSUER_SERIAL).encrypt();
    ASSERT_EQ(forPartner.error, 1) << forPartner.message;

    // No key in "MY" fits and the chooser is cancelled: -3.
    morvik::ui::queueScript([](morvik::ui::DialogDriver& d) { d.close(); });
    CryptCall::Outcome o = decryptText(forPartner.xml);
    EXPECT_EQ(o.error, -3);
    EXPECT_FALSE(o.hasXml);

    // The record names a certificate with another key: -50, no text.
    CryptCall::Outcome wrongKey = decryptText(forPartner.xml, 0, {&pki->rsaLeaf});
    EXPECT_EQ(wrongKey.error, -50);
    EXPECT_FALSE(wrongKey.hasXml);
    EXPECT_EQ(wrongKey.infoCount, 1);
    EXPECT_EQ(wrongKey.certHash[0], pki->rsaLeaf.sha1());
    // In the raw form a v1.5 key that does not unwrap decrypts all the same
    // with a random key, and where that key's last block happens to end in a
    // padding byte the content's own bytes are not given but other ones: -50,
    // or, about once in thirty, 1 with bytes that are not the content.
    CryptCall::Outcome rawWrongKey = decryptText(forPartner.xml, OT_ENVELOPED, {&pki->rsaLeaf});
    if (rawWrongKey.error != -50) {
        EXPECT_EQ(rawWrongKey.error, 1) << rawWrongKey.message;
        EXPECT_EQ(rawWrongKey.xml.find("<a1>x1</a1>"), std::string::npos);
    }

    // A certificate of "MY" without its key is passed over: -4 for the record.
    Store::open("MY").addCertificate(Certificate::fromBytes(partner->der()));
    EXPECT_EQ(decryptText(forPartner.xml, 0, {partner}).error, -4);

    CryptCall::Outcome element = encryptFor(dir.file("tree.xml"), "X;", {&pki->rsaLeaf}).encrypt();
    CryptCall::Outcome file = encryptFor(dir.file("data.bin"), "", {&pki->rsaLeaf}).encrypt();
    ASSERT_EQ(element.error, 1);
    ASSERT_EQ(file.error, 1);

    // A changed byte inside an element's cipher text never comes back as the document.
    std::string changed = element.xml;
    changeContentCipher(changed, [](std::string& b) { b[16] ^= 0x01; });
    o = decryptText(changed);
    EXPECT_NE(o.error, 1);
    EXPECT_FALSE(o.hasXml);

    // A padding that no longer fits: the same code and message as the wrong key.
    changed = file.xml;
    changeContentCipher(changed, [](std::string& b) { b[b.size() - 9] ^= 0x40; });
    o = decryptText(changed, OT_ENVELOPED);
    EXPECT_EQ(o.error, wrongKey.error);
    EXPECT_EQ(o.message, wrongKey.message);
    EXPECT_FALSE(o.hasXml);

    // Triple-DES CBC has no integrity check: a change in a middle block
    // decrypts, in the raw form, to changed bytes.
    changed = file.xml;
    changeContentCipher(changed, [](std::string& b) { b[40] ^= 0x01; });
    o = decryptText(changed, OT_ENVELOPED);
    EXPECT_EQ(o.error, 1);
    EXPECT_EQ(o.xml.size(), 200u);
    EXPECT_NE(o.xml, std::string(100, 'A') + std::string(100, '\0'));

    // Nothing encrypted: -53 in both forms.
    EXPECT_EQ(decryptText(kTree).error, -53);
    EXPECT_EQ(decryptText(kTree, OT_ENVELOPED).message, "File was not encrypted");
}

TEST_F(Crypt, BothFormsOfTwoEncryptedParts) {
    CryptCall::Outcome o = encryptFor(dir.file("tree.xml"), "0;X;1;X;", {&pki->rsaLeaf}, OT_KEYINFO_SKI | OT_ENCRYPT_CONTENT).encrypt();
    ASSERT_EQ(o.error, 1) << o.message;
    CryptCall::Outcome inPlace = decryptText(o.xml);
    ASSERT_EQ(inPlace.error, 1) << inPlace.message;
    EXPECT_EQ(withoutDeclaration(inPlace.xml), kTree);
    CryptCall::Outcome raw = decryptText(o.xml, OT_ENVELOPED);
    ASSERT_EQ(raw.error, 1) << raw.message;
    EXPECT_EQ(raw.xml, "<a1>x1</a1><a2>x2</a2>");  // the first one's content only

    // An EncryptedData inside the content of another is decrypted too.
    testsupport::writeFile(dir.file("inner.xml"), o.xml);
    CryptCall::Outcome nested = encryptFor(dir.file("inner.xml"), "X;", {&pki->rsaLeaf}).encrypt();
    ASSERT_EQ(nested.error, 1) << nested.message;
    EXPECT_EQ(countOf(nested.xml, "<xenc:EncryptedData"), 1u);
    CryptCall::Outcome both = decryptText(nested.xml);
    ASSERT_EQ(both.error, 1) << both.message;
    EXPECT_EQ(withoutDeclaration(both.xml), kTree);
}

TEST_F(Crypt, DecryptingInPlaceBoundsThePartsThatDecryptionReveals) {
    // The shipped bound is 1000; a lower one reaches it in a fraction of the time.
    EXPECT_EQ(veldoran::maxDecryptedParts(), 1000);
    veldoran::setMaxDecryptedParts(40);
    struct Restore {
        ~Restore() { veldoran::setMaxDecryptedParts(1000); }
    } restore;
    for (int parts : {40, 41}) {
        SCOPED_TRACE(parts);
        std::string document = "<r>", paths;
        for (int i = 0; i < parts; ++i) {
            document += "<e>" + std::to_string(i) + "</e>";
            paths += std::to_string(i) + ";X;";
        }
        testsupport::writeFile(dir.file("many.xml"), document + "</r>");
        CryptCall::Outcome o = encryptFor(dir.file("many.xml"), paths, {&pki->rsaLeaf}, OT_KEYINFO_SKI).encrypt();
        ASSERT_EQ(o.error, 1) << o.message;
        ASSERT_EQ(countOf(o.xml, "<xenc:EncryptedData"), static_cast<size_t>(parts));
        // The parts a document holds are never too many: encrypt wrote them all.
        CryptCall::Outcome back = decryptText(o.xml);
        ASSERT_EQ(back.error, 1) << back.message;
        EXPECT_EQ(withoutDeclaration(back.xml), document + "</r>");

        // Parts that decrypted content brings are bounded.
        testsupport::writeFile(dir.file("inner.xml"), o.xml);
        CryptCall::Outcome outer = encryptFor(dir.file("inner.xml"), "X;", {&pki->rsaLeaf}, OT_KEYINFO_SKI).encrypt();
        ASSERT_EQ(outer.error, 1) << outer.message;
        CryptCall::Outcome revealed = decryptText(outer.xml);
        if (parts == 40) {
            ASSERT_EQ(revealed.error, 1) << revealed.message;
            EXPECT_EQ(withoutDeclaration(revealed.xml), document + "</r>");
        } else {
            EXPECT_EQ(revealed.error, -50);
            EXPECT_EQ(revealed.message, "Decrypted content holds more than 40 further EncryptedData elements");
            EXPECT_FALSE(revealed.hasXml);
        }
    }
}

TEST_F(Crypt, DocumentKeepsItsEncoding) {
    // "Žluťoučký kůň" and "čšž" in ISO-8859-2.
    const std::string text = "\xAEllu\xBBou\xE8k\xFD k\xF9\xF2", other = "\xE8\xB9\xBE";
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"ISO-8859-2\" standalone=\"no\" ?>";
    testsupport::writeFile(dir.file("latin2.xml"),
                           "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><r><a>" + text + "</a><b>" + other + "</b></r>");
    CryptCall::Outcome o = encryptFor(dir.file("latin2.xml"), "0;X;", {&pki->rsaLeaf}).encrypt();
    ASSERT_EQ(o.error, 1) << o.message;
    EXPECT_EQ(o.xml.compare(0, declaration.size(), declaration), 0) << o.xml;
    EXPECT_NE(o.xml.find("<b>" + other + "</b>"), std::string::npos);
    EXPECT_EQ(o.xml.find(text), std::string::npos);
    CryptCall::Outcome back = decryptText(o.xml);
    ASSERT_EQ(back.error, 1) << back.message;
    EXPECT_EQ(back.xml.compare(0, declaration.size(), declaration), 0) << back.xml;
    EXPECT_NE(back.xml.find("<r><a>" + text + "</a><b>" + other + "</b></r>"), std::string::npos) << back.xml;
}

TEST_F(Crypt, SchemaValidationIsOffline) {
    testpki::HttpServer web;
    testsupport::writeFile(dir.file("data.bin"), "payload");
    CryptCall::Outcome o = encryptFor(dir.file("data.bin"), "", {&pki->rsaLeaf},
                                      OT_KEYINFO_CERTIFICATE | OT_KEYINFO_ISSUER_SERIAL | OT_KEYINFO_SKI).encrypt();
    ASSERT_EQ(o.error, 1) << o.message;
    // A schema location in the document is not followed.
    std::string hinted = o.xml;
    const std::string root = "<xenc:EncryptedData ";
    hinted.replace(hinted.find(root), root.size(),
                   root + "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\""
                          "http://www.w3.org/2001/04/xmlenc# " + web.url("/xenc-schema.xsd") + "\" ");
    CryptCall::Outcome valid = decryptText(hinted, OT_ENVELOPED | OT_VALIDATE_SCHEMA);
    ASSERT_EQ(valid.error, 1) << valid.message;
    EXPECT_EQ(valid.xml, "payload");

    std::string malformed = o.xml;
    const std::string cipherData = "<xenc:CipherData>";
    malformed.replace(malformed.rfind(cipherData), cipherData.size(), "<xenc:CipherData><xenc:Unknown/>");
    CryptCall::Outcome rejected = decryptText(malformed, OT_ENVELOPED | OT_VALIDATE_SCHEMA);
    EXPECT_EQ(rejected.error, -7);
    EXPECT_NE(rejected.message.find("Unknown"), std::string::npos) << rejected.message;
    EXPECT_FALSE(rejected.hasXml);
    EXPECT_TRUE(web.requests().empty());
}

// Each shape of hostile document through each road of the library that
// parses it, in a child process: a code and the parser's text, in bounded
// time and memory, no signal.
TEST_F(Crypt, HostileDocumentsAreRefusedWhileRead) {
    using testsupport::codeReport;
    // A signed document, and the same with an external entity referenced
    // in its signed content: counted as empty, it would still verify.
    SignCall signing;
    signing.files = "XML:<r><a>text</a><b>more</b></r>";
    signing.outputType = OT_ENVELOPED;
    signing.paths = "X;";
    SignCall::Outcome signedDoc = signing.run();
    ASSERT_EQ(signedDoc.error, 1) << signedDoc.message;
    const size_t afterDeclaration = signedDoc.xml.find("?>") + 2;
    std::string withEntity = signedDoc.xml;
    withEntity.insert(afterDeclaration, testsupport::externalDoctype("r"));
    testsupport::change(withEntity, "<a>text</a>", "<a>text&e;</a>");
    std::string withDtd = signedDoc.xml;
    withDtd.insert(afterDeclaration, testsupport::externalDtdOnly("r"));
    // An encrypted document for decrypt, with the entity beside the cipher.
    CryptCall::Outcome encrypted = encryptFor("XML:<r><a>secret</a><b>open</b></r>", "0;X;", {&pki->rsaLeaf}).encrypt();
    ASSERT_EQ(encrypted.error, 1) << encrypted.message;
    std::string encryptedWithEntity = encrypted.xml;
    testsupport::change(encryptedWithEntity, "<b>open</b>", "<b>open&e;</b>");
    const size_t declarationEnd = encryptedWithEntity.find("?>") + 2;
    encryptedWithEntity.insert(declarationEnd, testsupport::externalDoctype("r"));

    enum Road { Sign, Verify, Encrypt, Decrypt };
    auto run = [](Road road, const std::string& document) {
        return [road, document] {
            if (road == Sign || road == Verify) {
                SignCall call;
                call.files = "XML:" + document;
                call.outputType = OT_ENVELOPED;
                call.paths = "X;";
                if (road == Sign) {
                    SignCall::Outcome o = call.run();
                    return codeReport(o.error, o.message);
                }
                VerifyCall::Outcome o = testsupport::verifyDocument("XML:" + document, 0, "secret");
                return codeReport(o.error, o.message);
            }
            CryptCall::Outcome o = road == Encrypt ? encryptFor("XML:" + document, "0;X;", {&pki->rsaLeaf}).encrypt()
                                                   : decryptText(document);
            return codeReport(o.error, o.message);
        };
    };
    struct Case {
        const char* what;
        Road road;
        std::string document;
        int code;
        std::string part;
    };
    const std::string bomb = testsupport::bombDoctype("r") + "<r><a>" + testsupport::bombReferences() + "</a></r>";
    const std::string deep = "<r>" + testsupport::nestedElements("a", 100000) + "</r>";
    const std::string external = testsupport::externalDoctype("r") + "<r><a>t&e;</a><b>u</b></r>";
    const std::string inAttribute = testsupport::externalDoctype("r") + "<r><a x=\"&e;\">t</a><b>u</b></r>";
    const std::string throughInternal = "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\"><!ENTITY i \"(&e;)\">]>"
                                        "<r><a>t&i;</a><b>u</b></r>";
    const std::string dtdOnly = testsupport::externalDtdOnly("r") + "<r><a>t</a><b>u</b></r>";
    const std::string unused = testsupport::externalDoctype("r") + "<r><a>t</a><b>u</b></r>";
    const std::vector<Case> expansion = {
        {"encrypt", Encrypt, bomb, -7, testsupport::kTooMuchExpansion},
    };
    const std::vector<Case> depth = {
        {"encrypt", Encrypt, deep, -7, testsupport::kTooDeep},
    };
    const std::vector<Case> externalEntities = {
        {"sign: in content", Sign, external, -7, testsupport::kUnreadEntity},
        {"sign: in an attribute value", Sign, inAttribute, -7, "Error at file Veldoran"},
        {"sign: through an internal entity", Sign, throughInternal, -7, testsupport::kUnreadEntity},
        {"sign: an external DTD named only", Sign, dtdOnly, 1, ""},
        {"sign: an external entity declared, not used", Sign, unused, 1, ""},
        {"verify: in signed content", Verify, withEntity, -7, testsupport::kUnreadEntity},
        {"verify: an external DTD named only", Verify, withDtd, 1, ""},
        {"encrypt: in content", Encrypt, external, -7, testsupport::kUnreadEntity},
        {"encrypt: in an attribute value", Encrypt, inAttribute, -7, "Error at file Veldoran"},
        {"encrypt: an external DTD named only", Encrypt, dtdOnly, 1, ""},
        {"decrypt: beside the cipher text", Decrypt, encryptedWithEntity, -7, testsupport::kUnreadEntity},
    };
    for (const auto* table : {&expansion, &depth, &externalEntities}) {
        for (const Case& c : *table) {
            SCOPED_TRACE(c.what);
            testsupport::expectRefusedInBounds(testsupport::runInChild(run(c.road, c.document), 60), c.code, c.part);
        }
    }
}

}  // namespace
