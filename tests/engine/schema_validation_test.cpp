/*
 * Checks that schemas stored in the program and chosen by resource id validate parsed documents
 * without fetching anything from outside. A signature document is checked against one schema, and
 * an encryption document against a second one that imports the first, so both ids must be given.
 * Each call builds a fresh parser, so no grammar loaded for one case is left over for the next.
 * Invalid documents fail with code -7 and the parser's located message.
 */
#include <gtest/gtest.h>

#include <xercesc/parsers/XercesDOMParser.hpp>

#include "signer/engine/schema_validation.h"
#include "signer/engine/xml_io.h"

using namespace veldoran;

namespace {

const std::string kSignedInfo =
    "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm='http://www.w3.org/TR/2001/REC-xml-c14n-20010315'/>"
    "<ds:SignatureMethod Algorithm='http://www.w3.org/2000/09/xmldsig#hmac-sha1'/>"
    "<ds:Reference URI='#data'><ds:DigestMethod Algorithm='http://www.w3.org/2000/09/xmldsig#sha1'/>"
    "<ds:DigestValue>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</ds:DigestValue></ds:Reference></ds:SignedInfo>";
const std::string kValue = "<ds:SignatureValue>AAAA</ds:SignatureValue>";

// Wraps the body in a ds:Signature root that binds the ds prefix and adds the inline-input prefix.
std::string signature(const std::string& body) {
    return "XML:<ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>" + body + "</ds:Signature>";
}

struct Outcome {
    bool ok;
    int16_t error;
    std::string message;
};

// If enabling validation fails, its error is returned and nothing is parsed. Otherwise the parse
// result and whatever the record then holds are returned.
Outcome validate(const std::string& doc, std::initializer_list<int> ids) {
    xercesc::XercesDOMParser parser;
    ResultRecord r = newResultRecord();
    if (!enableEmbeddedSchemaValidation(parser, ids, r)) return {false, r.error, r.errorMessage};
    bool ok = parseXmlInput(parser, doc.c_str(), r);
    return {ok, r.error, r.errorMessage};
}

}  // namespace

TEST(SchemaValidation, AcceptsValidAndRejectsMisplacedElementsOffline) {
    struct Case { const char* name; std::string doc; bool ok; } cases[] = {
        {"valid", signature(kSignedInfo + kValue), true},
        {"SignatureValue before SignedInfo", signature(kValue + kSignedInfo), false},
        {"unknown element", signature(kSignedInfo + kValue + "<ds:Bogus/>"), false},
        {"SignedInfo missing", signature(kValue), false},
    };
    for (const Case& c : cases) {
        // Each order or content fault in the rows breaks the schema's sequence: wrong order, an
        // undeclared element, or a required element that is missing.
        Outcome o = validate(c.doc, {505});
        EXPECT_EQ(o.ok, c.ok) << c.name << ": " << o.message;
        if (!c.ok) {
            EXPECT_EQ(o.error, -7) << c.name;
            // Inline input is reported under a fixed file name, so the message starts with that
            // name and not with a path.
            EXPECT_EQ(o.message.rfind("Error at file Veldoran", 0), 0u) << o.message;
        }
    }
}

TEST(SchemaValidation, EncryptionSchemaImportsTheEmbeddedSignatureSchema) {
    const std::string encrypted =
        "XML:<xenc:EncryptedData xmlns:xenc='http://www.w3.org/2001/04/xmlenc#' "
        "xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
        "<xenc:EncryptionMethod Algorithm='http://www.w3.org/2001/04/xmlenc#tripledes-cbc'/>"
        "<ds:KeyInfo><ds:KeyName>k</ds:KeyName></ds:KeyInfo>"
        "<xenc:CipherData><xenc:CipherValue>AAAA</xenc:CipherValue></xenc:CipherData></xenc:EncryptedData>";
    // validate runs a second time only to build the failure message.
    EXPECT_TRUE(validate(encrypted, {505, 506}).ok) << validate(encrypted, {505, 506}).message;
    std::string misplaced = encrypted;
    // A replace of length 0 inserts, so an empty CipherData now comes before KeyInfo, which the
    // imported schema's order refuses.
    misplaced.replace(misplaced.find("<ds:KeyInfo>"), 0, "<xenc:CipherData/>");
    EXPECT_FALSE(validate(misplaced, {505, 506}).ok);
}
