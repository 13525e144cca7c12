/*
 * Keeps the long ASCII text of XML-DSig Object elements out of the DOM while a document is parsed.
 * The text is stored one byte a character in 4 MiB anonymous mappings and is put back wherever
 * something other than a base64 step may read it. The parser's character callbacks feed
 * collecting_: a text starts in start_ and moves into AsideText blocks once it reaches kAsideFrom.
 * At the element's end the text either goes into the DOM as usual, or moves into aside_ and is
 * registered in a process-wide map that textSetAside reads. Every other callback flushes first, so
 * text reaches the DOM in document order; afterwards restoreWhereRead, restoreAll or discard
 * settle the entries, and startDocument and the destructor drop them.
 */
#include "signer/engine/object_text.h"

#include <mutex>
#include <new>
#include <unordered_map>
#include <sys/mman.h>

#include <xercesc/util/XMLString.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/framework/XSECEnv.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/transformers/TXFMBase.hpp>

using namespace xercesc;

namespace veldoran {
namespace {

// Blocks have the same size as AsideText's, so a text's offset within its last block is size %
// kBlock.
constexpr size_t kBlock = AsideText::kBytes;

// Which element's text is kept aside, for every parser of the process. Not
// the DOM's user data: a document that has any walks all its nodes once
// more when it is released, which for a large one costs as much as its parse.
std::mutex& asideLock() {
    static std::mutex lock;
    return lock;
}
std::unordered_map<const DOMNode*, const AsideText*>& asideTexts() {
    static std::unordered_map<const DOMNode*, const AsideText*> texts;
    return texts;
}
// Keys are DOM nodes of the documents held by any parser of the process; an entry must be erased
// before its node or its AsideText goes away, which forgetAll, restore and discard do.
void keepAside(const DOMNode* element, const AsideText* text) {
    std::lock_guard<std::mutex> hold(asideLock());
    asideTexts()[element] = text;
}
void forgetAside(const DOMNode* element) {
    std::lock_guard<std::mutex> hold(asideLock());
    asideTexts().erase(element);
}

bool isObject(const DOMNode* node) {
    return node && node->getNodeType() == DOMNode::ELEMENT_NODE &&
           XMLString::equals(node->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) &&
           XMLString::equals(node->getLocalName(), u"Object");
}

// Text is stored one byte a character, so only chunks whose every code unit is below 0x80 may be
// collected; any other chunk takes the DOM's ordinary path.
bool allAscii(const XMLCh* chars, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (chars[i] >= 0x80) return false;
    return true;
}

// Also true when node is ancestor itself, so an object named directly by a reference counts as
// inside it.
bool isInside(const DOMNode* node, const DOMNode* ancestor) {
    for (; node; node = node->getParentNode())
        if (node == ancestor) return true;
    return false;
}

DOMElement* firstChild(DOMElement* parent, const char16_t* localName) {
    for (DOMElement* e = parent->getFirstElementChild(); e; e = e->getNextElementSibling())
        if (XMLString::equals(e->getNamespaceURI(), DSIGConstants::s_unicodeStrURIDSIG) &&
            XMLString::equals(e->getLocalName(), localName))
            return e;
    return nullptr;
}

// One transform, base64: its step reads the object's text and nothing else.
bool onlyBase64(DOMElement* reference) {
    DOMElement* transforms = firstChild(reference, u"Transforms");
    if (!transforms) return false;
    // Exactly one element child under Transforms, and its Algorithm must be the base64 URI; a
    // second transform of any kind fails the test.
    DOMElement* t = transforms->getFirstElementChild();
    return t && !t->getNextElementSibling() &&
           XMLString::equals(t->getAttribute(u"Algorithm"), DSIGConstants::s_unicodeStrURIBASE64);
}

}  // namespace

void AsideText::Unmap::operator()(char* block) const { munmap(block, kBytes); }

char* AsideText::end() {
    // A block is mapped only when every existing one is full, which includes the start, when size
    // is 0 and there are no blocks.
    if (size == blocks.size() * kBytes) {
        void* block = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        // Written once from start to end: large pages take far fewer faults (a hint only).
        constexpr uintptr_t kLarge = 2 * 1024 * 1024;
        // The 2 MiB-aligned span inside the block: a block at 0x101000 gives from 0x200000 and to
        // 0x400000 (0x501000 rounded down), so 2 MiB is advised; a block already on a 2 MiB
        // boundary gets all 4 MiB.
        const uintptr_t from = (reinterpret_cast<uintptr_t>(block) + kLarge - 1) & ~(kLarge - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(block) + kBytes) & ~(kLarge - 1);
        if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
        blocks.emplace_back(static_cast<char*>(block));
    }
    // Offset into the last block: at size 5 MiB with two blocks it is 5 MiB − 4 MiB = 1 MiB; at
    // size exactly 4 MiB the step above has just added the second block, so the offset is 0.
    return blocks.back().get() + (size - (blocks.size() - 1) * kBytes);
}

// The lock is needed because a parser anywhere in the process may add or erase entries at the same
// time; the pointer returned stays valid only while its parser still holds the text.
const AsideText* textSetAside(const DOMNode* node) {
    if (!node) return nullptr;
    std::lock_guard<std::mutex> hold(asideLock());
    auto found = asideTexts().find(node);
    return found == asideTexts().end() ? nullptr : found->second;
}

ObjectTextParser::~ObjectTextParser() { forgetAll(); }

// Map entries are erased first; clearing aside_ then destroys the texts and unmaps their blocks,
// so no entry ever points at freed text.
void ObjectTextParser::forgetAll() {
    for (auto& entry : aside_) forgetAside(entry.first);
    aside_.clear();
}

void ObjectTextParser::startDocument() {
    // Whatever the previous document left half-collected or set aside is dropped, not restored.
    collecting_ = nullptr;
    text_.reset();
    start_.clear();
    forgetAll();  // the document they belonged to is gone
    XmlInputParser::startDocument();
}

// Requires text_ to exist, which docCharacters ensures before collecting starts; narrowing each
// code unit to char loses nothing because only ASCII chunks arrive here.
void ObjectTextParser::takeCharacters(const XMLCh* chars, size_t length) {
    // A short text never takes a block: most texts are short.
    if (text_->size == 0 && start_.size() + length < kAsideFrom) {
        for (size_t i = 0; i < length; ++i) start_.push_back(static_cast<char>(chars[i]));
        return;
    }
    // Reached once the text reaches kAsideFrom or already has blocks: chunks of 100 KiB and 100
    // KiB stay in start_, and a third of 100 KiB (300 KiB in all) sends all three into blocks.
    auto append = [this](auto* from, size_t n) {
        while (n > 0) {
            char* to = text_->end();
            // A step never crosses a block's end: at size 4 MiB − 10 it copies 10 units, and the
            // next end() call maps a new block.
            const size_t step = std::min(n, kBlock - text_->size % kBlock);
            for (size_t i = 0; i < step; ++i) to[i] = static_cast<char>(from[i]);
            text_->size += step;
            from += step;
            n -= step;
        }
    };
    if (!start_.empty()) {
        append(start_.data(), start_.size());
        // Swapping with an empty string frees start_'s capacity; from here on start_ stays empty
        // for this text, so start_ and the blocks never both hold part of it.
        std::string().swap(start_);
    }
    append(chars, length);
}

void ObjectTextParser::flush() {
    if (!collecting_) return;
    collecting_ = nullptr;
    // No blocks means size is still 0 and the whole text is in start_.
    if (text_->blocks.empty()) {
        // A short text, the usual case: the buffers stay for the next one.
        wide_.assign(start_.begin(), start_.end());
        start_.clear();
        XmlInputParser::docCharacters(wide_.data(), wide_.size(), false);
        return;
    }
    // text_ is taken and left null, so the next collection makes a fresh AsideText; the blocks are
    // unmapped after copying and before the DOM receives the text.
    std::unique_ptr<AsideText> text = std::move(text_);
    std::u16string wide(start_.begin(), start_.end());
    start_.clear();
    wide.reserve(wide.size() + text->size);
    for (size_t i = 0; i < text->blocks.size(); ++i)
        wide.append(text->blocks[i].get(), text->blocks[i].get() + text->blockSize(i));
    text.reset();
    XmlInputParser::docCharacters(wide.data(), wide.size(), false);
}

void ObjectTextParser::docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) {
    DOMNode* current = getCurrentNode();
    // Later chunks of the element being collected keep collecting as long as they are plain ASCII
    // text.
    if (collecting_ && current == collecting_ && !cdataSection && allAscii(chars, length)) {
        takeCharacters(chars, length);
        return;
    }
    // Any other event first pushes the collected text into the DOM, so it lands before these
    // characters.
    flush();
    // A new collection needs an Object with no children yet, so the text is its first content;
    // after a flush of that same element it already has a text child, and the chunk goes to the
    // DOM in order.
    if (!collecting_ && !cdataSection && current && current->getNodeType() == DOMNode::ELEMENT_NODE &&
        keepsTextAside(static_cast<DOMElement*>(current)) && !current->hasChildNodes() && allAscii(chars, length)) {
        collecting_ = static_cast<DOMElement*>(current);
        if (!text_) text_ = std::make_unique<AsideText>();
        takeCharacters(chars, length);
        return;
    }
    XmlInputParser::docCharacters(chars, length, cdataSection);
}

