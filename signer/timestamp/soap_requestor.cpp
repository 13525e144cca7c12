/*
 * Sends a time-stamp request document as a SOAP POST and turns the reply into a new standalone DOM
 * document. SoapRequestor serialises the request, bare or inside a SOAP 1.1 or 1.2 envelope as
 * envelopeType_ chooses, and parses and unwraps the reply, turning a SOAP Fault into an exception.
 * HttpSoapRequestor posts over plain http through a library call, while XSECSOAPRequestorSSLWin32
 * writes its own HTTP/1.0 request over a TLS client, checks the server certificate against the
 * host before sending, and reads the head and body by hand. Process-wide default limits sit behind
 * a mutex; each request reads limits_ from its own object.
 */
#include "signer/timestamp/soap_requestor.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <strings.h>

#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/framework/XSECException.hpp>

#include "platform/base/codepage.h"
#include "platform/crypt/ssl_policy.h"
#include "platform/net/http_post.h"
#include "platform/net/tls_client.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;

namespace veldoran {
namespace {

// Envelope namespaces: envelopeType_ 1 uses SOAP 1.1 and any other nonzero value uses SOAP 1.2,
// while 0 sends the request without an envelope.
const char16_t kSoap11Namespace[] = u"http://schemas.xmlsoap.org/soap/envelope/";
const char16_t kSoap12Namespace[] = u"http://www.w3.org/2003/05/soap-envelope";

// Guards currentLimits; defaultSoapLimits and setDefaultSoapLimits copy the whole set out and in
// under it, so a reader never sees a half-written set.
std::mutex limitsMutex;
SoapLimits currentLimits;

// Every transport and reply failure of the plain paths leaves as an XSECException of the HTTP
// input kind carrying this message; it never returns.
[[noreturn]] void httpError(const std::string& message) {
    throw XSECException(XSECException::HTTPURIInputStreamError, message.c_str());
}

// Deleter for Xerces objects that are freed by release() rather than delete, so serialisers,
// outputs and documents go on every exit, exceptions included.
template <typename T>
struct Released {
    void operator()(T* p) const { p->release(); }
};
template <typename T>
using ReleasedPtr = std::unique_ptr<T, Released<T>>;

DOMImplementation* coreImplementation() { return DOMImplementationRegistry::getDOMImplementation(u"Core"); }

// Scans `start` and its following siblings only, not their children, matching on local name alone
// so any prefix or namespace passes; a null `start` gives null.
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

// A null address is taken as the empty text.
SoapRequestor::SoapRequestor(const XMLCh* address) : address_(address ? address : u"") {}

// Writes UTF-8 with pretty printing switched off where the serializer allows it, so no whitespace
// is added to the request that is sent.
std::string SoapRequestor::prepareSOAPRequest(DOMDocument* request) const {
    auto* ls = static_cast<DOMImplementationLS*>(coreImplementation());
    ReleasedPtr<DOMLSSerializer> writer(ls->createLSSerializer());
    ReleasedPtr<DOMLSOutput> output(ls->createLSOutput());
    DOMConfiguration* config = writer->getDomConfig();
    if (config->canSetParameter(XMLUni::fgDOMWRTFormatPrettyPrint, false))
        config->setParameter(XMLUni::fgDOMWRTFormatPrettyPrint, false);
    // 1023 is only the buffer's starting capacity; MemBufFormatTarget grows it as the text is
    // written.
    MemBufFormatTarget target(1023);
    output->setEncoding(u"UTF-8");
    output->setByteStream(&target);
    // With envelopeType_ 0 the request goes as it is; otherwise its document element is
    // deep-copied into a new env:Envelope/env:Body, and the caller's document is left untouched.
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
    // getLen gives the byte count, so the string holds exactly the serialised bytes, including any
    // embedded zero.
    return std::string(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
}

// A ParseRefused, meaning a bound of the parser was broken, leaves as ReplyRefused with the
// reporter's text; any other parse problem, or a reply without a document element, becomes the
// generic parse error.
DOMDocument* SoapRequestor::parseAndUnwrap(const std::string& reply) const {
    XmlInputParser parser;
    DOMTreeErrorReporter reporter;
    parser.setErrorHandler(&reporter);
    parser.setDoNamespaces(true);
    bool failed = false;
    try {
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(reply.data()), reply.size(), u"XSECMem", false);
        parser.parse(source);
        failed = parser.getErrorCount() > 0 || reporter.sawErrors() || !parser.getDocument() ||
                 !parser.getDocument()->getDocumentElement();
    } catch (const morvik::xml::ParseRefused&) {
        // The handler is detached before leaving because the reporter, declared after the parser,
        // is destroyed before it.
        parser.setErrorHandler(nullptr);
        throw ReplyRefused{reporter.text()};
    } catch (...) {
        failed = true;
    }
    parser.setErrorHandler(nullptr);
    if (failed) httpError("Error parsing response message");
    // The parsed document goes with the parser: what is returned is a copy.
    DOMDocument* parsed = parser.getDocument();
    // Without an envelope the whole document element is the answer, copied into a fresh document
    // that the caller owns and must release.
    if (envelopeType_ == 0) {
        ReleasedPtr<DOMDocument> answer(coreImplementation()->createDocument());
        answer->appendChild(answer->importNode(parsed->getDocumentElement(), true));
        return answer.release();
    }

    // Body is looked for only among the envelope element's direct children, by local name, so an
    // envelope of either SOAP version is accepted whatever envelopeType_ says.
    DOMElement* body = firstElementNamed(parsed->getDocumentElement()->getFirstChild(), u"Body");
    if (!body) httpError("Could not find SOAP body");
    DOMElement* message = body->getFirstElementChild();
    if (!message) httpError("Could not find message within SOAP body");
    // The first element inside Body is the answer unless its local name is Fault, in which case it
    // becomes an exception.
    if (!XMLString::equals(message->getLocalName(), u"Fault")) {
        ReleasedPtr<DOMDocument> answer(coreImplementation()->createDocument());
        answer->appendChild(answer->importNode(message, true));
        return answer.release();
    }
    std::string text = "SOAP Fault : ";
    // Code and Value follow the SOAP 1.2 layout, and Reason is looked for from Code's next sibling
    // on; a fault without Code gives only "SOAP Fault : ". Example: a Value with text env:Sender
    // and a Reason whose first text child is "bad" give "SOAP Fault : env:Sender : bad".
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

// Only the exact scheme "http" goes this way, compared case-sensitively, whereas the TLS requestor
// compares "https" ignoring case.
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
    // An empty body could not be parsed, so it is reported here with its own message.
    if (reply.body.empty()) httpError("Time-stamp request failed: the answer is empty");
    return parseAndUnwrap(reply.body);
}

XSECSOAPRequestorSSLWin32::XSECSOAPRequestorSSLWin32(const XMLCh* address) : SoapRequestor(address) {}

namespace {

// setupFailure uses the first message for address, connect, certificate and handshake failures;
// kWriteFailure is also used for a non-200 status and for a head that arrives with no body end.
const char kSetupFailure[] = "An error occurred in XSECURIResolverSSLWin32";
const char kWriteFailure[] = "Error reported writing to socket";
const char kReadFailure[] = "Error reported reading socket";
// A head that has not ended by then is no HTTP answer.
constexpr size_t kMaxHeadBytes = 65536;

[[noreturn]] void setupFailure() { throw XSECException(XSECException::ErrorOpeningURI, kSetupFailure); }

// Where the head ends: after the first CR LF CR LF, else after the first
// LF LF; npos while neither has arrived.
size_t bodyOffset(const std::string& bytes) {
    // Example: "HTTP/1.0 200 OK\r\n\r\n<x/>" has CR LF CR LF at offset 15, so the body starts at
    // 19.
    size_t at = bytes.find("\r\n\r\n");
    if (at != std::string::npos) return at + 4;
    at = bytes.find("\n\n");
    return at == std::string::npos ? std::string::npos : at + 2;
}

// Only status 200 goes on; a redirect is not followed.
void checkStatus(const std::string& head) {
    // The status is read from the digits after the first space following "HTTP"; digits stop at
    // the first non-digit, and no more are added once the value reaches 100000. "HTTP/1.1 200 OK"
    // gives 200, and a missing code gives 0.
    size_t http = head.find("HTTP");
    if (http == std::string::npos) httpError(kReadFailure);
    size_t blank = head.find(' ', http);
    if (blank == std::string::npos) httpError(kReadFailure);
    size_t digits = head.find_first_not_of(' ', blank);
    long status = 0;
    for (size_t i = digits; i < head.size() && head[i] >= '0' && head[i] <= '9' && status < 100000; ++i)
        status = status * 10 + (head[i] - '0');
    if (status == 200) return;
    // A 301 or 302 without a Location header is a read failure; with one, it ends like every other
    // status that is not 200, as a write failure.
    if (status == 301 || status == 302) {
        size_t location = head.find("Location:");
        if (location == std::string::npos || head.find(' ', location) == std::string::npos) httpError(kReadFailure);
    }
    httpError(kWriteFailure);
}

// The announced length of the body, or -1.
long long contentLength(const std::string& head) {
    // Each line of the head, the status line included, is checked case-insensitively and the first
    // match decides. "content-length: 42\r" gives 42, since strtoll skips the blank and stops at
    // the CR; a negative value gives -1, and no digits give 0.
    for (size_t at = 0; at < head.size();) {
        size_t eol = head.find('\n', at);
        std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
            char* end = nullptr;
            long long n = std::strtoll(line.c_str() + 15, &end, 10);
            return n >= 0 ? n : -1;
        }
        if (eol == std::string::npos) break;
        at = eol + 1;
    }
    return -1;
}

}  // namespace

// The head says HTTP/1.0, under which the server ends the connection after its answer; the read
// loop takes that close as the end of the body when no length is announced. An empty path becomes
// "/".
std::string XSECSOAPRequestorSSLWin32::requestHead(size_t bodyLength) const {
    std::string path = toAnsi(address_.getPath());
    const XMLCh* query = address_.getQueryString();
    std::string head = "POST " + (path.empty() ? std::string("/") : path);
    if (query && *query) head += "?" + toAnsi(query);
    head += " HTTP/1.0\r\n";
    head += "Content-Type: text/xml; charset=utf-8\r\n";
    head += "Host: " + toAnsi(address_.getHost());
    const int port = address_.getPort();
    if (port != -1 && port != 443) head += ":" + std::to_string(port);
    head += "\r\n";
    head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    head += "SOAPAction: \"\"\r\n";
    head += "\r\n";
    return head;
}

DOMDocument* XSECSOAPRequestorSSLWin32::doRequest(DOMDocument* request) {
    const std::string body = prepareSOAPRequest(request);
    const std::string head = requestHead(body.size());
    std::string host = toAnsi(address_.getHost());
    // The brackets of an IPv6 literal are dropped for connecting and for the certificate check,
    // while the Host header keeps them.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // -1 means the address names no port, so 443 is used.
    const int port = address_.getPort() == -1 ? 443 : address_.getPort();
    if (!address_.getScheme() || XMLString::compareIString(address_.getScheme(), u"https") != 0 || host.empty() || port <= 0 || port > 65535)
        setupFailure();

    // Everything of the connection is released when this goes, on every way out.
    morvik::net::TlsClient tls;
    // Seconds become milliseconds for the connect and total timeouts, and the deadline is the
    // total timeout counted from now.
    tls.setTimeouts({static_cast<int>(limits_.connectTimeoutSeconds * 1000),
                     static_cast<int>(limits_.totalTimeoutSeconds * 1000)});
    tls.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(limits_.totalTimeoutSeconds));
    tls.setClientCertificate(clientCertificate_);
    // Both error fields are cleared first, so after a failure they describe only this request.
    lastTlsError_.clear();
    lastPolicyError_ = morvik::crypt::SslPolicyError::None;
    // Judged in the handshake: a server refused here never sees the client certificate.
    tls.setServerCheck([&](const std::vector<morvik::crypt::Certificate>& peer) {
        morvik::crypt::SslPolicyResult policy = morvik::crypt::verifySslServer(peer, host);
        lastPolicyError_ = policy.error;
        return static_cast<bool>(policy);
    });
    if (!tls.connect(host, port)) {
        lastTlsError_ = tls.errorText();
        setupFailure();
    }
    // Not a byte of the request before the server is known to be the one meant.
    morvik::crypt::SslPolicyResult policy = morvik::crypt::verifySslServer(tls.peerCertificates(), host);
    if (!policy) {
        lastPolicyError_ = policy.error;
        setupFailure();
    }

