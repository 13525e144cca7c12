// Podpisi as a client sees it: both components registered with morvik-reg
// and reached by ProgID, certificates of a test PKI in "MY" and "ROOT", the
// chooser driven by scripts. The signed invoices are judged by xmlsec1,
// xmllint and openssl.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "Ruvel14COM.h"
#include "Veldoran11.h"
#include "VeldoranCOM.h"
#include "platform/base/codepage.h"
#include "platform/crypt/store.h"
#include "platform/ui/scripted.h"
#include "tests/support/child_run.h"
#include "tests/support/hostile_xml.h"
#include "tests/support/subset_shapes.h"
#include "tests/support/test_home.h"
#include "tools/testpki/testpki.h"
#include "platform/com/holders.h"

using testsupport::TempDir;

namespace {

// Control ids of the chooser dialog as the scripted UI backend addresses them: the certificate
// list and its OK and Cancel buttons.
enum { kChooserList = 5003, kChooserOk = 5004, kChooserCancel = 5005 };
// The options value that puts the signer's certificate into KeyInfo. SetUp and each test that
// resets the options start from it, and other bits are ORed onto it.
constexpr LONG kCertificateInKeyInfo = OT_KEYINFO_CERTIFICATE;

// Builds a shell command that runs a tool built under binaryDir() through TOOL_RUNNER, with the
// path single-quoted so spaces survive. For example, tool("morvik-reg") gives TOOL_RUNNER followed
// by '<binaryDir>/tools/morvik-reg/morvik-reg'.
std::string tool(const std::string& name) {
    return TOOL_RUNNER " '" + testsupport::binaryDir() + "/tools/" + name + "/" + name + "'";
}

// Returns the command's exit status. When out is given it receives the tool's output, which the
// assertions print when they fail.
int run(const std::string& command, std::string* out = nullptr) { return testsupport::runCommand(command, out); }

// UTF-8 to the UTF-16 text that BSTR properties take.
std::u16string wide(const std::string& utf8) { return morvik::base::utf8ToUtf16(utf8); }
// The thumbprint as cert_Hash carries it: one character per byte.
std::u16string hashText(const std::string& sha1) { return morvik::base::ansiToUtf16(sha1); }

using morvik::com::Ptr;

// Joins the test thread to a multithreaded COM apartment. It is the first member of Podpisi, so it
// is built before the interface holders and destroyed after them.
struct Apartment {
    Apartment() { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    ~Apartment() {
        // Lets COM unload in-process libraries that no object still uses, before the apartment
        // ends.
        CoFreeUnusedLibrariesEx(0, 0);
        CoUninitialize();
    }
};

// Passes value as a BSTR of its exact length, so zero characters inside it, as a thumbprint can
// hold, are kept rather than ending the string. The BSTR is freed as soon as the setter returns,
// so the setter has to keep its own copy.
void put(IRuvel14Prop* prop, HRESULT (STDMETHODCALLTYPE IRuvel14Prop::*setter)(BSTR), const std::u16string& value) {
    BSTR b = SysAllocStringLen(value.data(), static_cast<uint32_t>(value.size()));
    EXPECT_EQ((prop->*setter)(b), S_OK);
    SysFreeString(b);
}

// Reads a BSTR property. isNull reports whether the getter handed back a null BSTR, which tests
// use to tell "never set" from an empty string, since both turn into u"".
template <class I>
std::u16string get16(I* object, HRESULT (STDMETHODCALLTYPE I::*getter)(BSTR*), bool* isNull = nullptr) {
    BSTR b = nullptr;
    EXPECT_EQ((object->*getter)(&b), S_OK);
    if (isNull) *isNull = b == nullptr;
    // SysStringLen keeps embedded zero characters, just as put does on the way in.
    std::u16string s = b ? std::u16string(b, SysStringLen(b)) : u"";
    SysFreeString(b);
    return s;
}

// The UTF-8 form of a BSTR property, with "<null>" standing for a null BSTR so expectations can
// compare it as plain text.
template <class I>
std::string get(I* object, HRESULT (STDMETHODCALLTYPE I::*getter)(BSTR*)) {
    bool isNull = false;
    std::u16string s = get16(object, getter, &isNull);
    return isNull ? "<null>" : morvik::base::utf16ToUtf8(s);
}

// Every test starts from this invoice. Racun and Predstavitev carry the Id attributes that the
// xmlsec1 commands register as ids, and the number 2024-17 and the total 100.00 are the texts
// later tests search for and replace.
const char kInvoice[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<IzdaniRacunEnostavni><Racun Id=\"data\"><GlavaRacuna><StevilkaRacuna>2024-17</StevilkaRacuna>"
    "</GlavaRacuna><Znesek>100.00</Znesek></Racun>"
    "<Predstavitve><Predstavitev Id=\"p1\">Ra\xC4\x8Dun \xC5\xA1t. 2024-17</Predstavitev></Predstavitve>"
    "</IzdaniRacunEnostavni>\n";

// One PKI for the whole program: keys take time to make.
struct Pki {
    // Members are initialized in declaration order, so root exists before issue() runs for the
    // certificates declared after it.
    testpki::Authority root = testpki::Authority::root("/CN=Invoice Root/O=Morvik/C=SI");
    // Only ana is given an explicit serial of raw bytes, and the openssl checks compare it in
    // decimal; the others pass an empty serial.
    testpki::Cert ana = issue("/CN=Ana Novak/O=Firma/C=SI", std::string("\x00\x9C\x41\x02\xFF", 5));
    // anaLower differs from ana in the letter case of its CN and in its O, so lookups that compare
    // names exactly and lookups that ignore case pick different certificates.
    testpki::Cert anaLower = issue("/CN=ana novak/O=Druga/C=SI", "");
    testpki::Cert boris = issue("/CN=Boris Kralj/O=Firma/C=SI", "");
    // SetUp stores keyless in "MY" without its private key, for the failure case that expects -4.
    testpki::Cert keyless = issue("/CN=Brez Kljuca/O=Firma/C=SI", "");
    testpki::Cert issue(const std::string& subject, const std::string& serial) {
        testpki::CertProfile p;
        p.subject = subject;
        p.serial = serial;
        return root.issue(p);
    }
};
// A function-local static: it is built on first use and shared by every test in the program, so
// all tests see the same keys and thumbprints.
const Pki& pki() {
    static Pki p;
    return p;
}

// Adds a certificate to the named store. With withKey it opens the store again, finds the
// certificate by its SHA-1 and attaches the private key to it.
void addToStore(const char* storeName, const testpki::Cert& cert, bool withKey) {
    morvik::crypt::Store store = morvik::crypt::Store::open(storeName);
    morvik::crypt::Certificate c = morvik::crypt::Certificate::fromBytes(cert.der());
    // Requires the certificate to be new in the store; any other AddResult fails the test.
    ASSERT_EQ(store.addCertificate(c), morvik::crypt::AddResult::Added);
    if (withKey) {
        morvik::crypt::Store again = morvik::crypt::Store::open(storeName);
        ASSERT_TRUE(again.addPrivateKey(again.findBySha1(cert.sha1()), cert.key().get()));
    }
}

class Podpisi : public ::testing::Test {
protected:
    // The order matters. Both libraries are registered first so their ProgIDs resolve. The UI then
    // switches to scripted dialogs with an empty queue, the stores are filled and invoice.xml is
    // written. Last, the component is created, along with a properties object that points at that
    // file with the certificate in KeyInfo.
    void SetUp() override {
        std::string out;
        ASSERT_EQ(run(tool("morvik-reg") + " register '" RUVEL14_LIBRARY "'", &out), 0) << out;
        ASSERT_EQ(run(tool("morvik-reg") + " register '" VELDORAN_LIBRARY "'", &out), 0) << out;
        morvik::ui::setBackend(morvik::ui::Backend::scripted);
        morvik::ui::clearScripts();
        addToStore("ROOT", pki().root.cert(), false);
        // ana, anaLower and boris go into "MY" with their private keys; keyless goes in alone.
        for (const testpki::Cert* c : {&pki().ana, &pki().anaLower, &pki().boris}) addToStore("MY", *c, true);
        addToStore("MY", pki().keyless, false);
        testsupport::writeFile(dir.file("invoice.xml"), kInvoice);
        CLSID clsid;
        ASSERT_EQ(CLSIDFromProgID(RUVEL14_PROGID, &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRuvel14, (void**)main.out()), S_OK);
        // The properties object comes from the component itself. Tests that need fresh properties
        // call this again, which replaces prop.
        ASSERT_EQ(main->KreirajLastnostiObjekt(prop.out()), S_OK);
        put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file("invoice.xml")));
        ASSERT_EQ(prop->put_nastavitve(kCertificateInKeyInfo), S_OK);
    }
    void TearDown() override {
        // Every queued chooser script must have been used up. A leftover script means a test
        // expected the chooser where it was not shown.
        EXPECT_EQ(morvik::ui::queuedScripts(), 0u) << "a chooser script was not used";
        morvik::ui::clearScripts();
        morvik::ui::clearBackendSetting();
        // The holders are released here, while the apartment member still holds COM initialized.
        result.reset();
        prop.reset();
        main.reset();
    }

