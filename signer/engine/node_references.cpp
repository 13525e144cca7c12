#include "signer/engine/node_references.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>
#include <vector>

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

SignatureForm signatureFormOf(int32_t outputType) {
    if (hasOption(outputType, OT_ENVELOPING)) return SignatureForm::enveloping;
    if (hasOption(outputType, OT_ENVELOPED)) return SignatureForm::enveloped;
    if (hasOption(outputType, OT_DETACHED)) return SignatureForm::detached;
    return SignatureForm::none;
}

namespace {

using Mode = SignatureForm;

Mode modeOf(int32_t outputType) {
    const SignatureForm form = signatureFormOf(outputType);
    return form == SignatureForm::none ? Mode::enveloping : form;
}

// A count as atoi reads it; out-of-range values are clamped rather than undefined.
long countOf(const std::string& token) {
    errno = 0;
    long n = std::strtol(token.c_str(), nullptr, 10);
    if (errno == ERANGE) n = n < 0 ? LONG_MIN : LONG_MAX;
    return n;
}

// The walk over the elements under the root, as a DOM tree walker showing
// elements only sees them (entity references expanded). Every path starts
// again at the root's children and counts siblings from the first one, so
// each parent's element children are listed once and a count is an index
// into that list: n paths cost n steps, not the sum of their counts.
class Walk {
public:
    Walk(DOMDocument* document, DOMElement* root) : document_(document), root_(root) { restart(); }

    void restart() {
        siblings_ = &rootAlone_;
        rootAlone_.assign(1, root_);
        at_ = 0;
        selection_ = root_;
    }
    void nextSiblings(long n) {
        if (n <= 0) return;
        const size_t left = siblings_->size() - 1 - at_;
        if (static_cast<unsigned long>(n) > left) {
            at_ = siblings_->size() - 1;  // a failed move leaves the position where it was
            selection_ = nullptr;
            return;
        }
        at_ += static_cast<size_t>(n);
        selection_ = (*siblings_)[at_];
    }
    // The position's first element child; none leaves the position unchanged.
    void descend() {
        const std::vector<DOMNode*>& children = childrenOf((*siblings_)[at_]);
        if (children.empty()) {
            selection_ = nullptr;
            return;
        }
        siblings_ = &children;
        at_ = 0;
        selection_ = children.front();
    }
    DOMNode* selection() const { return selection_; }

private:
    const std::vector<DOMNode*>& childrenOf(DOMNode* parent) {
        auto [entry, added] = children_.try_emplace(parent);
        if (!added) return entry->second;
        DOMTreeWalker* walker = document_->createTreeWalker(parent, DOMNodeFilter::SHOW_ELEMENT, nullptr, true);
        for (DOMNode* c = walker->firstChild(); c; c = walker->nextSibling()) entry->second.push_back(c);
        walker->release();
        return entry->second;
    }

    DOMDocument* document_;
    DOMElement* root_;
    std::vector<DOMNode*> rootAlone_;  // the root has no siblings in the walk
    std::unordered_map<DOMNode*, std::vector<DOMNode*>> children_;
    const std::vector<DOMNode*>* siblings_ = nullptr;
    size_t at_ = 0;  // the position, in *siblings_
    DOMNode* selection_ = nullptr;
};

// The Id the reference to `element` names: the one it carries, which other
// references may already use, or else a new one from the sequence.
std::u16string idFor(DOMElement* element, IdSequence& ids) {
    const XMLCh* carried = element->getAttributeNS(nullptr, u"Id");
    if (carried && *carried) return carried;
    std::u16string id = fromAnsi(ids.next());
    element->setAttributeNS(nullptr, u"Id", id.c_str());
    return id;
}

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
            if (mode == Mode::detached) {
                if (selected == root) {
                    ids.next();
                    return false;
                }
                signature->createReference((u"#" + idFor(selected, ids)).c_str(), digestMethod, nullptr);
            } else if (mode == Mode::enveloped) {
                DSIGReference* ref;
                if (selected == root) {
                    ids.next();  // the whole document: the Id is used up all the same
                    ref = signature->createReference(u"", digestMethod, nullptr);
                } else {
                    ref = signature->createReference((u"#" + idFor(selected, ids)).c_str(), digestMethod, nullptr);
                }
                ref->appendEnvelopedSignatureTransform();
                ref->appendCanonicalizationTransform(DSIGConstants::s_unicodeStrURIC14N_NOC);
            } else {
                signature->createReference((u"#" + idFor(selected, ids)).c_str(), digestMethod, nullptr);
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
