// Name texts against OpenSSL's own rendering and the inverse encoder.
#include <gtest/gtest.h>

#include "platform/crypt/certificate.h"
#include "platform/crypt/names.h"
#include "tests/support/test_home.h"
#include "tools/testpki/testpki.h"

using morvik::crypt::Certificate;

namespace {

const testpki::Authority& authority() {
    static testpki::Authority a = testpki::Authority::root("/CN=Names Root/O=Morvik Test/C=SI");
    return a;
}

Certificate issue(const std::string& subject, const std::string& email = {}) {
    testpki::CertProfile profile;
    profile.subject = subject;
    profile.email = email;
    return Certificate::fromBytes(authority().issue(profile).der());
}

std::string opensslSubject(const Certificate& c) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("c.pem"), c.pem());
    std::string out;
    EXPECT_EQ(0, testsupport::runCommand("openssl x509 -in '" + dir.file("c.pem") +
                                             "' -noout -subject -nameopt sep_comma_plus_space,utf8,sname",
                                         &out));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(0u, out.rfind("subject=", 0));
    return out.substr(8);
}

TEST(X500Name, AgreesWithOpensslWhereTheFormsAgree) {
    const char* subjects[] = {
        "/CN=Ana Novak/O=Morvik Test/C=SI",
        "/C=SI/L=Ljubljana/O=Firma d.o.o./OU=Razvoj/CN=\xC5\xBDiga \xC5\xA0kof",
        "/CN=Ana+OU=Prodaja/O=Firma/C=SI",
        "/DC=si/DC=morvik/CN=Server",
        "/SN=Novak/CN=Ana",
    };
    for (const char* s : subjects) {
        Certificate c = issue(s);
        EXPECT_EQ(opensslSubject(c), c.x500Name()) << s;
    }
}

TEST(X500Name, UsesItsOwnKeysQuotesAndIssuer) {
    struct Case {
        const char* subject;
        const char* expected;
    } cases[] = {
        {"/CN=Ana/ST=Gorenjska/emailAddress=ana@example.si", "CN=Ana, S=Gorenjska, E=ana@example.si"},
        {"/CN=Novak, Ana/O=A=B/OU=x;y<z", "CN=\"Novak, Ana\", O=\"A=B\", OU=\"x;y<z\""},
        {"/CN=Say \"hi\"", "CN=\"Say \"\"hi\"\"\""},
        {"/CN= padded ", "CN=\" padded \""},
        {"/street=Glavna 1/title=Vodja/GN=Ana/serialNumber=123", "STREET=Glavna 1, T=Vodja, G=Ana, SERIALNUMBER=123"},
        {"/2.5.4.97=VATSI-123/CN=X", "OID.2.5.4.97=VATSI-123, CN=X"},
    };
    for (const Case& k : cases) EXPECT_EQ(k.expected, issue(k.subject).x500Name()) << k.subject;
    EXPECT_EQ("CN=Names Root, O=Morvik Test, C=SI", issue("/CN=X").x500Name(true));
}

TEST(SimpleDisplayName, TakesTheFirstOfCnOuOEmailThenAltNameThenFirstValue) {
    struct Case {
        const char* subject;
        const char* email;
        const char* expected;
    } cases[] = {
        {"/C=SI/O=Firma/OU=Razvoj/CN=Ana", "", "Ana"},
        {"/C=SI/O=Firma/OU=Razvoj", "", "Razvoj"},
        {"/C=SI/O=Firma", "", "Firma"},
        {"/C=SI/emailAddress=ana@example.si", "", "ana@example.si"},
        {"/C=SI", "alt@example.si", "alt@example.si"},
        {"/C=SI/L=Kranj", "", "SI"},
    };
    for (const Case& k : cases) EXPECT_EQ(k.expected, issue(k.subject, k.email).simpleDisplayName()) << k.subject;
    EXPECT_EQ("Names Root", issue("/CN=X").simpleDisplayName(true));
}

TEST(EncodeNameString, ReadsWhatTheRendererWritesAndMatchesTheCertificate) {
    Certificate c = issue("/C=SI/O=Firma, d.o.o./CN=\xC5\xBDiga+OU=Razvoj");
    std::string der;
    ASSERT_TRUE(morvik::crypt::encodeNameString(c.x500Name(), false, der));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(nullptr, name);
    EXPECT_TRUE(morvik::crypt::sameName(name, c.subjectName()));
    EXPECT_EQ(c.x500Name(), morvik::crypt::x500NameString(name));
    X509_NAME_free(name);

    // Reversed: the most significant RDN written last.
    std::string reversed;
    ASSERT_TRUE(morvik::crypt::encodeNameString("CN=Ana; O=Firma; C=SI", true, reversed));
    Certificate forward = issue("/C=SI/O=Firma/CN=Ana");
    EXPECT_EQ(forward.subjectDer() == reversed, false);  // other string types, same name
    p = reinterpret_cast<const unsigned char*>(reversed.data());
    name = d2i_X509_NAME(nullptr, &p, static_cast<long>(reversed.size()));
    EXPECT_TRUE(morvik::crypt::sameName(name, forward.subjectName()));
    X509_NAME_free(name);
}