    // Signs with the current properties into result, replacing any earlier result object.
    HRESULT sign() { return main->Podpisi(prop.p, result.out()); }
    // The napaka of the last result. Tests treat 1 as signed and negative values as refusals, such
    // as -3 after a cancelled chooser.
    SHORT code() {
        SHORT c = 0;
        EXPECT_EQ(result->get_napaka(&c), S_OK);
        return c;
    }
    // The signed invoice's bytes, as the signing library wrote them.
    std::string signedBytes() { return morvik::base::utf16ToAnsi(get16(result.p, &IRuvel14Result::get_xml)); }
    std::string signedCertDigest() {
        std::smatch m;
        std::string xml = signedBytes();
        if (!std::regex_search(xml, m, std::regex("<xds:CertDigest>.*?<xds:DigestValue>([^<]*)</xds:DigestValue>")))
            return "<none>";
        return m[1];
    }

    Apartment apartment;
    TempDir dir;
    Ptr<IRuvel14> main;
    Ptr<IRuvel14Prop> prop;
    Ptr<IRuvel14Result> result;
};

// The buffer holds 4 characters for each started group of 3 bytes, plus the terminating zero that
// EVP_EncodeBlock writes, and is then cut to the returned length. For a 20-byte SHA-1 that is
// (20+2)/3*4+1 = 29, with n = 28.
std::string base64(const std::string& bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Pairs a test certificate with the text that the result's cert_Subject must contain when that
// certificate signs.
struct Named {
    const testpki::Cert* cert;
    const char* displayName;
};
// Maps the short names used in the case tables to certificates. Any other name gives a null cert,
// so the tables use only ana, anaLower and boris.
Named byName(const std::string& n) {
    const Pki& p = pki();
    if (n == "ana") return {&p.ana, "Ana Novak"};
    if (n == "anaLower") return {&p.anaLower, "ana novak"};
    if (n == "boris") return {&p.boris, "Boris Kralj"};
    return {nullptr, ""};
}

}  // namespace

// Which certificate signs, and what cert_Hash says afterwards, for each way
// of naming it. The certificate in the signed properties is always the one
// the signature was made with.
TEST_F(Podpisi, LookupTable) {
    // Twenty identical bytes, the length of a thumbprint, taken to name no certificate in the
    // stores, so the lookup falls through to the chooser.
    const std::string unknownHash(20, '\x5A');
    // Each case says how the certificate is named, what the chooser script does and who should
    // sign. A null signer expects S_FALSE with code -3.
    struct Case {
        const char* what;
        const char* hashOf;  // a certificate's thumbprint, "unknown", or null
        const char16_t* subject;
        const char16_t* issuer;
        const char* chooserPicks;  // null: no chooser; "" : cancel
        const char* signer;        // null: -3
    } cases[] = {
        {"hash found", "ana", nullptr, nullptr, nullptr, "ana"},
        {"hash found, subject of another", "ana", u"Boris Kralj", nullptr, nullptr, "ana"},
        {"hash not found: the chooser, even when the subject matches", "unknown", u"Boris Kralj", nullptr,
         "Boris Kralj", "boris"},
        {"subject and issuer, exact", nullptr, u"Ana Novak", u"Invoice Root", nullptr, "ana"},
        {"subject and issuer, the other letter case", nullptr, u"ana novak", u"invoice root", nullptr, "anaLower"},
        {"subject and issuer, no exact name: chooser cancelled", nullptr, u"ANA NOVAK", u"Invoice Root", "",
         nullptr},
        {"subject and issuer, issuer does not match", nullptr, u"Ana Novak", u"Other Root", "", nullptr},
        {"subject alone, substring in any case", nullptr, u"kRALJ", nullptr, nullptr, "boris"},
        {"all NULL: the chooser", nullptr, nullptr, nullptr, "Ana Novak", "ana"},
    };
    // Each case gets a fresh properties object, so names set by an earlier case cannot carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(main->KreirajLastnostiObjekt(prop.out()), S_OK);
        put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file("invoice.xml")));
        ASSERT_EQ(prop->put_nastavitve(kCertificateInKeyInfo), S_OK);
        // hashOf is either a table name, giving that certificate's thumbprint, or "unknown",
        // giving unknownHash.
        if (c.hashOf)
            put(prop.p, &IRuvel14Prop::put_cert_Hash,
                hashText(std::string(c.hashOf) == "unknown" ? unknownHash : byName(c.hashOf).cert->sha1()));
        if (c.subject) put(prop.p, &IRuvel14Prop::put_cert_Subject, c.subject);
        if (c.issuer) put(prop.p, &IRuvel14Prop::put_cert_Issuer, c.issuer);
        bool chooserShown = false;
        // The script records that the chooser ran. For an empty pick it cancels; otherwise it
        // selects the row whose first column equals the pick and presses OK, and fails if there is
        // no such row.
        if (c.chooserPicks) {
            std::string pick = c.chooserPicks;
            morvik::ui::queueScript([&chooserShown, pick](morvik::ui::DialogDriver& d) {
                chooserShown = true;
                if (pick.empty()) {
                    d.press(kChooserCancel);
                    return;
                }
                auto rows = d.listRows(kChooserList);
                for (size_t i = 0; i < rows.size(); ++i) {
                    if (rows[i][0] != pick) continue;
                    EXPECT_TRUE(d.selectRows(kChooserList, {static_cast<int>(i)}));
                    d.press(kChooserOk);
                    return;
                }
                ADD_FAILURE() << "no row " << pick;
            });
        }
        HRESULT hr = sign();
        // The chooser must appear exactly when the case scripted it, so cases without a script
        // prove the lookup found its certificate without asking.
        EXPECT_EQ(chooserShown, c.chooserPicks != nullptr);
        EXPECT_EQ(morvik::ui::queuedScripts(), 0u);
        // Cleared after each case, so a script left behind by a failing case cannot answer the
        // next one.
        morvik::ui::clearScripts();
        if (!c.signer) {
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(code(), -3);
            continue;
        }
        const testpki::Cert& signer = *byName(c.signer).cert;
        ASSERT_EQ(hr, S_OK) << get(result.p, &IRuvel14Result::get_tekstNapake);
        EXPECT_EQ(code(), 1);
        // Compares the digest in the signed properties with the base64 SHA-1 of the expected
        // signer, which ties the signature to that certificate.
        EXPECT_EQ(signedCertDigest(), base64(signer.sha1()));
        // cert_Hash holds the hash that named the certificate: the caller's
        // own or the chooser's, and none after a lookup by subject or issuer.
        bool hashIsNull = false;
        std::u16string hashAfter = get16(prop.p, &IRuvel14Prop::get_cert_Hash, &hashIsNull);
        // For example, "subject alone, substring in any case" sets no hash and shows no chooser,
        // so cert_Hash must read null after signing.
        if (c.chooserPicks || c.hashOf) EXPECT_EQ(hashAfter, hashText(signer.sha1()));
        else EXPECT_TRUE(hashIsNull) << morvik::base::utf16ToUtf8(hashAfter);
        // The library's own record of the certificate it signed with.
        std::string subject = get(result.p, &IRuvel14Result::get_cert_Subject);
        EXPECT_NE(subject.find(byName(c.signer).displayName), std::string::npos) << subject;
        // Of cert_Status, only the length is checked: four characters.
        EXPECT_EQ(get(result.p, &IRuvel14Result::get_cert_Status).size(), 4u);
    }
}

