#include "signer/engine/transform_checks.h"

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "signer/engine/records.h"
#include "signer/engine/result_codes.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;

namespace veldoran {
namespace {

const char16_t kXPathUri[] = u"http://www.w3.org/TR/1999/REC-xpath-19991116";
const char16_t kFilter2Uri[] = u"http://www.w3.org/2002/06/xmldsig-filter2";
const char16_t kXsltUri[] = u"http://www.w3.org/TR/1999/REC-xslt-19991116";
const char16_t kXslNamespace[] = u"http://www.w3.org/1999/XSL/Transform";

// Most node visits an expression may cost in the worst case. Xalan does
// some tens of millions a second; this keeps the worst case to seconds.
constexpr double kMaxVisits = 5e7;

struct DocumentSize {
    double nodes = 1;  // elements, attributes, namespace declarations, texts
    double depth = 1;
};

DocumentSize measure(DOMDocument* document) {
    DocumentSize size;
    DOMNode* node = document->getDocumentElement();
    double depth = 1;
    while (node) {
        size.nodes += 1;
        if (node->getNodeType() == DOMNode::ELEMENT_NODE) {
            // Every element has each namespace in scope as a node; count
            // the declarations once per element below them as an upper bound.
            size.nodes += static_cast<double>(node->getAttributes()->getLength()) * 2;
            if (depth > size.depth) size.depth = depth;
        }
        if (DOMNode* child = node->getFirstChild()) {
            node = child;
            ++depth;
            continue;
        }
        while (node && !node->getNextSibling()) {
            node = node->getParentNode();
            --depth;
            if (node == document) node = nullptr;
        }
        if (node) node = node->getNextSibling();
    }
    return size;
}

bool isNameChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'-' || c == u'.' || c > 0x7f;
}

// A word of an expression: a name (with its prefix), a string literal, or
// one character of punctuation ("//" and "::" as one).
std::vector<std::u16string> tokens(const std::u16string& e) {
    std::vector<std::u16string> out;
    for (size_t i = 0; i < e.size();) {
        char16_t c = e[i];
        if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
            ++i;
        } else if (c == u'"' || c == u'\'') {
            size_t end = e.find(c, i + 1);
            if (end == std::u16string::npos) end = e.size() - 1;
            out.push_back(u"'");
            i = end + 1;
        } else if (isNameChar(c) && c != u'-' && c != u'.') {
            size_t j = i;
            while (j < e.size() && (isNameChar(e[j]) || (e[j] == u':' && j + 1 < e.size() && e[j + 1] != u':' &&
                                                         isNameChar(e[j + 1]))))
                ++j;
            out.push_back(e.substr(i, j - i));
            i = j;
        } else if ((c == u'/' || c == u':') && i + 1 < e.size() && e[i + 1] == c) {
            out.push_back(e.substr(i, 2));
            i += 2;
        } else if (c == u'.' && i + 1 < e.size() && e[i + 1] == u'.') {
            out.push_back(u"..");
            i += 2;
        } else {
            out.push_back(std::u16string(1, c));
            ++i;
        }
    }
    return out;
}

bool isWord(const std::u16string& t) { return !t.empty() && isNameChar(t[0]) && t[0] != u'.'; }

// The worst-case number of node visits of one evaluation, as a power of the
// document's node count and depth: steps that may visit every node
// ("//", descendant, following, preceding) count the node count, steps up
// the tree the depth; steps inside a predicate or a function's arguments
// multiply with the step they belong to, alternatives add up (the larger).
struct Cost {
    double nodes = 0;
    double depth = 0;
    double visits(const DocumentSize& s) const { return std::pow(s.nodes, nodes) * std::pow(s.depth, depth); }
};

// Deeper bracket nesting than this is refused rather than followed.
constexpr int kMaxNesting = 100;

Cost costOf(const std::vector<std::u16string>& t, size_t& i, const DocumentSize& size, int nesting = 0) {
    if (nesting > kMaxNesting) {
        i = t.size();
        return {1e6, 0};
    }
    Cost worst, current;
    auto settle = [&] {
        if (current.visits(size) > worst.visits(size)) worst = current;
        current = Cost{};
    };
    Cost inner;  // the costliest bracket of the current alternative
    for (; i < t.size(); ++i) {
        const std::u16string& w = t[i];
        if (w == u"]" || w == u")") break;
        if (w == u"[" || w == u"(") {
            ++i;
            Cost c = costOf(t, i, size, nesting + 1);
            if (c.visits(size) > inner.visits(size)) inner = c;
            continue;
        }
        if (w == u"|" || w == u"," || w == u"=" || w == u"<" || w == u">" || w == u"+" || w == u"or" ||
            w == u"and") {
            current.nodes += inner.nodes;
            current.depth += inner.depth;
            inner = Cost{};
            settle();
            continue;
        }
        if (w == u"//" || w == u"descendant" || w == u"descendant-or-self" || w == u"following" ||
            w == u"preceding" || w == u"following-sibling" || w == u"preceding-sibling")
            current.nodes += 1;
        else if (w == u"ancestor" || w == u"ancestor-or-self")
            current.depth += 1;
    }
    current.nodes += inner.nodes;
    current.depth += inner.depth;
    settle();
    return worst;
}

