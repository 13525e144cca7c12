#include "signer/engine/dsig_support.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>
#include <xsec/dsig/DSIGTransformBase64.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/transformers/TXFMBase.hpp>
#include <xsec/transformers/TXFMChain.hpp>
#include <xsec/utils/XSECXPathNodeList.hpp>

#include "signer/engine/base64_text.h"

#include "signer/engine/dom_walk.h"
#include "signer/engine/object_text.h"

using namespace xercesc;

namespace veldoran {

DOMElement* findDSIGNode(DOMNode* start, const char16_t* localName) {
    return findElementNS(start, DSIGConstants::s_unicodeStrURIDSIG, localName);
}

DOMElement* sameDocumentElement(DOMDocument* document, const XMLCh* uri) {
    if (!document || !uri || uri[0] != u'#') return nullptr;
    XSECEnv env(document);
    env.setIdByAttributeName(true);
    env.registerIdAttributeName(u"Id");
    env.registerIdAttributeNameNS(u"http://www.w3.org/XML/1998/namespace", u"id");
    try {
        std::unique_ptr<TXFMBase> base(DSIGReference::getURIBaseTXFM(document, uri, &env));
        DOMNode* target = base->getFragmentNode();
        return target && target->getNodeType() == DOMNode::ELEMENT_NODE ? static_cast<DOMElement*>(target) : nullptr;
    } catch (const XSECException&) {
        return nullptr;  // an Id that names nothing
    }
}

namespace {

// The library's base64 transform takes the text out of a node-set by an
// XPath of its own. This step does it instead: the text nodes of the
// referenced element, or of the node-set a transform before it left (what
// self::text() selects), decoded as the digest reads them, so that a large
// object costs time in proportion to its size and no copy of its text.
class ElementTextBase64 : public TXFMBase {
public:
    explicit ElementTextBase64(DOMDocument* document) : TXFMBase(document) {}
    ~ElementTextBase64() override {
        if (walker_) walker_->release();
    }

    // Must not throw: the chain takes the transform over only afterwards.
    void setInput(TXFMBase* newInput) override { input = newInput; }
    ioType getInputType() const override { return DOM_NODES; }
    ioType getOutputType() const override { return BYTE_STREAM; }
    nodeType getNodeType() const override { return DOM_NODE_NONE; }

    unsigned int readBytes(XMLByte* const toFill, const unsigned int maxToFill) override {
        if (!started_) start();
        if (aside_) return readAside(toFill, maxToFill);
        unsigned int filled = 0;
        while (filled < maxToFill) {
            if (held_ < heldCount_) {
                toFill[filled++] = heldBytes_[held_++];
                continue;
            }
            if (!text_ || decoder_.ended()) break;
            if (!text_[position_]) {
                nextText();
                continue;
            }
            // Whole groups straight into the caller's buffer; the last few
            // bytes of a group that does not fit wait for the next call.
            XMLByte* out = maxToFill - filled >= 3 ? toFill + filled : heldBytes_;
            int n = decoder_.put(text_[position_++], out);
            if (out == heldBytes_) {
                held_ = 0;
                heldCount_ = n;
            } else {
                filled += n;
            }
        }
        return filled;
    }

private:
    void start() {
        started_ = true;
        DOMNode* top = input->getFragmentNode();
        if (input->getNodeType() == DOM_NODE_XPATH_NODESET) {
            nodes_ = &input->getXPathNodeList();
            top = nullptr;
        }
        if (!top) top = input->getDocument();
        if (!nodes_ && (aside_ = textSetAside(top))) {  // kept out of the DOM when it was read
            decoded_.reset(new XMLByte[kAsidePiece / 4 * 3 + 3]);
            return;
        }
        DOMDocument* document =
            top->getNodeType() == DOMNode::DOCUMENT_NODE ? static_cast<DOMDocument*>(top) : top->getOwnerDocument();
        walker_ = document->createTreeWalker(top, DOMNodeFilter::SHOW_TEXT | DOMNodeFilter::SHOW_CDATA_SECTION,
                                             nullptr, true);
        nextText();
    }

    void nextText() {
        DOMNode* t = walker_->nextNode();
        while (t && nodes_ && !nodes_->hasNode(t)) t = walker_->nextNode();
        text_ = t ? t->getNodeValue() : nullptr;
        position_ = 0;
    }

