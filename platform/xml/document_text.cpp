#include "platform/xml/document_text.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <xercesc/dom/impl/DOMAttrMapImpl.hpp>
#include <xercesc/dom/impl/DOMElementImpl.hpp>
#include <xercesc/dom/impl/DOMLSSerializerImpl.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

using namespace xercesc;

namespace morvik::xml {
namespace {

void appendReference(std::u16string& out, unsigned codePoint) {
    static const char digits[] = "0123456789ABCDEF";
    std::u16string hex;
    do {
        hex.insert(hex.begin(), static_cast<char16_t>(digits[codePoint & 0xF]));
        codePoint >>= 4;
    } while (codePoint);
    out += u"&#x";
    out += hex;
    out += u';';
}

bool isHigh(XMLCh c) { return c >= 0xD800 && c < 0xDC00; }
bool isLow(XMLCh c) { return c >= 0xDC00 && c < 0xE000; }
unsigned pairCodePoint(XMLCh high, XMLCh low) { return 0x10000u + ((high - 0xD800u) << 10) + (low - 0xDC00u); }

// `value` as a literal that the parser reads back as `value`: the quote,
// "&", control characters (tabs and line ends would be normalised), the
// characters the literal's kind reserves and everything beyond ASCII as
// character references, which mean the same in any output encoding.
std::u16string escapedLiteral(const XMLCh* value, std::u16string_view alsoEscaped) {
    std::u16string out;
    for (const XMLCh* s = value; s && *s; ++s) {
        const XMLCh c = *s;
        if (isHigh(c) && isLow(s[1])) {
            appendReference(out, pairCodePoint(c, s[1]));
            ++s;
        } else if (c > 0x7E || c < 0x20 || c == u'"' || c == u'&' || alsoEscaped.find(c) != std::u16string_view::npos) {
            appendReference(out, c);
        } else {
            out += c;
        }
    }
    return out;
}

bool endsWith(const XMLCh* text, size_t length, std::u16string_view tail) {
    return length >= tail.size() && std::u16string_view(text + length - tail.size(), tail.size()) == tail;
}

}  // namespace

void SubsetLiterals::attributeDefault(const XMLBuffer& subset, size_t from, const XMLCh* value) {
    const XMLCh* text = subset.getRawBuffer();
    const size_t length = subset.getLen();
    const std::u16string_view v(value ? value : u"");
    const std::u16string tail = u"\"" + std::u16string(v) + u"\"";
    // Only a declaration that ends in the literal as expected is touched.
    if (length < from + tail.size() || !endsWith(text, length, tail)) return;
    std::u16string escaped = escapedLiteral(value, u"<");
    if (escaped == v) return;
    literals_.push_back({length - tail.size() + 1, v.size(), std::move(escaped)});
}

std::u16string entityDeclaration(bool parameter, const XMLCh* name, const XMLCh* publicId, const XMLCh* systemId,
                                 const XMLCh* notation, const XMLCh* value) {
    // A system literal holds any character but its own quote.
    auto quoted = [](const XMLCh* literal) {
        const std::u16string_view text(literal);
        const char16_t quote = text.find(u'"') == std::u16string_view::npos ? u'"' : u'\'';
        return quote + std::u16string(text) + quote;
    };
    std::u16string out = u"<!ENTITY ";
    if (parameter) out += u"% ";
    out += name;
    if (publicId) out += u" PUBLIC " + quoted(publicId) + u" " + quoted(systemId ? systemId : u"");
    else if (systemId) out += u" SYSTEM " + quoted(systemId);
    if (notation && *notation) out += u" NDATA " + std::u16string(notation);
    // A parameter entity reference starts with "%".
    if (!publicId && !systemId) out += u" \"" + escapedLiteral(value, u"%") + u"\"";
    out += u'>';
    return out;
}

std::u16string SubsetLiterals::apply(const XMLBuffer& subset) const {
    const std::u16string_view text(subset.getRawBuffer(), subset.getLen());
    std::u16string out;
    size_t at = 0;
    for (const Literal& l : literals_) {
        if (l.at < at || l.at + l.length > text.size()) continue;
        out.append(text.substr(at, l.at - at));
        out += l.escaped;
        at = l.at + l.length;
    }
    out.append(text.substr(at));
    return out;
}

void dropMisboundDefaults(DOMElement* element) {
    auto* impl = element ? dynamic_cast<DOMElementImpl*>(element) : nullptr;
    if (!impl) return;
    for (DOMAttrMapImpl* map : {impl->fAttributes, impl->fDefaultAttributes}) {
        if (!map) continue;
        const bool defaults = map->hasDefaults();
        // Removing an attribute would otherwise put its default back.
        map->hasDefaults(false);
        for (XMLSize_t i = map->getLength(); i > 0; --i) {
            const DOMNode* a = map->item(i - 1);
            const XMLCh* prefix = a->getPrefix();
            if (prefix && !XMLString::equals(prefix, XMLUni::fgXMLString) &&
                XMLString::equals(a->getNamespaceURI(), XMLUni::fgXMLURIName))
                map->removeNamedItemAt(i - 1);
        }
        map->hasDefaults(defaults);
    }
}

namespace {

// Turns the writer's references to stand-in characters into references
// to the characters they stand for. The writer writes "&#x" + hex + ";".
class StandInTarget : public XMLFormatTarget {
public:
    StandInTarget(XMLFormatTarget& out, const std::map<unsigned, unsigned>& meaning) : out_(out), meaning_(meaning) {}

