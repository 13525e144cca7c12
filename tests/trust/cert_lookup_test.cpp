// Finding the certificates the caller describes in "MY", or that an
// EncryptedKey's KeyInfo names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "platform/base/paths.h"
#include "platform/crypt/store.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/engine/cert_lookup.h"
#include "signer/engine/keyinfo.h"
#include "signer/engine/records.h"
#include "signer/engine/utilities.h"
#include "tests/dialogs/scripted_fixture.h"
#include "tests/support/child_run.h"
#include "tests/support/crypt_call.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"
#include "tests/support/xmlsec_sign.h"
#include "tools/testpki/testpki.h"

using namespace veldoran;
using morvik::crypt::Certificate;
using morvik::crypt::Store;

namespace {

// Control ids of the chooser dialog's certificate list and OK button, which the scripted dialog
// driver uses.
enum { kChooserList = 5003, kChooserOk = 5004 };

Certificate cert(const testpki::Cert& c) { return Certificate::fromBytes(c.der()); }

// Zeroes the whole record first, so an empty hash leaves the thumbprint zeroed, which the lookup
// treats as absent. At most 20 bytes of the hash are copied.
CertInfoRecord describe(const std::string& hash, const std::string& subject, const std::string& issuer) {
    CertInfoRecord d;
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.certHash, hash.data(), std::min<size_t>(hash.size(), 20));
    copyToField(d.subject, subject);
    copyToField(d.issuer, issuer);
    return d;
}

// Copies the descriptions into certInfo in the order given and sets infoCount to their number.
PropRecord propWith(std::initializer_list<CertInfoRecord> descriptions) {
    PropRecord p;
    std::memset(&p, 0, sizeof p);
    int i = 0;
    for (const CertInfoRecord& d : descriptions) p.certInfo[i++] = d;
    p.infoCount = static_cast<int16_t>(i);
    return p;
}

// The PKI and the extra certificate are made once per suite. Each test's SetUp adds four
// certificates to MY: junior, the RSA leaf, the DSA leaf and the intermediate.
struct Lookup : ScriptedDialogTest {
    static testpki::StandardPki* pki;
    static testpki::Cert* junior;
    static void SetUpTestSuite() {
        pki = new testpki::StandardPki(testpki::StandardPki::make());
        testpki::CertProfile p;
        p.subject = "/CN=Ana Novak Junior/O=Morvik Test";
        // Issued by the intermediate, so junior's issuer name is the intermediate's subject.
        junior = new testpki::Cert(pki->intermediate.issue(p));
    }
    static void TearDownTestSuite() {
        delete junior;
        delete pki;
    }
    // A document that xmlsec1 signed with Ana's key, as "XML:" text.
    static std::string signedByAna() {
        // The key and certificate are written into a temporary directory, and xmlsec1 names them
        // relative to it.
        testsupport::TempDir dir;
        testsupport::writeFile(dir.file("ana.key"), pki->rsaLeaf.key().pkcs8Pem());
        testsupport::writeFile(dir.file("ana.crt"), pki->rsaLeaf.pem());
        return "XML:" +
               testsupport::xmlsecSign(dir, testsupport::SignatureTemplate().text(), "--privkey-pem ana.key,ana.crt");
    }
    void SetUp() override {
        ScriptedDialogTest::SetUp();
        Store my = Store::open("MY");
        for (const testpki::Cert* c : std::initializer_list<const testpki::Cert*>{junior, &pki->rsaLeaf, &pki->dsaLeaf, &pki->intermediate.cert()})
            my.addCertificate(cert(*c));
    }
    // Replaces the MY directory with a plain file, so every later attempt to open MY fails.
    static void blockMy() {
        std::string stores = std::string(getenv("MORVIK_HOME")) + "/stores";
        testsupport::runCommand("rm -rf '" + stores + "/MY'");
        testsupport::writeFile(stores + "/MY", "not a store");
    }
};
testpki::StandardPki* Lookup::pki = nullptr;
testpki::Cert* Lookup::junior = nullptr;

