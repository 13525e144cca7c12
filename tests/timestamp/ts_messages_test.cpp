// The time-stamp message readers and writers on small fixtures: every
// reader's message text, the reading rules (first descendant, first child's
// text, attributes in no namespace) and what the writers produce.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "signer/engine/utilities.h"
#include "signer/engine/xml_io.h"
#include "signer/timestamp/token.h"
#include "signer/timestamp/ts_messages.h"

using namespace veldoran;
using namespace xercesc;

namespace {

const std::string kTs = "http://www.entrust.com/schemas/timestamp-protocol-20020207";
const std::string kDs = "http://www.w3.org/2000/09/xmldsig#";
// Declares both prefixes on each fixture's root element, so every nested ts: and ds: element
// resolves to the namespace URI the readers match on.
const std::string kNs = " xmlns:ts=\"" + kTs + "\" xmlns:ds=\"" + kDs + "\"";
// For this method URI the Digest reader requires the decoded DigestValue to be exactly 20 bytes.
// The 19-byte and 32-byte cases below fail that check, while the SHA-256 case is not judged.
const std::string kSha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
// base64 of the 20 bytes 01 02 .. 14.
const std::string k20 = "AQIDBAUGBwgJCgsMDQ4PEBESExQ=";

// Builds a ts:Digest element that declares no namespaces. Callers that need it as a root element
// drop the 11 characters of "<ts:Digest>" with substr(11) and prepend their own start tag that
// carries kNs.
std::string digestXml(const std::string& value = k20, const std::string& method = kSha1) {
    return "<ts:Digest><ds:DigestMethod Algorithm=\"" + method + "\"/><ds:DigestValue>" + value +
           "</ds:DigestValue></ts:Digest>";
}

// A TimeStampInfo with every part, each replaceable.
struct InfoParts {
    std::string policy = "<ts:Policy id=\"1.2.3\"/>";
    std::string digest = digestXml();
    std::string serial = "<ts:SerialNumber>42</ts:SerialNumber>";
    std::string created = "<ts:CreationTime>2005-03-01T10:20:30.123Z</ts:CreationTime>";
    // Holds the optional elements. Cases that replace rest also drop Accuracy and Ordering, and
    // the ordering loop relies on that when it expects a null Accuracy and an empty nonce.
    std::string rest = "<ts:Accuracy seconds=\"1\"/><ts:Ordering>TRUE</ts:Ordering><ts:Nonce>0123</ts:Nonce>";
    // Concatenates the parts in the fixed order Policy, Digest, SerialNumber, CreationTime, rest.
    // An empty part simply leaves that element out, which is how the cases build a missing
    // element.
    std::string xml() const {
        return "<ts:TimeStampInfo" + kNs + ">" + policy + digest + serial + created + rest + "</ts:TimeStampInfo>";
    }
};

// Owns its parser, and the parsed DOM belongs to that parser. Every element taken from root() is
// therefore usable only while its Doc is in scope.
class Doc {
public:
    explicit Doc(const std::string& xml) {
        // The readers match elements by namespace URI and local name, so prefixes must be resolved
        // during parsing.
        parser_.setDoNamespaces(true);
        // The last argument false means the buffer is not adopted: it stays owned by xml, which
        // outlives the parse.
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), u"fixture", false);
        parser_.parse(source);
        // Reports a malformed fixture together with its text, so a broken case shows up as a parse
        // error rather than as a misleading reader message.
        EXPECT_EQ(parser_.getErrorCount(), 0u) << xml;
    }
    DOMElement* root() { return parser_.getDocument()->getDocumentElement(); }

private:
    XercesDOMParser parser_;
};

// The message a reader raises on `xml`; empty when it reads without failure.
std::string failureOf(const std::string& xml, const std::function<void(DOMElement*)>& read) {
    Doc doc(xml);
    try {
        read(doc.root());
    } catch (const XMLTimeStampException& e) {
        // The length is bounded by kSize, so the copy stops at the end of the message buffer even
        // if no terminator is found inside it.
        return std::string(e.getMsg(), strnlen(e.getMsg(), XMLTimeStampException::kSize));
    }
    return {};
}

// Each reader loads a fresh, discarded object, so only whether it throws, and with what message,
// matters to the tests.
void readDigest(DOMElement* e) { Digest().load(e); }
void readStatus(DOMElement* e) { StatusInfo().load(e); }
void readInfo(DOMElement* e) { TimeStampInfo().load(e); }
void readResponse(DOMElement* e) { TimeStampResponse().load(e); }
void readRequest(DOMElement* e) { TimeStampRequest().load(e); }