    void writeChars(const XMLByte* const bytes, const XMLSize_t count, XMLFormatter* const formatter) override {
        formatter_ = formatter;
        for (XMLSize_t i = 0; i < count; ++i) take(static_cast<char>(bytes[i]));
        flushText();
    }
    void flush() override {
        flushText();
        if (!pending_.empty()) emit(pending_);
        pending_.clear();
        flushText();
        out_.flush();
    }

private:
    void emit(const std::string& s) { text_ += s; }
    void flushText() {
        if (text_.empty()) return;
        out_.writeChars(reinterpret_cast<const XMLByte*>(text_.data()), text_.size(), formatter_);
        text_.clear();
    }
    static bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

    void take(char c) {
        if (pending_.empty()) {
            if (c == '&')
                pending_ = c;
            else
                text_ += c;
            return;
        }
        pending_ += c;
        const size_t n = pending_.size();
        bool fits = (n == 2 && c == '#') || (n == 3 && c == 'x') || (n > 3 && n < 12 && isHex(c)) ||
                    (n > 4 && c == ';');
        if (!fits) {
            pending_.pop_back();
            emit(pending_);
            pending_.clear();
            take(c);
            return;
        }
        if (c != ';') return;
        const unsigned code = static_cast<unsigned>(std::stoul(pending_.substr(3, n - 4), nullptr, 16));
        auto found = meaning_.find(code);
        if (found == meaning_.end()) {
            emit(pending_);
        } else {
            char ref[16];
            std::snprintf(ref, sizeof ref, "&#x%X;", found->second);
            emit(ref);
        }
        pending_.clear();
    }

    XMLFormatTarget& out_;
    const std::map<unsigned, unsigned>& meaning_;
    XMLFormatter* formatter_ = nullptr;
    std::string pending_;
    std::string text_;
};

// The characters above U+FFFF that the encoding lacks, each put in the
// tree as a private-use character of the basic plane for the writing and
// put back afterwards.
class StandIns {
public:
    StandIns(const DOMNode* top, const XMLCh* encoding) {
        XMLTransService::Codes code;
        std::unique_ptr<XMLTranscoder> coder(
            XMLPlatformUtils::fgTransService->makeNewTranscoderFor(encoding, code, 1024));
        // An encoding of all of Unicode needs none.
        if (!coder || coder->canTranscodeTo(0x10000)) return;
        // Pass one: what needs a stand-in, and which private-use characters are free.
        std::vector<bool> used(kLast - kFirst + 1, false);
        std::map<unsigned, char16_t> standIn;  // code point -> stand-in
        visit(top, [&](DOMNode*, const XMLCh* value) {
            bool any = false;
            for (const XMLCh* s = value; *s; ++s) {
                if (*s >= kFirst && *s <= kLast) used[*s - kFirst] = true;
                if (isHigh(*s) && isLow(s[1])) {
                    const unsigned cp = pairCodePoint(s[0], s[1]);
                    if (!standIn.count(cp) && !coder->canTranscodeTo(cp)) standIn[cp] = 0;
                    any = any || standIn.count(cp);
                    ++s;
                }
            }
            return any;
        });
        if (standIn.empty()) return;
        unsigned next = kFirst;
        for (auto& [cp, c] : standIn) {
            while (next <= kLast && (used[next - kFirst] || coder->canTranscodeTo(next))) ++next;
            if (next > kLast) break;
            c = static_cast<char16_t>(next++);
            meaning_[c] = cp;
        }
        // Pass two: put the stand-ins in.
        visit(top, [&](DOMNode* n, const XMLCh* value) {
            std::u16string changed;
            bool any = false;
            for (const XMLCh* s = value; *s; ++s) {
                if (isHigh(*s) && isLow(s[1])) {
                    auto found = standIn.find(pairCodePoint(s[0], s[1]));
                    if (found != standIn.end() && found->second) {
                        changed += found->second;
                        ++s;
                        any = true;
                        continue;
                    }
                }
                changed += *s;
            }
            if (any) {
                changed_.push_back({n, std::u16string(value)});
                n->setNodeValue(changed.c_str());
            }
            return false;
        });
    }
    ~StandIns() {
        for (auto& [n, value] : changed_) n->setNodeValue(value.c_str());
    }
    bool any() const { return !meaning_.empty(); }
    const std::map<unsigned, unsigned>& meaning() const { return meaning_; }

private:
    static constexpr XMLCh kFirst = 0xE000, kLast = 0xF8FF;