double visitsOf(const std::u16string& expression, const DocumentSize& size) {
    std::vector<std::u16string> t = tokens(expression);
    size_t i = 0;
    double total = 0;
    // Unbalanced closing brackets: go on after them, summing the parts.
    while (i <= t.size()) {
        total += costOf(t, i, size).visits(size);
        if (i >= t.size()) break;
        ++i;
    }
    return total;
}

std::u16string textOf(DOMElement* e) {
    const XMLCh* text = e->getTextContent();
    return text ? std::u16string(text) : std::u16string();
}

bool isXsl(DOMElement* e, const char16_t* localName) {
    return XMLString::equals(e->getNamespaceURI(), kXslNamespace) &&
           (!localName || XMLString::equals(e->getLocalName(), localName));
}

// XSLT instructions a self-contained style sheet may use. Not among them:
// include and import (other resources), message (ends or prints),
// attribute-set (may refer to itself), fallback and apply-imports.
const char16_t* const kXslAllowed[] = {
    u"stylesheet", u"transform", u"template", u"apply-templates", u"call-template", u"with-param", u"param",
    u"variable", u"value-of", u"copy-of", u"copy", u"element", u"attribute", u"text", u"comment",
    u"processing-instruction", u"if", u"choose", u"when", u"otherwise", u"for-each", u"sort", u"output",
    u"strip-space", u"preserve-space", u"number", u"key", u"decimal-format", u"namespace-alias"};

class StyleSheetCheck {
public:
    StyleSheetCheck(const DocumentSize& size) : size_(size) {}

