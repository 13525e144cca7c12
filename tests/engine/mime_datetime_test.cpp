/*
 * Checks three engine helpers against fixed tables: the lookup of a MIME type from a file name,
 * the conversion of XML dateTime text to a date value and back to display and XML forms, and the
 * search for time-stamp elements in a DOM tree. Each table row passes its input as the failure
 * label, so a failing row names itself. The element search runs on a parsed document with
 * look-alike elements in other namespaces, and on a built chain 300000 elements deep, where it
 * must still find the element and stay inside the subtree it was given.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <xercesc/parsers/XercesDOMParser.hpp>

#include "signer/engine/datetime.h"
#include "signer/engine/dsig_support.h"
#include "signer/engine/mime.h"
#include "signer/engine/xml_io.h"

using namespace veldoran;

// The type comes from the text after the last dot, matched without regard to case. A name with no
// dot is taken whole, so "ZIP" finds the zip type. A dot inside a directory, as in
// "/home/a.b/readme", gives "b/readme", which is unknown. "name." gives an empty extension.
TEST(MimeTypes, ByExtension) {
    // Keys are matched exactly as the table holds them: "pio" gives the cpio type while "cpio"
    // itself is unknown.
    struct Case { const char* name; const char* type; } cases[] = {
        {"report.PDF", "application/pdf"}, {"photo.Jpeg", "image/jpeg"}, {"ZIP", "application/zip"},
        {"README", "Unknown"}, {"/home/a.b/readme", "Unknown"}, {"name.", "Unknown"},
        {"x.pio", "application/x-cpio"}, {"x.cpio", "Unknown"}, {"doc.xml", "text/xml"},
        {"part.STEP", "application/STEP"}, {"a.stl", "application/SLA"}, {"s.tsi", "audio/TSP-audio"},
        {"a.zip", "application/zip"}, {"a.ai", "application/postscript"},
    };
    for (const Case& c : cases) EXPECT_EQ(getMimeType(c.name), c.type) << c.name;
}

TEST(DateTime, XmlDateTimeConversions) {
    // Columns: the input; formatDisplayTime with one space; formatXmlDateTime, which drops any
    // fraction without rounding (23:59:59.9 stays 59); and xmlDateTimeToDisplay, which joins the
    // date and time with two spaces.
    struct Case { const char* in; const char* display; const char* xml; const char* shown; } cases[] = {
        {"2005-03-01T10:20:30.123Z", "2005-03-01 10:20:30", "2005-03-01T10:20:30Z", "2005-03-01  10:20:30"},
        {"2005-03-01T10:20:30Z", "2005-03-01 10:20:30", "2005-03-01T10:20:30Z", "2005-03-01  10:20:30"},
        {"1899-12-30T00:00:00Z", "1899-12-30 00:00:00", "1899-12-30T00:00:00Z", "1899-12-30  00:00:00"},
        {"2040-02-29T23:59:59.9Z", "2040-02-29 23:59:59", "2040-02-29T23:59:59Z", "2040-02-29  23:59:59"},
        {"1850-06-15T06:00:00Z", "1850-06-15 06:00:00", "1850-06-15T06:00:00Z", "1850-06-15  06:00:00"},
    };
    for (const Case& c : cases) {
        DateTimeValue v = parseXmlDateTime(c.in);
        EXPECT_EQ(v.status, DateTimeValue::valid) << c.in;
        EXPECT_EQ(formatDisplayTime(v), c.display) << c.in;
        EXPECT_EQ(formatXmlDateTime(v), c.xml) << c.in;
        EXPECT_EQ(xmlDateTimeToDisplay(c.in), c.shown) << c.in;
    }
    // 2005-03-01 is 38412 days after 1899-12-30: 2 days to 1900-01-01, 38351 more to 2005-01-01
    // (105 years, 26 of them leap), then 59 for January and February. Noon adds the half day.
    EXPECT_DOUBLE_EQ(parseXmlDateTime("2005-03-01T12:00:00Z").date, 38412.5);
}

// Text with no T separator or no trailing Z throws std::out_of_range and gives no invalid value.
// Text that has both but holds no real date parses to the invalid status instead.
TEST(DateTime, FailuresAndUnusableValues) {
    EXPECT_THROW(parseXmlDateTime("2005-03-01T10:20:30.1+01:00"), std::out_of_range);
    EXPECT_THROW(parseXmlDateTime("2005-03-01 10:20:30.1Z"), std::out_of_range);
    EXPECT_THROW(xmlDateTimeToDisplay("2005-03-01T10:20:30"), std::out_of_range);
    DateTimeValue bad = parseXmlDateTime("xTZ");
    EXPECT_EQ(bad.status, DateTimeValue::invalid);
    EXPECT_EQ(formatDisplayTime(bad), "");
    // February 30 gets past the separator checks and is only refused as a date, so it comes back
    // invalid and nothing is thrown.
    EXPECT_EQ(parseXmlDateTime("2005-02-30T10:00:00Z").status, DateTimeValue::invalid);
    EXPECT_EQ(formatDisplayTime(DateTimeValue{}), "");  // null
    // The display conversion only splits at T and Z and checks nothing: the date part "x", an
    // empty time and the two-space joint give "x  ".
    EXPECT_EQ(xmlDateTimeToDisplay("xTZ"), "x  ");
}

// Only elements in the time-stamp namespace match. The unprefixed and "urn:other" CreationTime
// elements are skipped, and the search goes depth first in document order, past the comment, so
// the element nested in x/ts:Info wins over the later sibling.
TEST(DateTime, FindTimeStampElement) {
    const std::string ns = "http://www.entrust.com/schemas/timestamp-protocol-20020207";
    std::string doc = "XML:<r xmlns:ts='" + ns + "'><CreationTime>plain</CreationTime>"
                      "<o:CreationTime xmlns:o='urn:other'>other</o:CreationTime>"
                      "<x><!-- c --><ts:Info><ts:CreationTime>first</ts:CreationTime></ts:Info></x>"
                      "<ts:CreationTime>second</ts:CreationTime></r>";
    xercesc::XercesDOMParser parser;
    ResultRecord r = newResultRecord();
    // The "XML:" prefix marks the rest of the string as the document text itself.
    ASSERT_TRUE(parseXmlInput(parser, doc.c_str(), r));
    xercesc::DOMNode* root = parser.getDocument();
    xercesc::DOMNode* hit = findTimeStampElement(root, "CreationTime");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(toAnsi(hit->getTextContent()), "first");
    // The starting node is tested before its descendants.
    EXPECT_EQ(findTimeStampElement(hit, "CreationTime"), hit);  // the node itself
    // Local names are compared with case.
    EXPECT_EQ(findTimeStampElement(root, "creationtime"), nullptr);
    EXPECT_NE(findTimeStampElement(root, "Info"), nullptr);
    // The document's first child is the unqualified r element, which has no time-stamp local name.
    EXPECT_EQ(timeStampLocalName(root->getFirstChild()), nullptr);
}

TEST(DateTime, FindTimeStampElementStaysInItsSubtreeAtAnyDepth) {
    const char16_t ns[] = u"http://www.entrust.com/schemas/timestamp-protocol-20020207";
    xercesc::DOMImplementation* impl = xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core");
    xercesc::DOMDocument* document = impl->createDocument(nullptr, u"r", nullptr);
    xercesc::DOMElement* root = document->getDocumentElement();
    xercesc::DOMElement* branch = document->createElement(u"branch");
    root->appendChild(branch);
    root->appendChild(document->createElementNS(ns, u"ts:Policy"));  // beside the branch, not in it
    xercesc::DOMElement* bottom = branch;
    // Builds a single chain of 300000 unqualified elements under branch, so the only match for
    // CreationTime sits at the very bottom.
    for (int i = 0; i < 300000; ++i) bottom = static_cast<xercesc::DOMElement*>(bottom->appendChild(document->createElement(u"a")));
    xercesc::DOMNode* deepest = bottom->appendChild(document->createElementNS(ns, u"ts:CreationTime"));

    EXPECT_EQ(findTimeStampElement(root, "CreationTime"), deepest);
    // Searching from branch never climbs to its sibling ts:Policy, which a search from root does
    // find.
    EXPECT_EQ(findTimeStampElement(branch, "Policy"), nullptr);
    EXPECT_NE(findTimeStampElement(root, "Policy"), nullptr);
    EXPECT_EQ(findDSIGNode(branch, u"Object"), nullptr);
    // The document comes from the DOM implementation rather than a parser, so the test owns it and
    // must release it.
    document->release();
}