// One properties object signs again and again: each call signs with the
// certificate its names give then, not with one an earlier call found.
TEST_F(Podpisi, ReusedPropertiesSignWithTheCertificateNamedNow) {
    struct Step {
        const char16_t* subject;
        const char16_t* issuer;
        const char* signer;
    } steps[] = {
        {u"Ana Novak", u"Invoice Root", "ana"},
        {u"Boris Kralj", u"Invoice Root", "boris"},
        {u"kralj", nullptr, "boris"},
        {u"Ana Novak", u"Invoice Root", "ana"},
    };
    // The same properties are reused. Each step overwrites the subject, and sets the issuer to a
    // null BSTR when the step has none, so the issuer of the previous step does not remain.
    for (const Step& s : steps) {
        SCOPED_TRACE(morvik::base::utf16ToUtf8(s.subject));
        put(prop.p, &IRuvel14Prop::put_cert_Subject, s.subject);
        if (s.issuer) put(prop.p, &IRuvel14Prop::put_cert_Issuer, s.issuer);
        else ASSERT_EQ(prop->put_cert_Issuer(nullptr), S_OK);
        ASSERT_EQ(sign(), S_OK) << get(result.p, &IRuvel14Result::get_tekstNapake);
        EXPECT_EQ(code(), 1);
        EXPECT_EQ(signedCertDigest(), base64(byName(s.signer).cert->sha1()));
        std::string subject = get(result.p, &IRuvel14Result::get_cert_Subject);
        EXPECT_NE(subject.find(byName(s.signer).displayName), std::string::npos) << subject;
        bool isNull = false;
        get16(prop.p, &IRuvel14Prop::get_cert_Hash, &isNull);
        // After a lookup by names, cert_Hash stays null, so no hash from an earlier step can steer
        // a later one.
        EXPECT_TRUE(isNull);
    }
}

// A thumbprint with zero bytes (or any byte) crosses whole: the chooser is
// not shown when the hash names a certificate of "MY".
TEST_F(Podpisi, ThumbprintTextWithAnyBytesFindsItsCertificate) {
    const std::string sha1 = pki().boris.sha1();
    std::u16string h = hashText(sha1);
    // hashText turns each byte into one character, so any 20-byte SHA-1 gives 20 UTF-16 units,
    // zero bytes included.
    ASSERT_EQ(h.size(), 20u);
    put(prop.p, &IRuvel14Prop::put_cert_Hash, h);
    ASSERT_EQ(sign(), S_OK) << get(result.p, &IRuvel14Result::get_tekstNapake);
    EXPECT_EQ(signedCertDigest(), base64(sha1));
    // 20 bytes encode to 28 base64 characters, the last one a '=' pad.
    EXPECT_EQ(signedCertDigest().size(), 28u);
    // A text that is not 20 characters of the code page names nothing.
    for (std::u16string bad : {h.substr(0, 19), h + u"x", std::u16string(19, u'a') + u"\u4E00"}) {
        // Fresh properties each time, with the default nastavitve.
        ASSERT_EQ(main->KreirajLastnostiObjekt(prop.out()), S_OK);
        put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file("invoice.xml")));
        put(prop.p, &IRuvel14Prop::put_cert_Hash, bad);
        morvik::ui::queueScript([](morvik::ui::DialogDriver& d) { d.press(kChooserCancel); });
        EXPECT_EQ(sign(), S_FALSE);
        EXPECT_EQ(code(), -3);
    }
}