// Serializes into a ResultRecord whose xml buffer is freed here with delete[]. A leading XML
// declaration is cut after its "?>", so comparisons see only the element text.
std::string serialized(DOMNode* node) {
    ResultRecord r = newResultRecord();
    serializeToResult(node, nullptr, r);
    std::string text(r.xml, static_cast<size_t>(r.xmlLen));
    delete[] r.xml;
    return text.compare(0, 5, "<?xml") == 0 ? text.substr(text.find("?>") + 2) : text;
}

// A new document with a ROOT element, in which the writers create their elements. Releasing the
// document on destruction frees every node it owns, including elements that were built but never
// appended.
struct NewDocument {
    NewDocument()
        : doc(DOMImplementationRegistry::getDOMImplementation(u"Core")->createDocument(nullptr, u"ROOT", nullptr)) {}
    ~NewDocument() { doc->release(); }
    DOMDocument* doc;
};

}  // namespace

// Each case pairs a fixture and a reader with the exact message expected. An empty message means
// the read must succeed.
TEST(TimeStampReaders, EveryMessageText) {
    // Each InfoParts below differs from the complete default in exactly one part, so the message
    // it produces can be traced to that part.
    InfoParts noId;
    noId.policy = "<ts:Policy/>";
    InfoParts emptyId;
    emptyId.policy = "<ts:Policy id=\"\"/>";
    InfoParts noPolicy;
    noPolicy.policy = "";
    InfoParts noDigest;
    noDigest.digest = "";
    InfoParts badSerial;
    badSerial.serial = "<ts:SerialNumber>12AB</ts:SerialNumber>";
    InfoParts noTime;
    noTime.created = "";
    InfoParts emptyTime;
    emptyTime.created = "<ts:CreationTime/>";
    InfoParts badNonce;
    // Replacing rest also removes Accuracy and Ordering, so the Nonce is the only element that can
    // fail here.
    badNonce.rest = "<ts:Nonce>+5</ts:Nonce>";
    InfoParts nonceWithBreak;
    // The text is not trimmed before the integer check, so line breaks around the digits make it
    // fail.
    nonceWithBreak.rest = "<ts:Nonce>\n12\n</ts:Nonce>";
    InfoParts loneMinus;
    loneMinus.serial = "<ts:SerialNumber>-</ts:SerialNumber>";
    InfoParts digestFails;  // a nested reader's message passes unchanged
    digestFails.digest = "<ts:Digest><ds:DigestValue>" + k20 + "</ds:DigestValue></ts:Digest>";

    // Start tag only; each response case appends its children and the closing tag.
    const std::string response = "<ts:TimeStampResponse" + kNs + ">";
    struct Case {
        const char* what;
        std::string xml;
        void (*read)(DOMElement*);
        std::string message;
    } cases[] = {
        {"no DigestMethod", "<ts:Digest" + kNs + "><ds:DigestValue>" + k20 + "</ds:DigestValue></ts:Digest>",
         readDigest, "Missing element 'DigestMethod'"},
        {"no Algorithm", "<ts:Digest" + kNs + "><ds:DigestMethod/><ds:DigestValue>x</ds:DigestValue></ts:Digest>",
         readDigest, "Element 'DigestMethod' has no 'Algorithm' attribute"},
        {"empty Algorithm",
         "<ts:Digest" + kNs + "><ds:DigestMethod Algorithm=\"\"/><ds:DigestValue>x</ds:DigestValue></ts:Digest>",
         readDigest, "Element 'DigestMethod' has no 'Algorithm' attribute"},
        {"no DigestValue", "<ts:Digest" + kNs + "><ds:DigestMethod Algorithm=\"" + kSha1 + "\"/></ts:Digest>",
         readDigest, "Missing element 'DigestValue'"},
        {"DigestValue without child",
         "<ts:Digest" + kNs + "><ds:DigestMethod Algorithm=\"" + kSha1 + "\"/><ds:DigestValue/></ts:Digest>",
         readDigest, "Empty element 'DigestValue'"},
        {"DigestValue whose first child is an element",
         "<ts:Digest" + kNs + "><ds:DigestMethod Algorithm=\"" + kSha1 +
             "\"/><ds:DigestValue><b/>" + k20 + "</ds:DigestValue></ts:Digest>",
         readDigest, "Empty element 'DigestValue'"},
        {"DigestValue not base64", "<ts:Digest" + kNs + ">" + digestXml("=AAA").substr(11), readDigest,
         "Cannot decode 'DigestValue' as base64: "},
        {"SHA-1 digest of 32 bytes",
         "<ts:Digest" + kNs + ">" + digestXml(base64FromBytes(std::string(32, 'a'))).substr(11), readDigest,
         "Element 'DigestValue' does not hold 20 bytes"},
        {"SHA-1 digest of 19 bytes",
         "<ts:Digest" + kNs + ">" + digestXml(base64FromBytes(std::string(19, 'a'))).substr(11), readDigest,
         "Element 'DigestValue' does not hold 20 bytes"},
        {"status missing", "<ts:StatusInfo" + kNs + "/>", readStatus,
         "Element 'StatusInfo' has no 'status' attribute"},
        {"status empty", "<ts:StatusInfo" + kNs + " status=\"\"/>", readStatus,
         "Element 'StatusInfo' has no 'status' attribute"},
        {"no Policy", noPolicy.xml(), readInfo, "Missing element 'policy'"},
        {"Policy without id", noId.xml(), readInfo, "Element 'Policy' has no 'id' attribute"},
        {"Policy with empty id", emptyId.xml(), readInfo, "Element 'Policy' has no 'id' attribute"},
        {"no Digest", noDigest.xml(), readInfo, "Missing element 'Digest'"},
        {"Digest without method", digestFails.xml(), readInfo, "Missing element 'DigestMethod'"},
        {"serial not an integer", badSerial.xml(), readInfo, "Cannot parse element 'SerialNumber' as integer"},
        {"serial a lone minus", loneMinus.xml(), readInfo, "Cannot parse element 'SerialNumber' as integer"},
        {"no CreationTime", noTime.xml(), readInfo, "Missing element 'CreationTime'"},
        {"empty CreationTime", emptyTime.xml(), readInfo, "Empty element 'CreationTime'"},
        {"nonce with a sign", badNonce.xml(), readInfo, "Cannot parse element 'Nonce' as integer"},
        {"nonce with line breaks", nonceWithBreak.xml(), readInfo, "Cannot parse element 'Nonce' as integer"},
        {"response of another namespace", "<ts:TimeStampResponse xmlns:ts=\"urn:other\"/>", readResponse,
         "Namespace wrong"},
        {"response without namespace", "<TimeStampResponse/>", readResponse, "Namespace wrong"},
        {"response named otherwise", "<ts:Response" + kNs + "/>", readResponse,
         "Expecting element 'TimeStampResponse' missing"},
        {"no StatusInfo", response + "</ts:TimeStampResponse>", readResponse, "Missing element 'StatusInfo'"},
        {"granted without Signature",
         response + "<ts:StatusInfo status=\"granted\"/>" + InfoParts().xml() + "</ts:TimeStampResponse>",
         readResponse, "Missing element 'Signature'"},
        {"granted without info",
         response + "<ts:StatusInfo status=\"grantedWithModifications\"/><ds:Signature/></ts:TimeStampResponse>",
         readResponse, "Missing element 'TimeStampInfo'"},
        {"request without Digest", "<ts:TimeStampRequest" + kNs + "><ts:Nonce>1</ts:Nonce></ts:TimeStampRequest>",
         readRequest, "Missing element 'Digest'"},
        {"request nonce not an integer",
         "<ts:TimeStampRequest" + kNs + ">" + digestXml() + "<ts:Nonce>1 </ts:Nonce></ts:TimeStampRequest>",
         readRequest, "Cannot parse element 'Nonce' as integer"},
        // What reads without failure.
        {"complete info", InfoParts().xml(), readInfo, ""},
        {"rejection without signature",
         response + "<ts:StatusInfo status=\"rejection\"/></ts:TimeStampResponse>", readResponse, ""},
        {"Granted with a capital G", response + "<ts:StatusInfo status=\"Granted\"/></ts:TimeStampResponse>",
         readResponse, ""},
        {"empty StatusText", "<ts:StatusInfo" + kNs + " status=\"granted\"><ts:StatusText/></ts:StatusInfo>",
         readStatus, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(c.xml, c.read), c.message) << c.what;
        // Keeps every expected message within 51 characters, well under the 98 characters
        // XMLTimeStampException keeps, so no compared text can be cut short by the exception.
        EXPECT_LE(c.message.size(), 51u) << c.what;
    }
}

