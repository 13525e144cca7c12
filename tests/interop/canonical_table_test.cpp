// Canonical forms of every road (SignedInfo, whole documents, Ids, XPointers,
// XPath, XPath Filter 2.0, chains ending in each canonicalisation) judged by
// xmlsec1 both ways: a template signed by xmlsec1 verifies here, the same
// template signed here verifies there and here, one changed token fails
// either way, and signing leaves the markup outside the signature as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/verify_call.h"

using namespace testsupport;

namespace {

const std::string kKey = "interop secret";
const std::string kC14n10 = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
const std::string kC14n10Comments = kC14n10 + "#WithComments";
const std::string kC14n11 = "http://www.w3.org/2006/12/xml-c14n11";
const std::string kExclusive = "http://www.w3.org/2001/10/xml-exc-c14n#";
const std::string kExclusiveComments = kExclusive + "WithComments";
const std::string kEnveloped = "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";

std::string inclusiveNamespaces(const std::string& prefixes) {
    return "<ec:InclusiveNamespaces xmlns:ec=\"" + kExclusive + "\" PrefixList=\"" + prefixes + "\"/>";
}

std::string canonicalTransform(const std::string& method, const std::string& prefixes = "") {
    if (prefixes.empty()) return "<ds:Transform Algorithm=\"" + method + "\"/>";
    return "<ds:Transform Algorithm=\"" + method + "\">" + inclusiveNamespaces(prefixes) + "</ds:Transform>";
}

std::string xpath(const std::string& expression) {
    return "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><ds:XPath>" + expression +
           "</ds:XPath></ds:Transform>";
}

std::string filter(const std::string& kind, const std::string& expression) {
    return "<ds:Transform Algorithm=\"http://www.w3.org/2002/06/xmldsig-filter2\">"
           "<f:XPath xmlns:f=\"http://www.w3.org/2002/06/xmldsig-filter2\" Filter=\"" + kind + "\">" + expression +
           "</f:XPath></ds:Transform>";
}

const std::string kBase64Transform = "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/>";

struct Row {
    std::string what;
    std::string document;  // "@SIG@" marks where the signature goes
    std::string uri;
    std::string transforms;
    std::string method = kC14n10;  // SignedInfo's
    std::string methodPrefixes;    // its exclusive PrefixList; none when empty
    std::string idElement;         // xmlsec1's name of the element whose Id the reference names
    std::string token = "TOKEN";   // signed content to change
};

std::string signatureTemplate(const Row& row) {
    return "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
           "<ds:CanonicalizationMethod Algorithm=\"" + row.method + "\">" +
           (row.methodPrefixes.empty() ? "" : inclusiveNamespaces(row.methodPrefixes)) +
           "</ds:CanonicalizationMethod>"
           "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#hmac-sha256\"/>"
           "<ds:Reference URI=\"" + row.uri + "\">" +
           (row.transforms.empty() ? "" : "<ds:Transforms>" + row.transforms + "</ds:Transforms>") +
           "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
           "<ds:DigestValue>AAAA</ds:DigestValue></ds:Reference></ds:SignedInfo>"
           "<ds:SignatureValue>AAAA</ds:SignatureValue></ds:Signature>";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string withoutDeclaration(const std::string& xml) {
    return xml.compare(0, 5, "<?xml") == 0 ? xml.substr(xml.find("?>") + 2) : xml;
}

// Attributes of each start tag in one order: a serialiser need not keep theirs.
std::string sortedAttributes(const std::string& xml) {
    std::string out;
    size_t i = 0;
    while (i < xml.size()) {
        const size_t open = xml.find('<', i);
        if (open == std::string::npos || open + 1 >= xml.size() || !std::isalpha(static_cast<unsigned char>(xml[open + 1]))) {
            const size_t to = open == std::string::npos ? xml.size() : open + 1;
            out.append(xml, i, to - i);
            i = to;
            continue;
        }
        out.append(xml, i, open - i);
        size_t end = open;
        char quote = 0;
        while (end < xml.size() && (quote || (xml[end] != '>'))) {
            if (quote && xml[end] == quote) quote = 0;
            else if (!quote && (xml[end] == '"' || xml[end] == '\'')) quote = xml[end];
            ++end;
        }
        const bool empty = end > open && xml[end - 1] == '/';
        std::string tag = xml.substr(open + 1, end - open - 1 - (empty ? 1 : 0));
        std::vector<std::string> parts;
        size_t at = 0;
        for (size_t j = 0; j <= tag.size(); ++j) {
            if (j < tag.size() && tag[j] == '"') j = tag.find('"', j + 1);
            if (j >= tag.size() || tag[j] == ' ') {
                if (j > at) parts.push_back(tag.substr(at, j - at));
                at = j + 1;
            }
        }
        if (!parts.empty()) std::sort(parts.begin() + 1, parts.end());
        out += '<';
        for (size_t j = 0; j < parts.size(); ++j) out += (j ? " " : "") + parts[j];
        out += empty ? "/>" : ">";
        i = end + 1;
    }
    return out;
}

// The document without its signature element and without line breaks
// between top-level nodes, which serialisers add or leave out.
std::string outsideSignature(const std::string& xml) {
    std::string out = withoutDeclaration(xml);
    const size_t from = out.find("<ds:Signature"), to = out.find("</ds:Signature>");
    if (from != std::string::npos && to != std::string::npos) out.erase(from, to + 15 - from);
    const size_t first = out.find('<');
    std::string trimmed;
    for (size_t i = first == std::string::npos ? 0 : first; i < out.size(); ++i) {
        if (out[i] == '\n' && (i + 1 == out.size() || out[i + 1] == '<') && i > 0 && out[i - 1] == '>') continue;
        trimmed += out[i];
    }
    return sortedAttributes(trimmed);
}

class CanonicalTable : public ::testing::Test {
protected:
    void SetUp() override { writeFile(dir.file("key.bin"), kKey); }

    std::string idOption(const Row& row) const {
        return row.idElement.empty() ? "" : " --id-attr:Id '" + row.idElement + "'";
    }

    // 0 when xmlsec1 verifies `xml`; its output otherwise.
    int xmlsecVerify(const Row& row, const std::string& xml, std::string* output) const {
        writeFile(dir.file("ours.xml"), xml);
        return runCommand("cd '" + dir.path() + "' && xmlsec1 --verify --hmackey key.bin" + idOption(row) +
                              " ours.xml",
                          output);
    }

    // Both ways round; true when every judgement agreed.
    bool agrees(const Row& row) {
        SCOPED_TRACE(row.what);
        const std::string templ = replaced(row.document, "@SIG@", signatureTemplate(row));
        bool ok = true;
        auto expect = [&](bool condition, const std::string& what, const std::string& detail) {
            if (condition) return;
            ok = false;
            ADD_FAILURE() << what << "\n" << detail << "\ntemplate: " << templ;
        };

        // xmlsec1 signs, we verify.
        writeFile(dir.file("template.xml"), templ);
        std::string output;
        const int made = runCommand("cd '" + dir.path() + "' && xmlsec1 --sign --hmackey key.bin" + idOption(row) +
                                        " --output theirs.xml template.xml",
                                    &output);
        expect(made == 0, "xmlsec1 cannot sign the template", output);
        if (made == 0) {
            const std::string theirs = withoutDeclaration(readFile(dir.file("theirs.xml")));
            VerifyCall::Outcome good = VerifyCall{"XML:" + theirs, 0, kKey}.run();
            expect(good.error == 1, "xmlsec1's signature refused here: " + good.message, theirs);
            VerifyCall::Outcome changed =
                VerifyCall{"XML:" + replaced(theirs, row.token, "TOKEn"), 0, kKey}.run();
            expect(changed.error == -12, "xmlsec1's signature with a changed token: " + changed.message, theirs);
        }

        // We sign the same template, xmlsec1 and we verify.
        SignCall call;
        call.files = "XML:" + templ;
        call.outputType = OT_SIGN_TEMPLATE;
        call.password = kKey;
        SignCall::Outcome o = call.run();
        expect(o.error == 1, "signing here failed: " + o.message, "");
        if (o.error != 1) return ok;
        const std::string ours = withoutDeclaration(o.xml);
        expect(xmlsecVerify(row, ours, &output) == 0, "xmlsec1 refuses our signature", output + ours);
        expect(xmlsecVerify(row, replaced(ours, row.token, "TOKEn"), &output) != 0,
               "xmlsec1 accepts our signature with a changed token", ours);
        VerifyCall::Outcome again = VerifyCall{"XML:" + ours, 0, kKey}.run();
        expect(again.error == 1, "our own signature refused here: " + again.message, ours);
        expect(outsideSignature(ours) == outsideSignature(templ), "signing changed the markup outside the signature",
               ours);
        return ok;
    }

    TempDir dir;
};

// Each a fault once seen, cut down to what shows it.
const Row kRows[] = {
    {"exclusive SignedInfo keeps a listed prefix", "<r xmlns:p=\"urn:p\"><d Id=\"d\">TOKEN</d>@SIG@</r>", "#d", "",
     kExclusive, "p", "d"},
    {"exclusive SignedInfo keeps the listed default namespace",
     "<r xmlns=\"urn:d\"><d Id=\"d\">TOKEN</d>@SIG@</r>", "#d", "", kExclusive, "#default", "urn:d:d"},
    {"exclusive SignedInfo with a list, under an exclusive reference",
     "<r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><d Id=\"d\">TOKEN</d>@SIG@</r>", "#d",
     canonicalTransform(kExclusive, "q"), kExclusive, "p q", "d"},
    {"attribute namespaces that begin alike, by XPointer",
     "<r xmlns:abc=\"urn:a\" xmlns:r2=\"urn:a2\"><d Id=\"d\" abc:n2=\"1\" r2:v=\"2\">TOKEN</d>@SIG@</r>",
     "#xpointer(id('d'))", "", kC14n10, "", "d"},
    {"attribute namespaces one of which ends in a slash, by XPath",
     "<r xmlns:s=\"http://ex.org/n/\" xmlns:n=\"http://ex.org/n\"><d s:a=\"1\" n:b=\"2\">TOKEN</d>@SIG@</r>", "",
     xpath("not(ancestor-or-self::ds:Signature)"), kC14n10, "", ""},
    {"attribute namespaces that begin alike, by XPath Filter 2.0",
     "<r xmlns:abc=\"urn:a\" xmlns:r2=\"urn:a2\"><d abc:n2=\"1\" r2:v=\"2\">TOKEN</d>@SIG@</r>", "",
     filter("subtract", "//ds:Signature"), kC14n10, "", ""},
    {"attribute namespaces that begin alike, exclusive",
     "<r xmlns:abc=\"urn:a\" xmlns:r2=\"urn:a2\"><d Id=\"d\" abc:n2=\"1\" r2:v=\"2\">TOKEN</d>@SIG@</r>", "#d",
     canonicalTransform(kExclusive), kC14n10, "", "d"},
};

}  // namespace

TEST_F(CanonicalTable, EachFaultOnceSeenAgreesWithXmlsecBothWays) {
    for (const Row& row : kRows) agrees(row);
}