// Cancelled: only napaka and signingTime are written.
TEST_F(Podpisi, CancelledChooserLeavesOnlyTheCodeAndSigningTime) {
    // A signing time given by the caller must come back in the result even when signing is
    // cancelled.
    put(prop.p, &IRuvel14Prop::put_signingTime, u"2024-03-05T09:07:03.045Z");
    morvik::ui::queueScript([](morvik::ui::DialogDriver& d) { d.press(kChooserCancel); });
    EXPECT_EQ(sign(), S_FALSE);
    EXPECT_EQ(code(), -3);
    EXPECT_EQ(get(result.p, &IRuvel14Result::get_signingTime), "2024-03-05T09:07:03.045Z");
    // Every other string of the result stays null.
    for (auto getter : {&IRuvel14Result::get_tekstNapake, &IRuvel14Result::get_xml,
                        &IRuvel14Result::get_x509IssuerName, &IRuvel14Result::get_x509SerialNumber,
                        &IRuvel14Result::get_cert_Subject, &IRuvel14Result::get_cert_Issuer,
                        &IRuvel14Result::get_cert_SerialNumber, &IRuvel14Result::get_cert_Hash,
                        &IRuvel14Result::get_cert_Status})
        EXPECT_EQ(get(result.p, getter), "<null>");
    bool isNull = false;
    // The properties' cert_Hash stays null as well, since no certificate was chosen.
    get16(prop.p, &IRuvel14Prop::get_cert_Hash, &isNull);
    EXPECT_TRUE(isNull);
}

// Inputs that never reach the signing library, and what it reports itself.
TEST_F(Podpisi, FailureTable) {
    // Truncated after the opening tags, so the file is not well-formed.
    testsupport::writeFile(dir.file("broken.xml"), "<IzdaniRacunEnostavni><Racun Id=\"data\">");
    // Opening a FIFO for reading would block until a writer appears, so this case also shows that
    // the path is never opened.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    testsupport::writeFile(dir.file("signed.xml"),
                           "<IzdaniRacunEnostavni><Racun Id=\"data\"/><ds:Signature "
                           "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"/></IzdaniRacunEnostavni>");
    // Declares an external entity that points at a local system file, and references it inside
    // Racun.
    testsupport::writeFile(dir.file("external.xml"),
                           "<!DOCTYPE IzdaniRacunEnostavni [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                           "<IzdaniRacunEnostavni><Racun Id=\"data\">&e;</Racun></IzdaniRacunEnostavni>");
    // hr is what Podpisi should return. text is a substring expected in tekstNapake: "" accepts
    // any text, and null requires none at all.
    struct Case {
        const char* what;
        std::u16string file;
        const testpki::Cert* cert;
        HRESULT hr;
        SHORT code;
        const char* text;  // a part of tekstNapake; null: none
    } cases[] = {
        {"missing file", wide(dir.file("none.xml")), &pki().ana, S_OK, -7, nullptr},
        {"empty name", u"", &pki().ana, S_OK, -7, nullptr},
        {"not well-formed", wide(dir.file("broken.xml")), &pki().ana, S_OK, -7, nullptr},
        {"a directory", wide(dir.path()), &pki().ana, S_OK, -7, nullptr},
        {"a FIFO: never opened, so no hang", wide(dir.file("fifo")), &pki().ana, S_OK, -7, nullptr},
        {"already signed", wide(dir.file("signed.xml")), &pki().ana, S_FALSE, -7, "<ds:Signature>"},
        {"a certificate without its private key", wide(dir.file("invoice.xml")), &pki().keyless, S_FALSE, -4,
         ""},  // the library's own code and text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(prop.p, &IRuvel14Prop::put_datoteka, c.file);
        // Every case names its certificate by hash, so the chooser never runs.
        put(prop.p, &IRuvel14Prop::put_cert_Hash, hashText(c.cert->sha1()));
        EXPECT_EQ(sign(), c.hr);
        SHORT got = code();
        std::string message = get(result.p, &IRuvel14Result::get_tekstNapake);
        EXPECT_EQ(got, c.code);
        if (c.text) EXPECT_NE(message.find(c.text), std::string::npos) << message;
        else EXPECT_EQ(message, "<null>");
        // No case may produce signed XML.
        EXPECT_EQ(get(result.p, &IRuvel14Result::get_xml), "<null>");
    }
    // The external entity was never read into anything.
    put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file("external.xml")));
    put(prop.p, &IRuvel14Prop::put_cert_Hash, hashText(pki().ana.sha1()));
    // The outcome of this call is not checked. If signing is refused, signedBytes is empty and the
    // check below also passes. The check looks for "root:", a string assumed to occur in the
    // referenced system file.
    sign();
    EXPECT_EQ(signedBytes().find("root:"), std::string::npos);
}

// Without the signing library registered, the activation's HRESULT comes
// back and the result handed out still reads 777.
TEST_F(Podpisi, SigningLibraryNotRegistered) {
    std::string out;
    // Unregisters only the signing library; the component under test can still be reached by its
    // ProgID.
    ASSERT_EQ(run(tool("morvik-reg") + " unregister '" VELDORAN_LIBRARY "'", &out), 0) << out;
    CLSID none;
    // The HRESULT that activating the signing library now fails with, which Podpisi must pass back
    // unchanged.
    const HRESULT activation = CLSIDFromProgID(VELDORAN_PROGID, &none);
    ASSERT_TRUE(FAILED(activation));
    put(prop.p, &IRuvel14Prop::put_cert_Hash, hashText(pki().ana.sha1()));
    EXPECT_EQ(sign(), activation);
    // A result object is handed out even though activation failed.
    ASSERT_NE(result.p, nullptr);
    EXPECT_EQ(code(), 777);
    // The chooser's road activates it too.
    ASSERT_EQ(main->KreirajLastnostiObjekt(prop.out()), S_OK);
    put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file("invoice.xml")));
    EXPECT_EQ(sign(), activation);
    EXPECT_EQ(code(), 777);
}