void ObjectTextParser::startElement(const XMLElementDecl& elemDecl, const unsigned int urlId,
                                    const XMLCh* const elemPrefix, const RefVectorOf<XMLAttr>& attrList,
                                    const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) {
    flush();  // mixed content: the object's text stays as it is
    XmlInputParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
}

void ObjectTextParser::endElement(const XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                                  const XMLCh* const elemPrefix) {
    // The total is size plus start_, since one of the two is always zero; below kAsideFrom the
    // text enters the DOM, otherwise text_ moves into aside_ (leaving it null) and the element
    // ends with no text child.
    if (collecting_ && getCurrentNode() == collecting_) {
        if (text_->size + start_.size() < kAsideFrom) {
            flush();
        } else {
            keepAside(collecting_, text_.get());
            aside_.emplace_back(collecting_, std::move(text_));
            collecting_ = nullptr;
        }
    }
    XmlInputParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
}

void ObjectTextParser::ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) {
    // This callback and the three below flush first, so collected text enters the DOM before the
    // whitespace, comment, processing instruction or entity that follows it.
    flush();
    XmlInputParser::ignorableWhitespace(chars, length, cdataSection);
}

void ObjectTextParser::docComment(const XMLCh* const comment) {
    flush();
    XmlInputParser::docComment(comment);
}

