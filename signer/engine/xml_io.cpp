#include "signer/engine/xml_io.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <utility>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLGrammarPool.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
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

SecurityManager& expansionLimit() {
    static SecurityManager* manager = [] {
        auto* m = new SecurityManager();
        m->setEntityExpansionLimit(10000);
        return m;
    }();
    return *manager;
}

bool startsWithXmlPrefix(const char* input) { return std::strncmp(input, "XML:", 4) == 0; }

// A local file for the parser, opened by us as a regular file: the parser's
// own opening would wait for a writer on a FIFO and read a device without end.
class RegularFileInput : public InputSource {
public:
    RegularFileInput(morvik::base::RegularFile file, const XMLCh* systemId)
        : InputSource(systemId), file_(std::move(file)) {}
    BinInputStream* makeStream() const override { return new Stream(file_.fd()); }

private:
    class Stream : public BinInputStream {
    public:
        explicit Stream(int fd) : fd_(fd) {}
        XMLFilePos curPos() const override { return pos_; }
        XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override {
            ssize_t n;
            do {
                n = read(fd_, toFill, maxToRead);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return 0;  // a read error ends the text: the parser reports it as cut short
            pos_ += static_cast<XMLFilePos>(n);
            return static_cast<XMLSize_t>(n);
        }
        const XMLCh* getContentType() const override { return nullptr; }

    private:
        int fd_;
        XMLFilePos pos_ = 0;
    };

    morvik::base::RegularFile file_;
};

}  // namespace

std::string toAnsi(const XMLCh* text) {
    if (!text) return {};
    return morvik::base::utf16ToAnsi(std::u16string_view(text));
}

std::u16string fromAnsi(const std::string& text) { return morvik::base::ansiToUtf16(text); }

std::string formatParseError(const SAXParseException& e) {
    std::string s = "Error at file ";
    s += toAnsi(e.getSystemId());
    s += "\r\nline ";
    s += std::to_string(e.getLineNumber());
    s += "\r\ncolumn ";
    s += std::to_string(e.getColumnNumber());
    s += "\r\nMessage: ";
    s += toAnsi(e.getMessage());
    return s;
}

void DOMTreeErrorReporter::error(const SAXParseException& e) {
    sawErrors_ = true;
    text_ += formatParseError(e);
    text_ += "\r\n\r\n";
}

void DOMTreeErrorReporter::fatalError(const SAXParseException& e) { error(e); }

void applySafeParsing(XercesDOMParser& parser) {
    parser.setLoadExternalDTD(false);
    parser.setSecurityManager(&expansionLimit());
    if (!parser.getEntityResolver() && !parser.getXMLEntityResolver()) parser.setEntityResolver(&refuser());
}

bool parseXmlInput(XercesDOMParser& parser, const char* input, ResultRecord& result) {
    input = textOrEmpty(input);
    auto reporter = std::make_unique<DOMTreeErrorReporter>();
    parser.setErrorHandler(reporter.get());
    parser.setDoNamespaces(true);
    applySafeParsing(parser);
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
            std::u16string id = morvik::base::ansiToUtf16(input);
            morvik::base::RegularFile file = morvik::base::RegularFile::open(morvik::base::utf16ToUtf8(id));
            if (!file) {
                recordErrorText(result, kXmlError, "Error at file " + std::string(input) + "\r\nMessage: " + file.error());
                parser.setErrorHandler(nullptr);
                return false;
            }
            RegularFileInput source(std::move(file), id.c_str());
            parser.parse(source);
        }
        if (parser.getErrorCount() > 0 || reporter->sawErrors()) {
            recordErrorText(result, kXmlError, reporter->text());
        } else {
            ok = true;
        }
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

void serializeToResult(const DOMNode* node, const XMLCh* encoding, ResultRecord& result) {
    DOMImplementation* impl = DOMImplementationRegistry::getDOMImplementation(u"Core");
    std::unique_ptr<DOMLSSerializer, void (*)(DOMLSSerializer*)> writer(
        static_cast<DOMImplementationLS*>(impl)->createLSSerializer(), [](DOMLSSerializer* w) { w->release(); });
    std::unique_ptr<DOMLSOutput, void (*)(DOMLSOutput*)> output(
        static_cast<DOMImplementationLS*>(impl)->createLSOutput(), [](DOMLSOutput* o) { o->release(); });
    MemBufFormatTarget target(5000);
    output->setEncoding(encoding && *encoding ? encoding : u"UTF-8");
    output->setByteStream(&target);
    writer->write(node, output.get());
    size_t length = target.getLen();
    result.xml = allocateResultText(target.getRawBuffer(), length);
    result.xmlLen = static_cast<int32_t>(length);
}

}  // namespace veldoran