// The signed invoice, judged from outside: xmlsec1 verifies it (and not
// once a byte of the body changes), our schemas accept it, and the
// certificate fields agree with openssl on the certificate.
TEST_F(Podpisi, SignedInvoiceSatisfiesTheOutsideJudges) {
    std::string out;
    // Must run before the xmllint schema checks below, which read the schema from $MORVIK_HOME.
    ASSERT_EQ(run(TOOL_RUNNER " '" SCHEMA_TOOL "' install", &out), 0)
        << out;
    // root.pem is xmlsec1's trust anchor. ana.pem is compared with the result by the openssl
    // checks at the end.
    pki().root.cert().write(dir.file("root.pem"));
    pki().ana.write(dir.file("ana.pem"));
    put(prop.p, &IRuvel14Prop::put_cert_Subject, u"Ana Novak");
    put(prop.p, &IRuvel14Prop::put_cert_Issuer, u"Invoice Root");
    // A signature policy makes its identifier signed content, which the tamper loop then changes.
    put(prop.p, &IRuvel14Prop::put_sigPolicyID_Identifier, u"http://www.example.si/policy/1");
    put(prop.p, &IRuvel14Prop::put_sigPolicyID_DigestValue, u"q83vEjRWeJCrze8SNFZ4kKvN7xI=");
    ASSERT_EQ(sign(), S_OK) << get(result.p, &IRuvel14Result::get_tekstNapake);
    ASSERT_EQ(code(), 1);
    const std::string signedXml = signedBytes();
    testsupport::writeFile(dir.file("signed.xml"), signedXml);

    // xmlsec1 is told which Id attributes of Racun, the signed properties and Predstavitev are
    // ids, so the references to them resolve. The trailing space lets a quoted file path be
    // appended.
    const std::string xmlsec = "xmlsec1 --verify --id-attr:Id Racun --id-attr:Id "
                               "'http://uri.etsi.org/01903/v1.1.1#:SignedProperties' --id-attr:Id Predstavitev "
                               "--trusted-pem '" + dir.file("root.pem") + "' ";
    EXPECT_EQ(run(xmlsec + "'" + dir.file("signed.xml") + "'", &out), 0) << out << signedXml;
    EXPECT_EQ(run("xmllint --noout --nonet --schema \"$MORVIK_HOME/ruvel14/RUVEL_1-4_PreprostiRacun.xsd\" '" +
                      dir.file("signed.xml") + "'",
                  &out),
              0)
        << out;
    // KeyInfo holds exactly one X509Data with one X509Certificate.
    EXPECT_TRUE(std::regex_search(
        signedXml, std::regex("<ds:KeyInfo>\\s*<ds:X509Data>\\s*<ds:X509Certificate>[^<]+</ds:X509Certificate>\\s*"
                              "</ds:X509Data>\\s*</ds:KeyInfo>")))
        << signedXml;

    // The certificate alone in KeyInfo is what the schema allows and what
    // lets a verifier find the key; without KeyInfo bits there is no key.
    struct KeyInfoCase {
        LONG options;
        // Per options value: whether the schema accepts the output and whether xmlsec1 verifies
        // it. With 0 there is no key to verify with. Adding issuer-serial or the key value breaks
        // the schema but still verifies, and the time-check bit changes neither.
        bool schemaValid, verifies;
    } keyInfoCases[] = {{0, true, false},
                        {OT_KEYINFO_CERTIFICATE | OT_KEYINFO_ISSUER_SERIAL, false, true},
                        {OT_KEYINFO_CERTIFICATE | OT_KEYINFO_KEY_VALUE, false, true},
                        {OT_KEYINFO_CERTIFICATE | OT_SKIP_TIME_CHECK, true, true}};
    for (const KeyInfoCase& k : keyInfoCases) {
        // The same properties are reused, so subject and issuer still name ana.
        ASSERT_EQ(prop->put_nastavitve(k.options), S_OK);
        ASSERT_EQ(sign(), S_OK) << k.options;
        testsupport::writeFile(dir.file("options.xml"), signedBytes());
        EXPECT_EQ(run("xmllint --noout --nonet --schema \"$MORVIK_HOME/ruvel14/RUVEL_1-4_PreprostiRacun.xsd\" '" +
                          dir.file("options.xml") + "'",
                      &out) == 0,
                  k.schemaValid)
            << std::hex << k.options << out;
        EXPECT_EQ(run(xmlsec + "'" + dir.file("options.xml") + "'", &out) == 0, k.verifies) << std::hex << k.options;
    }

    // One changed byte in each signed part, and the judge refuses.
    for (auto [from, to] : {std::pair<std::string, std::string>{"100.00", "900.00"}, {"2024-17</Pred", "2024-18</Pred"},
                            {"http://www.example.si/policy/1", "http://www.example.si/policy/2"}}) {
        std::string changed = signedXml;
        size_t at = changed.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        changed.replace(at, from.size(), to);
        testsupport::writeFile(dir.file("changed.xml"), changed);
        EXPECT_NE(run(xmlsec + "'" + dir.file("changed.xml") + "'", &out), 0) << from;
    }

    // CertDigest, serial and issuer as openssl reads the certificate.
    const std::string pem = "'" + dir.file("ana.pem") + "'";
    // The shell's base64 ends its output with a newline, hence the "\n" added to the digest.
    ASSERT_EQ(run("openssl x509 -in " + pem + " -outform DER | openssl dgst -sha1 -binary | base64", &out), 0);
    EXPECT_EQ(signedCertDigest() + "\n", out);
    ASSERT_EQ(run("openssl x509 -in " + pem + " -noout -serial", &out), 0);
    // openssl prints "serial=" followed by hex. The hex is taken after '=', stripped of its line
    // end and turned into decimal with BIGNUM, since the result and ds:X509SerialNumber carry the
    // serial in decimal.
    std::string hex = out.substr(out.find('=') + 1);
    hex.erase(hex.find_last_not_of("\r\n") + 1);
    BIGNUM* bn = nullptr;
    ASSERT_GT(BN_hex2bn(&bn, hex.c_str()), 0);
    char* dec = BN_bn2dec(bn);
    const std::string decimal = dec;
    OPENSSL_free(dec);
    BN_free(bn);
    EXPECT_EQ(get(result.p, &IRuvel14Result::get_x509SerialNumber), decimal);
    EXPECT_NE(signedXml.find("<ds:X509SerialNumber>" + decimal + "</ds:X509SerialNumber>"), std::string::npos);
    // With these name options openssl writes the issuer in RFC 2253 form. The prefix up to '=',
    // leading spaces and the line end are removed before comparing.
    ASSERT_EQ(run("openssl x509 -in " + pem + " -noout -issuer -nameopt sep_comma_plus_space,esc_2253", &out), 0);
    std::string issuer = out.substr(out.find('=') + 1);
    issuer.erase(0, issuer.find_first_not_of(' '));
    issuer.erase(issuer.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(get(result.p, &IRuvel14Result::get_x509IssuerName), issuer);
    EXPECT_NE(signedXml.find("<ds:X509IssuerName>" + issuer + "</ds:X509IssuerName>"), std::string::npos);
}

// A document that declares UTF-16 reaches the signing library as UTF-8
// and comes back signed; the bytes above 0x7F survive the crossing, also
// when the caller asks for UTF-8 file names.
TEST_F(Podpisi, WideAndEightBitDocumentsCrossWhole) {
    // kInvoice from its root element on, without the XML declaration.
    std::string utf8Body = std::string(kInvoice).substr(std::string(kInvoice).find("<Izdani"));
    std::u16string body = wide(utf8Body);
    // FF FE is the little-endian byte order mark, and each UTF-16 unit below is written low byte
    // first.
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + body) {
        if (!c) break;
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
    }
    testsupport::writeFile(dir.file("utf16.xml"), utf16);
    // A character the 8-bit encoding lacks, given by reference.
    std::string cp1250 = utf8Body;
    const std::string named = "Ra\xC4\x8Dun \xC5\xA1t.";
    // The presentation text is replaced with its 8-bit form plus a numeric character reference.
    // Its value, 128512, is above 65535, so in UTF-16 it needs a surrogate pair.
    cp1250.replace(cp1250.find(named), named.size(), "Ra\xE8un \x9At. &#128512;");
    testsupport::writeFile(dir.file("cp1250.xml"), "<?xml version=\"1.0\" encoding=\"windows-1250\"?>\n" + cp1250);
    pki().root.cert().write(dir.file("root.pem"));
    // holds is a further text that the signed output must contain; "" always matches.
    struct Case {
        const char* what;
        const char* file;
        LONG options;
        std::string holds;  // what the signed text holds besides
    } cases[] = {{"UTF-16", "utf16.xml", kCertificateInKeyInfo, ""},
                 {"UTF-8 with UTF-8 file names asked for", "invoice.xml", kCertificateInKeyInfo | OT_UTF8_FILE_NAMES, ""},
                 {"windows-1250 with a character above U+FFFF", "cp1250.xml", kCertificateInKeyInfo,
                  "Ra\xC4\x8Dun \xC5\xA1t. \xF0\x9F\x98\x80"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file(c.file)));
        put(prop.p, &IRuvel14Prop::put_cert_Hash, hashText(pki().ana.sha1()));
        ASSERT_EQ(prop->put_nastavitve(c.options), S_OK);
        ASSERT_EQ(sign(), S_OK) << get(result.p, &IRuvel14Result::get_tekstNapake);
        std::string xml = signedBytes();
        // Each signed output must contain the presentation text in UTF-8, whatever encoding the
        // input had.
        EXPECT_NE(xml.find("Ra\xC4\x8Dun \xC5\xA1t."), std::string::npos) << xml;
        EXPECT_NE(xml.find(c.holds), std::string::npos) << xml;
        testsupport::writeFile(dir.file("out.xml"), xml);
        std::string out;
        EXPECT_EQ(run("xmlsec1 --verify --id-attr:Id Racun --id-attr:Id "
                      "'http://uri.etsi.org/01903/v1.1.1#:SignedProperties' --id-attr:Id Predstavitev --trusted-pem '" +
                          dir.file("root.pem") + "' '" + dir.file("out.xml") + "'",
                      &out),
                  0)
            << out << xml;
    }
}

