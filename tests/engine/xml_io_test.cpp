#include <gtest/gtest.h>

#include <xercesc/parsers/XercesDOMParser.hpp>

#include "signer/engine/xml_io.h"
#include "tests/support/test_home.h"

using namespace veldoran;
using xercesc::XercesDOMParser;

namespace {

struct Parsed {
    bool ok;
    ResultRecord result;
};

Parsed parse(const std::string& input) {
    XercesDOMParser parser;
    Parsed p{false, newResultRecord()};
    p.ok = parseXmlInput(parser, input.c_str(), p.result);
    return p;
}

}  // namespace

TEST(ParseXmlInput, InputsAndTheirCodes) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("doc.xml"), "<a><b/></a>");
    struct Case {
        std::string input;
        bool ok;
        int16_t error;
        std::string messagePrefix;
    } cases[] = {
        {"XML:<a><b>text</b></a>", true, 1, ""},
        {dir.file("doc.xml"), true, 1, ""},
        {"xml:<a/>", false, -7, "Error at file "},  // lower case is a file name
        {"XML:", false, -7, "Error at file Veldoran\r\nline "},
        {"XML:<a><b></a>", false, -7, "Error at file Veldoran\r\nline 1\r\ncolumn "},
        {dir.file("missing.xml"), false, -7, "Error at file " + dir.file("missing.xml") + "\r\nMessage: "},
        {"file://" + dir.file("doc.xml"), true, 1, ""},
        {"file://localhost" + dir.file("doc.xml"), true, 1, ""},
        {"file://elsewhere" + dir.file("doc.xml"), false, -7, "Error at file file://elsewhere"},
        {dir.path(), false, -7, "Error at file " + dir.path() + "\r\nMessage: Is a directory"},
        {"/dev/null", false, -7, "Error at file /dev/null\r\nMessage: not a regular file"},
        {"", false, -7, ""},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.input);
        EXPECT_EQ(p.ok, c.ok) << c.input;
        EXPECT_EQ(p.result.error, c.error) << c.input;
        EXPECT_EQ(std::string(p.result.errorMessage).rfind(c.messagePrefix, 0), 0u)
            << c.input << " gave " << p.result.errorMessage;
    }
}

TEST(ParseXmlInput, MessageHasEveryPartOfTheParserText) {
    Parsed p = parse("XML:<a></b>");
    std::string m = p.result.errorMessage;
    EXPECT_NE(m.find("\r\ncolumn "), std::string::npos);
    EXPECT_NE(m.find("\r\nMessage: "), std::string::npos);
    ASSERT_LT(m.size(), 199u);
    EXPECT_EQ(m.substr(m.size() - 4), "\r\n\r\n");
}

TEST(ParseXmlInput, AFailureRecordedEarlierStays) {
    XercesDOMParser parser;
    ResultRecord r = newResultRecord();
    recordErrorText(r, -16, "expired");
    EXPECT_FALSE(parseXmlInput(parser, "XML:<a", r));
    EXPECT_EQ(r.error, -16);
    EXPECT_STREQ(r.errorMessage, "expired");
}

TEST(ParseXmlInput, NeverLoadsExternalEntitiesOrDtds) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("secret.txt"), "TOPSECRET");
    std::string doc = "XML:<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e SYSTEM \"file://" +
                      dir.file("secret.txt") + "\">]><a>&e;</a>";
    XercesDOMParser parser;
    ResultRecord r = newResultRecord();
    parser.setCreateEntityReferenceNodes(false);
    ASSERT_TRUE(parseXmlInput(parser, doc.c_str(), r)) << r.errorMessage;
    serializeToResult(parser.getDocument(), nullptr, r);
    EXPECT_EQ(std::string(r.xml).find("TOPSECRET"), std::string::npos);
    delete[] r.xml;

    // An external DTD that is not there is not even looked for.
    Parsed p = parse("XML:<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/none.dtd\"><a/>");
    EXPECT_TRUE(p.ok) << p.result.errorMessage;
}

TEST(ParseXmlInput, EntityExpansionIsBounded) {
    std::string doc = "XML:<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x0 \"ha\">";
    for (int i = 1; i < 12; ++i)
        doc += "<!ENTITY x" + std::to_string(i) + " \"" + std::string() +
               [&] { std::string s; for (int k = 0; k < 10; ++k) s += "&x" + std::to_string(i - 1) + ";"; return s; }() +
               "\">";
    doc += "]><a>&x11;</a>";
    Parsed p = parse(doc);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.result.error, -7);
}

TEST(SerializeToResult, WritesTheChosenEncoding) {
    // "čé" in ISO-8859-2 is E8 E9; in UTF-8 C4 8D C3 A9.
    const std::string doc = "XML:<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC4\x8D\xC3\xA9</a>";
    struct Case { const XMLCh* encoding; std::string bytes; } cases[] = {
        {nullptr, "\xC4\x8D\xC3\xA9"},
        {u"UTF-8", "\xC4\x8D\xC3\xA9"},
        {u"ISO-8859-2", "\xE8\xE9"},
        {u"windows-1250", "\xE8\xE9"},
    };
    for (const Case& c : cases) {
        XercesDOMParser parser;
        ResultRecord r = newResultRecord();
        ASSERT_TRUE(parseXmlInput(parser, doc.c_str(), r));
        serializeToResult(parser.getDocument(), c.encoding, r);
        ASSERT_NE(r.xml, nullptr);
        std::string text(r.xml, static_cast<size_t>(r.xmlLen));
        EXPECT_EQ(r.xml[r.xmlLen], '\0');
        EXPECT_NE(text.find("<a>" + c.bytes + "</a>"), std::string::npos) << text;
        EXPECT_EQ(text.rfind("<?xml", 0), 0u);
        delete[] r.xml;
    }
}

TEST(SerializeToResult, KeepsIso88591Bytes) {
    XercesDOMParser parser;
    ResultRecord r = newResultRecord();
    ASSERT_TRUE(parseXmlInput(parser, "XML:<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9\xFF</a>", r));
    serializeToResult(parser.getDocument(), u"ISO-8859-1", r);
    std::string text(r.xml, static_cast<size_t>(r.xmlLen));
    EXPECT_NE(text.find("encoding=\"ISO-8859-1\""), std::string::npos);
    EXPECT_NE(text.find("<a>\xE9\xFF</a>"), std::string::npos);
    delete[] r.xml;
}