    // The text kept aside, decoded a piece at a time.
    unsigned int readAside(XMLByte* const toFill, const unsigned int maxToFill) {
        unsigned int filled = 0;
        while (filled < maxToFill) {
            if (decodedAt_ < decodedCount_) {
                size_t n = std::min<size_t>(maxToFill - filled, decodedCount_ - decodedAt_);
                std::memcpy(toFill + filled, decoded_.get() + decodedAt_, n);
                decodedAt_ += n;
                filled += static_cast<unsigned int>(n);
                continue;
            }
            if (block_ == aside_->blocks.size() || decoder_.ended()) break;
            const char* text = aside_->blocks[block_].get();
            const size_t size = aside_->blockSize(block_);
            const size_t n = std::min(kAsidePiece, size - position_);
            decodedCount_ = decoder_.decode(text + position_, n, decoded_.get());
            decodedAt_ = 0;
            if ((position_ += n) == size) {
                ++block_;
                position_ = 0;
            }
        }
        return filled;
    }

    static constexpr size_t kAsidePiece = 64 * 1024;
    const AsideText* aside_ = nullptr;
    size_t block_ = 0;
    std::unique_ptr<XMLByte[]> decoded_;
    size_t decodedAt_ = 0, decodedCount_ = 0;

    bool started_ = false;
    const XSECXPathNodeList* nodes_ = nullptr;  // the input's node-set; null: all of `top`
    DOMTreeWalker* walker_ = nullptr;
    const XMLCh* text_ = nullptr;  // the text node being decoded
    size_t position_ = 0;
    Base64Decoder decoder_;
    XMLByte heldBytes_[3] = {};
    int held_ = 0;
    int heldCount_ = 0;
};

// A base64 transform that writes and loads exactly as the library's does,
// but takes node-set input through the step above.
class OwnBase64Transform : public DSIGTransformBase64 {
public:
    using DSIGTransformBase64::DSIGTransformBase64;
    void appendTransformer(TXFMChain* chain) override {
        TXFMBase* last = chain->getLastTxfm();
        if (last->getOutputType() != TXFMBase::DOM_NODES) {
            DSIGTransformBase64::appendTransformer(chain);
            return;
        }
        chain->appendTxfm(new ElementTextBase64(last->getDocument()));
    }
};

// The environment and element of a transform the library made (protected
// members, reached through member pointers formed in a derived class).
struct TransformParts : DSIGTransform {
    static const XSECEnv* env(const DSIGTransform& t) { return t.*(&TransformParts::mp_env); }
    static DOMNode* node(const DSIGTransform& t) { return t.*(&TransformParts::mp_txfmNode); }
};

}  // namespace

bool useOwnBase64Transform(DSIGReference& reference) {
    DSIGTransformList* list = reference.getTransforms();
    if (!list || list->getSize() == 0) return false;
    const DSIGTransformList::size_type last = list->getSize() - 1;
    DSIGTransform* current = list->item(last);
    if (dynamic_cast<OwnBase64Transform*>(current)) return true;
    if (!dynamic_cast<DSIGTransformBase64*>(current)) return false;
    auto own = std::make_unique<OwnBase64Transform>(TransformParts::env(*current), TransformParts::node(*current));
    own->load();
    list->removeTransform(last);  // deletes the library's object; its element stays
    list->addTransform(own.release());
    return true;
}

void useOwnBase64Transforms(DSIGSignature& signature) {
    DSIGReferenceList* refs = signature.getReferenceList();
    if (!refs) return;
    for (DSIGReferenceList::size_type i = 0; i < refs->getSize(); ++i) useOwnBase64Transform(*refs->item(i));
}

namespace {

void useOwnSettings(DSIGSignature& signature, XSECURIResolver& resolver) {
    signature.setIdByAttributeName(true);
    signature.registerIdAttributeName(u"Id");
    // xml:id is an Id in every document, declared or not.
    signature.registerIdAttributeNameNS(u"http://www.w3.org/XML/1998/namespace", u"id");
    signature.setURIResolver(&resolver);
}

}  // namespace

void prepareSignature(DSIGSignature& signature, XSECURIResolver& resolver) {
    useOwnSettings(signature, resolver);
    useOwnBase64Transforms(signature);
}

void loadSignature(DSIGSignature& signature, XSECURIResolver& resolver) {
    useOwnSettings(signature, resolver);
    signature.load();
    useOwnBase64Transforms(signature);
}

void useResolverFor(XSECProvider& provider, XSECURIResolver& resolver) {
    provider.setDefaultURIResolver(&resolver);  // the provider keeps a clone
}

}  // namespace veldoran