void ObjectTextParser::docPI(const XMLCh* const target, const XMLCh* const data) {
    flush();
    XmlInputParser::docPI(target, data);
}

void ObjectTextParser::startEntityReference(const XMLEntityDecl& entDecl) {
    flush();
    XmlInputParser::startEntityReference(entDecl);
}

// The map entry is erased first; each block is unmapped as soon as it is copied, and the text is
// appended as a new last child of element.
void ObjectTextParser::restore(AsideText& text, DOMElement* element) {
    forgetAside(element);
    std::u16string wide;
    wide.reserve(text.size);
    for (size_t i = 0; i < text.blocks.size(); ++i) {
        wide.append(text.blocks[i].get(), text.blocks[i].get() + text.blockSize(i));
        text.blocks[i].reset();
    }
    element->appendChild(element->getOwnerDocument()->createTextNode(wide.c_str()));
}

bool ObjectTextParser::keepsTextAside(const DOMElement* element) const { return isObject(element); }

// Erasing the entry destroys its AsideText and unmaps its blocks, and the element is left without
// its text; nothing happens when the element has no entry.
void ObjectTextParser::discard(const DOMElement* element) {
    for (auto entry = aside_.begin(); entry != aside_.end(); ++entry) {
        if (entry->first != element) continue;
        forgetAside(entry->first);
        aside_.erase(entry);
        return;
    }
}

void ObjectTextParser::restoreAll() {
    for (auto& entry : aside_) restore(*entry.second, entry.first);
    aside_.clear();
}

void ObjectTextParser::restoreWhereRead(DOMDocument* document) {
    if (aside_.empty() || !document) return;
    // A key fetched from inside the document may be read out of an object.
    DOMNodeList* retrievals = document->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, u"RetrievalMethod");
    // Each length once: a node list counts from its start again on each call.
    const XMLSize_t retrievalCount = retrievals->getLength();
    for (XMLSize_t i = 0; i < retrievalCount; ++i) {
        const XMLCh* uri = static_cast<DOMElement*>(retrievals->item(i))->getAttribute(u"URI");
        // An empty or '#' URI reads from this document, and which part cannot be told here, so
        // every text goes back and the scan ends.
        if (uri[0] == 0 || uri[0] == u'#') return restoreAll();
    }
    // Same-document URIs are resolved by the security library, with Ids also found by an attribute
    // named Id.
    XSECEnv env(document);
    env.setIdByAttributeName(true);
    env.registerIdAttributeName(u"Id");
    DOMNodeList* references = document->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIDSIG, u"Reference");
    const XMLSize_t referenceCount = references->getLength();
    // The loop ends early once nothing is left aside.
    for (XMLSize_t i = 0; i < referenceCount && !aside_.empty(); ++i) {
        auto* reference = static_cast<DOMElement*>(references->item(i));
        // A reference without URI, with an empty one (the whole document) or with an xpointer may
        // read any text, so all of them go back.
        if (!reference->hasAttribute(u"URI")) return restoreAll();
        const XMLCh* uri = reference->getAttribute(u"URI");
        if (uri[0] == 0 || XMLString::startsWith(uri, u"#xpointer(")) return restoreAll();
        if (uri[0] != u'#') continue;  // outside the document
        DOMNode* target = nullptr;
        try {
            std::unique_ptr<TXFMBase> base(DSIGReference::getURIBaseTXFM(document, uri, &env));
            target = base->getFragmentNode();
        } catch (const XSECException&) {
            continue;  // an Id that names nothing reads nothing
        }
        // The one reader that leaves a text aside is a reference to the object itself whose only
        // transform is base64, which decodes from the blocks; any other target gets back every
        // aside text at or below it.
        if (!target || (textSetAside(target) && onlyBase64(reference))) continue;
        for (auto entry = aside_.begin(); entry != aside_.end();) {
            if (isInside(entry->first, target)) {
                restore(*entry->second, entry->first);
                entry = aside_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
}

}  // namespace veldoran
