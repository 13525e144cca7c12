// Canonical forms of every road (SignedInfo, whole documents, Ids, XPointers,
// XPath, XPath Filter 2.0, chains ending in each canonicalisation) judged by
// xmlsec1 both ways: a template signed by xmlsec1 verifies here, the same
// template signed here verifies there and here, one changed token fails
// either way, and signing leaves the markup outside the signature as it was.
// Hand-made rows hold the subtle cases; a generator with a fixed seed makes
// the rest. VELDORAN_CANONICAL_CASES=N runs N generated cases instead of
// the CI share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/sign_call.h"
#include "tests/support/test_home.h"
#include "tests/support/transform_xml.h"
#include "tests/support/verify_call.h"

using namespace testsupport;

namespace {

// The same HMAC key serves as xmlsec1's key.bin and as our password.
const std::string kKey = "interop secret";
const std::string kC14n10 = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
// The comment variants differ by suffix: c14n 1.0 gains "#WithComments", while kExclusive already
// ends in "#" and gains only "WithComments".
const std::string kC14n10Comments = kC14n10 + "#WithComments";
const std::string kC14n11 = "http://www.w3.org/2006/12/xml-c14n11";
const std::string kExclusive = "http://www.w3.org/2001/10/xml-exc-c14n#";
const std::string kExclusiveComments = kExclusive + "WithComments";
// Uses the ds prefix, which the signature template declares on ds:Signature, so every transform
// string is valid only inside that template.
const std::string kEnveloped = "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";

// PrefixList is space-separated, and "#default" stands for the default namespace. The element
// declares its own ec prefix, so it needs nothing from its context.
std::string inclusiveNamespaces(const std::string& prefixes) {
    return "<ec:InclusiveNamespaces xmlns:ec=\"" + kExclusive + "\" PrefixList=\"" + prefixes + "\"/>";
}

// Empty prefixes give a self-closed Transform; otherwise the InclusiveNamespaces element goes
// inside it. For example, (kExclusive, "p q") lists p and q.
std::string canonicalTransform(const std::string& method, const std::string& prefixes = "") {
    if (prefixes.empty()) return "<ds:Transform Algorithm=\"" + method + "\"/>";
    return "<ds:Transform Algorithm=\"" + method + "\">" + inclusiveNamespaces(prefixes) + "</ds:Transform>";
}

const std::string kBase64Transform = "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#base64\"/>";

// One case judged both ways. Only the first occurrence of token in a text is changed to changed.
struct Row {
    std::string what;
    std::string document;  // "@SIG@" marks where the signature goes
    std::string uri;
    std::string transforms;
    std::string method = kC14n10;  // SignedInfo's
    std::string methodPrefixes;    // its exclusive PrefixList; none when empty
    std::string idElement;         // xmlsec1's name of the element whose Id the reference names
    std::string token = "TOKEN";   // signed content to change
    std::string changed = "TOKEn";  // what it becomes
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

// Changes only the first occurrence and returns the text unchanged when from is absent. For
// example, replaced("a TOKEN TOKEN", "TOKEN", "TOKEn") gives "a TOKEn TOKEN".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Drops a leading <?xml ...?> up to and including its ?>, keeping whatever follows, such as a line
// break; text without one at offset 0 is returned whole.
std::string withoutDeclaration(const std::string& xml) {
    return xml.compare(0, 5, "<?xml") == 0 ? xml.substr(xml.find("?>") + 2) : xml;
}

// Start tags with their attributes in one order: a writer need not keep
// theirs. Any declaration added or lost still shows.
std::string normalisedTags(const std::string& xml) {
    // For example, <a y="1" x="2"/> becomes <a x="2" y="1"/>. Text, end tags, comments and
    // instructions pass through unchanged.
    std::string out;
    size_t i = 0;
    while (i < xml.size()) {
        const size_t lt = xml.find('<', i);
        if (lt == std::string::npos) {
            out.append(xml, i, std::string::npos);
            break;
        }
        out.append(xml, i, lt - i);
        // Only a letter after < starts a start tag. For </, <!-- or <? just the < is copied, and
        // the rest flows through as text on later rounds.
        if (lt + 1 >= xml.size() || !std::isalpha(static_cast<unsigned char>(xml[lt + 1]))) {
            out += '<';
            i = lt + 1;
            continue;
        }
        size_t end = lt;
        // Scans to the first > outside a quoted value, tracking either kind of quote, so a >
        // inside an attribute value does not end the tag.
        for (char quote = 0; end < xml.size() && (quote || xml[end] != '>'); ++end) {
            if (quote && xml[end] == quote) quote = 0;
            else if (!quote && (xml[end] == '"' || xml[end] == '\'')) quote = xml[end];
        }
        // A / right before > marks an empty-element tag; the / is left out of tag and written back
        // as />.
        const bool empty = xml[end - 1] == '/';
        const std::string tag = xml.substr(lt + 1, end - lt - 1 - (empty ? 1 : 0));
        std::vector<std::string> parts;
        // Splits at single spaces and jumps over double-quoted values, so spaces inside them stay;
        // the round with j == tag.size() flushes the last part.
        for (size_t j = 0, at = 0; j <= tag.size(); ++j) {
            if (j < tag.size() && tag[j] == '"') j = tag.find('"', j + 1);
            if (j >= tag.size() || tag[j] == ' ') {
                if (j > at) parts.push_back(tag.substr(at, j - at));
                at = j + 1;
            }
        }
        // parts[0] is the element name and stays first; parts is never empty, because the tag
        // starts with a letter.
        std::sort(parts.begin() + 1, parts.end());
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
    // For example, <r>\n<a/><ds:Signature>...</ds:Signature>\n</r> becomes <r><a/></r> once the
    // signature and the line breaks between tags are gone.
    std::string out = withoutDeclaration(xml);
    const size_t from = out.find("<ds:Signature"), to = out.find("</ds:Signature>");
    // Only the first ds-prefixed signature is cut, from <ds:Signature through the 15 characters of
    // </ds:Signature>.
    if (from != std::string::npos && to != std::string::npos) out.erase(from, to + 15 - from);
    const size_t first = out.find('<');
    std::string trimmed;
    // Starts at the first <, so whitespace before the root, such as a line break left after a
    // removed declaration, is dropped.
    for (size_t i = first == std::string::npos ? 0 : first; i < out.size(); ++i) {
        // A line break is dropped only when it lies between > and <, or comes last after >; line
        // breaks inside text are kept.
        if (out[i] == '\n' && (i + 1 == out.size() || out[i + 1] == '<') && i > 0 && out[i - 1] == '>') continue;
        trimmed += out[i];
    }
    return normalisedTags(trimmed);
}

class CanonicalTable : public ::testing::Test {
protected:
    void SetUp() override { writeFile(dir.file("key.bin"), kKey); }

    // The name is single-quoted because xmlsec1's names can hold colons, as in urn:d:d. An empty
    // idElement adds no option, as for rows reached by XPath or xml:id.
    std::string idOption(const Row& row) const {
        return row.idElement.empty() ? "" : " --id-attr:Id '" + row.idElement + "'";
    }

    // 0 when xmlsec1 verifies `xml`; its output otherwise.
    int xmlsecVerify(const Row& row, const std::string& xml, std::string* output) const {
        // Writes to ours.xml, so each call replaces the file from the one before.
        writeFile(dir.file("ours.xml"), xml);
        return runCommand("cd '" + dir.path() + "' && xmlsec1 --verify --hmackey key.bin" + idOption(row) +
                              " ours.xml",
                          output);
    }

    // Both ways round; true when every judgement agreed.
    bool agrees(const Row& row) {
        // Failures go through ADD_FAILURE rather than ASSERT, so both directions run even when one
        // of them fails.
        SCOPED_TRACE(row.what);
        const std::string templ = replaced(row.document, "@SIG@", signatureTemplate(row));
        bool ok = true;
        // Records a failure and clears ok but never returns early, so every later judgement still
        // runs; the template is added to each message.
        auto expect = [&](bool condition, const std::string& what, const std::string& detail) {
            if (condition) return;
            ok = false;
            ADD_FAILURE() << what << "\n" << detail << "\ntemplate: " << templ;
        };

        // xmlsec1 signs, we verify.
        writeFile(dir.file("template.xml"), templ);
        std::string output;
        // xmlsec1 fills the template into theirs.xml; idOption registers Id on the row's element
        // so that references such as #d resolve.
        const int made = runCommand("cd '" + dir.path() + "' && xmlsec1 --sign --hmackey key.bin" + idOption(row) +
                                        " --output theirs.xml template.xml",
                                    &output);
        expect(made == 0, "xmlsec1 cannot sign the template", output);
        if (made == 0) {
            const std::string theirs = withoutDeclaration(readFile(dir.file("theirs.xml")));
            // Flags 0: no skip flags are set.
            VerifyCall::Outcome good = VerifyCall{"XML:" + theirs, 0, kKey}.run();
            expect(good.error == 1, "xmlsec1's signature refused here: " + good.message, theirs);
            VerifyCall::Outcome changed =
                VerifyCall{"XML:" + replaced(theirs, row.token, row.changed), 0, kKey}.run();
            // Changing the first occurrence of the token must give -12 here.
            expect(changed.error == -12, "xmlsec1's signature with a changed token: " + changed.message, theirs);
        }

        // We sign the same template, xmlsec1 and we verify.
        SignCall call;
        call.files = "XML:" + templ;
        // OT_SIGN_TEMPLATE signs the signature element already in the document, so both sides sign
        // the same template.
        call.outputType = OT_SIGN_TEMPLATE;
        call.password = kKey;
        SignCall::Outcome o = call.run();
        expect(o.error == 1, "signing here failed: " + o.message, "");
        // None of the remaining checks can run without our signed text; ok already holds the
        // failure.
        if (o.error != 1) return ok;
        const std::string ours = withoutDeclaration(o.xml);
        // output is reused; on failure it holds xmlsec1's report for this run.
        expect(xmlsecVerify(row, ours, &output) == 0, "xmlsec1 refuses our signature", output + ours);
        expect(xmlsecVerify(row, replaced(ours, row.token, row.changed), &output) != 0,
               "xmlsec1 accepts our signature with a changed token", ours);
        VerifyCall::Outcome again = VerifyCall{"XML:" + ours, 0, kKey}.run();
        expect(again.error == 1, "our own signature refused here: " + again.message, ours);
        // Compared after dropping the signature, normalising attribute order and removing line
        // breaks between tags, so that only other changes to the markup count.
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
    {"attribute namespaces that begin alike, by xml:id",
     "<r xmlns:abc=\"urn:a\" xmlns:r2=\"urn:a2\"><d xml:id=\"d\" abc:n2=\"1\" r2:v=\"2\">TOKEN</d>@SIG@</r>", "#d",
     "", kC14n10, "", ""},
    {"attribute namespaces that begin alike, exclusive",
     "<r xmlns:abc=\"urn:a\" xmlns:r2=\"urn:a2\"><d Id=\"d\" abc:n2=\"1\" r2:v=\"2\">TOKEN</d>@SIG@</r>", "#d",
     canonicalTransform(kExclusive), kC14n10, "", "d"},
    {"XPointer to an element holding the signature, under two default namespaces",
     "<r:root xmlns:r=\"urn:r\" xmlns=\"urn:d\"><r:a Id=\"a\"><c>TOKEN</c>@SIG@</r:a></r:root>",
     "#xpointer(id('a'))", kEnveloped, kC14n10, "", "urn:r:a"},
    {"the whole of a document whose prefixed root declares the default namespace",
     "<r:root xmlns:r=\"urn:r\" xmlns=\"urn:d\"><c>TOKEN</c><r:e><f/></r:e>@SIG@</r:root>", "", kEnveloped,
     kC14n10, "", ""},
    {"a default namespace declared on a prefixed element below the root",
     "<root><p:a xmlns:p=\"urn:p\" xmlns=\"urn:d\"><c>TOKEN</c></p:a>@SIG@</root>", "", kEnveloped, kC14n10, "",
     ""},
    {"the default namespace undeclared below a declared one",
     "<root xmlns=\"urn:d\"><b xmlns=\"\"><c>TOKEN</c><d xmlns=\"urn:d\">y</d></b>@SIG@</root>", "", kEnveloped,
     kC14n10, "", ""},
    {"the default namespace undeclared on a prefixed element, by Id",
     "<root xmlns=\"urn:d\"><p:b xmlns:p=\"urn:p\" xmlns=\"\" Id=\"b\"><c>TOKEN</c></p:b>@SIG@</root>", "#b", "",
     kC14n10, "", "urn:p:b"},
    {"a default namespace declared again below the apex",
     "<root xmlns=\"urn:d\"><a Id=\"a\"><c xmlns=\"urn:d\">TOKEN</c>@SIG@</a></root>", "#xpointer(id('a'))",
     kEnveloped, kC14n10, "", "urn:d:a"},
    {"a prefix declared again below the apex",
     "<root xmlns:q=\"urn:q\"><q:a Id=\"a\"><q:c xmlns:q=\"urn:q\">TOKEN</q:c>@SIG@</q:a></root>",
     "#xpointer(id('a'))", kEnveloped, kC14n10, "", "urn:q:a"},
    {"exclusive form of an undeclared default namespace",
     "<doc><p:b xmlns:p=\"urn:p\" xmlns=\"\"><c>TOKEN</c></p:b>@SIG@</doc>", "",
     kEnveloped + canonicalTransform(kExclusive), kC14n10, "", ""},
    {"exclusive form of an undeclared default under an apex whose default is inherited",
     "<root xmlns=\"urn:a2\"><e12 Id=\"t\"><p:e20 xmlns:p=\"urn:ab\" xmlns=\"\">y</p:e20><e22 xmlns=\"\">y</e22>TOKEN"
     "</e12>@SIG@</root>", "#t",
     canonicalTransform(kExclusive), kC14n10, "", "urn:a2:e12"},
    {"an undeclared default on the apex, its default listed as inclusive",
     "<root xmlns=\"urn:a2\"><q:e12 xmlns:q=\"urn:a\" xmlns=\"\" Id=\"t\"><e>y</e>TOKEN@SIG@</q:e12></root>",
     "#xpointer(id('t'))", kEnveloped + canonicalTransform(kExclusive, "#default"), kC14n10, "", "urn:a:e12"},
    {"XPath Filter 2.0 after the enveloped transform keeps the namespace nodes",
     "<root xmlns:q=\"http://ex.org/n\" xmlns:p=\"urn:ab\"><q:e10 Id=\"t\"><p:e21>y</p:e21>TOKEN</q:e10>@SIG@</root>",
     "", kEnveloped + filter("intersect", "//*[@Id='t']") + canonicalTransform(kExclusive), kC14n10, "", ""},
    {"XPath Filter 2.0 over a document of many namespaces",
     "<r:root xmlns:r=\"urn:r\" xmlns=\"urn:d\" xmlns:q=\"urn:q\"><r:a q:x=\"1\"><c>TOKEN</c></r:a>@SIG@</r:root>",
     "", filter("subtract", "//ds:Signature"), kC14n10, "", ""},
    {"c14n 1.1 joins xml:base with that of the ancestor left out",
     "<r xml:base=\"http://h.example/x/\"><a Id=\"a\" xml:base=\"../up/\">TOKEN</a>@SIG@</r>", "#a",
     canonicalTransform(kC14n11), kC14n10, "", "a"},
    {"c14n 1.1 joins xml:base over three levels",
     "<r xml:base=\"http://h.example/x/y/\"><m xml:base=\"b/\"><a Id=\"a\" xml:base=\"../up/\">TOKEN</a></m>@SIG@</r>",
     "#a", canonicalTransform(kC14n11), kC14n10, "", "a"},
    {"c14n 1.1 gives an apex without xml:base the joined one of its ancestors",
     "<r xml:base=\"http://h.example/x/\"><m xml:base=\"b/c\"><a Id=\"a\">TOKEN</a></m>@SIG@</r>", "#a",
     canonicalTransform(kC14n11), kC14n10, "", "a"},
    {"c14n 1.1 joins relative xml:base values, keeping the steps above their start",
     "<r xml:base=\"x/\"><m xml:base=\"../../b/\"><a Id=\"a\" xml:base=\"c/\">TOKEN</a></m>@SIG@</r>", "#a",
     canonicalTransform(kC14n11), kC14n10, "", "a"},
    {"c14n 1.1 as SignedInfo's method joins the xml:base above the signature",
     "<r xml:base=\"http://h.example/x/\"><s xml:base=\"../up/\">@SIG@</s><d Id=\"d\">TOKEN</d></r>", "#d", "",
     kC14n11, "", "d"},
    {"base64 of the text of an element named by Id", "<r><b Id=\"b\">VE9LRU4gZGF0YQ==</b>@SIG@</r>", "#b",
     kBase64Transform, kC14n10, "", "b", "VE9LRU4g", "VE9LRU5g"},
    {"base64 of the text of the node-set the enveloped transform leaves",
     "<r><b>VE9LRU4gZGF0YQ==</b>@SIG@</r>", "", kEnveloped + kBase64Transform, kC14n10, "", "", "VE9LRU4g",
     "VE9LRU5g"},
};

}  // namespace

TEST_F(CanonicalTable, EachFaultOnceSeenAgreesWithXmlsecBothWays) {
    // agrees reports its own failures; its result is not needed here.
    for (const Row& row : kRows) agrees(row);
}

namespace {

// Documents and references from a seed: namespaces declared, declared again,
// undeclared, prefixes bound to URIs that begin alike, xml attributes at
// several levels, comments and instructions outside the document element.
class Generator {
public:
    // A fixed seed gives the same rows on every run and platform, since mt19937's sequence is
    // fully specified by the standard.
    explicit Generator(uint32_t seed) : random_(seed) {}

    // Every choice comes from pick in a fixed order, so adding or moving one call changes every
    // case after it.
    Row next(int number) {
        Row row;
        // form indexes kForms; 7 falls to the default case of the switch below.
        const int form = pick(8);
        // The Id element holds the signature only where a transform leaves it out.
        const bool signatureInside = (form == 0 || form == 3) && pick(2);
        // element reads and sets target_, targetName_ and signatureInside_ while it recurses, so
        // they are reset for each row.
        target_ = "";
        targetName_ = "";
        signatureInside_ = signatureInside;
        // The root is at depth 0 with no bindings in scope; the scope vector is copied down, never
        // shared.
        std::string body = element(0, {}, true);
        // An optional comment, and sometimes an instruction, go before the root and an optional
        // instruction after it, as nodes outside the document element.
        std::string before = pick(2) ? "<!-- c0 -->" : "", after = pick(2) ? "<?pi tail?>" : "";
        if (pick(3) == 0) before += "<?pi head data?>";
        row.document = before + body + after;
        // This is xmlsec1's name for the target: its namespace URI joined to the local name, as in
        // urn:a:e12, or just the local name when it has no namespace.
        row.idElement = targetName_;
        static const char* const kForms[] = {"whole document",  "Id",           "XPointer root", "XPointer id()",
                                             "XPath",           "Filter subtract", "Filter intersect", "XPath chain"};
        // Form 6 keeps the element carrying Id t after the signature is dropped. Form 7 already
        // ends in exclusive c14n and may get a second canonicalisation below.
        switch (form) {
            case 0: row.uri = ""; row.transforms = kEnveloped; break;
            case 1: row.uri = "#t"; break;
            case 2: row.uri = "#xpointer(/)"; row.transforms = kEnveloped; break;
            case 3: row.uri = "#xpointer(id('t'))"; row.transforms = kEnveloped; break;
            case 4: row.uri = ""; row.transforms = xpath("not(ancestor-or-self::ds:Signature)"); break;
            case 5: row.uri = ""; row.transforms = filter("subtract", "//ds:Signature"); break;
            case 6: row.uri = ""; row.transforms = kEnveloped + filter("intersect", "//*[@Id='t']"); break;
            default:
                row.uri = "";
                row.transforms = xpath("not(ancestor-or-self::ds:Signature)") + canonicalTransform(kExclusive);
                break;
        }
        static const char* const kEnds[] = {"", "c14n", "c14n with comments", "c14n 1.1", "exclusive",
                                            "exclusive with a list", "exclusive with comments"};
        // Index 0 adds no final transform; the indices match kEnds.
        const int end = pick(7);
        switch (end) {
            case 1: row.transforms += canonicalTransform(kC14n10); break;
            case 2: row.transforms += canonicalTransform(kC14n10Comments); break;
            case 3: row.transforms += canonicalTransform(kC14n11); break;
            case 4: row.transforms += canonicalTransform(kExclusive); break;
            case 5: row.transforms += canonicalTransform(kExclusive, prefixList()); break;
            case 6: row.transforms += canonicalTransform(kExclusiveComments); break;
            default: break;
        }
        static const char* const kMethods[] = {"c14n", "c14n 1.1", "exclusive", "exclusive with a list"};
        const int method = pick(4);
        // Methods 2 and 3 are both exclusive; 3 also adds a PrefixList.
        row.method = method == 0 ? kC14n10 : method == 1 ? kC14n11 : kExclusive;
        if (method == 3) row.methodPrefixes = prefixList();
        // For example, "generated case 4: Id, then c14n 1.1; SignedInfo exclusive".
        row.what = "generated case " + std::to_string(number) + ": " + kForms[form] + ", then " + kEnds[end] +
                   "; SignedInfo " + kMethods[method];
        return row;
    }

private:
    struct Binding {
        std::string prefix, uri;
    };

    // The remainder of one 32-bit draw, so n must be positive; pick(3) gives 0, 1 or 2.
    int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

    std::string prefixList() {
        // The lists may name prefixes that the document never declares, such as p when only q is
        // in force.
        static const char* const kLists[] = {"p", "q", "#default", "p abc", "#default r2 q"};
        return kLists[pick(5)];
    }

    // Searches from the newest binding back, so an inner declaration hides an outer one. Null
    // means the prefix was never bound, while an empty uri for "" means the default was
    // undeclared.
    static const std::string* uriOf(const std::vector<Binding>& scope, const std::string& prefix) {
        for (auto it = scope.rbegin(); it != scope.rend(); ++it)
            if (it->prefix == prefix) return &it->uri;
        return nullptr;
    }

    // scope is taken by value, so bindings pushed here reach this element's descendants but not
    // its siblings. The call also sets target_ and targetName_ when it makes the target.
    std::string element(int depth, std::vector<Binding> scope, bool root) {
        static const char* const kPrefixes[] = {"p", "q", "abc", "r2"};
        static const char* const kUris[] = {"urn:a", "urn:a2", "urn:ab", "http://ex.org/n", "http://ex.org/n/"};
        std::string declarations;
        // Zero to two declarations; a pick that would repeat an attribute already on this element
        // is skipped, so some elements get fewer.
        const int declare = pick(3);
        for (int i = 0; i < declare; ++i) {
            if (pick(3) == 0) {
                // The default namespace: declared, declared again, or undeclared.
                const std::string* current = uriOf(scope, "");
                // With a non-empty default in force, half the time it is undeclared with "";
                // otherwise a random URI is chosen, which may be the one already in force. At the
                // root nothing is in force, so the root never undeclares.
                std::string uri = current && !current->empty() && pick(2) ? "" : kUris[pick(5)];
                if (declarations.find(" xmlns=") != std::string::npos) continue;
                declarations += " xmlns=\"" + uri + "\"";
                scope.push_back({"", uri});
            } else {
                const std::string prefix = kPrefixes[pick(4)];
                if (declarations.find(" xmlns:" + prefix + "=") != std::string::npos) continue;
                // Sometimes the same binding again: redundant where it is in force.
                const std::string* current = uriOf(scope, prefix);
                // When the prefix is bound above, one time in three the same URI is declared
                // again.
                std::string uri = current && pick(3) == 0 ? *current : kUris[pick(5)];
                declarations += " xmlns:" + prefix + "=\"" + uri + "\"";
                scope.push_back({prefix, uri});
            }
        }
        // The element's own name: unprefixed or a prefix in force.
        std::vector<std::string> bound;
        // These are the prefixes in force here, declared on this element or above; only these may
        // name the element or its attributes.
        for (const char* p : kPrefixes)
            if (uriOf(scope, p)) bound.push_back(p);
        std::string prefix = !bound.empty() && pick(2) ? bound[pick(static_cast<int>(bound.size()))] : "";
        // Names such as e12 (depth 1, draw 2) may repeat among siblings; the root is always named
        // root.
        const std::string local = root ? "root" : "e" + std::to_string(depth) + std::to_string(pick(3));
        const std::string name = prefix.empty() ? local : prefix + ":" + local;

        std::string attributes;
        if (pick(3) == 0) attributes += " a=\"v" + std::to_string(pick(10)) + "\"";
        // Prefixed attributes with distinct local names, so that no two are one.
        for (size_t i = 0; i < bound.size(); ++i)
            if (pick(3) == 0) attributes += " " + bound[i] + ":n" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
        if (pick(4) == 0) attributes += " xml:lang=\"" + std::string(pick(2) ? "sl" : "en") + "\"";
        if (pick(6) == 0) attributes += " xml:space=\"preserve\"";
        // Not empty: xmlsec1's c14n 1.1 drops xml:base="" from a whole document.
        static const char* const kBases[] = {"http://h.example/a/", "b/", "../c/", "d", "/e/f"};
        if (pick(5) == 0) attributes += " xml:base=\"" + std::string(kBases[pick(5)]) + "\"";

        // Only the first element chosen below the root becomes the target; once target_ is set,
        // this is false for every later element.
        const bool isTarget = target_.empty() && !root && (depth >= 1) && pick(2);
        if (isTarget) {
            target_ = name;
            const std::string* ns = uriOf(scope, prefix);
            // With an empty prefix, uriOf finds the default namespace, so an unprefixed target
            // under urn:a2 at depth 1 is named, for example, urn:a2:e10.
            targetName_ = ns && !ns->empty() ? *ns + ":" + local : local;
            attributes = " Id=\"t\"" + attributes;
        }
        std::string content;
        // Depth-2 elements are leaves and the others get one or two children, so a tree has at
        // most seven elements.
        const int children = depth >= 2 ? 0 : 1 + pick(2);
        for (int i = 0; i < children; ++i) {
            // Optional text x0 or x1 before each child makes mixed content.
            content += pick(2) ? "x" + std::to_string(i) : "";
            content += element(depth + 1, scope, false);
            if (pick(5) == 0) content += "<!-- in -->";
        }
        if (content.empty() && !isTarget) content = "y";  // no empty elements: serialisers write them either way
        // The target's content ends in TOKEN after any children; when the signature goes inside
        // the target, the marker follows the token.
        if (isTarget) {
            content += "TOKEN";
            if (signatureInside_) content += "@SIG@";
        }
        if (root) {
            // When no element became the target, a child t is added. It gets xmlns="" under a
            // non-empty default, so its name stays plain t and matches targetName_.
            if (target_.empty()) {
                // No element was chosen: the last child becomes the target.
                std::string child = "<t Id=\"t\"" + std::string(uriOf(scope, "") && !uriOf(scope, "")->empty() ? " xmlns=\"\"" : "") +
                                    ">TOKEN" + (signatureInside_ ? "@SIG@" : "") + "</t>";
                target_ = "t";
                targetName_ = "t";
                content += child;
            }
            // @SIG@ ends up exactly once: inside the target when signatureInside_ is set, and
            // otherwise last in the root.
            if (!signatureInside_) content += "@SIG@";
        }
        return "<" + name + declarations + attributes + ">" + content + "</" + name + ">";
    }

    // One engine serves the generator's whole life, so consecutive next calls continue a single
    // sequence.
    std::mt19937 random_;
    // target_ is the name as written (prefix:local) and only tells whether a target has been
    // chosen; targetName_ is xmlsec1's form of the name.
    std::string target_, targetName_;
    // Set for each row in next and read in element.
    bool signatureInside_ = false;
};

}  // namespace

TEST_F(CanonicalTable, GeneratedCasesAgreeWithXmlsecBothWays) {
    // 60 cases by default. VELDORAN_CANONICAL_CASES overrides this through atoi, so a value that
    // is not a number gives 0 cases.
    int cases = 60;
    if (const char* n = std::getenv("VELDORAN_CANONICAL_CASES")) cases = std::atoi(n);
    // The fixed seed makes the same rows on each run, so a failing case number comes back on every
    // rerun.
    Generator generator(20240611);
    int agreed = 0;
    for (int i = 0; i < cases; ++i)
        if (agrees(generator.next(i))) ++agreed;
    // The count is only printed; disagreements have already failed the test inside agrees.
    std::printf("%d of %d generated cases agreed\n", agreed, cases);
}

namespace {

// A root that declares `declared` prefixes (and a default namespace) over
// `children` elements. Every `use`-th child (0: none) has a prefix of the
// root's or one of its attributes has, some declare one again with another
// URI or undeclare the default; child 3 carries Id "t" and the token.
std::string wideDocument(int declared, int children, int use) {
    // For example, in wideDocument(4, 6, 3) child 0 is <p0:c xmlns:p0="urn:again0">x</p0:c>, child
    // 3 is <c Id="t" p3:a="3" xmlns:p3="urn:again3">TOKEN</c> and child 4 is <c xmlns="">x</c>.
    std::string xml = "<r xmlns=\"urn:d\"";
    for (int i = 0; i < declared; ++i) xml += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
    xml += ">";
    for (int i = 0; i < children; ++i) {
        // declared must be at least 1, since i % declared picks the prefix, and children must
        // exceed 3 for the token to exist.
        const std::string p = "p" + std::to_string(i % declared);
        // use 0 turns off every prefix use, redeclaration and undeclaration, leaving only child
        // 3's Id.
        const bool uses = use > 0 && i % use == 0;
        std::string name = uses && i % 2 == 0 ? p + ":c" : "c";
        std::string attributes = i == 3 ? " Id=\"t\"" : "";
        if (uses && i % 2 == 1) attributes += " " + p + ":a=\"" + std::to_string(i) + "\"";
        if (uses && i % 3 == 0) attributes += " xmlns:" + p + "=\"urn:again" + std::to_string(i) + "\"";
        if (use > 0 && i % 5 == 4) attributes += " xmlns=\"\"";
        xml += "<" + name + attributes + ">" + (i == 3 ? "TOKEN" : "x") + "</" + name + ">";
    }
    return xml + "@SIG@</r>";
}

// `chains` nested chains of `depth` elements under the root. Along a chain
// the prefix q of the root is used, declared again and left unused, the
// default namespace declared and undeclared; the second chain's element at
// a third of the depth carries Id "t" and no namespace, and the token is at
// the second chain's end.
std::string deepDocument(int chains, int depth) {
    // q and u are bound on the root but the default namespace is not, so elements without a
    // declaration have no namespace.
    std::string xml = "<r xmlns:q=\"urn:q\" xmlns:u=\"urn:u\">";
    for (int c = 0; c < chains; ++c) {
        std::vector<std::string> names;
        for (int d = 0; d < depth; ++d) {
            std::string name = d % 7 == 3 ? "q:e" : "e", attributes;
            // For example, at depth 80 the target is the second chain's element 26, named plain e
            // (26 % 7 is 5) and given xmlns="", so xmlsec1 names it e. chains must be at least 2.
            if (c == 1 && d == depth / 3) attributes += " Id=\"t\" xmlns=\"\"";
            else if (d % 11 == 5) attributes += " xmlns=\"urn:d" + std::to_string(d) + "\"";
            else if (d % 11 == 8) attributes += " xmlns=\"\"";
            // Every 13th level from 6 binds q to a new URI, which the q:e elements below it use.
            if (d % 13 == 6) attributes += " xmlns:q=\"urn:q" + std::to_string(d) + "\"";
            if (d % 17 == 9) attributes += " u:a=\"" + std::to_string(d) + "\"";
            xml += "<" + name + attributes + ">";
            names.push_back(name);
        }
        xml += c == 1 ? "TOKEN" : "x";
        // Closing the opened names in reverse order keeps the chain well-formed.
        for (auto it = names.rbegin(); it != names.rend(); ++it) xml += "</" + *it + ">";
    }
    return xml + "@SIG@</r>";
}

// The roads through the library's own canonicaliser, each over a shape.
std::vector<Row> shapeRows(const std::string& shape, const std::string& document, const std::string& idElement) {
    // Six roads per shape. Only rows with a non-empty URI get idElement, since xmlsec1 needs an ID
    // attribute only to resolve #t or id('t').
    std::vector<Row> rows;
    auto add = [&](const std::string& road, const std::string& uri, const std::string& transforms,
                   const std::string& method, const std::string& methodPrefixes) {
        Row row;
        row.what = shape + ", " + road;
        row.document = document;
        row.uri = uri;
        row.transforms = transforms;
        row.method = method;
        row.methodPrefixes = methodPrefixes;
        row.idElement = uri.empty() ? "" : idElement;
        rows.push_back(row);
    };
    add("exclusive whole document, exclusive SignedInfo", "", kEnveloped + canonicalTransform(kExclusive),
        kExclusive, "");
    // The lists name prefixes that a shape may not declare; q and u, for example, are absent from
    // the wide document.
    add("exclusive with listed prefixes", "", kEnveloped + canonicalTransform(kExclusive, "p1 q #default"),
        kExclusive, "p2 u");
    add("exclusive by Id", "#t", canonicalTransform(kExclusive), kExclusive, "");
    add("inclusive node-set by XPointer", "#xpointer(id('t'))", kEnveloped + canonicalTransform(kC14n10), kC14n10,
        "");
    add("c14n 1.1 of the node-set of the whole document", "", kEnveloped + canonicalTransform(kC14n11), kC14n11, "");
    add("inclusive node-set of the root by XPointer", "#xpointer(/)", kEnveloped + canonicalTransform(kC14n10),
        kC14n10, "");
    return rows;
}

}  // namespace

TEST_F(CanonicalTable, WideAndDeepNamespaceScopesAgreeWithXmlsecBothWays) {
    // Child 3 of the wide document is an unprefixed c under the root's default namespace urn:d,
    // hence the name urn:d:c.
    std::vector<Row> rows = shapeRows("wide declarations", wideDocument(120, 300, 3), "urn:d:c");
    // The deep document's target sets xmlns="", so its name is just e.
    for (const Row& row : shapeRows("deep chains", deepDocument(4, 80), "e")) rows.push_back(row);
    for (const Row& row : rows) agrees(row);
}

// 9,000 declarations in force over 20,000 elements that use none of them:
// an element's work is what it uses, not everything in force. Signed and
// verified here under hang guards; xmlsec1 judges the signature.
TEST_F(CanonicalTable, ExclusiveFormOfManyUnusedDeclarationsOverManyElementsEnds) {
    Row row;
    // use 0 leaves every child unprefixed, so no child visibly uses any of the 9,000 declarations.
    row.document = wideDocument(9000, 20000, 0);
    // A URI="" reference with the enveloped transform needs no Id, so xmlsecVerify adds no
    // --id-attr here.
    row.uri = "";
    row.transforms = kEnveloped + canonicalTransform(kExclusive);
    row.method = kExclusive;
    const std::string templ = replaced(row.document, "@SIG@", signatureTemplate(row));
    // Only the signing runs inside returnsWithin, with 240 s allowed; the template is built before
    // it.
    const SignCall::Outcome o = returnsWithin(std::chrono::seconds(240), [&] {
        SignCall call;
        call.files = "XML:" + templ;
        call.outputType = OT_SIGN_TEMPLATE;
        call.password = kKey;
        return call.run();
    });
    ASSERT_EQ(o.error, 1) << o.message;
    const std::string ours = withoutDeclaration(o.xml);
    // Verification here gets its own 240 s.
    const VerifyCall::Outcome v =
        returnsWithin(std::chrono::seconds(240), [&] { return VerifyCall{"XML:" + ours, 0, kKey}.run(); });
    EXPECT_EQ(v.error, 1) << v.message;
    std::string output;
    EXPECT_EQ(xmlsecVerify(row, ours, &output), 0) << output;
    // A changed token must make xmlsec1 refuse; only xmlsec1 judges the changed text.
    EXPECT_NE(xmlsecVerify(row, replaced(ours, row.token, row.changed), &output), 0);
}
