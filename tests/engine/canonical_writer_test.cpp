// Our canonical form against the XML-security library's own transforms:
// byte for byte on a corpus of documents, for the whole document and for
// elements by Id, with and without the enveloped signature left out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/dsig/DSIGTransformC14n.hpp>
#include <xsec/dsig/DSIGTransformEnvelope.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/transformers/TXFMBase.hpp>
#include <xsec/transformers/TXFMC14n.hpp>
#include <xsec/transformers/TXFMChain.hpp>

#include "signer/engine/canonical_writer.h"
#include "signer/engine/dsig_support.h"
#include "signer/engine/xml_io.h"

using namespace veldoran;
using namespace xercesc;

namespace {

// A minimal ds:Signature whose one Reference lists the enveloped-signature transform; libraryBytes
// loads that Transform element to build the library's envelope step, so the corpus cases that
// append it can also be run enveloped.
const std::string kSignature =
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo><ds:Reference URI=\"\">"
    "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
    "</ds:Transforms></ds:Reference></ds:SignedInfo><ds:SignatureValue>x</ds:SignatureValue></ds:Signature>";

// Keeps the parser in the same object as the document it hands out, so both go out of scope
// together at the end of each loop pass.
struct Parsed {
    XmlInputParser parser;
    DOMDocument* document = nullptr;
    explicit Parsed(const std::string& xml) {
        ResultRecord result = newResultRecord();
        // EXPECT rather than ASSERT because a constructor cannot abandon the test; a failed parse
        // still prints the result's error message, and the callers that check document with
        // ASSERT_NE stop there.
        EXPECT_TRUE(parseXmlInput(parser, ("XML:" + xml).c_str(), result)) << result.errorMessage;
        document = parser.getDocument();
    }
};

std::string readAll(TXFMBase* last) {
    std::string bytes;
    // With an odd buffer size, reads end in the middle of whatever chunks the transforms produce,
    // so a writer that mishandles a chunk boundary shows up as a byte difference.
    XMLByte piece[997];  // not a divisor of anything the writers use
    // Pulls from the last transform until readBytes gives 0; n is assigned in the condition before
    // each use.
    for (unsigned n; (n = last->readBytes(piece, sizeof piece)) > 0;) bytes.append(reinterpret_cast<char*>(piece), n);
    return bytes;
}

// The library's bytes: its dereference of `uri`, its enveloped-signature
// transform when asked for, then its canonicaliser.
std::string libraryBytes(DOMDocument* document, const std::u16string& uri, bool enveloped, bool comments) {
    XSECEnv env(document);
    // Registering "Id" lets a "#t" URI resolve to the element whose Id attribute is t, matching
    // what byId does on our side.
    env.setIdByAttributeName(true);
    env.registerIdAttributeName(u"Id");
    // The base transform dereferences uri; for "" this is the whole document without comments, as
    // XML-DSig defines a same-document empty URI.
    TXFMChain chain(DSIGReference::getURIBaseTXFM(document, uri.c_str(), &env));
    if (enveloped) {
        // Enveloped runs happen only for cases where a Signature was found, so this Transform
        // comes from kSignature or the inline signature of the "#o" case.
        DOMElement* transform = findDSIGNode(document, u"Transform");
        EXPECT_NE(transform, nullptr);
        DSIGTransformEnvelope envelope(&env, transform);
        envelope.load();
        envelope.appendTransformer(&chain);
    }
    auto* c14n = new TXFMC14n(document);
    chain.appendTxfm(c14n);
    // Comments are switched on after the canonicaliser is in the chain and before the first read
    // pulls bytes through it.
    if (comments) c14n->activateComments();
    return readAll(chain.getLastTxfm());
}

// Walks elements in document order without recursion: it goes down to the first child if there is
// one, otherwise it climbs until an ancestor has a next sibling. Example r>s>t with no Id: at t it
// climbs to s, then r, then the document node, which is not an element, so e becomes null and the
// search ends.
DOMNode* byId(DOMDocument* document, const std::u16string& id) {
    for (DOMElement* e = document->getDocumentElement(); e;) {
        if (XMLString::equals(e->getAttribute(u"Id"), id.c_str())) return e;
        // Document order without recursion.
        if (e->getFirstElementChild()) {
            e = e->getFirstElementChild();
            continue;
        }
        while (e && !e->getNextElementSibling()) {
            DOMNode* up = e->getParentNode();
            e = up && up->getNodeType() == DOMNode::ELEMENT_NODE ? static_cast<DOMElement*>(up) : nullptr;
        }
        if (e) e = e->getNextElementSibling();
    }
    return nullptr;
}

std::string ourBytes(DOMDocument* document, const std::u16string& uri, bool enveloped, bool comments) {
    // An empty uri means the whole document; otherwise the leading '#' is stripped and the rest is
    // looked up as an Id.
    DOMNode* top = uri.empty() ? static_cast<DOMNode*>(document) : byId(document, uri.substr(1));
    EXPECT_NE(top, nullptr);
    // The signature node is passed only for enveloped runs; otherwise nullptr leaves the whole
    // tree to be written.
    DOMNode* signature = enveloped ? findDSIGNode(document, u"Signature") : nullptr;
    return CanonicalWriter(top, signature, comments).all();
}

// Lines of invoice-like content, more than one piece of either writer.
std::string manyLines() {
    // The root carries Id="all", so the "#all" case compares the same content by Id; the default
    // namespace and the inv prefix are declared once on it for every line.
    std::string xml = "<inv:Invoice xmlns:inv=\"urn:inv\" xmlns=\"urn:default\" Id=\"all\">\n";
    // 4000 lines, each with escaped attribute text, a literal tab that attribute-value
    // normalisation turns into a space, two- and three-byte UTF-8 and a comment, make the output
    // far longer than one 997-byte read.
    for (int i = 0; i < 4000; ++i)
        xml += "  <inv:Line no=\"" + std::to_string(i) + "\" note=\"a&amp;b &lt;\t\"><Text>line " +
               std::to_string(i) + " &gt; \xC3\xA9\xE2\x82\xAC</Text><!-- c" + std::to_string(i) + " --></inv:Line>\n";
    // The signature comes last inside the root, so enveloped runs drop it after all the lines.
    return xml + kSignature + "</inv:Invoice>";
}

struct Case {
    const char* what;
    std::string xml;
    std::u16string uri;  // "" or "#Id"
};

// manyLines() is built twice here, once per case that uses it. In the attribute-order case the
// expected order is xmlns, xmlns:y, xmlns:z, then a and b with no namespace, then y:a and y:d
// under urn:y, then z:a and z:c under urn:z.
const Case kCorpus[] = {
    {"namespaces: nested, redeclared, unused",
     "<a:r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><a:s xmlns:a=\"urn:a\"><b:t xmlns:b=\"urn:other\" Id=\"t\"><u "
     "xmlns:c=\"urn:c\"/></b:t></a:s>" + kSignature + "</a:r>",
     u""},
    {"the same, by Id: ancestors' namespaces on the apex",
     "<a:r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" xmlns=\"urn:d\"><a:s xmlns:a=\"urn:a\"><b:t xmlns:b=\"urn:other\" "
     "Id=\"t\"><u xmlns:c=\"urn:c\"/>" + kSignature + "</b:t></a:s></a:r>",
     u"#t"},
    {"default namespace undeclared, and needlessly undeclared",
     "<r xmlns=\"urn:d\"><s xmlns=\"\"><t xmlns=\"\"/><u xmlns=\"urn:d\"><v xmlns=\"urn:d\"/></u></s><w/>" +
         kSignature + "</r>",
     u""},
    {"undeclared default on the apex's parent",
     "<r xmlns=\"urn:d\"><s xmlns=\"\"><t Id=\"t\"><u xmlns=\"urn:e\"/></t></s>" + kSignature + "</r>", u"#t"},
    {"xml attributes of the whole document",
     "<r xml:lang=\"en\" xml:space=\"preserve\"><s xml:lang=\"de\"> <t/> </s>" + kSignature + "</r>", u""},
    {"xml attributes inherited by the apex, its own kept",
     "<r xml:lang=\"en\" xml:space=\"preserve\" xml:base=\"http://h/\"><s xml:lang=\"de\"><t Id=\"t\" "
     "xml:space=\"default\"/></s>" + kSignature + "</r>",
     u"#t"},
    {"attribute order: namespaces by prefix, then by namespace and local name",
     "<r xmlns:z=\"urn:z\" xmlns:y=\"urn:y\" b=\"1\" a=\"2\" z:c=\"3\" y:d=\"4\" y:a=\"5\" xmlns=\"urn:0\" "
     "z:a=\"6\">" + kSignature + "</r>",
     u""},
    {"escaping in text and attribute values",
     "<r a=\"&lt;&amp;&gt;&quot;'&#9;&#10;&#13;x\" b='\"'>&lt;&amp;&gt;\"'&#13;&#9;\xC3\xA9\xF0\x9F\x98\x80</r>",
     u""},
    {"CR/LF line ends and spaces in attribute values",
     "<r\r\n  a=\"one\r\ntwo\">line\r\nline\rend\r\n" + kSignature + "</r>\r\n", u""},
    {"comments and processing instructions in and outside the document element",
     "<?pi-before data?><!--before--><r><!--in--><?pi-in?><?pi-data  some data ?>" + kSignature +
         "</r><!--after--><?pi-after?>",
     u""},
    {"comments by Id", "<r><!--out--><s Id=\"s\"><!--in-->text<?p x?></s></r>", u"#s"},
    {"CDATA sections", "<r><![CDATA[<not markup> & ]]]]><![CDATA[> \"q\"\r]]><![CDATA[]]></r>", u""},
    {"entity references and attribute defaults",
     "<!DOCTYPE r [<!ENTITY e \"x &#38;#38; <b>bold</b> y\"><!ATTLIST r def CDATA \"dflt\">]><r>&e; and &e;"
     "<s>&e;</s>" + kSignature + "</r>",
     u""},
    {"white space outside the document element", "\n\n<r>\n  <s/>\n</r>\n\n", u""},
    {"signature deep inside, between text",
     "<r><s><t>before</t>\n" + kSignature + "\n<u>after</u></s></r>", u""},
    {"signature outside the element by Id", "<r><s Id=\"s\"><t/></s>" + kSignature + "</r>", u"#s"},
    {"an element inside the signature by Id",
     "<r><s/><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo><ds:Reference URI=\"#o\">"
     "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
     "</ds:Transforms></ds:Reference></ds:SignedInfo><ds:Object Id=\"o\"><p>in</p></ds:Object></ds:Signature></r>",
     u"#o"},
    {"empty elements and empty attributes", "<r a=\"\"><s/><t></t></r>", u""},
    {"many lines, more than one piece", manyLines(), u""},
    {"many lines by Id", manyLines(), u"#all"},
};

TEST(CanonicalWriter, SameBytesAsTheLibraryOnTheCorpus) {
    for (const Case& c : kCorpus) {
        Parsed p(c.xml);
        ASSERT_NE(p.document, nullptr) << c.what;
        // Only documents that contain a Signature are also compared with the enveloped transform.
        const bool hasSignature = findDSIGNode(p.document, u"Signature") != nullptr;
        for (bool enveloped : {false, true}) {
            if (enveloped && !hasSignature) continue;
            // Comments are off on both sides, matching the library's empty-URI and by-Id
            // dereference.
            const std::string expected = libraryBytes(p.document, c.uri, enveloped, false);
            EXPECT_EQ(ourBytes(p.document, c.uri, enveloped, false), expected)
                << c.what << (enveloped ? ", enveloped" : "");
            if (!enveloped) {
                // Checked only without the envelope: for "#o" the apex lies inside the signature,
                // so its enveloped output can rightly be empty, while an empty plain output would
                // make the equality prove nothing.
                EXPECT_FALSE(expected.empty()) << c.what;
            }
        }
    }
}

// Comments are in only when the reference keeps them; then both sides
// must write them in the same places.
TEST(CanonicalWriter, CommentsWhereTheyAreKept) {
    for (const Case& c : kCorpus) {
        // Only whole-document cases, because the comparison uses an xpointer of the root on the
        // library side.
        if (!c.uri.empty()) continue;
        Parsed p(c.xml);
        XSECEnv env(p.document);
        // "#xpointer(/)" selects the whole document with its comments kept, unlike "", so our
        // writer's comment-writing branch is tested against the library's.
        TXFMChain chain(DSIGReference::getURIBaseTXFM(p.document, u"#xpointer(/)", &env));
        auto* c14n = new TXFMC14n(p.document);
        chain.appendTxfm(c14n);
        c14n->activateComments();
        EXPECT_EQ(CanonicalWriter(p.document, nullptr, true).all(), readAll(chain.getLastTxfm())) << c.what;
    }
}

// Which references run on our transforms, and that each digest is the one
// the library's own transforms give.
TEST(UseOwnCanonicalisation, OnlyReferencesItCanDoAndTheSameDigests) {
    const XMLCh* const env = DSIGConstants::s_unicodeStrURIENVELOPE;
    const XMLCh* const c14n = DSIGConstants::s_unicodeStrURIC14N_NOC;
    const XMLCh* const c14nComments = DSIGConstants::s_unicodeStrURIC14N_COM;
    const XMLCh* const exclusive = DSIGConstants::s_unicodeStrURIEXC_C14N_NOC;
    // ours says whether useOwnCanonicalisation is expected to have swapped in its own transform;
    // the false rows cover exclusive canonicalisation, two canonicalisations in a row, an xpointer
    // URI and a reference with no transforms.
    struct Ref {
        std::u16string uri;
        std::vector<const XMLCh*> transforms;
        bool ours;
    } refs[] = {
        {u"", {env, c14n}, true},
        {u"", {env, c14nComments}, true},
        {u"", {env}, true},
        {u"", {c14n}, true},
        {u"#t", {env, c14n}, true},
        {u"#t", {c14nComments}, true},
        {u"#s", {env, c14n}, true},  // the signature is inside
        {u"", {env, exclusive}, false},
        {u"", {env, c14n, c14n}, false},
        {u"#xpointer(/)", {env, c14n}, false},
        {u"#t", {}, false},
    };
    // Holds a PI and comments outside the root, a default namespace and xml:lang for "#s" and "#t"
    // to inherit, and an escaped tab in an attribute.
    Parsed p("<?p?><!--c--><r xmlns=\"urn:r\" xml:lang=\"en\"><!--in--><s Id=\"s\" xmlns:a=\"urn:a\"><a:t Id=\"t\" "
             "b=\"&#9;\">text &amp; more</a:t></s></r><!--end-->");
    XSECProvider provider;
    DSIGSignature* signature = provider.newSignature();
    signature->setIdByAttributeName(true);
    signature->registerIdAttributeName(u"Id");
    // Placing the signature inside s makes the "#s" reference enveloping, so its envelope step
    // really removes something.
    DOMElement* s = static_cast<DOMElement*>(byId(p.document, u"s"));
    s->appendChild(signature->createBlankSignature(p.document, DSIGConstants::s_unicodeStrURIC14N_NOC,
                                                   DSIGConstants::s_unicodeStrURIHMAC_SHA1));
    std::vector<DSIGReference*> made;
    for (const Ref& r : refs) {
        DSIGReference* ref = signature->createReference(r.uri.c_str(), DSIGConstants::s_unicodeStrURISHA256, nullptr);
        for (const XMLCh* t : r.transforms) {
            if (t == env)
                ref->appendEnvelopedSignatureTransform();
            else
                ref->appendCanonicalizationTransform(t);
        }
        made.push_back(ref);
    }
    // Digests are taken with the library's transforms first; 64 bytes is room enough for the 32 of
    // SHA-256, and calculateHash returns the length used.
    std::vector<std::string> before;
    for (DSIGReference* ref : made) {
        XMLByte hash[64];
        before.emplace_back(reinterpret_cast<char*>(hash), ref->calculateHash(hash, sizeof hash));
    }
    // Called twice to show that a reference already swapped is left as it is.
    useOwnCanonicalisation(*signature);
    useOwnCanonicalisation(*signature);  // a second call changes nothing
    for (size_t i = 0; i < made.size(); ++i) {
        DSIGTransformList* list = made[i]->getTransforms();
        bool ours = false;
        for (DSIGTransformList::size_type j = 0; list && j < list->getSize(); ++j) {
            const DSIGTransform* t = list->item(j);
            // A reference counts as ours once any transform has a dynamic type other than the
            // library's envelope and C14n classes.
            ours = ours || (typeid(*t) != typeid(DSIGTransformEnvelope) && typeid(*t) != typeid(DSIGTransformC14n));
        }
        EXPECT_EQ(ours, refs[i].ours) << "reference " << i;
        // The swap must be one for one: the transform count stays as built, and a reference built
        // with none may have no list at all, counted as 0.
        EXPECT_EQ(list ? list->getSize() : 0, refs[i].transforms.size()) << "reference " << i;
        XMLByte hash[64];
        // The digest through our transforms must equal the library's from before the swap.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(hash), made[i]->calculateHash(hash, sizeof hash)), before[i])
            << "reference " << i;
    }
    provider.releaseSignature(signature);
}

}  // namespace