// An invoice whose total comes from its internal subset, of each shape:
// the signed invoice means what the invoice meant, as xmllint reads both
// with entities expanded, and xmlsec1 verifies it as xmllint expands it.
TEST_F(Podpisi, SignedInvoiceMeansWhatItsSubsetSaid) {
    pki().root.cert().write(dir.file("root.pem"));
    // The same hash serves every shape, so the chooser never runs.
    put(prop.p, &IRuvel14Prop::put_cert_Hash, hashText(pki().ana.sha1()));
    const std::string total = "<Znesek>100.00</Znesek>";
    const std::string body = std::string(kInvoice).substr(std::string(kInvoice).find("<Izdani"));
    // Each shape supplies an internal subset, plus the attributes and content of Znesek that
    // replace the plain total.
    for (const testsupport::SubsetShape& shape : testsupport::subsetShapes("Znesek")) {
        SCOPED_TRACE(shape.what);
        // The DOCTYPE goes between the declaration and the root element.
        std::string invoice = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE IzdaniRacunEnostavni [" +
                              shape.subset + "]>\n" + body;
        invoice.replace(invoice.find(total), total.size(),
                        "<Znesek" + shape.attributes + ">" + shape.use + "</Znesek>");
        testsupport::writeFile(dir.file("subset.xml"), invoice);
        put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file("subset.xml")));
        ASSERT_EQ(sign(), S_OK) << code() << " " << get(result.p, &IRuvel14Result::get_tekstNapake);
        ASSERT_EQ(code(), 1) << get(result.p, &IRuvel14Result::get_tekstNapake);
        const std::string signedXml = signedBytes();
        testsupport::writeFile(dir.file("signed.xml"), signedXml);
        // Racun must mean the same before and after signing, as xmllint reads it.
        EXPECT_EQ(testsupport::xmllintMeaning(dir.file("signed.xml"), {"Racun"}),
                  testsupport::xmllintMeaning(dir.file("subset.xml"), {"Racun"}))
            << signedXml;
        std::string out;
        // --noent expands entities and --dtdattr adds defaulted attributes, so xmlsec1 verifies
        // what xmllint expands.
        ASSERT_EQ(run("xmllint --noent --dtdattr --output '" + dir.file("judged.xml") + "' '" + dir.file("signed.xml") +
                          "'",
                      &out),
                  0)
            << out;
        EXPECT_EQ(run("xmlsec1 --verify --id-attr:Id Racun --id-attr:Id "
                      "'http://uri.etsi.org/01903/v1.1.1#:SignedProperties' --id-attr:Id Predstavitev --trusted-pem '" +
                          dir.file("root.pem") + "' '" + dir.file("judged.xml") + "'",
                      &out),
                  0)
            << out << signedXml;
    }
}

namespace {

// Runs `call` on a thread with a 1 MB stack, as hosts that make small
// threads do, and waits for it.
void onSmallStack(const std::function<void()>& call) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 1 << 20 is 1,048,576 bytes.
    pthread_attr_setstacksize(&attributes, 1 << 20);
    pthread_t thread;
    auto body = [](void* f) -> void* {
        // COM initialization is per thread, so the new thread joins its own multithreaded
        // apartment.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        (*static_cast<const std::function<void()>*>(f))();
        CoUninitialize();
        return nullptr;
    };
    // call is passed by address. This holds only because the thread is joined before onSmallStack
    // returns.
    ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&call)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

}  // namespace