    // Text, CDATA and specified attributes at or below `top`, outside
    // entity references (their content is read-only and is written as the
    // reference).
    template <class F>
    static void visit(const DOMNode* top, F&& f) {
        DOMNode* n = const_cast<DOMNode*>(top);
        while (n) {
            const DOMNode::NodeType type = n->getNodeType();
            if (type == DOMNode::TEXT_NODE || type == DOMNode::CDATA_SECTION_NODE) {
                if (const XMLCh* v = n->getNodeValue()) f(n, v);
            } else if (type == DOMNode::ELEMENT_NODE) {
                DOMNamedNodeMap* attributes = n->getAttributes();
                for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
                    auto* a = static_cast<DOMAttr*>(attributes->item(i));
                    if (a->getSpecified() && a->getValue()) f(a, a->getValue());
                }
            }
            DOMNode* child = type == DOMNode::ENTITY_REFERENCE_NODE ? nullptr : n->getFirstChild();
            if (child) {
                n = child;
                continue;
            }
            while (n && n != top && !n->getNextSibling()) n = n->getParentNode();
            if (!n || n == top) break;
            n = n->getNextSibling();
        }
    }

    std::map<unsigned, unsigned> meaning_;
    std::vector<std::pair<DOMNode*, std::u16string>> changed_;
};

// The parser library's writer, told which namespace bindings the markup
// it has written holds in force. Left alone, its fix-up overlooks every
// default namespace the document declares and declares it again on each
// unprefixed element below. Told, it declares only what an element's or
// attribute's name lacks (elements built without declarations) and
// writes each tag's own declarations as they stand, in its usual order.
class MarkupWriter : public DOMLSSerializerImpl {
public:
    MarkupWriter() { setFilter(&scopes_); }
    void release() override { delete this; }

private:
    using Bindings = RefHashTableOf<XMLCh>;
    struct Binding {
        const XMLCh* prefix;  // "" for the default namespace
        const XMLCh* uri;     // null where the prefix was not bound
    };
    struct Frame {
        const DOMNode* element;
        std::vector<Binding> tag;       // what its start tag declares, in force from its content on
        std::vector<Binding> replaced;  // what those bindings replaced
    };

    // Sees each element just before the writer writes its start tag.
    class Scopes : public DOMLSSerializerFilter {
    public:
        explicit Scopes(MarkupWriter& writer) : writer_(writer) {}
        FilterAction acceptNode(const DOMNode* node) const override {
            writer_.enter(node);
            return FILTER_ACCEPT;
        }
        ShowType getWhatToShow() const override { return SHOW_ELEMENT; }

    private:
        MarkupWriter& writer_;
    };

    void enter(const DOMNode* element) {
        // The bindings in force sit at the bottom of the writer's stack of
        // tables; the tables it pushes for a tag are emptied once the tag
        // is written, so that they cannot hide a binding made since.
        if (!inForce_ || fNamespaceStack->size() == 0 || fNamespaceStack->elementAt(0) != inForce_) {
            frames_.clear();
            inForce_ = new (fMemoryManager) Bindings(29, false, fMemoryManager);
            fNamespaceStack->insertElementAt(inForce_, 0);
        }
        const XMLSize_t top = fNamespaceStack->size();
        if (top > 1) fNamespaceStack->elementAt(top - 1)->removeAll();
        if (!frames_.empty() && frames_.back().replaced.empty()) {
            Frame& last = frames_.back();
            for (const Binding& b : last.tag) {
                last.replaced.push_back({b.prefix, inForce_->get(b.prefix)});
                inForce_->put(const_cast<XMLCh*>(b.prefix), const_cast<XMLCh*>(b.uri));
            }
        }
        const DOMNode* parent = element->getParentNode();
        while (parent && parent->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE) parent = parent->getParentNode();
        while (!frames_.empty() && frames_.back().element != parent) leave();
        frames_.push_back({element, declarations(element), {}});
    }

