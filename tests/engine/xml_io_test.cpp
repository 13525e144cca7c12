/*
 * Tests reading input into a DOM tree and writing trees back to bytes. parseXmlInput takes inline
 * text after "XML:", a path or a file URL, and refuses anything that is not a regular file. It
 * never loads external entities or DTDs, and it enforces bounds on depth, attribute length,
 * attribute count and entity expansion that environment variables can change. Each failure becomes
 * code -7 with a CRLF-separated message in the result record, unless a failure is already there.
 * serializeToResult and serializeDocument write a tree in a chosen encoding. They keep entity and
 * default content through a round trip and add namespace declarations only where the written
 * markup lacks a binding.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>

#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "signer/engine/canonical_writer.h"
#include "signer/engine/xml_io.h"
#include "tests/support/hostile_xml.h"
#include "tests/support/test_home.h"

using namespace veldoran;
using namespace xercesc;

namespace {

struct Parsed {
    bool ok;
    ResultRecord result;
};

// Each call uses a plain Xerces parser, not the engine's own XmlInputParser, so bounds that depend
// on the parser kind are checked after parsing here.
Parsed parse(const std::string& input) {
    XercesDOMParser parser;
    Parsed p{false, newResultRecord()};
    p.ok = parseXmlInput(parser, input.c_str(), p.result);
    return p;
}

}  // namespace

// Lower-case "xml:" is a missing file name. A file URL is accepted with an empty host or
// localhost, but not with another host. A directory and /dev/null are refused by name. The empty
// input has the prefix "", which any message matches.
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
        // rfind with position 0 only matches at the start, so this checks that the message begins
        // with the prefix.
        EXPECT_EQ(std::string(p.result.errorMessage).rfind(c.messagePrefix, 0), 0u)
            << c.input << " gave " << p.result.errorMessage;
    }
}

// The parser's text is split into CRLF-separated parts and closes with two CRLFs. The length check
// keeps it under the 199-character cut, so the end is really there.
TEST(ParseXmlInput, MessageHasEveryPartOfTheParserText) {
    Parsed p = parse("XML:<a></b>");
    std::string m = p.result.errorMessage;
    EXPECT_NE(m.find("\r\ncolumn "), std::string::npos);
    EXPECT_NE(m.find("\r\nMessage: "), std::string::npos);
    ASSERT_LT(m.size(), 199u);
    EXPECT_EQ(m.substr(m.size() - 4), "\r\n\r\n");
}

// The parse fails, yet the record keeps the earlier code and text, because only the first failure
// is kept.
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
    // Without reference nodes, an expanded external entity would land as plain text in the tree
    // and so in the written output.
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
    // Each entity x1 to x11 holds ten references to the one before, so x11 would expand to 10^11
    // copies of "ha". The parse must refuse it with -7 and not expand it.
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
        // The input declares UTF-8. Only the encoding passed to serializeToResult decides the
        // output bytes, and a null encoding gives UTF-8.
        ASSERT_TRUE(parseXmlInput(parser, doc.c_str(), r));
        serializeToResult(parser.getDocument(), c.encoding, r);
        ASSERT_NE(r.xml, nullptr);
        std::string text(r.xml, static_cast<size_t>(r.xmlLen));
        // The written bytes are followed by a terminator that is not counted in xmlLen.
        EXPECT_EQ(r.xml[r.xmlLen], '\0');
        EXPECT_NE(text.find("<a>" + c.bytes + "</a>"), std::string::npos) << text;
        EXPECT_EQ(text.rfind("<?xml", 0), 0u);
        delete[] r.xml;
    }
}

// A document written back means what the input meant: it parses again,
// its canonical form (DTD defaults and entity expansions in) is the same,
// and writing it once more gives the same bytes. Each in its own declared
// encoding, as sign writes it.
TEST(SerializeToResult, WritesBackWhatTheInputMeant) {
    // Entity values hold quotes, a percent sign, a reference that becomes "&#60;x" once expanded,
    // tab and CR references and a character above U+FFFF. Attribute defaults hold escaped markup
    // characters, an entity reference and a line feed.
    const std::string literals =
        "<!ENTITY e 'say \"hi\"'><!ENTITY f \"100&#37;\"><!ENTITY g \"&#38;#60;x\"><!ENTITY h \"a&#9;b&#13;c\">"
        "<!ENTITY k \"&#x1F600;\">"
        "<!ATTLIST s d1 CDATA \"a&lt;b\" d2 CDATA \"a&amp;b\" d3 CDATA \"a&#34;b\" d4 CDATA \"&e;\" d5 CDATA "
        "\"a&#9;b\" d6 CDATA \"a&#13;b\" d7 CDATA \"&#x1F600;\" d8 CDATA \"&#10;'\">";
    struct Case {
        const char* what;
        std::string xml;
        const XMLCh* encoding;
    } cases[] = {
        {"entity values and attribute defaults", "<!DOCTYPE r [" + literals + "]><r><s>&e;&f;&g;&h;&k;</s></r>",
         nullptr},
        {"the same in ISO-8859-2",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><!DOCTYPE r [" + literals + "]><r><s>&e;&f;&g;&h;&k;</s></r>",
         u"ISO-8859-2"},
        {"characters above U+FFFF in ISO-8859-2",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><r a=\"&#x1F600;\xB9\">t&#x1F600;&#x10437;&#x1F600; "
         "<![CDATA[&#x1F600;]]>&#xE000;</r>",
         u"ISO-8859-2"},
        {"characters above U+FFFF in windows-1250",
         "<?xml version=\"1.0\" encoding=\"windows-1250\"?><r b=\"&#128512;\">&#128512;</r>", u"windows-1250"},
        {"a document type named above U+FFFF",
         "<!DOCTYPE \xF0\x9F\x98\x80 [<!ATTLIST \xF0\x9F\x98\x80 a CDATA \"v\">]><\xF0\x9F\x98\x80/>", nullptr},
        {"an entity named above U+FFFF",
         "<!DOCTYPE r [<!ENTITY \xF0\x9F\x98\x80 \"v\">]><r a=\"&\xF0\x9F\x98\x80;\">&\xF0\x9F\x98\x80;</r>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmlInputParser parser;
        ResultRecord r = newResultRecord();
        ASSERT_TRUE(parseXmlInput(parser, ("XML:" + c.xml).c_str(), r)) << r.errorMessage;
        // The canonical form is taken from the first tree before it is written, so the comparison
        // later is against what the input meant.
        const std::string canonical = CanonicalWriter(parser.getDocument(), nullptr, true).all();
        serializeToResult(parser.getDocument(), c.encoding, r);
        const std::string written(r.xml, static_cast<size_t>(r.xmlLen));
        delete[] r.xml;

        XmlInputParser again;
        ResultRecord r2 = newResultRecord();
        ASSERT_TRUE(parseXmlInput(again, ("XML:" + written).c_str(), r2)) << r2.errorMessage << "\n" << written;
        EXPECT_EQ(CanonicalWriter(again.getDocument(), nullptr, true).all(), canonical) << written;
        serializeToResult(again.getDocument(), c.encoding, r2);
        // Writing the re-parsed tree gives exactly the first output's bytes, so writing is stable.
        EXPECT_EQ(std::string(r2.xml, static_cast<size_t>(r2.xmlLen)), written);
        delete[] r2.xml;
    }
}

// Texts longer than the writer's pieces, with boundaries inside multi-byte
// characters: the same bytes as the parser library's own memory target.
TEST(SerializeToResult, LongTextsAreWholeAndUnchanged) {
    // Each line carries a two-byte and a three-byte UTF-8 character. Over 40000 and 150000 lines,
    // the writer's piece boundaries are sure to fall inside some of them.
    for (size_t lines : {size_t(1), size_t(40000), size_t(150000)}) {
        std::string doc = "XML:<r>";
        for (size_t i = 0; i < lines; ++i) doc += "<l n=\"" + std::to_string(i) + "\">\xC4\x8D\xE2\x82\xAC&amp;</l>\n";
        doc += "</r>";
        XmlInputParser parser;
        ResultRecord r = newResultRecord();
        ASSERT_TRUE(parseXmlInput(parser, doc.c_str(), r));
        serializeToResult(parser.getDocument(), nullptr, r);

        DOMImplementationLS* impl =
            static_cast<DOMImplementationLS*>(DOMImplementationRegistry::getDOMImplementation(u"Core"));
        DOMLSSerializer* writer = impl->createLSSerializer();
        DOMLSOutput* output = impl->createLSOutput();
        MemBufFormatTarget target;
        output->setEncoding(u"UTF-8");
        output->setByteStream(&target);
        writer->write(parser.getDocument(), output);
        // Reference output: the same tree written in UTF-8 by Xerces's own serializer into a
        // memory buffer.
        const std::string expected(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
        output->release();
        writer->release();

        ASSERT_NE(r.xml, nullptr);
        EXPECT_EQ(static_cast<size_t>(r.xmlLen), expected.size()) << lines;
        EXPECT_TRUE(std::string(r.xml, static_cast<size_t>(r.xmlLen)) == expected) << lines;
        // Five zero bytes follow the written text.
        EXPECT_EQ(std::string(r.xml + r.xmlLen, 5), std::string(5, '\0'));
        delete[] r.xml;
    }
}

TEST(SerializeToResult, KeepsIso88591Bytes) {
    XercesDOMParser parser;
    ResultRecord r = newResultRecord();
    ASSERT_TRUE(parseXmlInput(parser, "XML:<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9\xFF</a>", r));
    // The bytes E9 and FF exist in ISO-8859-1, so they must come out as they went in, with the
    // declaration naming the encoding.
    serializeToResult(parser.getDocument(), u"ISO-8859-1", r);
    std::string text(r.xml, static_cast<size_t>(r.xmlLen));
    EXPECT_NE(text.find("encoding=\"ISO-8859-1\""), std::string::npos);
    EXPECT_NE(text.find("<a>\xE9\xFF</a>"), std::string::npos);
    delete[] r.xml;
}

namespace {

// The written text from its first element on.
std::string writtenMarkup(const DOMNode* node) {
    std::string text;
    // The callback receives the whole text as one call's bytes. Any XML declaration is then cut
    // off up to its "?>".
    serializeDocument(node, nullptr, [&](const char* bytes, size_t length) { text.assign(bytes, length); });
    return text.compare(0, 5, "<?xml") == 0 ? text.substr(text.find("?>") + 2) : text;
}

}  // namespace

// A parsed document's namespace declarations are written as they stand:
// none added where a binding is in force, none lost.
TEST(SerializeToResult, WritesNamespaceDeclarationsAsTheyStand) {
    // Each document comes back byte for byte. Declarations that repeat a binding already in force
    // stay, as with q:c. Defaults undone with xmlns="" stay, and prefixed attributes keep using an
    // ancestor's binding.
    const std::string documents[] = {
        "<r:root xmlns:r=\"urn:r\" xmlns=\"urn:d\"><r:a Id=\"a\"><c>T</c><r:b/></r:a></r:root>",
        "<root><p:a xmlns:p=\"urn:p\" xmlns=\"urn:d\"><c><d/></c></p:a><e/></root>",
        "<root xmlns=\"urn:d\"><b xmlns=\"\"><c>T</c><d xmlns=\"urn:d\"><e/></d></b><f/></root>",
        "<root xmlns=\"urn:d\"><p:b xmlns:p=\"urn:p\" p:n=\"1\" xmlns=\"\"><c/></p:b></root>",
        "<root xmlns:q=\"urn:q\"><q:a><q:c xmlns:q=\"urn:q\">T</q:c><q:d xmlns:q=\"urn:q2\" q:n=\"1\"/></q:a></root>",
        "<a xmlns:p=\"urn:p\"><b p:n=\"1\"><p:c/></b></a>",
    };
    for (const std::string& document : documents) {
        XmlInputParser parser;
        ResultRecord r = newResultRecord();
        ASSERT_TRUE(parseXmlInput(parser, ("XML:" + document).c_str(), r)) << r.errorMessage;
        EXPECT_EQ(writtenMarkup(parser.getDocument()), document);
    }
}

// Elements built without declarations, alone or put into a parsed
// document, get a declaration where their namespace is not bound in the
// markup written, and only there.
TEST(SerializeToResult, DeclaresWhatBuiltElementsLackOnce) {
    const XMLCh* const ds = u"http://www.w3.org/2000/09/xmldsig#";
    // Elements made with createElementNS carry a namespace but no declaration attributes, so any
    // declaration in the output is added by the writer.
    DOMDocument* built = DOMImplementationRegistry::getDOMImplementation(u"Core")->createDocument(u"urn:x", u"x:r", nullptr);
    DOMElement* signature = built->createElementNS(ds, u"ds:Signature");
    built->getDocumentElement()->appendChild(signature);
    DOMElement* e = built->createElementNS(u"urn:e", u"E");
    e->setAttributeNS(u"urn:att", u"at:v", u"1");
    signature->appendChild(e);
    DOMElement* plain = built->createElementNS(nullptr, u"F");
    e->appendChild(plain);
    plain->appendChild(built->createElementNS(u"urn:e", u"G"));
    signature->appendChild(built->createElementNS(ds, u"ds:SignedInfo"))
        ->appendChild(built->createElementNS(ds, u"ds:Reference"));
    // Declarations are added only where needed. ds is declared once on Signature and reused below
    // it. E gets a default declaration and one for its attribute's prefix. F, in no namespace,
    // undoes the default with xmlns="", and G, back in urn:e, declares it again.
    EXPECT_EQ(writtenMarkup(built),
              "<x:r xmlns:x=\"urn:x\"><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
              "<E xmlns=\"urn:e\" xmlns:at=\"urn:att\" at:v=\"1\"><F xmlns=\"\"><G xmlns=\"urn:e\"/></F></E>"
              "<ds:SignedInfo><ds:Reference/></ds:SignedInfo></ds:Signature></x:r>");
    // Written alone, F has no default in force to undo, so it gets no xmlns="".
    EXPECT_EQ(writtenMarkup(plain), "<F><G xmlns=\"urn:e\"/></F>");
    built->release();

    XmlInputParser parser;
    ResultRecord r = newResultRecord();
    ASSERT_TRUE(parseXmlInput(parser, "XML:<a xmlns=\"urn:d\" xmlns:p=\"urn:p\"><b/></a>", r)) << r.errorMessage;
    DOMDocument* doc = parser.getDocument();
    DOMNode* b = doc->getDocumentElement()->getFirstChild();
    // The first two added elements match bindings already in force on a, so they get no
    // declarations. The "urn:p2" one reuses prefix p for another namespace and declares it
    // locally. n, with no namespace, undoes the default, and its child restores it.
    b->appendChild(doc->createElementNS(u"urn:d", u"c"));
    b->appendChild(doc->createElementNS(u"urn:p", u"p:c"));
    b->appendChild(doc->createElementNS(u"urn:p2", u"p:c"));
    b->appendChild(doc->createElementNS(nullptr, u"n"))->appendChild(doc->createElementNS(u"urn:d", u"c"));
    EXPECT_EQ(writtenMarkup(doc),
              "<a xmlns=\"urn:d\" xmlns:p=\"urn:p\"><b><c/><p:c/><p:c xmlns:p=\"urn:p2\"/>"
              "<n xmlns=\"\"><c xmlns=\"urn:d\"/></n></b></a>");
    // Written alone, an element declares what its ancestors declared for it.
    EXPECT_EQ(writtenMarkup(b), "<b xmlns=\"urn:d\"><c/><p:c xmlns:p=\"urn:p\"/><p:c xmlns:p=\"urn:p2\"/>"
                                "<n xmlns=\"\"><c xmlns=\"urn:d\"/></n></b>");
}

namespace {

// Wraps inner in depth levels of a elements. Each level takes seven characters of markup, "<a>"
// plus "</a>", which sizes the reserve.
std::string nested(size_t depth, const std::string& inner = "") {
    std::string doc;
    doc.reserve(depth * 7 + inner.size());
    for (size_t i = 0; i < depth; ++i) doc += "<a>";
    doc += inner;
    for (size_t i = 0; i < depth; ++i) doc += "</a>";
    return doc;
}

std::string repeated(const std::string& text, size_t times) {
    std::string all;
    all.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) all += text;
    return all;
}

// One element with `count` attributes.
std::string manyAttributes(size_t count) {
    std::string doc = "<a";
    for (size_t i = 0; i < count; ++i) doc += " n" + std::to_string(i) + "=\"v\"";
    return doc + "/>";
}

// ru_maxrss is the process's peak resident size in kilobytes on Linux. It never goes down, so a
// case can only raise it.
long peakResidentKb() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Sets an environment variable for one scope.
struct Setting {
    // setenv overwrites any value. Destruction unsets the variable and does not restore an earlier
    // value.
    Setting(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~Setting() { unsetenv(name_); }
    const char* name_;
};

}  // namespace

TEST(ParseXmlInput, HostileSizesAreRefusedWhileReadingInBoundedMemory) {
    const std::string bigEntity = "<!DOCTYPE a [<!ENTITY e \"" + std::string(200000, 'y') + "\">]>";
    const std::string smallEntity = "<!DOCTYPE a [<!ENTITY e \"" + std::string(1000, 'y') + "\">]>";
    struct Case {
        const char* what;
        std::string document;
        bool ok;
        const char* message;  // part of the message; "" when parsed
    } cases[] = {
        {"as deep as allowed", nested(1000), true, ""},
        {"one level deeper", nested(1001), false, "nested deeper than the allowed number of levels: 1000"},
        {"deep without end", nested(200000), false, "nested deeper than the allowed number of levels: 1000"},
        {"entity references are levels too",
         "<!DOCTYPE a [<!ENTITY e \"<a/>\">]>" + nested(999, "&e;"), false, "nested deeper"},
        {"a big entity referenced in content",
         bigEntity + "<a>" + repeated("&e;", 9000) + "</a>", false, "Entity expansion exceeds the allowed number of characters: 8000000"},
        // The value reaches its own bound first, five references in.
        {"a big entity referenced in an attribute",
         bigEntity + "<a x=\"" + repeated("&e;", 9000) + "\"/>", false, "Attribute value is longer than the allowed"},
        {"a big DTD default copied into many elements",
         "<!DOCTYPE a [<!ATTLIST b x CDATA \"" + std::string(100000, 'y') + "\">]><a>" + repeated("<b/>", 20000) + "</a>",
         false, "Entity expansion exceeds"},
        {"entities within the bound", smallEntity + "<a x=\"&e;&e;\">" + repeated("&e;", 1000) + "</a>", true, ""},
        {"many predefined references", "<a>" + repeated("&amp;&lt;&#65;", 50000) + "</a>", true, ""},
        {"the longest attribute allowed", "<a x=\"" + std::string(1000000, 'v') + "\"/>", true, ""},
        {"a longer attribute", "<a x=\"" + std::string(1000001, 'v') + "\"/>", false,
         "Attribute value is longer than the allowed number of characters: 1000000"},
        {"more expansions than allowed", testsupport::nestedReferencesDoctype("a") + "<a>&e;</a>", false,
         testsupport::kTooManyExpansions},
        {"the same in an attribute", testsupport::nestedReferencesDoctype("a") + "<a x=\"&e;\"/>", false,
         testsupport::kTooManyExpansions},
        {"as many attributes as allowed", manyAttributes(10000), true, ""},
        {"one attribute more", manyAttributes(10001), false, "Element has more than the allowed number of attributes: 10000"},
        {"namespace declarations count too", "<a xmlns:p=\"urn:p\"" + manyAttributes(10000).substr(2), false,
         "attributes: 10000"},
    };
    for (const Case& c : cases) {
        const long before = peakResidentKb();
        XmlInputParser parser;
        ResultRecord r = newResultRecord();
        const bool ok = parseXmlInput(parser, ("XML:" + c.document).c_str(), r);
        EXPECT_EQ(ok, c.ok) << c.what << ": " << r.errorMessage;
        EXPECT_EQ(r.error, c.ok ? 1 : -7) << c.what;
        const std::string message = r.errorMessage;
        if (!c.ok) {
            EXPECT_EQ(message.rfind("Error at file Veldoran\r\nline ", 0), 0u) << c.what << ": " << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        }
        // 400 * 1024 KB is 400 MB of new peak. The refused cases must stop reading before that
        // much is held.
        EXPECT_LT(peakResidentKb() - before, 400 * 1024) << c.what;
    }
}

TEST(ParseXmlInput, LimitsAreSettingsAndHoldForAnyParser) {
    {
        Setting depth("MORVIK_MAX_XML_DEPTH", "50");
        Setting attribute("MORVIK_MAX_ATTRIBUTE_CHARS", "10");
        Setting expansion("MORVIK_MAX_ENTITY_EXPANSION_CHARS", "100");
        Setting attributes("MORVIK_MAX_ATTRIBUTES", "3");
        // With the depth bound set to 50, 50 levels holding text parse.
        EXPECT_TRUE(parse("XML:" + nested(50, "text")).ok);
        // A parser of another kind: the tree is checked right after parsing.
        Parsed deep = parse("XML:" + nested(51));
        EXPECT_EQ(deep.result.error, -7);
        EXPECT_NE(std::string(deep.result.errorMessage).find("levels: 50"), std::string::npos) << deep.result.errorMessage;
        // An 11-character value exceeds the bound of 10.
        Parsed wide = parse("XML:<a><b x='12345678901'/></a>");
        EXPECT_EQ(wide.result.error, -7);
        EXPECT_NE(std::string(wide.result.errorMessage).find("characters: 10"), std::string::npos);
        EXPECT_TRUE(parse("XML:" + manyAttributes(3)).ok);
        Parsed many = parse("XML:" + manyAttributes(4));
        EXPECT_EQ(many.result.error, -7);
        EXPECT_NE(std::string(many.result.errorMessage).find("attributes: 3"), std::string::npos) << many.result.errorMessage;
        {
            Setting expansions("MORVIK_MAX_ENTITY_EXPANSIONS", "5");
            // The same XmlInputParser is reused for every parse below, so the bounds hold for each
            // parse and not only for the first.
            XmlInputParser parser;
            ResultRecord r = newResultRecord();
            EXPECT_FALSE(parseXmlInput(parser, ("XML:" + manyAttributes(4)).c_str(), r));
            EXPECT_NE(std::string(r.errorMessage).find("Element has more than the allowed number of attributes: 3"),
                      std::string::npos) << r.errorMessage;
            const auto references = [](size_t n) {
                return "XML:<!DOCTYPE a [<!ENTITY e \"x\">]><a>" + repeated("&e;", n) + "</a>";
            };
            // Each record is reset before the next parse, because a record keeps only its first
            // failure.
            r = newResultRecord();
            EXPECT_TRUE(parseXmlInput(parser, references(5).c_str(), r)) << r.errorMessage;
            EXPECT_FALSE(parseXmlInput(parser, references(6).c_str(), r));
            EXPECT_NE(std::string(r.errorMessage).find("Entity expansion exceeds the allowed number of references: 5"),
                      std::string::npos) << r.errorMessage;
        }

        // Where the attribute bound is wider, the expansion bound holds in a
        // value too (the variable goes with the scope).
        Setting wideAttribute("MORVIK_MAX_ATTRIBUTE_CHARS", "1000");
        XmlInputParser parser;
        ResultRecord r = newResultRecord();
        // In an attribute value, where no callback sees the references.
        EXPECT_FALSE(parseXmlInput(parser, ("XML:<!DOCTYPE a [<!ENTITY e \"0123456789\">]><a x='" + repeated("&e;", 11) + "'/>").c_str(), r));
        EXPECT_EQ(r.error, -7);
        EXPECT_NE(std::string(r.errorMessage).find("Entity expansion exceeds the allowed number of characters: 100"),
                  std::string::npos) << r.errorMessage;
        r = newResultRecord();
        // In content, 10 references make exactly 100 and pass, while 11 make 110 and fail.
        EXPECT_TRUE(parseXmlInput(parser, ("XML:<!DOCTYPE a [<!ENTITY e \"0123456789\">]><a>" + repeated("&e;", 10) + "</a>").c_str(), r));
        EXPECT_FALSE(parseXmlInput(parser, ("XML:<!DOCTYPE a [<!ENTITY e \"0123456789\">]><a>" + repeated("&e;", 11) + "</a>").c_str(), r));
    }
    // Only plain decimals within range count, the same on every target
    // (size_t has 32 bits on i386); anything else keeps the default.
    struct Case {
        const char* value;
        size_t deepest;  // 0: no bound met here
    } cases[] = {
        {"-3", 1000}, {"4294967297", 1000}, {"4294967296", 1000}, {" -1", 1000}, {"-1", 1000}, {"+5", 1000},
        {"5 ", 1000}, {" 5", 1000}, {"0x10", 1000},  {"", 1000},   {"abc", 1000}, {"0", 1000},
        {"5", 5},     {"007", 7},   {"4294967295", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        Setting depth("MORVIK_MAX_XML_DEPTH", c.value);
        // With 4294967295 levels allowed, 1001 levels are no longer refused.
        if (c.deepest == 0) {
            EXPECT_TRUE(parse("XML:" + nested(1001)).ok);
            continue;
        }
        EXPECT_TRUE(parse("XML:" + nested(c.deepest)).ok);
        Parsed deeper = parse("XML:" + nested(c.deepest + 1));
        EXPECT_FALSE(deeper.ok);
        EXPECT_NE(std::string(deeper.result.errorMessage).find("levels: " + std::to_string(c.deepest)), std::string::npos)
            << deeper.result.errorMessage;
    }
}

TEST(ParseXmlInput, NamesOfNoRegularFileAreRefusedWithoutBlockingOrLeaking) {
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("folder.xml").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe.xml").c_str(), 0600), 0);
    for (const std::string& name : {dir.path(), dir.file("folder.xml"), dir.file("pipe.xml"), std::string("/dev/null"),
                                    "file://" + dir.path(), "file://localhost" + dir.path() + "/folder%2Exml"}) {
        XmlInputParser parser;
        ResultRecord r = newResultRecord();
        EXPECT_FALSE(parseXmlInput(parser, name.c_str(), r));
        EXPECT_EQ(r.error, -7);
        const std::string message = r.errorMessage;
        EXPECT_EQ(message.rfind("Error at file " + name + "\r\nMessage: ", 0), 0u) << message;
        // The message must end in one of the two texts that name a refused kind of file.
        const bool named = message.size() > 14 && (message.compare(message.size() - 14, 14, "Is a directory") == 0 ||
                                                   message.compare(message.size() - 18, 18, "not a regular file") == 0);
        EXPECT_TRUE(named) << message;
    }
}