    // The head and the body travel as one record each.
    if (!tls.write(head) || !tls.write(body)) {
        lastTlsError_ = tls.errorText();
        // A server that refuses our certificate late (TLS 1.3) failed the handshake.
        if (tls.error() == morvik::net::TlsError::Handshake) setupFailure();
        httpError(kWriteFailure);
    }

    // `received` collects bytes until the head's end is found; from then on reads go into `reply`,
    // which starts with whatever body bytes came in with the head.
    std::string received, reply;
    bool headSeen = false;
    long long announced = -1;
    for (;;) {
        std::string& into = headSeen ? reply : received;
        morvik::net::TlsClient::ReadResult r = tls.read(into);
        if (r == morvik::net::TlsClient::ReadResult::Data) {
            if (!headSeen) {
                size_t offset = bodyOffset(received);
                if (offset == std::string::npos) {
                    // This check applies only while no end of head has been found; a head growing
                    // past kMaxHeadBytes is a read failure.
                    if (received.size() > kMaxHeadBytes) httpError(kReadFailure);
                    continue;
                }
                std::string headText = received.substr(0, offset);
                checkStatus(headText);
                announced = contentLength(headText);
                reply = received.substr(offset);
                headSeen = true;
            }
            // The bound counts body bytes only and is checked after each read.
            if (reply.size() > limits_.maxReplyBytes) httpError(kReadFailure);
            continue;
        }
        // The body is complete only when a length was announced and at least that many bytes
        // arrived; with no length announced, only the close marks the end.
        const bool complete = announced >= 0 && headSeen && static_cast<long long>(reply.size()) >= announced;
        if (r == morvik::net::TlsClient::ReadResult::Failed) {
            lastTlsError_ = tls.errorText();
            // A handshake failure before any byte arrived is reported as a setup failure rather
            // than as a read failure.
            if (tls.error() == morvik::net::TlsError::Handshake && received.empty()) setupFailure();
            // A break after the whole announced body loses nothing.
            if (!complete) httpError(kReadFailure);
            break;
        }
        // The closing alert, or the end of the connection without one.
        if (!received.empty() && !headSeen) httpError(kWriteFailure);
        // A close before the announced length arrived is a read failure; with no length announced,
        // whatever body came before the close is taken.
        if (headSeen && announced >= 0 && !complete) httpError(kReadFailure);
        break;
    }
    tls.shutdown();
    tls.close();
    // Also reached when the connection closed before sending a byte, and when a head came with no
    // body: in both cases there is nothing to parse.
    if (reply.empty()) setupFailure();
    return parseAndUnwrap(reply);
}

}  // namespace veldoran