TEST(TimeStampReaders, DigestFollowsTheReadingRules) {
    // Deeper descendants count, the first in document order wins.
    Doc nested("<ts:Digest" + kNs + "><w><ds:DigestMethod Algorithm=\"" + kSha1 +
               "\"/></w><x><ds:DigestValue>" + k20 + "</ds:DigestValue></x><ds:DigestValue>" +
               base64FromBytes(std::string(20, 'z')) + "</ds:DigestValue><ds:Transforms/></ts:Digest>");
    // In this fixture DigestMethod sits inside w, and two DigestValue elements follow. The first
    // in document order, inside x, is the one read; the direct child holding 20 'z' bytes comes
    // after it.
    Digest d;
    d.load(nested.root());
    EXPECT_EQ(d.getAlgorithm(), kSha1);
    EXPECT_EQ(d.getDigestValue(), k20);
    // The decoded bytes are 1 through 20, which shows that the first DigestValue was used and not
    // the 'z' one.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(d.getDigestBytes()[i], i + 1);
    // The Transforms element, even though it comes after both values, is still found and kept.
    ASSERT_NE(d.getTransforms(), nullptr);

    // Another method keeps its value as text only; its length is not judged.
    const std::string sha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
    // A 32-byte value under SHA-256 reads without failure, because the length check applies only
    // to SHA-1.
    Doc other("<ts:Digest" + kNs + ">" + digestXml(base64FromBytes(std::string(32, 'a')), sha256).substr(11));
    Digest o;
    o.load(other.root());
    EXPECT_EQ(o.getAlgorithm(), sha256);
    // A zero first byte shows the byte buffer was not filled from the 32 'a' bytes, since their
    // first byte would be 'a'.
    EXPECT_EQ(o.getDigestBytes()[0], 0);
    // This fixture has no Transforms element, so the pointer stays null.
    EXPECT_EQ(o.getTransforms(), nullptr);

    // The prefix plays no part; a DigestValue text keeps its blanks.
    Doc prefixes("<a:Digest xmlns:a=\"" + kTs + "\" xmlns:b=\"" + kDs + "\"><b:DigestMethod Algorithm=\"" + kSha1 +
                 "\"/><b:DigestValue> " + k20 + " </b:DigestValue></a:Digest>");
    Digest p;
    p.load(prefixes.root());
    // The blanks stay in the text. The load under SHA-1 did not throw, so the blanks did not stop
    // decoding to 20 bytes.
    EXPECT_EQ(p.getDigestValue(), " " + k20 + " ");
}