TEST_F(Lookup, NameSearchByThumbprintSubjectAndIssuer) {
    const std::string zero(20, '\0');
    struct Case {
        const char* name;
        CertInfoRecord description;
        const testpki::Cert* expected;
    } cases[] = {
        {"thumbprint", describe(pki->dsaLeaf.sha1(), "", ""), &pki->dsaLeaf},
        {"unknown thumbprint stops the search", describe(pki->revokedLeaf.sha1(), "Ana Novak", ""), nullptr},
        {"zero thumbprint counts as absent", describe(zero, "ana NOVAK", "morvik test INTER"), &pki->rsaLeaf},
        {"subject must be the whole display name", describe(zero, "Ana Novak Jun", "Intermediate"), nullptr},
        {"subject and issuer", describe(zero, "Ana Novak Junior", "Morvik Test"), junior},
        {"issuer text not in the issuer's name", describe(zero, "Ana Novak", "Root"), nullptr},
        {"subject alone is a substring", describe(zero, "dsa sign", ""), &pki->dsaLeaf},
        {"issuer alone", describe(zero, "", "Test Root"), &pki->intermediate.cert()},
        {"nothing given", describe(zero, "", ""), nullptr},
    };
    Store my = Store::open("MY");
    // A known thumbprint decides alone, and an unknown one ends the search even when the subject
    // matches. Otherwise, when subject and issuer are both given, the subject must equal the whole
    // display name, ignoring case, while the issuer text need only appear in the issuer name. A
    // subject given alone matches as a substring. With nothing given, nothing is found.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Certificate found = findCertByDescription(my, k.description);
        if (k.expected) {
            EXPECT_EQ(k.expected->sha1(), found.sha1());
        } else {
            EXPECT_FALSE(found);
        }
    }
}

TEST_F(Lookup, SignerIsFoundOrChosen) {
    CChooseCertDlg chooser;
    ResultRecord result = newResultRecord(true);
    // The result is 7 when a certificate is found, and the certificate is placed in
    // selectedCertificates[0].
    EXPECT_EQ(7, findSignerCertificate(result, propWith({describe("", "Dsa Signer", "")}), chooser));
    EXPECT_EQ(pki->dsaLeaf.sha1(), chooser.selectedCertificates[0].sha1());

    // A description that matches nothing gives 0, clears the selection and sets result.error to 1.
    EXPECT_EQ(0, findSignerCertificate(result, propWith({describe("", "Nobody", "")}), chooser));
    EXPECT_FALSE(chooser.selectedCertificates[0]);
    EXPECT_EQ(1, result.error);

    // No description: the user chooses.
    morvik::ui::queueScript([](morvik::ui::DialogDriver& d) {
        d.selectRows(kChooserList, {0});
        d.press(kChooserOk);
    });
    CChooseCertDlg asked;
    EXPECT_EQ(7, findSignerCertificate(result, propWith({}), asked));
    // Row 0 of the chooser is compared with the store's own first certificate, so the test does
    // not depend on the order in which SetUp added them.
    EXPECT_EQ(Store::open("MY").certificates()[0].sha1(), asked.selectedCertificates[0].sha1());
    morvik::ui::queueScript([](morvik::ui::DialogDriver& d) { d.close(); });
    EXPECT_EQ(2, findSignerCertificate(result, propWith({}), asked));  // the close box's end code, passed on
    EXPECT_FALSE(asked.selectedCertificates[0]);

    // With MY blocked the failure belongs to the store: error -42 and its message, not the
    // "nothing found" error 1.
    blockMy();
    EXPECT_EQ(0, findSignerCertificate(result, propWith({describe("", "Ana Novak", "")}), chooser));
    EXPECT_EQ(-42, result.error);
    EXPECT_STREQ("The MY store could not be opened", result.errorMessage);
}

