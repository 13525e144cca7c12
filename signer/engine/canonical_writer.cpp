/*
 * Builds inclusive canonical XML from a DOM in one iterative walk and fits it into the XML
 * security library's transform chains. CanonicalWriter keeps a stack of open levels and a list of
 * the namespace bindings written so far, cut back as each level closes. produce() advances the
 * walk until about one piece of output is waiting, and read() hands it out and refills on demand.
 * CanonicalTransformer wraps the writer as a byte-stream transform that OwnEnvelopeTransform and
 * OwnC14nTransform append when the chain still holds DOM nodes. useOwnCanonicalisation puts those
 * two in place of the library's objects in fitting references, keeping their elements.
 */
#include "signer/engine/canonical_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/dsig/DSIGTransformC14n.hpp>
#include <xsec/dsig/DSIGTransformEnvelope.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/transformers/TXFMBase.hpp>
#include <xsec/transformers/TXFMChain.hpp>

using namespace xercesc;

namespace veldoran {
namespace {

const XMLCh kEmpty[] = {0};
const XMLCh kXmlNamespace[] = u"http://www.w3.org/XML/1998/namespace";

// A null string counts as empty, so comparing and sorting never dereference null and an absent
// namespace URI equals "".
const XMLCh* orEmpty(const XMLCh* s) { return s ? s : kEmpty; }

bool same(const XMLCh* a, const XMLCh* b) { return XMLString::equals(orEmpty(a), orEmpty(b)); }

// UTF-16 units in code point order: surrogates sort above U+E000..U+FFFF.
inline unsigned orderOf(XMLCh c) {
    // Moves surrogates above the rest of the BMP: 0xD800 maps to 0xF800 and U+FFFD to 0xF7FD, so a
    // character beyond U+FFFF sorts after U+FFFD, as it does by code point; U+E000 maps to 0xD800,
    // above every unit below 0xD800.
    if (c >= 0xD800 && c < 0xE000) return c + 0x2000u;
    if (c >= 0xE000) return c - 0x800u;
    return c;
}

int compareCodePoints(const XMLCh* a, const XMLCh* b) {
    a = orEmpty(a);
    b = orEmpty(b);
    for (;; ++a, ++b) {
        // The terminating 0 takes part too: orderOf(0) is 0, so when one string is a prefix of the
        // other, the shorter sorts first.
        if (*a != *b) return orderOf(*a) < orderOf(*b) ? -1 : 1;
        if (!*a) return 0;
    }
}

bool isXmlnsAttribute(const DOMNode* a) { return same(a->getNamespaceURI(), XMLUni::fgXMLNSURIName); }

// The prefix an xmlns attribute binds: "" for xmlns itself.
const XMLCh* boundPrefix(const DOMNode* a) {
    const XMLCh* prefix = a->getPrefix();
    // For "xmlns:p" the prefix is "xmlns" and the local name "p" is the prefix bound; a plain
    // "xmlns" attribute has no prefix and binds "".
    return prefix && *prefix ? a->getLocalName() : kEmpty;
}

bool isXmlAttribute(const DOMNode* a) { return same(a->getNamespaceURI(), kXmlNamespace); }

enum class Escape { text, attribute, none };

// UTF-16 to UTF-8 with the escapes of canonical text or attribute values.
void appendEscaped(std::string& out, const XMLCh* s, Escape escape) {
    if (!s) return;
    for (; *s; ++s) {
        const XMLCh c = *s;
        // Text mode escapes & < > and CR; attribute mode escapes & < " tab, LF and CR; none writes
        // every character as it is.
        if (c < 0x80) {
            switch (c) {
                case u'&':
                    if (escape != Escape::none) { out += "&amp;"; continue; }
                    break;
                case u'<':
                    if (escape != Escape::none) { out += "&lt;"; continue; }
                    break;
                case u'>':
                    if (escape == Escape::text) { out += "&gt;"; continue; }
                    break;
                case u'"':
                    if (escape == Escape::attribute) { out += "&quot;"; continue; }
                    break;
                case u'\t':
                    if (escape == Escape::attribute) { out += "&#x9;"; continue; }
                    break;
                case u'\n':
                    if (escape == Escape::attribute) { out += "&#xA;"; continue; }
                    break;
                case u'\r':
                    if (escape != Escape::none) { out += "&#xD;"; continue; }
                    break;
                default: break;
            }
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
            const unsigned cp = 0x10000u + ((c - 0xD800u) << 10) + (s[1] - 0xDC00u);
            ++s;
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            // Every other unit from U+0800 up, a surrogate without its partner included, becomes
            // three bytes.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// Comment and processing-instruction text goes out as it is.
void appendPlain(std::string& out, const XMLCh* s) { appendEscaped(out, s, Escape::none); }

// Output is made in pieces of about this size before it is read out.
constexpr size_t kPiece = 64 * 1024;

}  // namespace

// wholeDocument_ turns on the line feeds around comments and processing instructions outside the
// document element; the walk starts at top itself.
CanonicalWriter::CanonicalWriter(const DOMNode* top, const DOMNode* leftOut, bool comments)
    : top_(top), leftOut_(leftOut), comments_(comments),
      wholeDocument_(top && top->getNodeType() == DOMNode::DOCUMENT_NODE), next_(top) {
    // With no top, read() returns 0 at once.
    if (!top_) done_ = true;
    // Inside what is left out, nothing remains.
    for (const DOMNode* n = top_; n && leftOut_ && !done_; n = n->getParentNode())
        if (n == leftOut_) done_ = true;
    // Only an element start needs the context of its ancestors; a document has none.
    if (!done_ && top_->getNodeType() == DOMNode::ELEMENT_NODE) apexContext(static_cast<const DOMElement*>(top_));
    // Room for a full piece plus slack, since produce() stops only after passing kPiece and the
    // last start tag may go beyond it.
    out_.reserve(kPiece + 1024);
}

void CanonicalWriter::apexContext(const DOMElement* apex) {
    // Nearest ancestor first: the first binding of a prefix found is the one in force.
    // Entity references are invisible: the climb goes through them.
    for (const DOMNode* n = apex->getParentNode();
         n && (n->getNodeType() == DOMNode::ELEMENT_NODE || n->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE);
         n = n->getParentNode()) {
        // An entity reference has no attributes; the climb just passes through it to the element
        // above.
        if (n->getNodeType() != DOMNode::ELEMENT_NODE) continue;
        const DOMNamedNodeMap* map = n->getAttributes();
        for (XMLSize_t i = 0; map && i < map->getLength(); ++i) {
            const DOMNode* a = map->item(i);
            if (isXmlnsAttribute(a)) {
                const XMLCh* prefix = boundPrefix(a);
                bool known = false;
                for (const Binding& b : apexNamespaces_) known = known || XMLString::equals(b.prefix, prefix);
                // If the parent binds p to A and the grandparent binds p to B, only A is kept,
                // because the parent is seen first.
                if (!known) apexNamespaces_.push_back({prefix, orEmpty(a->getNodeValue())});
            } else if (isXmlAttribute(a)) {
                bool known = false;
                for (const DOMNode* x : apexXmlAttributes_)
                    known = known || XMLString::equals(x->getLocalName(), a->getLocalName());
                if (!known) apexXmlAttributes_.push_back(a);
            }
        }
    }
}

const XMLCh* CanonicalWriter::renderedUri(const XMLCh* prefix) const {
    // Searching from the newest binding lets an inner declaration hide an outer one; with none
    // found the result is "", so xmlns="" where no default is in force is left out.
    for (auto it = rendered_.rbegin(); it != rendered_.rend(); ++it)
        if (XMLString::equals(it->prefix, prefix)) return it->uri;
    return kEmpty;
}

void CanonicalWriter::startElement(const DOMElement* element) {
    // Reused for each start tag; cleared here because they still hold the previous element's
    // entries.
    declared_.clear();
    attributes_.clear();
    const DOMNamedNodeMap* map = element->getAttributes();
    for (XMLSize_t i = 0; map && i < map->getLength(); ++i) {
        const DOMNode* a = map->item(i);
        if (isXmlnsAttribute(a))
            declared_.push_back({boundPrefix(a), orEmpty(a->getNodeValue())});
        else
            attributes_.push_back(a);
    }
    // Only the start element receives the inherited bindings and xml: attributes, each unless the
    // element itself declares the same prefix or name.
    if (element == top_) {
        for (const Binding& inherited : apexNamespaces_) {
            bool own = false;
            for (const Binding& b : declared_) own = own || XMLString::equals(b.prefix, inherited.prefix);
            if (!own) declared_.push_back(inherited);
        }
        for (const DOMNode* inherited : apexXmlAttributes_) {
            bool own = false;
            for (const DOMNode* a : attributes_)
                own = own || (isXmlAttribute(a) && XMLString::equals(a->getLocalName(), inherited->getLocalName()));
            if (!own) attributes_.push_back(inherited);
        }
    }

    // Only bindings that differ from those in force in the output parent.
    const size_t before = rendered_.size();
    size_t kept = 0;
    for (const Binding& b : declared_) {
        // The xml prefix is never written as a declaration.
        if (XMLString::equals(b.prefix, u"xml")) continue;
        // A binding equal to the one already in force in the output is dropped; the rest are
        // packed to the front in place.
        if (XMLString::equals(renderedUri(b.prefix), b.uri)) continue;
        declared_[kept++] = b;
    }
    declared_.resize(kept);
    // By prefix, so a default namespace declaration ("") comes first.
    std::sort(declared_.begin(), declared_.end(),
              [](const Binding& x, const Binding& y) { return compareCodePoints(x.prefix, y.prefix) < 0; });
    // Attributes by namespace URI, then local name; those without a namespace sort first, since
    // null counts as "". A node without a local name is ordered by its node name.
    std::sort(attributes_.begin(), attributes_.end(), [](const DOMNode* x, const DOMNode* y) {
        int byUri = compareCodePoints(x->getNamespaceURI(), y->getNamespaceURI());
        if (byUri) return byUri < 0;
        const XMLCh* xl = x->getLocalName() ? x->getLocalName() : x->getNodeName();
        const XMLCh* yl = y->getLocalName() ? y->getLocalName() : y->getNodeName();
        return compareCodePoints(xl, yl) < 0;
    });

    out_ += '<';
    // The qualified name goes out unescaped, prefix included.
    appendEscaped(out_, element->getNodeName(), Escape::none);
    for (const Binding& b : declared_) {
        if (*b.prefix) {
            out_ += " xmlns:";
            appendEscaped(out_, b.prefix, Escape::none);
            out_ += "=\"";
        } else {
            out_ += " xmlns=\"";
        }
        appendEscaped(out_, b.uri, Escape::attribute);
        out_ += '"';
        // Recorded only after writing, so the element's children see it as in force; the Level
        // pushed below remembers the count before, so closing the element removes it.
        rendered_.push_back(b);
    }
    for (const DOMNode* a : attributes_) {
        out_ += ' ';
        appendEscaped(out_, a->getNodeName(), Escape::none);
        out_ += "=\"";
        appendEscaped(out_, a->getNodeValue(), Escape::attribute);
        out_ += '"';
    }
    out_ += '>';
    stack_.push_back({element, before});
}

void CanonicalWriter::endElement(const DOMElement* element) {
    out_ += "</";
    appendEscaped(out_, element->getNodeName(), Escape::none);
    out_ += '>';
}

void CanonicalWriter::leaf(const DOMNode* node) {
    // Outside the document element, each such node sits on a line of its own.
    const bool atDocumentLevel = wholeDocument_ && stack_.size() == 1;
    switch (node->getNodeType()) {
        case DOMNode::TEXT_NODE:
        case DOMNode::CDATA_SECTION_NODE:
            // Text outside the document element is dropped.
            if (!atDocumentLevel) appendEscaped(out_, node->getNodeValue(), Escape::text);
            break;
        case DOMNode::COMMENT_NODE:
            if (!comments_) break;
            // Before the document element a line feed follows the node; after it one precedes it.
            if (atDocumentLevel && afterDocumentElement_) out_ += '\n';
            out_ += "<!--";
            appendPlain(out_, node->getNodeValue());
            out_ += "-->";
            if (atDocumentLevel && !afterDocumentElement_) out_ += '\n';
            break;
        case DOMNode::PROCESSING_INSTRUCTION_NODE: {
            if (atDocumentLevel && afterDocumentElement_) out_ += '\n';
            out_ += "<?";
            appendPlain(out_, node->getNodeName());
            const XMLCh* data = node->getNodeValue();
            if (data && *data) {
                out_ += ' ';
                appendPlain(out_, data);
            }
            out_ += "?>";
            if (atDocumentLevel && !afterDocumentElement_) out_ += '\n';
            break;
        }
        default:
            break;  // document type and the like are not part of the canonical form
    }
}

void CanonicalWriter::produce() {
    // Stops as soon as a piece of unread output is waiting, so memory stays near one piece however
    // large the document is.
    while (!done_ && out_.size() - outPos_ < kPiece) {
        if (next_) {
            const DOMNode* n = next_;
            // The left-out node and everything under it are skipped by moving straight to its next
            // sibling.
            if (n == leftOut_) {
                next_ = n->getNextSibling();
                continue;
            }
            switch (n->getNodeType()) {
                case DOMNode::ELEMENT_NODE:
                    startElement(static_cast<const DOMElement*>(n));
                    next_ = n->getFirstChild();
                    break;
                case DOMNode::DOCUMENT_NODE:
                case DOMNode::ENTITY_REFERENCE_NODE:
                    // Containers only: an entity reference stands for its expansion.
                    stack_.push_back({n, rendered_.size()});
                    next_ = n->getFirstChild();
                    break;
                default:
                    leaf(n);
                    // A leaf with no open level was the start node itself, so the walk is over.
                    if (stack_.empty()) {
                        done_ = true;
                    } else {
                        next_ = n->getNextSibling();
                    }
                    break;
            }
            continue;
        }
        // No next node: the current level is finished and gets closed.
        if (stack_.empty()) {
            done_ = true;
            break;
        }
        const Level level = stack_.back();
        stack_.pop_back();
        if (level.node->getNodeType() == DOMNode::ELEMENT_NODE) {
            endElement(static_cast<const DOMElement*>(level.node));
            // Closing an element while only the document level remains means the document element
            // has ended.
            if (wholeDocument_ && stack_.size() == 1) afterDocumentElement_ = true;
        }
        // Drops the bindings this level declared, so its siblings no longer see them.
        rendered_.resize(level.bindings);
        // Closing the start node ends the walk; its own siblings are never visited.
        if (stack_.empty())
            done_ = true;
        else
            next_ = level.node->getNextSibling();
    }
}

size_t CanonicalWriter::read(unsigned char* out, size_t max) {
    size_t filled = 0;
    while (filled < max) {
        if (outPos_ == out_.size()) {
            // Clearing keeps the string's capacity, so the next piece reuses the same buffer.
            out_.clear();
            outPos_ = 0;
            if (done_) break;
            produce();
            // produce() may finish without writing anything, so an empty buffer here means the
            // end.
            if (out_.empty()) break;
        }
        const size_t n = std::min(max - filled, out_.size() - outPos_);
        std::memcpy(out + filled, out_.data() + outPos_, n);
        filled += n;
        outPos_ += n;
    }
    return filled;
}

std::string CanonicalWriter::all() {
    std::string text;
    // On the heap: short of memory a stack that cannot grow is a crash.
    constexpr size_t kPieceBytes = 16384;
    std::unique_ptr<unsigned char[]> piece(new unsigned char[kPieceBytes]);
    // Appends piece by piece until read() returns 0 at the end of the output.
    for (size_t n; (n = read(piece.get(), kPieceBytes)) > 0;) text.append(reinterpret_cast<char*>(piece.get()), n);
    return text;
}

namespace {

bool isDomInput(TXFMBase* t) {
    // Only a whole document or a fragment is handled here; other node sets keep the library's
    // transformer.
    return t->getOutputType() == TXFMBase::DOM_NODES &&
           (t->getNodeType() == TXFMBase::DOM_NODE_DOCUMENT || t->getNodeType() == TXFMBase::DOM_NODE_DOCUMENT_FRAGMENT);
}

// The canonical bytes of the reference's document or element, the
// enveloping signature left out where an enveloped-signature transform
// asked for it. Comments go out only when a canonicalisation with comments
// asked for them and the reference kept them.
class CanonicalTransformer : public TXFMBase {
public:
    CanonicalTransformer(DOMDocument* document, const DOMNode* leftOut) : TXFMBase(document), leftOut_(leftOut) {}

    // Must not throw before the input is taken over: the chain deletes it then.
    void setInput(TXFMBase* newInput) override {
        input = newInput;
        document_ = newInput->getDocument();
        // A fragment starts the walk at its node; otherwise the whole document is walked.
        top_ = newInput->getNodeType() == DOM_NODE_DOCUMENT_FRAGMENT ? newInput->getFragmentNode()
                                                                      : static_cast<DOMNode*>(document_);
        inputComments_ = newInput->getCommentsStatus();
        // Comments stay off unless a following canonicalisation with comments asks for them
        // through withComments().
        keepComments = false;
    }
    ioType getInputType() const override { return DOM_NODES; }
    ioType getOutputType() const override { return BYTE_STREAM; }
    nodeType getNodeType() const override { return DOM_NODE_NONE; }
    DOMDocument* getDocument() const override { return document_; }

    // Comments are kept only if the input still had them.
    void withComments() { keepComments = inputComments_; }

    unsigned int readBytes(XMLByte* const toFill, const unsigned int maxToFill) override {
        // The writer is made on the first read, so a withComments() call made after setInput still
        // takes effect.
        if (!writer_) {
            if (!top_) throw XSECException(XSECException::TransformInputOutputFail, "Nothing to canonicalise");
            writer_ = std::make_unique<CanonicalWriter>(top_, leftOut_, keepComments);
        }
        // The cast cannot lose bytes: read() returns at most maxToFill, itself an unsigned int.
        return static_cast<unsigned int>(writer_->read(toFill, maxToFill));
    }

private:
    const DOMNode* leftOut_;
    DOMDocument* document_ = nullptr;
    const DOMNode* top_ = nullptr;
    bool inputComments_ = false;
    std::unique_ptr<CanonicalWriter> writer_;
};

// The Signature element that holds a transform element.
const DOMNode* enclosingSignature(const DOMNode* n) {
    // Climbs from the transform element to the nearest ds:Signature element above it.
    for (; n; n = n->getParentNode())
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && same(n->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) &&
            XMLString::equals(n->getLocalName(), u"Signature"))
            return n;
    return nullptr;
}

class OwnEnvelopeTransform : public DSIGTransformEnvelope {
public:
    using DSIGTransformEnvelope::DSIGTransformEnvelope;
    void appendTransformer(TXFMChain* chain) override {
        TXFMBase* last = chain->getLastTxfm();
        const DOMNode* signature = enclosingSignature(mp_txfmNode);
        // Without DOM input or an enclosing Signature, the library's own enveloped-signature
        // transformer is used.
        if (!isDomInput(last) || !signature) {
            DSIGTransformEnvelope::appendTransformer(chain);
            return;
        }
        // The Signature holding this transform is the one left out of the output.
        chain->appendTxfm(new CanonicalTransformer(last->getDocument(), signature));
    }
};

bool withComments(const XMLCh* method) { return XMLString::equals(method, DSIGConstants::s_unicodeStrURIC14N_COM); }

class OwnC14nTransform : public DSIGTransformC14n {
public:
    using DSIGTransformC14n::DSIGTransformC14n;
    void appendTransformer(TXFMChain* chain) override {
        TXFMBase* last = chain->getLastTxfm();
        // After the enveloped-signature step the chain already ends in a CanonicalTransformer, so
        // no step is added; only comments may be turned on.
        if (auto* own = dynamic_cast<CanonicalTransformer*>(last)) {
            if (withComments(getCanonicalizationMethod())) own->withComments();
            return;
        }
        if (!isDomInput(last)) {
            DSIGTransformC14n::appendTransformer(chain);
            return;
        }
        // Without a leftOut node nothing is skipped.
        auto* txfm = new CanonicalTransformer(last->getDocument(), nullptr);
        chain->appendTxfm(txfm);
        if (withComments(getCanonicalizationMethod())) txfm->withComments();
    }
};

// The environment and element of a transform the library made.
struct TransformParts : DSIGTransform {
    // The member pointers are taken inside a type derived from DSIGTransform, which lets these
    // functions read the protected fields of any DSIGTransform.
    static const XSECEnv* env(const DSIGTransform& t) { return t.*(&TransformParts::mp_env); }
    static DOMNode* node(const DSIGTransform& t) { return t.*(&TransformParts::mp_txfmNode); }
};

bool isInclusiveC14n(const DSIGTransform* t) {
    auto* c = dynamic_cast<const DSIGTransformC14n*>(t);
    if (!c) return false;
    const XMLCh* method = c->getCanonicalizationMethod();
    // Only inclusive canonicalisation 1.0, with or without comments; other methods keep the
    // library's transforms.
    return XMLString::equals(method, DSIGConstants::s_unicodeStrURIC14N_NOC) || withComments(method);
}

bool isEnvelope(const DSIGTransform* t) { return dynamic_cast<const DSIGTransformEnvelope*>(t) != nullptr; }

bool isOwn(const DSIGTransform* t) {
    return dynamic_cast<const OwnEnvelopeTransform*>(t) || dynamic_cast<const OwnC14nTransform*>(t);
}

// "" or "#name"; not an XPointer.
bool sameDocumentUri(const XMLCh* uri) {
    // Null is not a same-document URI; "" names the whole document.
    if (!uri) return false;
    if (!*uri) return true;
    // "#" alone and "#xpointer(...)" fail; "#name" passes.
    return uri[0] == u'#' && uri[1] && !XMLString::startsWith(uri + 1, u"xpointer(");
}

void useOwnTransforms(DSIGReference& reference) {
    // Manifest references are left to the library.
    if (reference.isManifest() || !sameDocumentUri(reference.getURI())) return;
    DSIGTransformList* list = reference.getTransforms();
    if (!list) return;
    const DSIGTransformList::size_type size = list->getSize();
    bool fits = false;
    // Accepted lists: one enveloped-signature transform, one inclusive canonicalisation, or both
    // in that order.
    if (size == 1) fits = isEnvelope(list->item(0)) || isInclusiveC14n(list->item(0));
    if (size == 2) fits = isEnvelope(list->item(0)) && isInclusiveC14n(list->item(1));
    if (!fits) return;
    // A list that already holds our transforms is left alone, so a second call changes nothing.
    for (DSIGTransformList::size_type i = 0; i < size; ++i)
        if (isOwn(list->item(i))) return;

    // All replacements are made and loaded first, so if load() throws the list is still unchanged.
    std::vector<std::unique_ptr<DSIGTransform>> own;
    for (DSIGTransformList::size_type i = 0; i < size; ++i) {
        const DSIGTransform* t = list->item(i);
        std::unique_ptr<DSIGTransform> made;
        if (isEnvelope(t))
            made = std::make_unique<OwnEnvelopeTransform>(TransformParts::env(*t), TransformParts::node(*t));
        else
            made = std::make_unique<OwnC14nTransform>(TransformParts::env(*t), TransformParts::node(*t));
        // load() reads the settings, such as the canonicalisation method, from the existing
        // Transform element.
        made->load();
        own.push_back(std::move(made));
    }
    // Deletes the library's objects; their elements stay.
    for (DSIGTransformList::size_type i = size; i > 0; --i) list->removeTransform(i - 1);
    // The list takes ownership of each new transform, added in the original order.
    for (auto& t : own) list->addTransform(t.release());
}

}  // namespace

void useOwnCanonicalisation(DSIGSignature& signature) {
    DSIGReferenceList* refs = signature.getReferenceList();
    if (!refs) return;
    // References with no fitting transforms keep what they have.
    for (DSIGReferenceList::size_type i = 0; i < refs->getSize(); ++i) useOwnTransforms(*refs->item(i));
}

}  // namespace veldoran