TEST(TimeStampReaders, InfoAccuracyOrderingAndStatusFields) {
    Doc full(InfoParts().xml());
    TimeStampInfo info;
    info.load(full.root());
    EXPECT_EQ(info.getPolicy(), "1.2.3");
    EXPECT_EQ(info.getSerialNumber(), "42");
    // The display format drops the .123 fraction of the fixture's CreationTime.
    EXPECT_EQ(formatDisplayTime(info.getCreationTime()), "2005-03-01 10:20:30");
    ASSERT_NE(info.getAccuracy(), nullptr);
    EXPECT_EQ(info.getAccuracy()->getSeconds(), 1);
    EXPECT_TRUE(info.getOrdering());
    EXPECT_EQ(info.getNonce(), "0123");

    // The comparison is exact: " true" with a leading blank, "yes", "0" and empty text all read as
    // false, while "true", "TRUE" and "1" read as true.
    struct OrderingCase {
        const char* text;
        bool ordering;
    } orderings[] = {{"true", true}, {"TRUE", true}, {"1", true}, {"yes", false},
                     {"0", false},   {" true", false}, {"", false}};
    for (const OrderingCase& c : orderings) {
        InfoParts parts;
        parts.rest = std::string("<ts:Ordering>") + c.text + "</ts:Ordering>";
        Doc doc(parts.xml());
        TimeStampInfo i;
        i.load(doc.root());
        EXPECT_EQ(i.getOrdering(), c.ordering) << c.text;
        // Here rest is only the Ordering element, so the absent Accuracy reads as a null pointer
        // and the absent Nonce as an empty string.
        EXPECT_EQ(i.getAccuracy(), nullptr);
        EXPECT_EQ(i.getNonce(), "");
    }

    // An empty serial number or nonce is no failure; -42 and 000123 pass.
    InfoParts empties;
    empties.serial = "<ts:SerialNumber/>";
    empties.rest = "<ts:Nonce></ts:Nonce>";
    Doc e(empties.xml());
    TimeStampInfo i;
    i.load(e.root());
    EXPECT_EQ(i.getSerialNumber(), "");
    // Accepts an optional leading minus, leading zeros and a 39-digit value beyond 64 bits. The
    // next loop shows it rejects a plus sign, a lone minus, empty text, a leading blank and a
    // decimal point.
    for (const char* text : {"-42", "000123", "123456789012345678901234567890123456789"})
        EXPECT_TRUE(tsxml::isDecimalInteger(text)) << text;
    for (const char* text : {"12AB", "+5", "-", "", " 1", "1.0"}) EXPECT_FALSE(tsxml::isDecimalInteger(text)) << text;

    // A time-zone offset is the date conversion's failure, not a reader message.
    InfoParts zone;
    zone.created = "<ts:CreationTime>2005-03-01T10:20:30+01:00</ts:CreationTime>";
    Doc z(zone.xml());
    // The +01:00 offset makes the date conversion throw std::out_of_range. load lets that
    // exception through rather than turning it into an XMLTimeStampException.
    EXPECT_THROW(TimeStampInfo().load(z.root()), std::out_of_range);

    // Attribute values read as leading integers: "12abc" gives 12, " 7" gives 7, and "-5" stays
    // negative. A value of "x" or a missing attribute gives 0, and ts:seconds is ignored because
    // only attributes in no namespace are read.
    struct AccuracyCase {
        std::string attributes;
        int32_t s, ms, us;
    } accuracies[] = {
        {"seconds=\"12abc\" milliseconds=\"-5\" microseconds=\" 7\"", 12, -5, 7},
        {"", 0, 0, 0},
        {"ts:seconds=\"3\" milliseconds=\"x\"", 0, 0, 0},
    };
    for (const AccuracyCase& c : accuracies) {
        Doc doc("<ts:Accuracy" + kNs + " " + c.attributes + "/>");
        Accuracy a;
        a.load(doc.root());
        EXPECT_EQ(a.getSeconds(), c.s) << c.attributes;
        EXPECT_EQ(a.getMilliseconds(), c.ms) << c.attributes;
        EXPECT_EQ(a.getMicroseconds(), c.us) << c.attributes;
    }

    // StatusText is found inside the x wrapper, so it too is looked up among descendants.
    // failureInfo is kept as its raw text.
    Doc status("<ts:StatusInfo" + kNs + " status=\"rejection\" failureInfo=\"badAlg\"><x><ts:StatusText>no</ts:StatusText>"
               "</x></ts:StatusInfo>");
    StatusInfo s;
    s.load(status.root());
    EXPECT_EQ(s.getStatus(), "rejection");
    EXPECT_EQ(s.getStatusText(), "no");
    EXPECT_EQ(s.getFailureInfo(), "badAlg");
}