TEST(EncodeNameString, AcceptsKeyFormsAndRefusesWhatIsNoName) {
    std::string a, b;
    ASSERT_TRUE(morvik::crypt::encodeNameString("cn=Ana, OID.2.5.4.10=Firma, 2.5.4.6=SI", false, a));
    ASSERT_TRUE(morvik::crypt::encodeNameString("CN=Ana,O=Firma,C=SI", false, b));
    EXPECT_EQ(a, b);
    for (const char* bad : {"", "   ", "Ana", "XX=Ana", "CN=\"open", "CN=\"a\"b", "OID.x.y=1"}) {
        std::string der;
        EXPECT_FALSE(morvik::crypt::encodeNameString(bad, false, der)) << bad;
    }
}

TEST(CaseFolding, IgnoresLetterCaseBeyondAscii) {
    EXPECT_TRUE(morvik::crypt::containsIgnoringCase("CN=\xC5\xBDIGA \xC5\xA0KOF", "\xC5\xBEiga \xC5\xA1kof"));
    EXPECT_TRUE(morvik::crypt::containsIgnoringCase("anything", ""));
    EXPECT_FALSE(morvik::crypt::containsIgnoringCase("Ziga", "\xC5\xBEiga"));
    EXPECT_TRUE(morvik::crypt::equalsIgnoringCase("\xC3\x84rger", "\xC3\xA4RGER"));
    EXPECT_FALSE(morvik::crypt::equalsIgnoringCase("Ana Novak", "Ana Nova"));
}

}  // namespace

namespace {

std::string opensslRfc2253Subject(const Certificate& c) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("c.pem"), c.pem());
    std::string out;
    EXPECT_EQ(0, testsupport::runCommand(
                     "openssl x509 -in '" + dir.file("c.pem") + "' -noout -subject -nameopt RFC2253", &out));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.find('=') + 1);
}

}  // namespace

TEST(NamePattern, ReadsOpensslsRfc2253TextAndOurOwnAsTheSameName) {
    const char* subjects[] = {
        "/CN=Ana Novak/O=Morvik Test/C=SI",
        "/C=SI/O=Morvik, d.o.o./CN=Test \xC4\x8C CA",
        "/C=SI/O=Firma+OU=Prodaja/CN=\"Quoted\" <x>; y=z #1",
        "/DC=si/DC=morvik/UID=ana/emailAddress=ana@morvik.si/CN= Two  Blanks ",
    };
    for (const char* subject : subjects) {
        SCOPED_TRACE(subject);
        Certificate c = issue(subject);
        const std::string rfc2253 = opensslRfc2253Subject(c);
        EXPECT_TRUE(morvik::crypt::NamePattern(rfc2253).matches(c.subjectName())) << rfc2253;
        EXPECT_TRUE(morvik::crypt::NamePattern(c.x500Name()).matches(c.subjectName())) << c.x500Name();
        // Another name is not matched.
        EXPECT_FALSE(morvik::crypt::NamePattern(rfc2253).matches(c.issuerName()));
    }
}

TEST(NamePattern, OrderCaseBlanksEscapesAndWhatIsNotTheName) {
    Certificate c = issue("/C=SI/O=Morvik, d.o.o.+OU=Podpisi/CN=Test \xC4\x8C CA");
    struct Case {
        const char* text;
        bool valid, matches;
    } cases[] = {
        {"CN=Test \\C4\\8C CA,OU=Podpisi+O=Morvik\\, d.o.o.,C=SI", true, true},
        {"C=SI, O=\"Morvik, d.o.o.\" + OU=Podpisi, CN=Test \xC4\x8C CA", true, true},
        {"cn=test \xC4\x8D ca; ou=PODPISI + o=morvik\\, d.o.o.; c=si", true, true},
        {"CN=  Test   \xC4\x8C CA ,O=Morvik\\, d.o.o.+OU=Podpisi,C=SI", true, true},
        {"2.5.4.3=Test \xC4\x8C CA,OID.2.5.4.11=Podpisi+O=Morvik\\2C d.o.o.,countryName=SI", true, true},
        {"CN=#0C0A5465737420C48C204341,O=Morvik\\, d.o.o.+OU=Podpisi,C=SI", true, true},
        {"CN=Test C CA,O=Morvik\\, d.o.o.+OU=Podpisi,C=SI", true, false},
        {"CN=Test \xC4\x8C CA,O=Morvik\\, d.o.o.,C=SI", true, false},
        {"CN=Test \xC4\x8C CA,C=SI,O=Morvik\\, d.o.o.+OU=Podpisi", true, false},
        {"CN=Test \xC4\x8C CA+OU=Podpisi+O=Morvik\\, d.o.o.,C=SI", true, false},
        {"CN=Test \xC4\x8C CA,O=Morvik, d.o.o.+OU=Podpisi,C=SI", false, false},
        {"CN=\"unterminated,C=SI", false, false},
        {"NoSuchKey=x", false, false},
        {"CN=x,", false, false},
        {"", false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        morvik::crypt::NamePattern pattern(k.text);
        EXPECT_EQ(pattern.valid(), k.valid);
        EXPECT_EQ(pattern.matches(c.subjectName()), k.matches);
    }
}
