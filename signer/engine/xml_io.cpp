/*
 * Parses a signer's XML input and writes documents back out. parseXmlInput reads from one of three
 * sources: the text after "XML:" read in place, a URL fetched by the program's own retrieval, or a
 * local file opened once and passed to the parser through DescriptorSource. Parse errors, limit
 * breaches and exceptions are recorded in the ResultRecord with an error code. When the parser is
 * not an XmlInputParser that enforces the limits while reading, treeBeyondLimits walks the
 * finished tree instead. serializeDocument hands the written text to a callback, while
 * serializeToResult gathers it through PieceTarget into the result's xml text.
 */
#include "signer/engine/xml_io.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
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
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/framework/XMLGrammarPool.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/RuntimeException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

#include "platform/base/codepage.h"
#include "platform/base/file_status.h"
#include "signer/engine/file_names.h"
#include "signer/engine/uri_resolver.h"
#include "signer/engine/url_input.h"

using namespace xercesc;

namespace veldoran {
namespace {

bool startsWithXmlPrefix(const char* input) { return std::strncmp(input, "XML:", 4) == 0; }

using morvik::xml::ParseRefused;

// The same limits for a tree another parser built: one iterative walk.
std::string treeBeyondLimits(const DOMNode* document, const ParseLimits& limits) {
    const DOMNode* n = document ? document->getFirstChild() : nullptr;
    // Depth is the level of n, with the document's children at 1. With maxDepth 2, a root and its
    // child pass, but a grandchild element (depth 3) fails; text nodes only deepen the walk and
    // never fail it.
    size_t depth = 1;
    while (n) {
        const bool level = n->getNodeType() == DOMNode::ELEMENT_NODE || n->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE;
        if (level && depth > limits.maxDepth) return morvik::xml::boundText(morvik::xml::Bound::Depth, limits.maxDepth);
        // A reference to an entity declared with a system identifier ends the check with a text
        // naming that reference.
        if (n->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE) {
            const DOMDocumentType* type = static_cast<const DOMDocument*>(document)->getDoctype();
            const DOMNode* entity = type && type->getEntities() ? type->getEntities()->getNamedItem(n->getNodeName()) : nullptr;
            if (entity && static_cast<const DOMEntity*>(entity)->getSystemId())
                return morvik::xml::unreadEntityText(n->getNodeName());
        }
        if (const DOMNamedNodeMap* attributes = n->getAttributes()) {
            // The attribute count is checked first, then the length of each value in UTF-16 units.
            if (attributes->getLength() > limits.maxAttributes)
                return morvik::xml::boundText(morvik::xml::Bound::AttributeCount, limits.maxAttributes);
            for (XMLSize_t i = 0; i < attributes->getLength(); ++i)
                if (XMLString::stringLen(attributes->item(i)->getNodeValue()) > limits.maxAttributeValue)
                    return morvik::xml::boundText(morvik::xml::Bound::Attribute, limits.maxAttributeValue);
        }
        // The walk descends first. Otherwise it climbs until a node has a next sibling, lowering
        // depth once per level climbed.
        if (n->getFirstChild()) {
            n = n->getFirstChild();
            ++depth;
            continue;
        }
        while (n && !n->getNextSibling()) {
            n = n->getParentNode();
            --depth;
            // Climbing back to the document means every node was seen; the null n ends both loops.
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
    // The stream owns the descriptor it was given and closes it exactly once.
    ~DescriptorStream() override { close(fd_); }
    XMLFilePos curPos() const override { return pos_; }
    XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override {
        for (;;) {
            // A read interrupted by a signal is retried. Any other failure throws the parser
            // library's runtime exception, and 0 means end of file.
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
    // The descriptor is still held here only when makeStream never took it.
    ~DescriptorSource() override {
        if (fd_ >= 0) close(fd_);
    }
    // The stream takes the descriptor over.
    BinInputStream* makeStream() const override {
        if (fd_ < 0) return nullptr;
        auto* stream = new DescriptorStream(fd_);
        // Clearing fd_ passes ownership to the stream, so the source's destructor does not close
        // it and a second call returns null.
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
    // A "file:" name is turned into a local path first; when localFilePath rejects it, the reason
    // given is another host.
    if (strncasecmp(name.c_str(), "file:", 5) == 0 && !localFilePath(name, path)) {
        reason = "the file is on another host";
        return -1;
    }
    // O_NONBLOCK keeps open from waiting on a FIFO or device before its type is known; it is
    // cleared again once the file proves regular.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    morvik::base::FileStatus st;
    if (!morvik::base::fileStatus(fd, st) || !S_ISREG(st.mode)) {
        // A directory reports EISDIR's text; any other non-regular file reports a fixed reason.
        // Either way the descriptor is closed before returning.
        const bool directory = S_ISDIR(st.mode);
        reason = directory ? std::strerror(EISDIR) : "not a regular file";
        close(fd);
        return -1;
    }
    // Blocking mode is restored for the parser's reads.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::string toAnsi(const XMLCh* text) {
    // Null text gives an empty string.
    if (!text) return {};
    return morvik::base::utf16ToAnsi(std::u16string_view(text));
}

std::u16string fromAnsi(const std::string& text) { return morvik::base::ansiToUtf16(text); }

bool parseXmlInput(XercesDOMParser& parser, const char* input, ResultRecord& result, int32_t outputType) {
    input = textOrEmpty(input);
    // The reporter gathers the parser's errors. The handler is cleared on every way out, so the
    // parser never keeps a pointer to the reporter after it is destroyed.
    auto reporter = std::make_unique<DOMTreeErrorReporter>();
    parser.setErrorHandler(reporter.get());
    parser.setDoNamespaces(true);
    applySafeParsing(parser);
    const ParseLimits limits = parseLimits();
    // Limits go to the parser itself when it is an XmlInputParser and are checked while reading.
    // Any other parser is checked by walking the finished tree.
    auto* bounded = dynamic_cast<XmlInputParser*>(&parser);
    if (bounded) bounded->setLimits(limits);
    bool ok = false;
    try {
        if (startsWithXmlPrefix(input)) {
            const char* text = input + 4;
            // The text is parsed under a fixed system id, which also names it in limit messages.
            MemBufInputSource source(reinterpret_cast<const XMLByte*>(text), std::strlen(text), u"Veldoran", false);
            source.setCopyBufToStream(false);  // read in place, not copied whole first
            parser.parse(source);
        } else if (isFetchedUrl(input)) {
            // URLs are fetched by our own retrieval (timeouts, size cap, status checked).
            std::string body, error;
            // A failed fetch is recorded with the URL and the retrieval's error, and nothing is
            // parsed.
            if (!fetchUrlForParse(input, body, error)) {
                recordErrorText(result, kXmlError, "Error at file " + std::string(input) + "\r\nMessage: " + error);
                parser.setErrorHandler(nullptr);
                return false;
            }
            std::u16string id = morvik::base::ansiToUtf16(input);
            // The body is read in place, so it stays alive in this branch until the parse returns;
            // the URL serves as system id.
            MemBufInputSource source(reinterpret_cast<const XMLByte*>(body.data()), body.size(), id.c_str(), false);
            source.setCopyBufToStream(false);
            parser.parse(source);
        } else {
            // fileSystemName turns the record text into the name on disk; that name, read as
            // UTF-8, is the system id.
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
        // Either the parser's error count or the reporter's own flag fails the parse.
        if (parser.getErrorCount() > 0 || reporter->sawErrors()) {
            recordErrorText(result, kXmlError, reporter->text());
        } else if (std::string beyond = bounded ? std::string() : treeBeyondLimits(parser.getDocument(), limits);
                   !beyond.empty()) {
            // For "XML:" input the message names the fixed id rather than repeating the whole
            // text.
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
    } catch (const OutOfMemoryException&) {
        // Memory ran out, whatever the document holds.
        recordOutOfMemory(result);
    } catch (const std::bad_alloc&) {
        recordOutOfMemory(result);
    } catch (...) {
        // Any other exception still ends with the XML error code, with an empty text.
        recordErrorText(result, kXmlError, "");
    }
    parser.setErrorHandler(nullptr);
    return ok;
}

namespace {

// The serialised text in pieces of a fixed size, copied once into the
// result text: no buffer that doubles (and briefly holds the text twice
// over), and each piece is freed as soon as it is copied. With a length
// expected, the text goes straight into a result text of that length (its
// pages untouched until written) and is copied only if it turns out longer.
class PieceTarget : public XMLFormatTarget {
public:
    // With no expected length, or when its allocation fails, capacity stays 0 and every write goes
    // to pieces.
    explicit PieceTarget(size_t expected = 0) {
        if (expected == 0) return;
        try {
            first_ = allocateResultText(expected);
            capacity_ = expected;
        } catch (const std::bad_alloc&) {
        }
    }
    ~PieceTarget() override { delete[] first_; }
    PieceTarget(const PieceTarget&) = delete;
    PieceTarget& operator=(const PieceTarget&) = delete;

    void writeChars(const XMLByte* const toWrite, const XMLSize_t count, XMLFormatter* const) override {
        XMLSize_t done = 0;
        // The first buffer is filled only while no piece exists, so the order is always first
        // buffer, then pieces. With expected 10, a write of 25 bytes puts 10 in the first buffer
        // and 15 in a new piece.
        if (pieces_.empty() && firstUsed_ < capacity_) {
            done = std::min<XMLSize_t>(count, capacity_ - firstUsed_);
            std::memcpy(first_ + firstUsed_, toWrite, done);
            firstUsed_ += done;
        }
        while (done < count) {
            // A piece is added only when none exists or the last is full, so every piece but the
            // last holds exactly kPiece bytes.
            if (pieces_.empty() || used_ == kPiece) {
                // Not cleared: only what is written is read.
                pieces_.push_back(std::unique_ptr<char[]>(new char[kPiece]));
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
        // When everything fit in the first buffer, that buffer itself becomes the result, ended by
        // five zero bytes, with no copy.
        if (first_ && pieces_.empty()) {
            char* text = first_;
            first_ = nullptr;
            std::memset(text + total_, 0, 5);
            return text;
        }
        // Otherwise a new text of total_ bytes is filled with the first buffer's used part, then
        // each piece. Each piece is freed as soon as it is copied.
        char* text = allocateResultText(total_);
        size_t at = 0;
        if (first_) {
            std::memcpy(text, first_, firstUsed_);
            at = firstUsed_;
            delete[] first_;
            first_ = nullptr;
        }
        for (size_t i = 0; i < pieces_.size(); ++i) {
            // Only the last piece may be partly used.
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
    // One piece is 1 MiB (1,048,576 bytes).
    static constexpr size_t kPiece = 1 << 20;
    char* first_ = nullptr;  // a result text of capacity_ bytes, or null
    size_t capacity_ = 0;
    size_t firstUsed_ = 0;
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
    // MemBufFormatTarget holds the whole text, which take sees only during the call, since the
    // buffer goes with target.
    MemBufFormatTarget target;
    writeDocument(node, encoding, target);
    take(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
}

// When the expected length is right or larger, the text is written straight into the result text.
// The callback written runs after writing and before the text is taken into the result.
void serializeToResult(const DOMNode* node, const XMLCh* encoding, ResultRecord& result,
                       const std::function<void()>& written, size_t expected) {
    PieceTarget target(expected);
    writeDocument(node, encoding, target);
    if (written) written();
    const size_t length = target.length();
    result.xml = target.takeResultText();
    result.xmlLen = static_cast<int32_t>(length);
}

}  // namespace veldoran