TEST(TimeStampReaders, ResponseReadsTheFirstInfoAndKeepsTheSignature) {
    InfoParts first, second;
    first.rest = "<ts:Nonce>1</ts:Nonce>";
    second.rest = "<ts:Nonce>2</ts:Nonce>";
    // A second TimeStampInfo, with nonce 2, sits inside ds:Signature after the first one. The
    // response reader takes the first in document order, with nonce 1.
    Doc doc("<ts:TimeStampResponse" + kNs + "><ts:StatusInfo status=\"granted\"/>" + first.xml() +
            "<ds:Signature><ds:Object>" + second.xml() + "</ds:Object></ds:Signature></ts:TimeStampResponse>");
    TimeStampResponse r;
    r.load(doc.root());
    ASSERT_NE(r.getTimeStampInfo(), nullptr);
    EXPECT_EQ(r.getTimeStampInfo()->getNonce(), "1");
    ASSERT_NE(r.getSignature(), nullptr);
    EXPECT_TRUE(XMLString::equals(r.getSignature()->getLocalName(), u"Signature"));

    // The status comparison is case-sensitive: with "Granted", neither the Signature nor the
    // TimeStampInfo is read, even though both are present.
    Doc rejected("<ts:TimeStampResponse" + kNs + "><ts:StatusInfo status=\"Granted\"/><ds:Signature/>" + first.xml() +
                 "</ts:TimeStampResponse>");
    TimeStampResponse n;
    n.load(rejected.root());
    EXPECT_EQ(n.getTimeStampInfo(), nullptr);
    EXPECT_EQ(n.getSignature(), nullptr);
}