// A damaged per-user root, a file where a store's directory (or the
// directory of all stores) should be: each operation, through its export,
// says that the store could not be opened, not that nothing was chosen or
// made.
TEST_F(Lookup, AStoreThatCannotBeOpenedIsTheOperationsFailure) {
    // Signed before any store is blocked, because xmlsec1 reads its key from files and not from a
    // store.
    const std::string signedXml = signedByAna();
    const std::string stores = std::string(getenv("MORVIK_HOME")) + "/stores";
    using Outcome = std::pair<int, std::string>;
    // Signing with the certificate of this thumbprint; the chooser's when empty.
    auto signing = [](const std::string& thumbprint) {
        return std::function<Outcome()>([thumbprint] {
            testsupport::SignCall call;
            call.files = "XML:<doc><data>total 10</data></doc>";
            call.outputType = OT_ENVELOPED;
            call.paths = "X;";
            call.password = "";
            call.thumbprint = thumbprint;
            testsupport::SignCall::Outcome o = call.run();
            return Outcome{o.error, o.message};
        });
    };
    const std::function<Outcome()> signByChooser = signing(""), signByThumbprint = signing(pki->rsaLeaf.sha1());
    const std::function<Outcome()> verifyIt = [&] {
        testsupport::VerifyCall::Outcome o = testsupport::verifyDocument(signedXml, 0);
        return Outcome{o.error, o.message};
    };
    const std::function<Outcome()> encryptByChooser = [] {
        testsupport::CryptCall call;
        call.files = "XML:<doc><data>total 10</data></doc>";
        testsupport::CryptCall::Outcome o = call.encrypt();
        return Outcome{o.error, o.message};
    };
    struct Case {
        const char* what;
        const char* blocked;  // under stores/, or the stores directory itself when empty
        // Refers to one of the named functions above, which outlive cases.
        const std::function<Outcome()>& call;
    } cases[] = {
        {"sign, the chooser over MY", "MY", signByChooser},
        {"sign, a thumbprint in MY", "MY", signByThumbprint},
        {"verify, MY", "MY", verifyIt},
        {"verify, no stores at all", "", verifyIt},
        {"encrypt, the chooser over the address book", "", encryptByChooser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty name blocks the stores directory itself, so every store under it becomes
        // unreachable.
        const std::string blocked = *c.blocked ? stores + "/" + c.blocked : stores;
        testsupport::runCommand("rm -rf '" + blocked + "'");
        // The directory is removed and a plain file put in its place; the file is removed after
        // the call, so the next case does not inherit it.
        testsupport::writeFile(blocked, "not a directory");
        Outcome o = c.call();
        // Even encryption through the address-book chooser, with all stores blocked, reports the
        // MY message.
        EXPECT_EQ(o.first, -42);
        EXPECT_EQ(o.second, "The MY store could not be opened");
        testsupport::runCommand("rm -f '" + blocked + "'");
    }
}

// A "MY" that is there but cannot be listed is a store that cannot be
// opened, not an empty one. Root reads every directory, so the calls run in
// a child that has left root for an ordinary user.
TEST_F(Lookup, AStoreThatCannotBeListedIsTheOperationsFailure) {
    const std::string signedXml = signedByAna();
    const std::string home = getenv("MORVIK_HOME");
    Store::open("MY");
    constexpr uid_t kNobody = 65534;
    const bool root = getuid() == 0;
    // As root, the home tree is handed to kNobody so the child can still reach it after dropping
    // root. It is handed back to root at the end.
    if (root) {
        ASSERT_EQ(testsupport::runCommand("chown -R 65534:65534 '" + home + "'"), 0);
    }
    const std::function<std::string()> calls[] = {
        [] {
            testsupport::SignCall call;
            call.files = "XML:<doc><data>total 10</data></doc>";
            call.outputType = OT_ENVELOPED;
            call.paths = "X;";
            call.password = "";
            testsupport::SignCall::Outcome o = call.run();
            return std::to_string(o.error) + " " + o.message;
        },
        [&] {
            testsupport::VerifyCall::Outcome o = testsupport::verifyDocument(signedXml, 0);
            return std::to_string(o.error) + " " + o.message;
        },
    };
    for (const auto& call : calls) {
        testsupport::ChildOutcome o = testsupport::runInChild([&] {
            // setgid comes before setuid, because once the user id is no longer root the process
            // may no longer change its group.
            if (root && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) return std::string("could not leave root");
            // Mode 0 leaves MY in place but unreadable to its non-root owner, so listing it fails.
            if (chmod((home + "/stores/MY").c_str(), 0) != 0) return std::string("could not close MY");
            return call();
        });
        // The child returns its call's error and message as one string, so both must name the
        // store failure.
        EXPECT_EQ(o.report, "-42 The MY store could not be opened") << o.describe();
    }
    // Gives MY a listable mode again in the parent after all calls are done.
    chmod((home + "/stores/MY").c_str(), 0700);
    if (root) testsupport::runCommand("chown -R 0:0 '" + home + "'");
}

TEST_F(Lookup, RecipientsAreFoundInOrderUntilOneIsMissing) {
    ResultRecord result = newResultRecord(true);
    PropRecord all = propWith({describe("", "Dsa Signer", ""), describe(pki->rsaLeaf.sha1(), "", ""),
                               describe("", "Ana Novak Junior", "Intermediate")});
    CChooseCertDlg chooser;
    // selectedCount tells the lookup how many descriptions to read. The lookup lowers it when more
    // than ten are asked for.
    chooser.selectedCount = all.infoCount;
    EXPECT_EQ(7, findRecipientCertificates(result, all, chooser));
    const testpki::Cert* expected[] = {&pki->dsaLeaf, &pki->rsaLeaf, junior};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i]->sha1(), chooser.selectedCertificates[i].sha1());
        // Each found certificate's SHA-1 is also copied as 20 raw bytes into selectedThumbprints
        // at the same index.
        EXPECT_EQ(expected[i]->sha1(), std::string(reinterpret_cast<char*>(chooser.selectedThumbprints[i]), 20));
    }

    PropRecord gap = propWith({describe("", "Dsa Signer", ""), describe("", "Nobody", ""), describe("", "Ana", "")});
    CChooseCertDlg partial;
    partial.selectedCount = gap.infoCount;
    // The second description matches nothing, so the search stops there with 0 and error 1. The
    // first slot stays filled, and the third description is never looked up.
    EXPECT_EQ(0, findRecipientCertificates(result, gap, partial));
    EXPECT_TRUE(partial.selectedCertificates[0]);
    EXPECT_FALSE(partial.selectedCertificates[2]);  // not searched
    EXPECT_EQ(1, result.error);

    // More than ten asked for: ten are read and filled.
    PropRecord ten = propWith({});
    // Every entry of certInfo describes the DSA leaf by thumbprint, while infoCount and
    // selectedCount claim 12.
    for (CertInfoRecord& d : ten.certInfo) d = describe(pki->dsaLeaf.sha1(), "", "");
    ten.infoCount = 12;
    CChooseCertDlg many;
    many.selectedCount = 12;
    EXPECT_EQ(7, findRecipientCertificates(result, ten, many));
    EXPECT_EQ(10, many.selectedCount);
    EXPECT_TRUE(many.selectedCertificates[9]);

    blockMy();
    EXPECT_EQ(0, findRecipientCertificates(result, all, chooser));
    EXPECT_EQ(-42, result.error);
}