// Hostile invoices through the component's COM face, on each of its
// parses: Podpisi's, Preveri's schema validation, and Preveri without it
// (the signing library's parse, then the component's re-read). Each call
// runs in a child process on a thread with a 1 MB stack: a code and the
// parser's text, in bounded time and memory, no signal.
TEST_F(Podpisi, HostileInvoicesAreRefusedWhileRead) {
    std::string out;
    ASSERT_EQ(run(TOOL_RUNNER " '" SCHEMA_TOOL "' install", &out), 0) << out;
    // A signed invoice, and the same with an external entity in its signed
    // content: counted as empty, it would still verify.
    put(prop.p, &IRuvel14Prop::put_cert_Hash, hashText(pki().ana.sha1()));
    // Signs the plain invoice first, to build the hostile variants of a real signature.
    ASSERT_EQ(sign(), S_OK);
    ASSERT_EQ(code(), 1) << get(result.p, &IRuvel14Result::get_tekstNapake);
    const std::string signedXml = signedBytes();
    std::string withEntity = signedXml;
    // The offset is found before withEntity changes, so it also fits withDtd, which is a second
    // copy of the same signedXml.
    const size_t body = withEntity.find("<IzdaniRacunEnostavni");
    ASSERT_NE(body, std::string::npos);
    withEntity.insert(body, testsupport::externalDoctype("IzdaniRacunEnostavni"));
    const std::string number = "<StevilkaRacuna>2024-17</StevilkaRacuna>";
    ASSERT_NE(withEntity.find(number), std::string::npos);
    // &e; refers to the entity that the inserted external DOCTYPE declares, and it is placed
    // inside the signed invoice number.
    withEntity.replace(withEntity.find(number), number.size(), "<StevilkaRacuna>2024-17&e;</StevilkaRacuna>");
    std::string withDtd = signedXml;
    withDtd.insert(body, testsupport::externalDtdOnly("IzdaniRacunEnostavni"));

    const std::string open = "<IzdaniRacunEnostavni><Racun Id=\"data\">";
    const std::string close = "</Racun></IzdaniRacunEnostavni>";
    // 100000 nested Opis elements; every call in the depth table must refuse them with kTooDeep.
    const std::string deep = open + testsupport::nestedElements("Opis", 100000) + close;
    const std::string bomb = testsupport::bombDoctype("IzdaniRacunEnostavni") + open + "<Opis>" +
                             testsupport::bombReferences() + "</Opis>" + close;
    const std::string manyExpansions =
        testsupport::nestedReferencesDoctype("IzdaniRacunEnostavni") + open + "<Opis>&e;</Opis>" + close;
    const std::string external = testsupport::externalDoctype("IzdaniRacunEnostavni") + open + "<Opis>t&e;</Opis>" + close;
    // At the bound, the component's own writer recurses once per level.
    const std::string atBound = open + testsupport::nestedElements("Opis", 990, "t") + close;

    // Sign calls Podpisi, Check calls Preveri, and CheckWithoutSchema calls Preveri with 0x1 ORed
    // into the options.
    enum Call { Sign, Check, CheckWithoutSchema };
    struct Case {
        const char* what;
        Call call;
        std::string invoice;
        SHORT code;
        std::string part;
    };
    const std::vector<Case> depth = {
        {"Podpisi", Sign, deep, -7, testsupport::kTooDeep},
        {"Preveri, schema validation", Check, deep, -7, testsupport::kTooDeep},
        {"Preveri without it", CheckWithoutSchema, deep, -7, testsupport::kTooDeep},
        {"Podpisi at the bound", Sign, atBound, 1, ""},
    };
    const std::vector<Case> expansion = {
        {"Podpisi", Sign, bomb, -7, testsupport::kTooMuchExpansion},
        {"Preveri, schema validation", Check, bomb, -7, testsupport::kTooMuchExpansion},
        {"Preveri without it", CheckWithoutSchema, bomb, -7, testsupport::kTooMuchExpansion},
        {"Podpisi, many expansions", Sign, manyExpansions, -7, testsupport::kTooManyExpansions},
        {"Preveri, schema validation, many expansions", Check, manyExpansions, -7, testsupport::kTooManyExpansions},
        {"Preveri without it, many expansions", CheckWithoutSchema, manyExpansions, -7, testsupport::kTooManyExpansions},
    };
    const std::vector<Case> externalEntities = {
        {"Podpisi", Sign, external, -7, testsupport::kUnreadEntity},
        {"Preveri of a signed invoice, schema validation", Check, withEntity, -7, testsupport::kUnreadEntity},
        {"Preveri of a signed invoice without it", CheckWithoutSchema, withEntity, -7, testsupport::kUnreadEntity},
        {"Preveri of a signed invoice naming an external DTD", CheckWithoutSchema, withDtd, 1, ""},
    };
    for (const auto* table : {&depth, &expansion, &externalEntities}) {
        for (const Case& c : *table) {
            SCOPED_TRACE(c.what);
            testsupport::writeFile(dir.file("hostile.xml"), c.invoice);
            put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file("hostile.xml")));
            ASSERT_EQ(prop->put_nastavitve(c.call == CheckWithoutSchema ? kCertificateInKeyInfo | 0x1
                                                                         : kCertificateInKeyInfo),
                      S_OK);
            // The child runs the call on the small-stack thread and returns a report of the code
            // and error text. If no thread ran, the report stays "no call". 60 is runInChild's
            // limit.
            testsupport::ChildOutcome o = testsupport::runInChild(
                [&] {
                    std::string report = "no call";
                    onSmallStack([&] {
                        Ptr<IRuvel14Result> r;
                        if (c.call == Sign) main->Podpisi(prop.p, r.out());
                        else main->Preveri(prop.p, r.out());
                        SHORT got = 0;
                        // A missing result leaves the code at 0 and the text empty.
                        if (r.p) r->get_napaka(&got);
                        report = testsupport::codeReport(got, r.p ? get(r.p, &IRuvel14Result::get_tekstNapake) : "");
                    });
                    return report;
                },
                60);
            testsupport::expectRefusedInBounds(o, c.code, c.part);
        }
    }
}