TEST(TimeStampWriters, ElementsAndMessages) {
    NewDocument d;
    // Zero is written as an attribute. The default-constructed Accuracy writes none, and the
    // negative seconds of Accuracy(-1, 5, 6) is left out while its other two fields are written.
    EXPECT_EQ(serialized(Accuracy(0, 0, 0).buildElement(d.doc)), "<ts:Accuracy xmlns:ts=\"" + kTs + "\" seconds=\"0\"/>");
    EXPECT_EQ(serialized(Accuracy().buildElement(d.doc)), "<ts:Accuracy xmlns:ts=\"" + kTs + "\"/>");
    EXPECT_EQ(serialized(Accuracy(-1, 5, 6).buildElement(d.doc)),
              "<ts:Accuracy xmlns:ts=\"" + kTs + "\" microseconds=\"6\" milliseconds=\"5\"/>");

    // The bytes 1 through 20, so the written DigestValue must equal k20.
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    TimeStampRequest request(bytes);
    DOMElement* written = request.buildElement(d.doc);
    // The operation's request: ts:Digest then ts:Nonce, no policy.
    request.setNonce("99");
    written = request.buildElement(d.doc);
    // The writer declares ds on each ds: element rather than once at the root, puts DigestMethod
    // before DigestValue, and writes no ts:Policy.
    EXPECT_EQ(serialized(written), "<ts:TimeStampRequest xmlns:ts=\"" + kTs + "\"><ts:Digest><ds:DigestMethod xmlns:ds=\"" +
                                       kDs + "\" Algorithm=\"" + kSha1 + "\"/><ds:DigestValue xmlns:ds=\"" + kDs +
                                       "\">" + k20 + "</ds:DigestValue></ts:Digest><ts:Nonce>99</ts:Nonce>"
                                       "</ts:TimeStampRequest>");
    DOMElement* digest = written->getFirstElementChild();
    // Only DigestMethod and DigestValue are written under ts:Digest; there is no Transforms
    // element.
    EXPECT_EQ(digest->getChildElementCount(), 2u);

    // What the writer produces the reader takes back.
    d.doc->getDocumentElement()->appendChild(written);
    TimeStampRequest back;
    // Reading back the written element gives the nonce and digest value that were set, and an
    // empty policy because none was written.
    back.load(written);
    EXPECT_EQ(back.getNonce(), "99");
    EXPECT_EQ(back.getDigest().getDigestValue(), k20);
    EXPECT_EQ(back.getPolicy(), "");

    StatusInfo status("granted");
    status.setStatusText("fine");
    EXPECT_EQ(serialized(status.buildElement(d.doc)),
              "<ts:StatusInfo xmlns:ts=\"" + kTs + "\" status=\"granted\"><ts:StatusText>fine</ts:StatusText></ts:StatusInfo>");
    // An empty status is still written, as status="". No StatusText element appears when none was
    // set.
    EXPECT_EQ(serialized(StatusInfo().buildElement(d.doc)), "<ts:StatusInfo xmlns:ts=\"" + kTs + "\" status=\"\"/>");

    Doc info(InfoParts().xml());
    TimeStampInfo read;
    read.load(info.root());
    // Round trip of the default InfoParts: CreationTime loses its .123 fraction, Ordering TRUE is
    // written as lowercase true, and ds is declared once on the TimeStampInfo root.
    EXPECT_EQ(serialized(read.buildElement(d.doc)),
              "<ts:TimeStampInfo xmlns:ts=\"" + kTs + "\" xmlns:ds=\"" + kDs + "\"><ts:Policy id=\"1.2.3\"/>" +
                  digestXml() + "<ts:SerialNumber>42</ts:SerialNumber><ts:CreationTime>2005-03-01T10:20:30Z"
                  "</ts:CreationTime><ts:Accuracy seconds=\"1\"/><ts:Ordering>true</ts:Ordering><ts:Nonce>0123"
                  "</ts:Nonce></ts:TimeStampInfo>");
}

