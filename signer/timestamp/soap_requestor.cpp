#include "signer/timestamp/soap_requestor.h"

#include <mutex>

#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/framework/XSECException.hpp>

#include "platform/base/codepage.h"
#include "platform/net/http_post.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;

namespace veldoran {
namespace {

const char16_t kSoap11Namespace[] = u"http://schemas.xmlsoap.org/soap/envelope/";
const char16_t kSoap12Namespace[] = u"http://www.w3.org/2003/05/soap-envelope";

std::mutex limitsMutex;
SoapLimits currentLimits;

[[noreturn]] void httpError(const std::string& message) {
    throw XSECException(XSECException::HTTPURIInputStreamError, message.c_str());
}

template <typename T>
struct Released {
    void operator()(T* p) const { p->release(); }
};
template <typename T>
using ReleasedPtr = std::unique_ptr<T, Released<T>>;

DOMImplementation* coreImplementation() { return DOMImplementationRegistry::getDOMImplementation(u"Core"); }

DOMElement* firstElementNamed(DOMNode* start, const char16_t* localName) {
    for (DOMNode* n = start; n; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && XMLString::equals(n->getLocalName(), localName))
            return static_cast<DOMElement*>(n);
    return nullptr;
}

// The value of the first text child, when there is one.
std::string firstTextOf(DOMElement* element) {
    for (DOMNode* n = element->getFirstChild(); n; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::TEXT_NODE) return toAnsi(n->getNodeValue());
    return {};
}

bool hasTextChild(DOMElement* element) {
    for (DOMNode* n = element->getFirstChild(); n; n = n->getNextSibling())
        if (n->getNodeType() == DOMNode::TEXT_NODE) return true;
    return false;
}

}  // namespace

SoapLimits defaultSoapLimits() {
    std::lock_guard<std::mutex> lock(limitsMutex);
    return currentLimits;
}

void setDefaultSoapLimits(const SoapLimits& limits) {
    std::lock_guard<std::mutex> lock(limitsMutex);
    currentLimits = limits;
}

SoapRequestor::SoapRequestor(const XMLCh* address) : address_(address ? address : u"") {}

std::string SoapRequestor::prepareSOAPRequest(DOMDocument* request) const {
    auto* ls = static_cast<DOMImplementationLS*>(coreImplementation());
    ReleasedPtr<DOMLSSerializer> writer(ls->createLSSerializer());
    ReleasedPtr<DOMLSOutput> output(ls->createLSOutput());
    DOMConfiguration* config = writer->getDomConfig();
    if (config->canSetParameter(XMLUni::fgDOMWRTFormatPrettyPrint, false))
        config->setParameter(XMLUni::fgDOMWRTFormatPrettyPrint, false);
    MemBufFormatTarget target(1023);
    output->setEncoding(u"UTF-8");
    output->setByteStream(&target);
    if (envelopeType_ == 0) {
        writer->write(request, output.get());
    } else {
        const char16_t* ns = envelopeType_ == 1 ? kSoap11Namespace : kSoap12Namespace;
        ReleasedPtr<DOMDocument> envelope(coreImplementation()->createDocument(ns, u"env:Envelope", nullptr));
        DOMElement* body = envelope->createElementNS(ns, u"env:Body");
        envelope->getDocumentElement()->appendChild(body);
        body->appendChild(envelope->importNode(request->getDocumentElement(), true));
        writer->write(envelope.get(), output.get());
    }
    return std::string(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
}

DOMDocument* SoapRequestor::parseAndUnwrap(const std::string& reply) const {
    XercesDOMParser parser;
    DOMTreeErrorReporter reporter;
    parser.setErrorHandler(&reporter);
    parser.setDoNamespaces(true);
    applySafeParsing(parser);
    bool failed = false;
    try {
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(reply.data()), reply.size(), u"XSECMem", false);
        parser.parse(source);
        failed = parser.getErrorCount() > 0 || reporter.sawErrors() || !parser.getDocument() ||
                 !parser.getDocument()->getDocumentElement();
    } catch (...) {
        failed = true;
    }
    parser.setErrorHandler(nullptr);
    if (failed) httpError("Error parsing response message");
    ReleasedPtr<DOMDocument> parsed(parser.adoptDocument());
    if (envelopeType_ == 0) return parsed.release();

    DOMElement* body = firstElementNamed(parsed->getDocumentElement()->getFirstChild(), u"Body");
    if (!body) httpError("Could not find SOAP body");
    DOMElement* message = body->getFirstElementChild();
    if (!message) httpError("Could not find message within SOAP body");
    if (!XMLString::equals(message->getLocalName(), u"Fault")) {
        ReleasedPtr<DOMDocument> answer(coreImplementation()->createDocument());
        answer->appendChild(answer->importNode(message, true));
        return answer.release();
    }
    std::string text = "SOAP Fault : ";
    DOMElement* code = firstElementNamed(message->getFirstChild(), u"Code");
    if (code) {
        DOMElement* value = firstElementNamed(code->getFirstChild(), u"Value");
        if (value && hasTextChild(value)) text += firstTextOf(value) + " : ";
        DOMElement* reason = firstElementNamed(code->getNextSibling(), u"Reason");
        if (reason && hasTextChild(reason)) text += firstTextOf(reason);
    }
    httpError(text);
}

HttpSoapRequestor::HttpSoapRequestor(const XMLCh* address) : SoapRequestor(address) {}

DOMDocument* HttpSoapRequestor::doRequest(DOMDocument* request) {
    std::string url = morvik::base::utf16ToUtf8(address_.getUriText());
    if (!XMLString::equals(address_.getScheme(), u"http"))
        throw XSECException(XSECException::ErrorOpeningURI, "Time-stamp request failed: not an http address");
    std::string envelope = prepareSOAPRequest(request);
    morvik::net::PostOptions options;
    options.connectTimeoutSeconds = limits_.connectTimeoutSeconds;
    options.totalTimeoutSeconds = limits_.totalTimeoutSeconds;
    options.maxBytes = limits_.maxReplyBytes;
    options.headers = {"Content-Type: text/xml; charset=utf-8", "SOAPAction: \"\"", "Expect:"};
    morvik::net::RetrieveResult reply = morvik::net::postUrl(url, envelope, options);
    // The address stays out of the message: it may carry a user name and password.
    if (!reply.ok) httpError("Time-stamp request failed: " + reply.error);
    if (reply.body.empty()) httpError("Time-stamp request failed: the answer is empty");
    return parseAndUnwrap(reply.body);
}

XSECSOAPRequestorSSLWin32::XSECSOAPRequestorSSLWin32(const XMLCh* address) : SoapRequestor(address) {}

DOMDocument* XSECSOAPRequestorSSLWin32::doRequest(DOMDocument*) {
    throw XSECException(XSECException::ErrorOpeningURI, "An error occurred in XSECURIResolverSSLWin32");
}

}  // namespace veldoran
