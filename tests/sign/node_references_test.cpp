/*
 * Tests the walk that turns node paths into signature references, the Id sequence that names the
 * chosen elements, and the splitting of long lists. `walk` parses a small tree, makes a blank HMAC
 * signature, runs `addNodeReferences` from the document element with the counter at 1, and reduces
 * the result to strings in `Walked`: the Ids set on elements, each reference's URI and transforms,
 * and where the signature element was placed. The case tables compare those strings field by
 * field. The last test times each splitter at two sizes and prints the times, asserting only the
 * counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/dsig/DSIGTransformC14n.hpp>
#include <xsec/dsig/DSIGTransformEnvelope.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/framework/XSECProvider.hpp>

#include "signer/engine/entry_list.h"
#include "signer/engine/node_references.h"
#include "signer/engine/xml_io.h"

using namespace veldoran;
using namespace xercesc;

namespace {

// <r> with children a, b (holding b1), c (holding c1 and c2).
const char kTree[] = "<r><a/><b><b1/></b><c><c1/><c2/></c></r>";

// One walk reduced to comparable values; it holds only copied strings, so it stays valid after the
// parser and its document are gone.
struct Walked {
    bool returned = false;
    // Set only when `addNodeReferences` throws; `returned` then keeps its default of false.
    bool failed = false;           // NodePathError
    std::string ids;               // "element=Id " for each element with an Id, document order
    std::string references;        // "URI[transforms] " for each reference
    std::string signatureParent;   // where the signature element ended up ("" when nowhere)
    bool lineFeedBefore = false;   // a "\n" text node just before it
    // The shared Id counter after the walk; it starts at 1, so an unchanged walk leaves 1.
    int counter = 0;
};

std::string name(const DOMNode* n) { return toAnsi(n->getNodeName()); }

// Depth-first: an element, then all of its children, then its next sibling, which gives document
// order. Only elements carrying an `Id` attribute are written. Recursion depth follows the tree
// depth.
void collectIds(DOMNode* n, std::string& out) {
    for (; n; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE) continue;
        auto* e = static_cast<DOMElement*>(n);
        if (e->hasAttribute(u"Id")) out += name(e) + "=" + toAnsi(e->getAttribute(u"Id")) + " ";
        collectIds(e->getFirstChild(), out);
    }
}

// Runs the walk over kTree (or `xml`) from its document element.
Walked walk(int32_t outputType, const std::string& paths, const std::string& idList = "data",
            const std::string& xml = kTree) {
    XercesDOMParser parser;
    // The source reads `xml`'s bytes without taking ownership. `xml` is a parameter and outlives
    // the parse.
    MemBufInputSource source(reinterpret_cast<const XMLByte*>(xml.data()), xml.size(), u"test", false);
    parser.parse(source);
    DOMDocument* doc = parser.getDocument();
    XSECProvider provider;
    DSIGSignature* sig = provider.newSignature();
    sig->setDSIGNSPrefix(u"ds");
    // The signature element is created but not inserted. Afterwards, its parent shows where the
    // walk placed it.
    DOMElement* sigElement = sig->createBlankSignature(doc, DSIGConstants::s_unicodeStrURIC14N_NOC,
                                                       DSIGConstants::s_unicodeStrURIHMAC_SHA1);
    Walked w;
    // With the counter at 1, the first generated Id from the default list "data" is "data1".
    int counter = 1;
    try {
        w.returned = addNodeReferences(outputType, doc, paths, sig, sigElement, idList, doc->getDocumentElement(),
                                       counter, DSIGConstants::s_unicodeStrURISHA1);
    } catch (const NodePathError&) {
        w.failed = true;
    }
    w.counter = counter;
    collectIds(doc->getDocumentElement(), w.ids);
    DSIGReferenceList* refs = sig->getReferenceList();
    // Each reference becomes "URI[...] ": "env" for an envelope transform, then ",c14n" or
    // ",other" for each canonicalization. For example, "#data1[env,c14n] ".
    for (DSIGReferenceList::size_type i = 0; i < refs->getSize(); ++i) {
        DSIGReference* ref = refs->item(i);
        w.references += toAnsi(ref->getURI()) + "[";
        DSIGTransformList* t = ref->getTransforms();
        for (DSIGTransformList::size_type j = 0; t && j < t->getSize(); ++j) {
            if (dynamic_cast<DSIGTransformEnvelope*>(t->item(j))) w.references += "env";
            if (auto* c = dynamic_cast<DSIGTransformC14n*>(t->item(j)))
                w.references += XMLString::equals(c->getCanonicalizationMethod(), DSIGConstants::s_unicodeStrURIC14N_NOC)
                                    ? ",c14n"
                                    : ",other";
        }
        w.references += "] ";
    }
    // No parent means the walk never placed the signature, and `signatureParent` stays "".
    if (sigElement->getParentNode()) {
        w.signatureParent = name(sigElement->getParentNode());
        DOMNode* before = sigElement->getPreviousSibling();
        // True only for a text node that is exactly one "\n".
        w.lineFeedBefore = before && before->getNodeType() == DOMNode::TEXT_NODE &&
                           XMLString::equals(before->getNodeValue(), u"\n");
        EXPECT_EQ(sigElement->getNextSibling(), nullptr) << "the signature is appended last";
    }
    // The document belongs to `parser` and is freed when the parser leaves scope at the return.
    provider.releaseSignature(sig);
    return w;
}

}  // namespace

// Traced on "a;b;": the names "a" and "b" come first, then the last name with the counter, "b1"
// and "b2", leaving the counter at 3. A list without a semicolon, like "data", takes the counter
// from its first Id. Per the last case, the whole text is then the base name.
TEST(IdSequence, NamesFromTheListThenTheLastNameAndTheCounter) {
    struct Case {
        std::string list;
        std::vector<std::string> ids;
        int counterAfter;
    } cases[] = {
        {"data", {"data1", "data2", "data3"}, 4},
        {"a;b;", {"a", "b", "b1", "b2"}, 3},
        {"p;", {"p", "p1"}, 2},
        {";x;", {";x;1", ";x;2"}, 3},  // an empty first entry never names anything
    };
    for (const Case& c : cases) {
        int counter = 1;
        IdSequence ids(c.list, counter);
        for (const std::string& expected : c.ids) EXPECT_EQ(ids.next(), expected) << c.list;
        EXPECT_EQ(counter, c.counterAfter) << c.list;
    }
}

// Counts pick a child among siblings and "X" selects the current element. For example, "0;X;2;X;"
// gives a and c the Ids data1 and data2. Per the table, enveloped signatures get envelope and C14N
// transforms and are appended where the walk ends, while detached and enveloping ones are never
// placed.
TEST(AddNodeReferences, PathsSelectIdsReferencesAndPlacement) {
    struct Case {
        const char* what;
        int32_t mode;
        std::string paths;
        std::string idList;
        bool returned;
        bool failed;
        std::string ids;
        std::string references;
        std::string signatureParent;
        int counter;
    } cases[] = {
        {"detached root", OT_DETACHED, "X;", "data", false, false, "", "", "", 2},
        {"detached first and third", OT_DETACHED, "0;X;2;X;", "data", true, false, "a=data1 c=data2 ",
         "#data1[] #data2[] ", "", 3},
        {"failed descent, counts go on", OT_DETACHED, "0;2;X;", "data", true, false, "c=data1 ", "#data1[] ", "", 2},
        {"detached third's second child", OT_DETACHED, "2;1;X;", "data", true, false, "c2=data1 ", "#data1[] ", "", 2},
        {"detached past the last sibling", OT_DETACHED, "5;X;", "data", false, true, "", "", "", 1},
        {"detached past the end, then down", OT_DETACHED, "5;0;X;", "data", true, false, "c1=data1 ", "#data1[] ",
         "", 2},
        {"no final semicolon", OT_DETACHED, "0;X", "data", true, false, "", "", "", 1},
        {"empty token ends the walk", OT_DETACHED, "0;;X;", "data", true, false, "", "", "", 1},
        {"lower-case x counts 0", OT_DETACHED, "x;X;", "data", true, false, "a=data1 ", "#data1[] ", "", 2},
        {"longer token beginning with X counts", OT_DETACHED, "1;Xa;X;", "data", true, false, "b=data1 ",
         "#data1[] ", "", 2},
        {"leading blanks and sign", OT_DETACHED, " +2;X;-3;X;", "data", true, false, "a=data2 c=data1 ",
         "#data1[] #data2[] ", "", 3},
        {"given Ids then counter", OT_DETACHED, "0;X;1;X;2;X;", "p;q;", true, false, "a=p b=q c=q1 ", "#p[] #q[] #q1[] ",
         "", 2},
        {"enveloped whole document", OT_ENVELOPED, "X;", "data", true, false, "", "[env,c14n] ", "r", 2},
        {"enveloped first and second", OT_ENVELOPED, "0;X;1;X;", "data", true, false, "a=data1 b=data2 ",
         "#data1[env,c14n] #data2[env,c14n] ", "b", 3},
        {"enveloped final count descends", OT_ENVELOPED, "1;X;0;", "data", true, false, "b=data1 ",
         "#data1[env,c14n] ", "b1", 2},
        {"enveloped empty paths", OT_ENVELOPED, "", "data", true, false, "", "", "a", 1},
        {"enveloped ends on nothing", OT_ENVELOPED, "1;5;", "data", true, true, "", "", "", 1},
        // The second selection finds the Id the first one gave: both references name it.
        {"enveloping root and again", OT_ENVELOPING, "X;X;", "data", true, false, "r=data1 ", "#data1[] #data1[] ", "",
         2},
        {"enveloping child then root", OT_ENVELOPING, "0;X;X;", "data", true, false, "r=data2 a=data1 ",
         "#data1[] #data2[] ", "", 3},
    };
    for (const Case& c : cases) {
        Walked w = walk(c.mode, c.paths, c.idList);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(w.failed, c.failed);
        // `returned` is compared only when no throw happened, because a throw leaves it unset.
        if (!c.failed) {
            EXPECT_EQ(w.returned, c.returned);
        }
        EXPECT_EQ(w.ids, c.ids);
        EXPECT_EQ(w.references, c.references);
        EXPECT_EQ(w.signatureParent, c.signatureParent);
        // Each placed signature must follow a line feed; unplaced ones have no sibling to check.
        if (!c.signatureParent.empty()) {
            EXPECT_TRUE(w.lineFeedBefore);
        }
        EXPECT_EQ(w.counter, c.counter);
    }
}

// Under r, a is 0, the entity's e1 is 1 and e2 is 2, and b is 3. So "3;X;" names b, and 4 passes
// the last sibling and fails.
TEST(AddNodeReferences, CountsSeeTheElementsOfAnEntityAsSiblings) {
    // The walk sees a, e1, e2, b under r, as a tree walker over elements does.
    const std::string xml = "<!DOCTYPE r [<!ENTITY m \"<e1/><e2><f/></e2>\">]><r><a/>&m;<b/></r>";
    struct Case {
        std::string paths;
        bool failed;
        std::string ids;
    } cases[] = {
        {"3;X;", false, "b=data1 "},
        {"0;X;3;X;", false, "a=data1 b=data2 "},
        {"4;X;", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths);
        Walked w = walk(OT_DETACHED, c.paths, "data", xml);
        EXPECT_EQ(w.failed, c.failed);
        EXPECT_EQ(w.ids, c.ids);
    }
}

// Each splitter runs at 125,000 and then 1,000,000 tokens.
TEST(ListSplitting, CostGrowsLinearlyWithTheNumberOfTokens) {
    constexpr size_t kSmall = 125000, kLarge = 8 * kSmall;  // about a million tokens
    auto repeated = [](size_t n, const std::string& token) {
        std::string text;
        text.reserve(n * token.size());
        for (size_t i = 0; i < n; ++i) text += token;
        return text;
    };
    struct Case {
        const char* what;
        std::function<void(size_t tokens)> split;
    } cases[] = {
        {"file and reference lists",
         [&](size_t n) {
             EntryList list(repeated(n, "a.txt;"));
             size_t count = 0;
             for (std::string entry; list.next(entry);) ++count;
             EXPECT_EQ(count, n);
         }},
        {"Id list",
         [&](size_t n) {
             int counter = 1;
             IdSequence ids(repeated(n, "id;"), counter);
             for (size_t i = 0; i < n; ++i) ids.next();
             // After all n listed names are used, the next Id is the last name with the counter's
             // first value.
             EXPECT_EQ(ids.next(), "id1");  // used up: the last Id and the counter
         }},
        {"node paths",
         [&](size_t n) {
             // With no "X" anywhere, nothing is selected, so the walk returns true with no
             // reference.
             Walked w = walk(OT_DETACHED, repeated(n, "1;"));
             EXPECT_TRUE(w.returned);
             EXPECT_EQ(w.references, "");
         }},
    };
    // The fastest of two runs, in seconds.
    auto seconds = [](const std::function<void(size_t)>& split, size_t n) {
        // Keeping the faster of two runs damps noise from other work on the machine.
        double best = 1e9;
        for (int run = 0; run < 2; ++run) {
            auto start = std::chrono::steady_clock::now();
            split(n);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sizes end (ctest's limit guards against a hang); how the time
        // grows is a figure for bench/, not an assertion on a shared machine.
        const double small = seconds(c.split, kSmall);
        const double large = seconds(c.split, kLarge);
        std::printf("%s: %.3f s for %zu tokens, %.3f s for %zu\n", c.what, small, size_t(kSmall), large, size_t(kLarge));
    }
}