TEST(TimeStampNonce, CryptographicDecimalOfAtLeast64Bits) {
    std::set<std::string> seen;
    size_t shortest = 100;
    for (int i = 0; i < 200; ++i) {
        std::string nonce = TimeStampRequest::randomNonceText();
        // Each nonce passes the same integer check the readers use and never starts with a minus.
        EXPECT_TRUE(tsxml::isDecimalInteger(nonce) && nonce[0] != '-') << nonce;
        shortest = std::min(shortest, nonce.size());
        seen.insert(nonce);
    }
    // All 200 draws are distinct.
    EXPECT_EQ(seen.size(), 200u);
    // 128 random bits: fewer than 20 digits (below 2^64) has odds of 2^-64.
    EXPECT_GE(shortest, 20u);
    unsigned char bytes[20] = {};
    TimeStampRequest request(bytes);
    // generateNonce both stores the nonce on the request and returns the same text.
    std::string nonce = request.generateNonce();
    EXPECT_EQ(request.getNonce(), nonce);
}

TEST(TimeStampException, MessageStaysTerminated) {
    std::string longText(150, 'm');
    XMLTimeStampException e(longText.c_str());
    // A 150-character message keeps only its first 98 characters and is still terminated.
    EXPECT_EQ(std::string(e.getMsg()), std::string(98, 'm'));
    XMLTimeStampException copy = e;
    // Copying the exception keeps that terminated 98-character text.
    EXPECT_EQ(std::strlen(copy.getMsg()), 98u);
    EXPECT_STREQ(XMLTimeStampException("Namespace wrong").getMsg(), "Namespace wrong");
}

TEST(SignedTimeStampInfo, OnlyWhatAReferenceOfTheSignatureReaches) {
    const std::string c14n = "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
                             "</ds:Transforms>";
    const std::string base64 = "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/>"
                               "</ds:Transforms>";
    InfoParts signedParts, otherParts;
    signedParts.rest = "<ts:Nonce>1</ts:Nonce>";
    otherParts.rest = "<ts:Nonce>2</ts:Nonce>";
    // The two infos are told apart by nonce: 1 for the one inside object o, and 2 for the copy in
    // object f or outside the Signature.
    const std::string info = signedParts.xml(), other = otherParts.xml();
    // Objects: "o" holds a wrapper "w" around the information, "n" a note.
    auto token = [&](const std::string& references, const std::string& outside = "") {
        return "<doc" + kNs + ">" + outside + "<ds:Signature><ds:SignedInfo>" + references +
               "</ds:SignedInfo><ds:Object Id=\"f\">" + other + "</ds:Object><ds:Object Id=\"o\"><w Id=\"w\">" + info +
               "</w></ds:Object><ds:Object Id=\"n\"><note/></ds:Object></ds:Signature></doc>";
    };
    // An empty DigestMethod is enough here, because finding the info does not compute any digest.
    auto reference = [](const std::string& uri, const std::string& transforms = "") {
        return "<ds:Reference URI=\"" + uri + "\">" + transforms + "<ds:DigestMethod/></ds:Reference>";
    };
    struct Case {
        const char* what;
        std::string xml;
        const char* nonce;  // of the information found; null: none
    } cases[] = {
        {"the object", token(reference("#o")), "1"},
        {"an element inside it", token(reference("#w", c14n)), "1"},
        {"first reference that reaches one", token(reference("#n") + reference("#o")), "1"},
        {"no reference", token(""), nullptr},
        {"another object only", token(reference("#n")), nullptr},
        {"a transform other than canonicalisation", token(reference("#o", base64)), nullptr},
        {"the whole document", token(reference("")), nullptr},
        {"an Id that names nothing", token(reference("#missing")), nullptr},
        {"an element outside the signature", token(reference("#x"), "<x Id=\"x\">" + other + "</x>"), nullptr},
    };
    for (const Case& c : cases) {
        Doc doc(c.xml);
        // The Signature is a direct child of doc and is found by namespace and local name.
        DOMElement* signature = tsxml::findChild(doc.root(), kDsigNamespace, u"Signature");
        // In these cases the References are followed in order. The first one that points by Id to
        // an element inside this Signature, with no transform or only exclusive canonicalisation,
        // yields the TimeStampInfo within that element. An empty URI, an unknown Id, a base64
        // transform or a target outside the Signature yields null.
        DOMElement* found = signedTimeStampInfo(signature);
        if (!c.nonce) {
            EXPECT_EQ(found, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.what;
        TimeStampInfo read;
        read.load(found);
        EXPECT_EQ(read.getNonce(), c.nonce) << c.what;
    }
}