TEST_F(Lookup, DecryptionCertificateFromTheEncryptedKeysKeyInfo) {
    Certificate rsa = cert(pki->rsaLeaf);
    // Built from the RSA leaf's own issuer name and decimal serial, so the lookup can match it by
    // issuer and serial.
    std::string issuerSerial = "<ds:X509IssuerSerial><ds:X509IssuerName>" + rsa.x500Name(true) +
                               "</ds:X509IssuerName><ds:X509SerialNumber>" + decimalSerial(rsa) +
                               "</ds:X509SerialNumber></ds:X509IssuerSerial>";
    // A KeyName holding base64 of the given bytes; when those are a 20-byte SHA-1, the lookup
    // reads the name as a thumbprint.
    auto keyName = [](const std::string& bytes) {
        std::string b64 = base64FromBytes(bytes);
        return "<ds:KeyName>" + b64 + "</ds:KeyName>";
    };
    struct Case {
        const char* name;
        std::string keyInfo;
        const testpki::Cert* expected;
    } cases[] = {
        {"issuer and serial before a subject name",
         "<ds:X509Data><ds:X509SubjectName>CN=Dsa Signer, O=Morvik Test, C=SI</ds:X509SubjectName>" + issuerSerial +
             "</ds:X509Data>",
         &pki->rsaLeaf},
        {"subject name alone", "<ds:X509Data><ds:X509SubjectName>CN=Dsa Signer, O=Morvik Test, C=SI</ds:X509SubjectName></ds:X509Data>",
         &pki->dsaLeaf},
        {"certificate not in MY", "<ds:X509Data><ds:X509Certificate>" + base64FromBytes(pki->revokedLeaf.der()) +
                                      "</ds:X509Certificate></ds:X509Data>",
         &pki->revokedLeaf},
        {"key name holding a thumbprint", keyName(pki->rsaLeaf.sha1()), &pki->rsaLeaf},
        {"key name that is no thumbprint", keyName("Ana"), nullptr},
        {"a failing kind ends the search", "<ds:X509Data><ds:X509SKI>AAAA</ds:X509SKI></ds:X509Data>" + keyName(pki->rsaLeaf.sha1()),
         nullptr},
        {"no DSA key value here", "<ds:KeyValue><ds:DSAKeyValue><ds:P>AQ==</ds:P></ds:DSAKeyValue></ds:KeyValue>", nullptr},
    };
    // Within X509Data, the issuer-serial wins over an earlier subject name. An X509Certificate
    // that is not in MY is still returned from its own bytes. X509SKI fails and ends the search
    // before the KeyName that follows it, and a DSA key value finds nothing.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string xml = "<xenc:EncryptedKey xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" "
                          "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:KeyInfo>" +
                          k.keyInfo + "</ds:KeyInfo></xenc:EncryptedKey>";
        xercesc::XercesDOMParser parser;
        parser.setDoNamespaces(true);
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), u"ek", false);
        parser.parse(source);
        // The root is the EncryptedKey, whose ds:KeyInfo child holds the case's content.
        Certificate found = findDecryptionCertificate(parser.getDocument()->getDocumentElement(), false);
        if (k.expected) {
            EXPECT_EQ(k.expected->sha1(), found.sha1());
        } else {
            EXPECT_FALSE(found);
        }
    }
    // A null element yields an empty certificate instead of a failure.
    EXPECT_FALSE(findDecryptionCertificate(nullptr, true));
}

}  // namespace