    // Empty when the style sheet may run, else why not.
    std::string check(DOMElement* sheet) {
        walk(sheet, u"");
        if (!reason_.empty()) return reason_;
        for (const auto& name : called_)
            if (!named_.count(name.second)) return "it calls a template it does not define";
        if (callsInCycle()) return "a template calls itself";
        return reason_;
    }

private:
    void walk(DOMElement* e, const std::u16string& template_) {
        if (!reason_.empty()) return;
        std::u16string inTemplate = template_;
        DOMNamedNodeMap* attributes = e->getAttributes();
        for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
            DOMNode* a = attributes->item(i);
            const XMLCh* local = a->getLocalName() ? a->getLocalName() : a->getNodeName();
            if (XMLString::equals(local, u"extension-element-prefixes")) return refuse("it declares extension elements");
            if (XMLString::startsWith(a->getNodeName(), u"xmlns")) continue;
            // Patterns are matched against each node; what a selection or a
            // value yields, for each node, may be as large as the document.
            const bool pattern = isXsl(e, nullptr) && (XMLString::equals(local, u"match") ||
                                                       XMLString::equals(local, u"count") ||
                                                       XMLString::equals(local, u"from"));
            if (!expressionAllowed(expressionsOf(e, local, a->getNodeValue()), pattern ? 1 : 2)) return;
        }
        if (isXsl(e, nullptr)) {
            bool allowed = false;
            for (const char16_t* name : kXslAllowed) allowed = allowed || XMLString::equals(e->getLocalName(), name);
            if (!allowed) return refuse("it uses xsl:" + toAnsi(e->getLocalName()));
            if (isXsl(e, u"template")) {
                inTemplate = e->getAttribute(u"name");
                if (!inTemplate.empty()) named_.insert(inTemplate);
                if (inTemplate.empty()) inTemplate = u"#match";  // never called by name
            }
            if (isXsl(e, u"call-template")) called_.insert({template_, e->getAttribute(u"name")});
            // Templates and loops may move only down the tree, so that every
            // node is reached a bounded number of times and the work ends.
            if ((isXsl(e, u"apply-templates") || isXsl(e, u"for-each")) && !movesDown(e->getAttribute(u"select")))
                return refuse("xsl:" + toAnsi(e->getLocalName()) + " selects nodes outside the current one");
        }
        for (DOMElement* c = e->getFirstElementChild(); c; c = c->getNextElementSibling()) walk(c, inTemplate);
    }

    // What of an attribute is evaluated: the whole value of an XSLT
    // instruction's expression attributes, else the parts of an attribute
    // value template in braces.
    static std::u16string expressionsOf(DOMElement* e, const XMLCh* name, const XMLCh* value) {
        std::u16string v = value ? value : u"";
        if (isXsl(e, nullptr))
            for (const char16_t* n : {u"select", u"test", u"match", u"use", u"count", u"from", u"value"})
                if (XMLString::equals(name, n)) return v;
        std::u16string parts;
        for (size_t open = v.find(u'{'); open != std::u16string::npos; open = v.find(u'{', open + 1)) {
            if (open + 1 < v.size() && v[open + 1] == u'{') {
                ++open;
                continue;
            }
            size_t close = v.find(u'}', open);
            parts += v.substr(open + 1, close == std::u16string::npos ? std::u16string::npos : close - open - 1);
            parts += u" | ";
            if (close == std::u16string::npos) break;
            open = close;
        }
        return parts;
    }

    void refuse(const std::string& why) {
        if (reason_.empty()) reason_ = why;
    }

    // No document(), no function outside XPath's and XSLT's own (a prefix
    // names an extension function), and a bounded cost: every expression
    // may be evaluated once for each node of the document, and `nodeFactors`
    // says how many powers of the node count that and its result cost.
    bool expressionAllowed(const std::u16string& text, int nodeFactors) {
        if (text.empty()) return true;
        std::vector<std::u16string> t = tokens(text);
        for (size_t i = 0; i + 1 < t.size(); ++i) {
            if (!isWord(t[i]) || t[i + 1] != u"(") continue;
            if (t[i] == u"document" || t[i] == u"unparsed-entity-uri") {
                refuse("it reads another document");
                return false;
            }
            if (t[i].find(u':') != std::u16string::npos) {
                refuse("it calls an extension function");
                return false;
            }
        }
        // An attribute value template or an expression alike.
        if (visitsOf(text, size_) * std::pow(size_.nodes, nodeFactors) > kMaxVisits) {
            refuse("its work grows too fast with the document");
            return false;
        }
        return true;
    }

    // A selection of children or attributes of the current node (with any
    // predicates), or none at all.
    static bool movesDown(const XMLCh* select) {
        std::vector<std::u16string> t = tokens(select ? select : u"");
        int brackets = 0;
        for (size_t i = 0; i < t.size(); ++i) {
            const std::u16string& w = t[i];
            if (w == u"[") ++brackets;
            if (w == u"]") --brackets;
            if (brackets > 0 || w == u"]") continue;
            if (w == u"*" || w == u"@" || w == u"|" || w == u"child" || w == u"attribute" || w == u"::") continue;
            if (w == u"/" && i > 0) continue;
            if (w == u"(" || w == u")") {
                if (w == u"(" && i > 0 && (t[i - 1] == u"text" || t[i - 1] == u"node" || t[i - 1] == u"comment" ||
                                          t[i - 1] == u"processing-instruction"))
                    continue;
                if (w == u")") continue;
                return false;
            }
            if (isWord(w) && w != u"self" && w != u"parent" && w != u"ancestor" && w != u"ancestor-or-self" &&
                w != u"descendant" && w != u"descendant-or-self" && w != u"following" && w != u"preceding" &&
                w != u"following-sibling" && w != u"preceding-sibling" && w != u"namespace")
                continue;
            return false;
        }
        return brackets == 0;
    }

    bool callsInCycle() const {
        // Depth-first over the call graph of named templates.
        std::set<std::u16string> done, onPath;
        std::function<bool(const std::u16string&)> visit = [&](const std::u16string& n) {
            if (onPath.count(n)) return true;
            if (done.count(n)) return false;
            onPath.insert(n);
            for (const auto& edge : called_)
                if (edge.first == n && visit(edge.second)) return true;
            onPath.erase(n);
            done.insert(n);
            return false;
        };
        for (const auto& edge : called_)
            if (visit(edge.first)) return true;
        return false;
    }

    const DocumentSize& size_;
    std::string reason_;
    std::set<std::u16string> named_;
    std::set<std::pair<std::u16string, std::u16string>> called_;
};

// Every Transform of the signature. Taken from the node list once: its
// length and each item after a change walk the subtree from its start
// again, once per transform of a signature with thousands of them.
std::vector<DOMElement*> transformsOf(DOMElement* signature) {
    DOMNodeList* found = signature->getElementsByTagNameNS(u"http://www.w3.org/2000/09/xmldsig#", u"Transform");
    std::vector<DOMElement*> transforms;
    const XMLSize_t count = found->getLength();
    for (XMLSize_t i = 0; i < count; ++i) transforms.push_back(static_cast<DOMElement*>(found->item(i)));
    return transforms;
}

Refusal refused(const char16_t* uri, const std::string& why) {
    return {kAlgorithmNotAllowed,
            loadString(resultCodeStringId(kAlgorithmNotAllowed)) + ": " + toAnsi(uri) + " (" + why + ")"};
}

}  // namespace

