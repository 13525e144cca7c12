#include "signer/engine/node_references.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGSignature.hpp>

#include "signer/engine/entry_list.h"
#include "signer/engine/records.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;

namespace veldoran {

std::string IdSequence::next() {
    const std::string_view rest = std::string_view(list_).substr(pos_);
    size_t semi = rest.find(';');
    if (!rest.empty() && rest != "data" && semi != std::string_view::npos && semi >= 1) {
        last_.assign(rest.substr(0, semi));
        pos_ += semi + 1;
        return last_;
    }
    return last_ + std::to_string(counter_++);
}

namespace {

enum class Mode { detached, enveloped, enveloping };

Mode modeOf(int32_t outputType) {
    if (hasOption(outputType, OT_DETACHED)) return Mode::detached;
    if (hasOption(outputType, OT_ENVELOPED)) return Mode::enveloped;
    return Mode::enveloping;
}

// A count as atoi reads it; out-of-range values are clamped rather than undefined.
long countOf(const std::string& token) {
    errno = 0;
    long n = std::strtol(token.c_str(), nullptr, 10);
    if (errno == ERANGE) n = n < 0 ? LONG_MIN : LONG_MAX;
    return n;
}

// One tree walker over the elements under the root, with the walk's
// position (the walker's current node) and its selection.
class Walk {
public:
    Walk(DOMDocument* document, DOMElement* root) : document_(document), root_(root) { restart(); }
    ~Walk() { walker_->release(); }

    void restart() {
        if (walker_) walker_->release();
        walker_ = document_->createTreeWalker(root_, DOMNodeFilter::SHOW_ELEMENT, nullptr, true);
        selection_ = root_;
    }
    void nextSiblings(long n) {
        for (long i = 0; i < n; ++i) {
            selection_ = walker_->nextSibling();
            if (!selection_) break;
        }
    }
    // The position's first element child; none leaves the position unchanged.
    void descend() { selection_ = walker_->firstChild(); }
    DOMNode* selection() const { return selection_; }

private:
    DOMDocument* document_;
    DOMElement* root_;
    DOMTreeWalker* walker_ = nullptr;
    DOMNode* selection_ = nullptr;
};

}  // namespace

bool addNodeReferences(int32_t outputType, DOMDocument* document, const std::string& nodePaths,
                       DSIGSignature* signature, DOMElement* signatureToPlace, const std::string& idList,
                       DOMElement* root, int& counter, const XMLCh* digestMethod) {
    IdSequence ids(idList, counter);
    return addNodeReferences(outputType, document, nodePaths, signature, signatureToPlace, ids, root, digestMethod);
}

bool addNodeReferences(int32_t outputType, DOMDocument* document, const std::string& nodePaths,
                       DSIGSignature* signature, DOMElement* signatureToPlace, IdSequence& ids, DOMElement* root,
                       const XMLCh* digestMethod) {
    const Mode mode = modeOf(outputType);
    Walk walk(document, root);
    EntryList tokens("0;" + nodePaths);

    for (std::string token; tokens.next(token);) {
        const bool restStartsWithX = tokens.rest().substr(0, 1) == "X";

        if (token == "X") {
            if (!walk.selection()) throw NodePathError();
            auto* selected = static_cast<DOMElement*>(walk.selection());
            const std::u16string id = fromAnsi(ids.next());
            const std::u16string uri = u"#" + id;
            if (mode == Mode::detached) {
                if (selected == root) return false;
                selected->setAttributeNS(nullptr, u"Id", id.c_str());
                signature->createReference(uri.c_str(), digestMethod, nullptr);
            } else if (mode == Mode::enveloped) {
                DSIGReference* ref;
                if (selected == root) {
                    ref = signature->createReference(u"", digestMethod, nullptr);
                } else {
                    selected->setAttributeNS(nullptr, u"Id", id.c_str());
                    ref = signature->createReference(uri.c_str(), digestMethod, nullptr);
                }
                ref->appendEnvelopedSignatureTransform();
                ref->appendCanonicalizationTransform(DSIGConstants::s_unicodeStrURIC14N_NOC);
            } else {
                selected->setAttributeNS(nullptr, u"Id", id.c_str());
                signature->createReference(uri.c_str(), digestMethod, nullptr);
            }
            // Detached and enveloping paths start again at the root's children;
            // enveloped ones go on from the element just selected.
            if (mode == Mode::enveloping && restStartsWithX) {
                walk.restart();
            } else if (mode != Mode::enveloped) {
                walk.restart();
                walk.descend();
            }
        } else {
            walk.nextSiblings(countOf(token));
            if (!restStartsWithX) walk.descend();
        }
    }

    if (mode == Mode::enveloped) {
        if (!walk.selection()) throw NodePathError();
        walk.selection()->appendChild(document->createTextNode(u"\n"));
        walk.selection()->appendChild(signatureToPlace);
    }
    return true;
}

}  // namespace veldoran
