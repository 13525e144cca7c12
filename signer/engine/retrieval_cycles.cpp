/*
 * Walks a DOM document before the security library loads keys, and throws when same-document
 * RetrievalMethods lead back to themselves or chain deeper than kMaxRetrievalDepth. CycleCheck
 * first indexes every element by each Id-like attribute value and gathers every RetrievalMethod.
 * run then does a depth-first search from each RetrievalMethod through the elements its URI names,
 * and keeps the current path in two sets to catch a return. Chain lengths are memoised per
 * RetrievalMethod and per target element. refuseRetrievalCycles builds a fresh CycleCheck for each
 * call, so no state outlives one document.
 */
#include "signer/engine/retrieval_cycles.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/framework/XSECException.hpp>

#include "platform/base/codepage.h"

using namespace xercesc;

namespace veldoran {
namespace {

// The match is case-sensitive: "Id", "ID" and "id" count, "iD" does not, and a null name never
// does.
bool isIdName(const XMLCh* name) {
    return name && (XMLString::equals(name, u"Id") || XMLString::equals(name, u"ID") || XMLString::equals(name, u"id"));
}

// The Id a same-document URI names ("#k1", "#xpointer(id('k1'))"); "" for
// the whole document ("" or "#xpointer(/)"). False for other documents.
bool sameDocumentTarget(const std::u16string& uri, std::u16string& id) {
    // Both forms name the whole document; the empty id returned here is what chainLength reads as
    // the document element.
    if (uri.empty() || uri == u"#xpointer(/)") {
        id.clear();
        return true;
    }
    // A URI not starting with "#" names another resource, which this check leaves alone.
    if (uri[0] != u'#') return false;
    id = uri.substr(1);
    const std::u16string open = u"xpointer(id(", close = u"))";
    // The length test demands at least two characters between "xpointer(id(" and "))". For
    // example, "#xpointer(id('k1'))" yields "'k1'", and then "k1" once the quotes go, while
    // "#xpointer(id(a))" keeps "xpointer(id(a))" whole as its id.
    if (id.compare(0, open.size(), open) == 0 && id.size() > open.size() + close.size() + 1 &&
        id.compare(id.size() - close.size(), close.size(), close) == 0) {
        id = id.substr(open.size(), id.size() - open.size() - close.size());
        // Quotes go only when both ends carry the same kind; a mismatched pair stays part of the
        // id.
        if (id.size() >= 2 && (id.front() == u'\'' || id.front() == u'"') && id.back() == id.front())
            id = id.substr(1, id.size() - 2);
    }
    return true;
}

bool isRetrievalMethod(DOMElement* e) {
    return XMLString::equals(e->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) &&
           XMLString::equals(e->getLocalName(), u"RetrievalMethod");
}

// Every element of the subtree, `root` first, entity references included;
// no recursion, whatever the depth.
template <typename Visit>
void eachElement(DOMNode* root, Visit visit) {
    // An explicit stack rather than recursion, so deep nesting cannot exhaust the call stack.
    std::vector<DOMNode*> pending{root};
    while (!pending.empty()) {
        DOMNode* n = pending.back();
        pending.pop_back();
        if (n->getNodeType() == DOMNode::ELEMENT_NODE) visit(static_cast<DOMElement*>(n));
        std::vector<DOMNode*> children;
        for (DOMNode* c = n->getFirstChild(); c; c = c->getNextSibling()) children.push_back(c);
        // Children are pushed in reverse, so the first child is popped next and elements are
        // visited in document order.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

class CycleCheck {
public:
    explicit CycleCheck(DOMDocument* document) : document_(document) {
        // Every element an Id names, by the names the library looks for and
        // by the document's own ID attributes; and every RetrievalMethod.
        eachElement(document->getDocumentElement(), [&](DOMElement* e) {
            DOMNamedNodeMap* attributes = e->getAttributes();
            for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                auto* a = static_cast<DOMAttr*>(attributes->item(i));
                // An attribute made without namespaces has no local name, so its full name is
                // compared instead.
                const XMLCh* local = a->getLocalName() ? a->getLocalName() : a->getName();
                // Several elements may share one value; all of them become targets, and the
                // longest chain among them counts.
                if (isIdName(local) || a->isId()) byId_[a->getValue()].push_back(e);
            }
            if (isRetrievalMethod(e)) methods_.push_back(e);
        });
    }

    void run() {
        for (DOMElement* method : methods_) chainLength(method);
    }

private:
    // Uses the library's exception type with KeyInfoError, so callers report the refusal as they
    // report any KeyInfo fault.
    [[noreturn]] static void refuse(const std::string& why) {
        throw XSECException(XSECException::KeyInfoError, ("RetrievalMethod refused: " + why).c_str());
    }

    // How many RetrievalMethods the library goes through from this one, itself counted.
    int chainLength(DOMElement* method) {
        // A RetrievalMethod reached again from another path reuses its computed length instead of
        // walking again.
        auto known = lengths_.find(method);
        if (known != lengths_.end()) return known->second;
        std::u16string id;
        // With no URI, or a URI naming another document, the chain stops here and has length 1.
        if (!method->hasAttributeNS(nullptr, u"URI") || !sameDocumentTarget(method->getAttributeNS(nullptr, u"URI"), id))
            return lengths_[method] = 1;
        const std::string shown = morvik::base::utf16ToUtf8(method->getAttributeNS(nullptr, u"URI"));
        // The method is still on the current path, so its own URI has led back to it.
        if (!onPath_.insert(method).second) refuse("URI \"" + shown + "\" leads back to itself");
        if (onPath_.size() > static_cast<size_t>(kMaxRetrievalDepth))
            refuse("more than " + std::to_string(kMaxRetrievalDepth) + " lead one to another (URI \"" + shown + "\")");
        std::vector<DOMElement*> targets;
        if (id.empty()) {
            // The whole document includes this RetrievalMethod, so a same-document "" URI always
            // reaches itself again and is refused.
            targets.push_back(document_->getDocumentElement());
        } else if (auto found = byId_.find(id); found != byId_.end()) {
            // An Id that no element carries leaves no targets, so longest stays 0 and the chain
            // has length 1.
            targets = found->second;
        }
        int longest = 0;
        for (DOMElement* target : targets) longest = std::max(longest, longestWithin(target, shown));
        // Taken off the path before returning, so a later path that reaches this method is not
        // mistaken for a cycle.
        onPath_.erase(method);
        // Example: a method leading into a chain of 8 gets 9, which exceeds 8 and is refused.
        if (longest + 1 > kMaxRetrievalDepth)
            refuse("more than " + std::to_string(kMaxRetrievalDepth) + " lead one to another (URI \"" + shown + "\")");
        return lengths_[method] = longest + 1;
    }

    // The longest chain that starts inside the element; each element is
    // looked through once, however many RetrievalMethods name it.
    int longestWithin(DOMElement* target, const std::string& shown) {
        auto known = targetLengths_.find(target);
        if (known != targetLengths_.end()) return known->second;
        // The target is re-entered only when a RetrievalMethod inside it leads back to this same
        // target.
        if (!targetsOnPath_.insert(target).second) refuse("URI \"" + shown + "\" leads back to itself");
        int longest = 0;
        eachElement(target, [&](DOMElement* e) {
            if (isRetrievalMethod(e)) longest = std::max(longest, chainLength(e));
        });
        targetsOnPath_.erase(target);
        return targetLengths_[target] = longest;
    }

    DOMDocument* document_;
    std::set<DOMElement*> targetsOnPath_;
    std::map<DOMElement*, int> targetLengths_;
    std::map<std::u16string, std::vector<DOMElement*>> byId_;
    std::vector<DOMElement*> methods_;
    std::set<DOMElement*> onPath_;
    std::map<DOMElement*, int> lengths_;
};

}  // namespace

void refuseRetrievalCycles(DOMDocument* document) {
    if (!document || !document->getDocumentElement()) return;
    CycleCheck(document).run();
}

}  // namespace veldoran