Refusal refusalOfTransforms(DOMElement* signature) {
    if (!signature) return {};
    DocumentSize size;
    bool measured = false;
    for (DOMElement* transform : transformsOf(signature)) {
        const XMLCh* uri = transform->getAttribute(u"Algorithm");
        const bool xpath = XMLString::equals(uri, kXPathUri), filter = XMLString::equals(uri, kFilter2Uri),
                   xslt = XMLString::equals(uri, kXsltUri);
        if (!xpath && !filter && !xslt) continue;
        if (!measured) {
            size = measure(signature->getOwnerDocument());
            measured = true;
        }
        for (DOMElement* c = transform->getFirstElementChild(); c; c = c->getNextElementSibling()) {
            if (xslt) {
                if (!isXsl(c, u"stylesheet") && !isXsl(c, u"transform")) continue;
                std::string why = StyleSheetCheck(size).check(c);
                if (!why.empty()) return refused(kXsltUri, why);
                continue;
            }
            if (!XMLString::equals(c->getLocalName(), u"XPath")) continue;
            // The XPath transform evaluates its expression once for every
            // node; a filter evaluates each of its expressions once.
            double visits = visitsOf(textOf(c), size) * (xpath ? size.nodes : 1);
            if (visits > kMaxVisits) return refused(uri, "its work grows too fast with the document");
        }
    }
    return {};
}

InheritedNamespaces::InheritedNamespaces(DOMElement* signature) {
    if (!signature) return;
    static const char16_t kXmlns[] = u"http://www.w3.org/2000/xmlns/";
    for (DOMElement* transform : transformsOf(signature)) {
        const XMLCh* uri = transform->getAttribute(u"Algorithm");
        if (!XMLString::equals(uri, kXPathUri) && !XMLString::equals(uri, kFilter2Uri)) continue;
        for (DOMElement* x = transform->getFirstElementChild(); x; x = x->getNextElementSibling()) {
            if (!XMLString::equals(x->getLocalName(), u"XPath")) continue;
            std::set<std::u16string> seen;
            for (DOMNode* up = x; up && up->getNodeType() == DOMNode::ELEMENT_NODE; up = up->getParentNode()) {
                DOMNamedNodeMap* attributes = up->getAttributes();
                for (XMLSize_t a = 0; a < attributes->getLength(); ++a) {
                    DOMNode* attribute = attributes->item(a);
                    if (!XMLString::equals(attribute->getNamespaceURI(), kXmlns) ||
                        !XMLString::equals(attribute->getPrefix(), u"xmlns"))
                        continue;  // only prefixed declarations: XPath names have no default namespace
                    std::u16string prefix = attribute->getLocalName();
                    if (!seen.insert(prefix).second || up == x) continue;
                    std::u16string qualified = u"xmlns:" + prefix;
                    x->setAttributeNS(kXmlns, qualified.c_str(), attribute->getNodeValue());
                    added_.emplace_back(x, prefix);
                }
            }
        }
    }
}

InheritedNamespaces::~InheritedNamespaces() {
    for (const auto& a : added_) a.first->removeAttributeNS(u"http://www.w3.org/2000/xmlns/", a.second.c_str());
}

CdataAsText::CdataAsText(DOMElement* signature) {
    if (!signature) return;
    bool evaluates = false;
    for (DOMElement* transform : transformsOf(signature)) {
        const XMLCh* uri = transform->getAttribute(u"Algorithm");
        evaluates = evaluates || XMLString::equals(uri, kXPathUri) || XMLString::equals(uri, kFilter2Uri);
    }
    if (!evaluates) return;
    DOMDocument* document = signature->getOwnerDocument();
    std::vector<DOMNode*> sections;
    for (DOMNode* n = document->getFirstChild(); n;) {
        if (n->getNodeType() == DOMNode::CDATA_SECTION_NODE) sections.push_back(n);
        // What an entity reference holds is read-only, and the signature's
        // own values are written into the nodes they hold: both stay.
        DOMNode* next = n->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE || n == signature ? nullptr : n->getFirstChild();
        while (!next && n) {
            next = n->getNextSibling();
            if (!next) n = n->getParentNode();
        }
        n = next;
    }
    swapped_.reserve(sections.size());
    for (DOMNode* section : sections) {
        DOMNode* text = document->createTextNode(section->getNodeValue());
        section->getParentNode()->replaceChild(text, section);
        swapped_.emplace_back(text, section);
    }
}

CdataAsText::~CdataAsText() {
    for (const auto& s : swapped_) {
        s.first->getParentNode()->replaceChild(s.second, s.first);
        s.first->release();
    }
}

}  // namespace veldoran