    // What the writer declares on `element`'s tag, in its order: a binding
    // its name lacks, then its attributes' declarations and what their
    // names lack. A declaration of a prefix the tag has declared already is
    // left out, as the writer leaves it out.
    std::vector<Binding> declarations(const DOMNode* element) const {
        std::vector<Binding> tag;
        std::unordered_map<std::u16string_view, size_t> latest;  // prefix -> its last binding in `tag`
        auto add = [&](const XMLCh* prefix, const XMLCh* uri) {
            latest[prefix] = tag.size();
            tag.push_back({prefix, uri ? uri : XMLUni::fgZeroLenString});
        };
        auto bindIfLacking = [&](const XMLCh* prefix, const XMLCh* uri) {
            auto found = latest.find(prefix);
            const XMLCh* bound = found != latest.end() ? tag[found->second].uri : inForce_->get(prefix);
            if (!bound || !XMLString::equals(bound, uri)) add(prefix, uri);
        };
        // Names without a namespace model (DOM level 1) are written as they are.
        if (element->getLocalName()) {
            const XMLCh* prefix = element->getPrefix() ? element->getPrefix() : XMLUni::fgZeroLenString;
            const XMLCh* uri = element->getNamespaceURI();
            if ((uri && *uri) || (!*prefix && inForce_->get(XMLUni::fgZeroLenString))) bindIfLacking(prefix, uri);
        }
        const DOMNamedNodeMap* attributes = element->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            const auto* a = static_cast<const DOMAttr*>(attributes->item(i));
            const XMLCh* ns = a->getNamespaceURI();
            if (!a->getSpecified() || !ns) continue;  // unspecified ones are not written
            if (XMLString::equals(ns, XMLUni::fgXMLNSURIName)) {
                const bool isDefault = XMLString::equals(a->getNodeName(), XMLUni::fgXMLNSString);
                const XMLCh* prefix = isDefault ? XMLUni::fgZeroLenString : a->getLocalName();
                if (!latest.count(prefix)) add(prefix, a->getNodeValue());
            } else if (a->getLocalName() && !XMLString::equals(ns, XMLUni::fgXMLURIName) && a->getPrefix() &&
                       *a->getPrefix()) {
                bindIfLacking(a->getPrefix(), ns);
            }
        }
        return tag;
    }

    void leave() {
        const Frame& frame = frames_.back();
        for (auto b = frame.replaced.rbegin(); b != frame.replaced.rend(); ++b) {
            if (b->uri)
                inForce_->put(const_cast<XMLCh*>(b->prefix), const_cast<XMLCh*>(b->uri));
            else
                inForce_->removeKey(b->prefix);
        }
        frames_.pop_back();
    }

    Scopes scopes_{*this};
    Bindings* inForce_ = nullptr;  // owned by the writer's stack
    std::vector<Frame> frames_;
};

bool write(const DOMNode* node, const XMLCh* encoding, XMLFormatTarget& target) {
    DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(u"Core");
    std::unique_ptr<DOMLSSerializer, void (*)(DOMLSSerializer*)> writer(new MarkupWriter,
                                                                       [](DOMLSSerializer* w) { w->release(); });
    std::unique_ptr<DOMLSOutput, void (*)(DOMLSOutput*)> output(
        static_cast<DOMImplementationLS*>(impl)->createLSOutput(), [](DOMLSOutput* o) { o->release(); });
    output->setEncoding(encoding);
    output->setByteStream(&target);
    return writer->write(node, output.get());
}

}  // namespace

bool writeDocumentText(const DOMNode* node, const XMLCh* encoding, XMLFormatTarget& target) {
    if (!encoding || !*encoding) encoding = u"UTF-8";
    StandIns standIns(node, encoding);
    if (!standIns.any()) return write(node, encoding, target);
    StandInTarget filtered(target, standIns.meaning());
    const bool written = write(node, encoding, filtered);
    filtered.flush();
    return written;
}

}  // namespace morvik::xml