// An invoice whose presentation is 9,990 references to a three-character
// entity (40 KB) costs Podpisi and Preveri, on each of its parses, about
// what the same invoice with the text written out costs: each reference
// takes a reader of the parser's, and its memory serves the next one. Each
// call runs in a child process, measured from the heap it gave back.
TEST_F(Podpisi, EntityReferencesCostAboutTheirText) {
    std::string out;
    ASSERT_EQ(run(TOOL_RUNNER " '" SCHEMA_TOOL "' install", &out), 0) << out;
    put(prop.p, &IRuvel14Prop::put_cert_Hash, hashText(pki().ana.sha1()));
    const std::string presentation = "<Predstavitev Id=\"p1\">Ra\xC4\x8Dun \xC5\xA1t. 2024-17</Predstavitev>";
    std::string written = kInvoice, referenced = kInvoice;
    // written holds 9990 copies of "abc"; referenced holds 9990 references &e; to an internal
    // entity whose value is "abc", so both expand to the same 29970 characters.
    written.replace(written.find(presentation), presentation.size(),
                    "<Predstavitev Id=\"p1\">" + testsupport::repeatedText("abc", 9990) + "</Predstavitev>");
    referenced.replace(referenced.find(presentation), presentation.size(),
                       "<Predstavitev Id=\"p1\">" + testsupport::repeatedText("&e;", 9990) + "</Predstavitev>");
    referenced.insert(referenced.find("<IzdaniRacunEnostavni"), "<!DOCTYPE IzdaniRacunEnostavni [<!ENTITY e \"abc\">]>");
    // Makes sure the references really made the file larger than 30000 bytes.
    ASSERT_GT(referenced.size(), 30000u);

    enum Call { Sign, Check, CheckWithoutSchema };
    // grown[shape][call] holds kilobytes: shape 0 is written and 1 is referenced, and the Call
    // values 0 to 2 index the second dimension.
    long grown[2][3] = {};
    const std::string* invoices[] = {&written, &referenced};
    for (int shape = 0; shape < 2; ++shape) {
        testsupport::writeFile(dir.file("invoice.xml"), *invoices[shape]);
        put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file("invoice.xml")));
        ASSERT_EQ(prop->put_nastavitve(kCertificateInKeyInfo), S_OK);
        // Signs first, so the Check calls have a signed invoice of the same shape.
        ASSERT_EQ(sign(), S_OK);
        ASSERT_EQ(code(), 1) << get(result.p, &IRuvel14Result::get_tekstNapake);
        testsupport::writeFile(dir.file("signed.xml"), signedBytes());
        for (Call call : {Sign, Check, CheckWithoutSchema}) {
            SCOPED_TRACE(std::to_string(shape) + " " + std::to_string(call));
            // Sign reads the unsigned invoice; both checks read the signed one.
            put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file(call == Sign ? "invoice.xml" : "signed.xml")));
            ASSERT_EQ(prop->put_nastavitve(call == CheckWithoutSchema ? kCertificateInKeyInfo | 0x1 : kCertificateInKeyInfo),
                      S_OK);
            // The child runs the call and reports its code, and the outcome carries how much the
            // heap grew.
            const testsupport::ChildOutcome o = testsupport::measureInChild([&] {
                Ptr<IRuvel14Result> r;
                if (call == Sign) main->Podpisi(prop.p, r.out());
                else main->Preveri(prop.p, r.out());
                SHORT got = 0;
                if (r.p) r->get_napaka(&got);
                return std::to_string(got);
            });
            ASSERT_TRUE(o.exited) << o.describe();
            EXPECT_EQ(o.report, "1") << o.describe();
            grown[shape][call] = o.grownKilobytes();
        }
    }
#ifndef VELDORAN_SLOW_BUILD
    // Per call, the referenced shape may cost at most 16 * 1024 KB, that is 16 MB, more than the
    // written one.
    for (Call call : {Sign, Check, CheckWithoutSchema})
        EXPECT_LT(grown[1][call], grown[0][call] + 16 * 1024) << call;
#endif
}

// A large invoice: Podpisi's peak stays within 1.5 times what xmlsec1 takes
// to sign the same template (our signed output, signed again), measured on
// the spot. Ours is what the call adds in a child process, the component's
// parse and the library's taking turns; xmlsec1's its whole process.
TEST_F(Podpisi, LargeInvoicePeakStaysWithinOneAndAHalfXmlsec1s) {
#ifdef VELDORAN_SLOW_BUILD
    const int lines = 20000;  // instrumented memory is no measure
#else
    const int lines = 120000;  // about 8 MB
#endif
    {
        std::string invoice = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IzdaniRacunEnostavni><Racun Id=\"data\">\n";
        // Line i has the Opis "Artikel" followed by i * 7; for example, i = 3 gives Artikel 21.
        for (int i = 1; i <= lines; ++i)
            invoice += "<Postavka><Stevilka>" + std::to_string(i) + "</Stevilka><Opis>Artikel " + std::to_string(i * 7) +
                       "</Opis><Kolicina>2</Kolicina><Cena>31.01</Cena><DDV>22.00</DDV></Postavka>\n";
        invoice += "<Znesek>100.00</Znesek></Racun></IzdaniRacunEnostavni>\n";
        testsupport::writeFile(dir.file("large.xml"), invoice);
    }
    put(prop.p, &IRuvel14Prop::put_datoteka, wide(dir.file("large.xml")));
    put(prop.p, &IRuvel14Prop::put_cert_Hash, hashText(pki().ana.sha1()));
    const std::string out = dir.file("large-signed.xml");
    // Child memory is not shared, so the signed text reaches the parent through a file, written
    // only when the code is 1. 300 is the child's limit.
    const testsupport::ChildOutcome o = testsupport::measureInChild(
        [&] {
            Ptr<IRuvel14Result> r;
            main->Podpisi(prop.p, r.out());
            SHORT got = 0;
            if (r.p) r->get_napaka(&got);
            if (got == 1) testsupport::writeFile(out, morvik::base::utf16ToAnsi(get16(r.p, &IRuvel14Result::get_xml)));
            return std::to_string(got);
        },
        300);
    ASSERT_TRUE(o.exited) << o.describe();
    ASSERT_EQ(o.report, "1") << o.describe();

    pki().root.cert().write(dir.file("root.pem"));
    pki().ana.write(dir.file("ana.pem"));
    testsupport::writeFile(dir.file("ana.key"), pki().ana.key().pkcs8Pem());
    const std::string ids = " --id-attr:Id Racun --id-attr:Id 'http://uri.etsi.org/01903/v1.1.1#:SignedProperties' "
                            "--id-attr:Id Predstavitev --trusted-pem '" + dir.file("root.pem") + "' ";
    std::string text;
    // Our output must verify before it serves as the template that xmlsec1 signs again.
    ASSERT_EQ(run("xmlsec1 --verify" + ids + "'" + out + "'", &text), 0) << text;
    // GNU time writes "peak" and the maximum resident size in kilobytes (%M) to a file. xmlsec1
    // signs our output again with ana's key and certificate.
    ASSERT_EQ(run("/usr/bin/time -f 'peak %M' -o '" + dir.file("xmlsec1.peak") + "' xmlsec1 --sign --privkey-pem '" +
                      dir.file("ana.key") + "','" + dir.file("ana.pem") + "'" + ids + "--output '" +
                      dir.file("again.xml") + "' '" + out + "'",
                  &text),
              0)
        << text;
    const std::string peak = testsupport::readFile(dir.file("xmlsec1.peak"));
    // Reads the number that follows the last "peak ".
    const long xmlsec1Kilobytes = std::atol(peak.substr(peak.rfind("peak ") + 5).c_str());
    ASSERT_GT(xmlsec1Kilobytes, 0) << peak;
    std::printf("Podpisi grew %ld KB (%s); xmlsec1 %ld KB\n", o.grownKilobytes(), o.describe().c_str(), xmlsec1Kilobytes);
#ifndef VELDORAN_SLOW_BUILD
    // 1.5 times in integer arithmetic; for example, 40000 KB allows up to 60000 KB.
    EXPECT_LE(o.grownKilobytes(), xmlsec1Kilobytes * 3 / 2) << o.describe() << "; xmlsec1 " << xmlsec1Kilobytes << " KB";
#endif
}