// Forms known from Canonical XML itself, where the library's transforms
// over the same tree are no judge: DTD defaults of prefixed attributes,
// and an element by Id inside an entity expansion, whose ancestors'
// namespaces and xml attributes it inherits through the reference.
TEST(CanonicalWriter, DtdDefaultsAndEntityExpansions) {
    // form is the canonical text expected from Canonical XML itself for the element with Id id, or
    // for the whole document when id is empty.
    struct Known {
        const char* what;
        std::string xml;
        std::u16string id;  // empty: the whole document
        // In the #FIXED case the plain default a comes first, then xlink:type before xml:lang
        // because the XLink namespace URI sorts before the XML one ('1' before 'X').
        std::string form;
    } cases[] = {
        {"a default of a prefixed attribute, once",
         "<!DOCTYPE r [<!ATTLIST r p:pd CDATA \"pv\">]><r xmlns:p=\"urn:p\">x</r>", u"",
         "<r xmlns:p=\"urn:p\" p:pd=\"pv\">x</r>"},
        {"a given prefixed attribute over its default",
         "<!DOCTYPE r [<!ATTLIST r p:pd CDATA \"pv\">]><r xmlns:p=\"urn:p\" p:pd=\"mine\">x</r>", u"",
         "<r xmlns:p=\"urn:p\" p:pd=\"mine\">x</r>"},
        {"#FIXED xlink:type and xml:lang defaults beside plain ones",
         "<!DOCTYPE r [<!ATTLIST s xlink:type CDATA #FIXED \"simple\" xml:lang CDATA \"sl\" a CDATA \"1\">]>"
         "<r xmlns:xlink=\"http://www.w3.org/1999/xlink\"><s/></r>",
         u"",
         "<r xmlns:xlink=\"http://www.w3.org/1999/xlink\"><s a=\"1\" xlink:type=\"simple\" xml:lang=\"sl\"></s></r>"},
        {"by Id inside an entity expansion",
         "<!DOCTYPE r [<!ATTLIST e Id ID #IMPLIED><!ENTITY m \"<e Id='t'>in</e>\">]>"
         "<r xmlns:a=\"urn:a\" xmlns=\"urn:d\" xml:lang=\"sl\"><s xml:space=\"preserve\">&m;</s></r>",
         u"t", "<e xmlns=\"urn:d\" xmlns:a=\"urn:a\" Id=\"t\" xml:lang=\"sl\" xml:space=\"preserve\">in</e>"},
        {"by Id two entity levels down",
         "<!DOCTYPE r [<!ATTLIST e Id ID #IMPLIED><!ENTITY m \"<e Id='t'>in</e>\"><!ENTITY n \"<f>&m;</f>\">]>"
         "<r xmlns:a=\"urn:a\"><s>&n;</s></r>",
         u"t", "<e xmlns:a=\"urn:a\" Id=\"t\">in</e>"},
    };
    for (const Known& k : cases) {
        Parsed p(k.xml);
        ASSERT_NE(p.document, nullptr) << k.what;
        // getElementById finds t only through the ATTLIST that declares Id as an ID, which is why
        // these cases declare it rather than relying on byId.
        const DOMNode* top = k.id.empty() ? static_cast<DOMNode*>(p.document) : p.document->getElementById(k.id.c_str());
        ASSERT_NE(top, nullptr) << k.what;
        // In the entity case the apex e takes xmlns="urn:d", xmlns:a and xml:lang from r and
        // xml:space from s; the default namespace declaration comes first because its prefix is
        // empty.
        EXPECT_EQ(CanonicalWriter(top, nullptr, false).all(), k.form) << k.what;
        // The library's bytes are checked against the known form only for whole-document cases.
        if (k.id.empty()) {
            EXPECT_EQ(libraryBytes(p.document, u"", false, false), k.form) << k.what;
        }
    }
}
