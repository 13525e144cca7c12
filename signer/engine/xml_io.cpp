#include "signer/engine/xml_io.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <vector>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLErrorCodes.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/framework/XMLGrammarPool.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/RuntimeException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/DTD/DTDAttDef.hpp>
#include <xercesc/validators/DTD/DTDElementDecl.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

#include "platform/base/codepage.h"
#include "signer/engine/file_names.h"
#include "signer/engine/uri_resolver.h"
#include "signer/engine/url_input.h"

using namespace xercesc;

namespace veldoran {
namespace {

// Answers every external entity (DTD, entity, schema location hint) with
// nothing, so that parsing outside XML never reaches the network or the disk.
class RefuseExternalEntities : public EntityResolver {
public:
    InputSource* resolveEntity(const XMLCh* const, const XMLCh* const) override {
        static const XMLByte nothing[1] = {0};
        return new MemBufInputSource(nothing, 0, u"refused-external-entity", false);
    }
};

RefuseExternalEntities& refuser() {
    static RefuseExternalEntities r;
    return r;
}

// A static object, not a heap one: the library may be unloaded and loaded
// again, and a pointer kept in a static would leak each time.
SecurityManager& expansionLimit() {
    static SecurityManager manager;
    static const bool limited = (manager.setEntityExpansionLimit(10000), true);
    (void)limited;
    return manager;
}

bool startsWithXmlPrefix(const char* input) { return std::strncmp(input, "XML:", 4) == 0; }

// Thrown out of the parser's callbacks once the refusal is reported: the
// parse stops there, before the rest of a hostile document is read.
struct ParseRefused {};

size_t settingOr(const char* name, size_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (errno != 0 || *end || n == 0 || text[0] == '-') return fallback;
    return static_cast<size_t>(n);
}

std::string limitText(int stringId, size_t limit) { return loadString(stringId) + std::to_string(limit); }

// The same limits for a tree another parser built: one iterative walk.
std::string treeBeyondLimits(const DOMNode* document, const ParseLimits& limits) {
    const DOMNode* n = document ? document->getFirstChild() : nullptr;
    size_t depth = 1;
    while (n) {
        const bool level = n->getNodeType() == DOMNode::ELEMENT_NODE || n->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE;
        if (level && depth > limits.maxDepth) return limitText(180, limits.maxDepth);
        if (const DOMNamedNodeMap* attributes = n->getAttributes()) {
            for (XMLSize_t i = 0; i < attributes->getLength(); ++i)
                if (XMLString::stringLen(attributes->item(i)->getNodeValue()) > limits.maxAttributeValue)
                    return limitText(182, limits.maxAttributeValue);
        }
        if (n->getFirstChild()) {
            n = n->getFirstChild();
            ++depth;
            continue;
        }
        while (n && !n->getNextSibling()) {
            n = n->getParentNode();
            --depth;
            if (n == document) n = nullptr;
        }
        if (n) n = n->getNextSibling();
    }
    return {};
}

// A file the parser reads through the descriptor we opened, so that the name
// is looked up once, in the file system's encoding, and never transcoded by
// the parser library.
class DescriptorStream : public BinInputStream {
public:
    explicit DescriptorStream(int fd) : fd_(fd) {}
    ~DescriptorStream() override { close(fd_); }
    XMLFilePos curPos() const override { return pos_; }
    XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override {
        for (;;) {
            ssize_t n = read(fd_, toFill, maxToRead);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ThrowXML(RuntimeException, XMLExcepts::File_CouldNotReadFromFile);
            pos_ += static_cast<XMLFilePos>(n);
            return static_cast<XMLSize_t>(n);
        }
    }
    const XMLCh* getContentType() const override { return nullptr; }

private:
    int fd_;
    XMLFilePos pos_ = 0;
};

class DescriptorSource : public InputSource {
public:
    DescriptorSource(int fd, const XMLCh* systemId) : InputSource(systemId), fd_(fd) {}
    ~DescriptorSource() override {
        if (fd_ >= 0) close(fd_);
    }
    // The stream takes the descriptor over.
    BinInputStream* makeStream() const override {
        if (fd_ < 0) return nullptr;
        auto* stream = new DescriptorStream(fd_);
        fd_ = -1;
        return stream;
    }

private:
    mutable int fd_;
};

// Opens a local input file: a name, or a "file:" URI of this host. -1 with
// the reason otherwise.
int openInputFile(const std::string& name, std::string& reason) {
    std::string path = name;
    if (strncasecmp(name.c_str(), "file:", 5) == 0 && !localFilePath(name, path)) {
        reason = "the file is on another host";
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool directory = S_ISDIR(st.st_mode);
        reason = directory ? std::strerror(EISDIR) : "not a regular file";
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

ParseLimits parseLimits() {
    return {settingOr("MORVIK_MAX_XML_DEPTH", 1000), settingOr("MORVIK_MAX_ENTITY_EXPANSION_CHARS", 8000000),
            settingOr("MORVIK_MAX_ATTRIBUTE_CHARS", 1000000)};
}

namespace {

// The DOM checks names by the XML 1.0 tables of names, which lack the
// characters above U+FFFF that the parser accepts; those of XML 1.1 have
// them. In force while the parser builds DOM nodes for one name.
class WideNames {
public:
    WideNames(DOMDocument* document, const XMLCh* name) {
        bool wide = false;
        for (const XMLCh* c = name; c && *c; ++c) wide = wide || (*c >= 0xD800 && *c < 0xE000);
        if (!wide || !document) return;
        document_ = document;
        version_ = document->getXmlVersion() ? document->getXmlVersion() : u"1.0";
        document->setXmlVersion(u"1.1");
    }
    ~WideNames() {
        if (document_) document_->setXmlVersion(version_.c_str());
    }

private:
    DOMDocument* document_ = nullptr;
    std::u16string version_;
};

}  // namespace

void XmlInputParser::startDocument() {
    depth_ = 0;
    expanded_ = 0;
    longestEntity_ = 0;
    expansionCountCut_ = false;
    subsetLiterals_.clear();
    XercesDOMParser::startDocument();
}

void XmlInputParser::refuse(int stringId, size_t limit) {
    const std::u16string text = fromAnsi(limitText(stringId, limit));
    if (ErrorHandler* handler = getErrorHandler()) {
        const Locator* at = getScanner()->getLocator();
        handler->fatalError(SAXParseException(text.c_str(), *at));
    }
    throw ParseRefused();
}

void XmlInputParser::chargeExpansion(size_t characters) {
    expanded_ += characters;
    if (expanded_ > limits_.maxEntityExpansion) refuse(181, limits_.maxEntityExpansion);
}

void XmlInputParser::startElement(const XMLElementDecl& elemDecl, const unsigned int urlId,
                                  const XMLCh* const elemPrefix, const RefVectorOf<XMLAttr>& attrList,
                                  const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) {
    if (++depth_ > limits_.maxDepth) refuse(180, limits_.maxDepth);
    size_t defaulted = 0;
    for (XMLSize_t i = 0; i < attrCount; ++i) {
        const XMLAttr* attribute = attrList.elementAt(i);
        const size_t length = XMLString::stringLen(attribute->getValue());
        if (length > limits_.maxAttributeValue) refuse(182, limits_.maxAttributeValue);
        // A DTD default is copied into every element that lacks the attribute.
        if (!attribute->getSpecified()) defaulted += length;
    }
    if (defaulted) chargeExpansion(defaulted);
    XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
    if (elemDecl.hasAttDefs() && getDoNamespaces())
        morvik::xml::dropMisboundDefaults(dynamic_cast<DOMElement*>(getCurrentNode()));
}

void XmlInputParser::endElement(const XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                                const XMLCh* const elemPrefix) {
    XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
    if (depth_) --depth_;
}

void XmlInputParser::startEntityReference(const XMLEntityDecl& entDecl) {
    // An entity reference node is a level of the tree as well.
    if (++depth_ > limits_.maxDepth) refuse(180, limits_.maxDepth);
    chargeExpansion(entDecl.getValueLen());
    WideNames names(getDocument(), entDecl.getName());
    XercesDOMParser::startEntityReference(entDecl);
}

void XmlInputParser::endEntityReference(const XMLEntityDecl& entDecl) {
    XercesDOMParser::endEntityReference(entDecl);
    if (depth_) --depth_;
}

void XmlInputParser::entityDecl(const DTDEntityDecl& decl, const bool isPEDecl, const bool isIgnored) {
    if (!isPEDecl && !isIgnored && !decl.isExternal() && decl.getValueLen() > longestEntity_)
        longestEntity_ = decl.getValueLen();
    const size_t from = fInternalSubset.getLen();
    {
        WideNames names(getDocument(), decl.getName());
        XercesDOMParser::entityDecl(decl, isPEDecl, isIgnored);
    }
    if (!decl.isExternal() && fInternalSubset.getLen() > from)
        subsetLiterals_.entityValue(fInternalSubset, from, decl.getValue());
}

void XmlInputParser::attDef(const DTDElementDecl& elemDecl, const DTDAttDef& def, const bool ignoring) {
    const size_t from = fInternalSubset.getLen();
    XercesDOMParser::attDef(elemDecl, def, ignoring);
    if ((def.getDefaultType() == XMLAttDef::Default || def.getDefaultType() == XMLAttDef::Fixed) &&
        fInternalSubset.getLen() > from)
        subsetLiterals_.attributeDefault(fInternalSubset, from, def.getValue());
}

void XmlInputParser::doctypeDecl(const DTDElementDecl& elemDecl, const XMLCh* const publicId,
                                 const XMLCh* const systemId, const bool hasIntSubset, const bool hasExtSubset) {
    WideNames names(getDocument(), elemDecl.getFullName());
    XercesDOMParser::doctypeDecl(elemDecl, publicId, systemId, hasIntSubset, hasExtSubset);
}

void XmlInputParser::endAttList(const DTDElementDecl& elemDecl) {
    WideNames names(getDocument(), elemDecl.getFullName());
    XercesDOMParser::endAttList(elemDecl);
}

void XmlInputParser::endIntSubset() {
    // Written back, the subset must mean what the input's did.
    const std::u16string subset = subsetLiterals_.apply(fInternalSubset);
    fInternalSubset.set(subset.c_str());
    XercesDOMParser::endIntSubset();
    // References inside attribute values are expanded before any callback
    // sees them. Each expansion adds at most the longest entity's text, so
    // a cut of the parser's count of expansions bounds their total size.
    SecurityManager* current = getSecurityManager();
    if (!current || longestEntity_ == 0) return;
    const size_t allowed = limits_.maxEntityExpansion / longestEntity_;
    if (allowed >= current->getEntityExpansionLimit()) return;
    cutLimit_.setEntityExpansionLimit(allowed);
    getScanner()->setSecurityManager(&cutLimit_);
    expansionCountCut_ = true;
}

void XmlInputParser::error(const unsigned int errCode, const XMLCh* const msgDomain,
                           const XMLErrorReporter::ErrTypes errType, const XMLCh* const errorText,
                           const XMLCh* const systemId, const XMLCh* const publicId, const XMLFileLoc lineNum,
                           const XMLFileLoc colNum) {
    if (errCode == XMLErrs::EntityExpansionLimitExceeded && expansionCountCut_) {
        const std::u16string text = fromAnsi(limitText(181, limits_.maxEntityExpansion));
        XercesDOMParser::error(errCode, msgDomain, errType, text.c_str(), systemId, publicId, lineNum, colNum);
        return;
    }
    XercesDOMParser::error(errCode, msgDomain, errType, errorText, systemId, publicId, lineNum, colNum);
}

std::string toAnsi(const XMLCh* text) {
    if (!text) return {};
    return morvik::base::utf16ToAnsi(std::u16string_view(text));
}

std::u16string fromAnsi(const std::string& text) { return morvik::base::ansiToUtf16(text); }

void applySafeParsing(XercesDOMParser& parser) {
    parser.setLoadExternalDTD(false);
    parser.setSecurityManager(&expansionLimit());
    if (!parser.getEntityResolver() && !parser.getXMLEntityResolver()) parser.setEntityResolver(&refuser());
}

bool parseXmlInput(XercesDOMParser& parser, const char* input, ResultRecord& result, int32_t outputType) {
    input = textOrEmpty(input);
    auto reporter = std::make_unique<DOMTreeErrorReporter>();
    parser.setErrorHandler(reporter.get());
    parser.setDoNamespaces(true);
    applySafeParsing(parser);
    const ParseLimits limits = parseLimits();
    auto* bounded = dynamic_cast<XmlInputParser*>(&parser);
    if (bounded) bounded->setLimits(limits);
    bool ok = false;
    try {
        if (startsWithXmlPrefix(input)) {
            const char* text = input + 4;
            MemBufInputSource source(reinterpret_cast<const XMLByte*>(text), std::strlen(text), u"Veldoran", false);
            parser.parse(source);
        } else if (isFetchedUrl(input)) {
            // URLs are fetched by our own retrieval (timeouts, size cap, status checked).
            std::string body, error;
            if (!fetchUrlForParse(input, body, error)) {
                recordErrorText(result, kXmlError, "Error at file " + std::string(input) + "\r\nMessage: " + error);
                parser.setErrorHandler(nullptr);
                return false;
            }
            std::u16string id = morvik::base::ansiToUtf16(input);
            MemBufInputSource source(reinterpret_cast<const XMLByte*>(body.data()), body.size(), id.c_str(), false);
            parser.parse(source);
        } else {
            const std::string name = fileSystemName(input, outputType);
            std::string reason;
            int fd = openInputFile(name, reason);
            if (fd < 0) {
                recordErrorText(result, kXmlError, "Error at file " + messageName(name) + "\r\nMessage: " + reason);
                parser.setErrorHandler(nullptr);
                return false;
            }
            std::u16string id = morvik::base::utf8ToUtf16(name);
            DescriptorSource source(fd, id.c_str());
            parser.parse(source);
        }
        if (parser.getErrorCount() > 0 || reporter->sawErrors()) {
            recordErrorText(result, kXmlError, reporter->text());
        } else if (std::string beyond = bounded ? std::string() : treeBeyondLimits(parser.getDocument(), limits);
                   !beyond.empty()) {
            const std::string id = startsWithXmlPrefix(input) ? "Veldoran" : input;
            recordErrorText(result, kXmlError, "Error at file " + id + "\r\nMessage: " + beyond);
        } else {
            ok = true;
        }
    } catch (const ParseRefused&) {
        recordErrorText(result, kXmlError, reporter->text());
    } catch (const XMLException& e) {
        recordErrorText(result, kXmlError, toAnsi(e.getMessage()));
    } catch (const DOMException& e) {
        recordErrorText(result, kDomError, toAnsi(e.getMessage()));
    } catch (...) {
        recordErrorText(result, kXmlError, "");
    }
    parser.setErrorHandler(nullptr);
    return ok;
}

namespace {

// The serialised text in pieces of a fixed size, copied once into the
// result text: no buffer that doubles (and briefly holds the text twice
// over), and each piece is freed as soon as it is copied.
class PieceTarget : public XMLFormatTarget {
public:
    void writeChars(const XMLByte* const toWrite, const XMLSize_t count, XMLFormatter* const) override {
        XMLSize_t done = 0;
        while (done < count) {
            if (pieces_.empty() || used_ == kPiece) {
                pieces_.push_back(std::make_unique<char[]>(kPiece));
                used_ = 0;
            }
            const XMLSize_t n = std::min<XMLSize_t>(count - done, kPiece - used_);
            std::memcpy(pieces_.back().get() + used_, toWrite + done, n);
            used_ += n;
            done += n;
        }
        total_ += count;
    }

    // The whole text as a result text; the pieces are gone afterwards.
    char* takeResultText() {
        char* text = allocateResultText(total_);
        size_t at = 0;
        for (size_t i = 0; i < pieces_.size(); ++i) {
            const size_t n = i + 1 == pieces_.size() ? used_ : kPiece;
            std::memcpy(text + at, pieces_[i].get(), n);
            at += n;
            pieces_[i].reset();
        }
        pieces_.clear();
        return text;
    }
    size_t length() const { return total_; }

private:
    static constexpr size_t kPiece = 1 << 20;
    std::vector<std::unique_ptr<char[]>> pieces_;
    size_t used_ = 0;
    size_t total_ = 0;
};

// The one way a document is written: the caller's encoding (UTF-8 when
// none), the writer's defaults otherwise.
void writeDocument(const DOMNode* node, const XMLCh* encoding, XMLFormatTarget& target) {
    morvik::xml::writeDocumentText(node, encoding && *encoding ? encoding : u"UTF-8", target);
}

}  // namespace

void serializeDocument(const DOMNode* node, const XMLCh* encoding,
                       const std::function<void(const char*, size_t)>& take) {
    MemBufFormatTarget target;
    writeDocument(node, encoding, target);
    take(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
}

void serializeToResult(const DOMNode* node, const XMLCh* encoding, ResultRecord& result) {
    PieceTarget target;
    writeDocument(node, encoding, target);
    const size_t length = target.length();
    result.xml = target.takeResultText();
    result.xmlLen = static_cast<int32_t>(length);
}

}  // namespace veldoran
