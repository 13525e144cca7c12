// The SOAP envelope and unwrapping that both requestors share, and the HTTP
// requestor's transport against a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xsec/framework/XSECException.hpp>

#include "signer/engine/xml_io.h"
#include "signer/timestamp/soap_requestor.h"
#include "tools/testpki/http_server.h"

using namespace veldoran;
using namespace xercesc;

namespace {

// SOAP 1.1 envelope namespace, used both to build the expected wrapped requests and the replies
// fed to the unwrapper and the loopback server.
const std::string kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";

// Xerces DOM documents are freed through release(), so the unique_ptr deleter calls that rather
// than delete.
struct Released {
    void operator()(DOMDocument* d) const { d->release(); }
};
using Document = std::unique_ptr<DOMDocument, Released>;

// Builds a tsa:service root in urn:Entrust-TSA holding one x:m child; that single child is what
// the envelope test later counts to show wrapping leaves the request untouched.
Document requestDocument() {
    Document doc(DOMImplementationRegistry::getDOMImplementation(u"Core")->createDocument(u"urn:Entrust-TSA",
                                                                                           u"tsa:service", nullptr));
    doc->getDocumentElement()->appendChild(doc->createElementNS(u"urn:x", u"x:m"));
    return doc;
}

// The message raised while unwrapping `reply`; empty when a document comes back.
std::string unwrapFailure(const SoapRequestor& requestor, const std::string& reply, std::string* root = nullptr) {
    // Returns an empty string when a document comes back, and fills root with its element's local
    // name only in that case, so a failure leaves root empty.
    try {
        Document answer(requestor.parseAndUnwrap(reply));
        if (root) *root = toAnsi(answer->getDocumentElement()->getLocalName());
    } catch (const XSECException& e) {
        EXPECT_EQ(e.getType(), XSECException::HTTPURIInputStreamError);
        return toAnsi(e.getMsg());
    } catch (const ReplyRefused& e) {
        // The parser's message alone, without where it was found.
        const size_t at = e.text.find("Message: ");
        // Skips the 9 characters of "Message: " and stops at the next CRLF; with "...Message:
        // bad\r\n" it yields "bad". Without a CRLF, find gives npos, the length wraps to a huge
        // value and substr takes the rest of the text.
        return at == std::string::npos ? e.text : e.text.substr(at + 9, e.text.find("\r\n", at) - at - 9);
    }
    return {};
}

// Sends one request with a 2 s total limit and a 200-byte reply limit; the result is empty on
// success, otherwise the exception's text.
std::string requestFailure(const std::string& url) {
    HttpSoapRequestor requestor(fromAnsi(url).c_str());
    SoapLimits limits;
    limits.totalTimeoutSeconds = 2;
    limits.maxReplyBytes = 200;
    requestor.setLimits(limits);
    Document request = requestDocument();
    try {
        Document answer(requestor.doRequest(request.get()));
    } catch (const XSECException& e) {
        return toAnsi(e.getMsg());
    } catch (const ReplyRefused& e) {
        // The parser's message alone, without where it was found.
        const size_t at = e.text.find("Message: ");
        return at == std::string::npos ? e.text : e.text.substr(at + 9, e.text.find("\r\n", at) - at - 9);
    }
    return {};
}

}  // namespace

// Type 0 sends the bare request, 1 a SOAP 1.1 envelope, and both 2 and 7 the SOAP 1.2 envelope,
// each behind the same UTF-8 XML declaration.
TEST(SoapEnvelope, WrapsTheRequestForEachEnvelopeType) {
    Document request = requestDocument();
    HttpSoapRequestor requestor(u"http://127.0.0.1/tsa");
    const std::string message = "<tsa:service xmlns:tsa=\"urn:Entrust-TSA\"><x:m xmlns:x=\"urn:x\"/></tsa:service>";
    struct Case {
        int32_t type;
        std::string body;
    } cases[] = {
        {0, message},
        {1, "<env:Envelope xmlns:env=\"" + kSoap11 + "\"><env:Body>" + message + "</env:Body></env:Envelope>"},
        {2, "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>" + message +
                "</env:Body></env:Envelope>"},
        {7, "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>" + message +
                "</env:Body></env:Envelope>"},
    };
    for (const Case& c : cases) {
        // The same requestor is reused, so each setEnvelopeType must take effect on the very next
        // prepareSOAPRequest.
        requestor.setEnvelopeType(c.type);
        std::string text = requestor.prepareSOAPRequest(request.get());
        const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";
        EXPECT_EQ(text, declaration + c.body) << c.type;
    }
    // After four wraps the request still has its one child: the envelope is built around a copy,
    // not by moving the element.
    EXPECT_EQ(request->getDocumentElement()->getChildElementCount(), 1u) << "the request stays as it was";
}

// Besides the message cases, a Body in any namespace is accepted, a Body not directly under the
// root is not, and an external entity is neither fetched nor usable.
TEST(SoapEnvelope, UnwrapsTheBodyOrTellsWhatIsWrong) {
    HttpSoapRequestor soap11(u"http://127.0.0.1/tsa");
    const std::string env = "<env:Envelope xmlns:env=\"" + kSoap11 + "\">";
    struct Case {
        const char* what;
        std::string reply;
        std::string failure;
        std::string root;
    } cases[] = {
        {"message", env + "<env:Header/><env:Body><m:Answer xmlns:m=\"urn:m\"/><m:Second xmlns:m=\"urn:m\"/>"
                          "</env:Body></env:Envelope>", "", "Answer"},
        {"body in another namespace", "<Envelope><other:Body xmlns:other=\"urn:o\"> <Answer/></other:Body></Envelope>",
         "", "Answer"},
        {"not XML", "this is not XML", "Error parsing response message", ""},
        {"cut short", env + "<env:Body><m:Answer xmlns:m=\"urn:m\">", "Error parsing response message", ""},
        {"empty", "", "Error parsing response message", ""},
        {"an external entity is not fetched, and a reference to it is refused",
         "<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + env + "<env:Body><a>&x;</a></env:Body></env:Envelope>",
         "Reference to an external entity that was not read: x", ""},
        {"an external entity declared, not used",
         "<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" + env + "<env:Body><a>t</a></env:Body></env:Envelope>",
         "", "a"},
        {"no body", env + "<env:Header/></env:Envelope>", "Could not find SOAP body", ""},
        {"body deeper down", env + "<w><env:Body><a/></env:Body></w></env:Envelope>", "Could not find SOAP body", ""},
        {"empty body", env + "<env:Body> text </env:Body></env:Envelope>", "Could not find message within SOAP body", ""},
        {"SOAP 1.1 fault", env + "<env:Body><env:Fault><faultcode>env:Server</faultcode><faultstring>busy"
                                 "</faultstring></env:Fault></env:Body></env:Envelope>",
         "SOAP Fault : ", ""},
        {"fault with code and reason", env + "<env:Body><env:Fault><env:Code><env:Value>env:Receiver</env:Value>"
                                             "</env:Code><env:Reason>busy<env:Text>inside</env:Text></env:Reason>"
                                             "</env:Fault></env:Body></env:Envelope>",
         "SOAP Fault : env:Receiver : busy", ""},
        {"reason only in a child", env + "<env:Body><env:Fault><env:Code><env:Value>v</env:Value></env:Code>"
                                         "<env:Reason><env:Text>inside</env:Text></env:Reason></env:Fault></env:Body>"
                                         "</env:Envelope>",
         "SOAP Fault : v : ", ""},
    };
    // Each case checks both the failure text and, when unwrapping succeeds, the local name of the
    // first element inside the Body.
    for (const Case& c : cases) {
        std::string root;
        EXPECT_EQ(unwrapFailure(soap11, c.reply, &root), c.failure) << c.what;
        EXPECT_EQ(root, c.root) << c.what;
    }
    // Without envelope the parsed reply is the answer.
    soap11.setEnvelopeType(0);
    std::string root;
    // With envelope type 0 there is no Body to look for, so the reply's own root is the answer.
    EXPECT_EQ(unwrapFailure(soap11, "<m:Answer xmlns:m=\"urn:m\"/>", &root), "");
    EXPECT_EQ(root, "Answer");
}

// Only a 200 reply that is complete, within 200 bytes and within 2 s counts; a redirect, a missing
// path, an oversized body, a slow server and a refused connection each fail with their own text.
TEST(HttpSoapRequestor, AcceptsOnlyAComplete200AnswerInTime) {
    testpki::HttpServer server;
    const std::string answer = "<env:Envelope xmlns:env=\"" + kSoap11 + "\"><env:Body><ok/></env:Body></env:Envelope>";
    server.serve("/ok", answer);
    server.redirect("/moved", "/ok");
    // 201 bytes, one more than the 200-byte limit set in requestFailure.
    server.serve("/big", std::string(201, ' '));
    server.serve("/slow", answer);
    server.delay("/slow", 30);
    // The URL is taken before the server stops, so the connection to it is refused.
    testpki::HttpServer closed;
    std::string closedUrl = closed.url("/x");
    closed.stop();

    EXPECT_EQ(requestFailure(server.url("/ok")), "");
    EXPECT_EQ(requestFailure(server.url("/moved")),
              "Time-stamp request failed: the server answered with HTTP status 302");
    EXPECT_EQ(requestFailure(server.url("/missing")),
              "Time-stamp request failed: the server answered with HTTP status 404");
    EXPECT_EQ(requestFailure(server.url("/big")), "Time-stamp request failed: the answer is larger than 200 bytes");
    // The answer comes after 30 s: only the 2 s limit makes this a failure.
    EXPECT_EQ(requestFailure(server.url("/slow")), "Time-stamp request failed: no complete answer within 2 seconds");
    // Only the 27-character prefix "Time-stamp request failed: " is compared for the refused
    // connection.
    EXPECT_EQ(requestFailure(closedUrl).compare(0, 27, "Time-stamp request failed: "), 0);
    std::vector<std::string> paths = server.requests();
    // The single /ok request comes from the first call, so the 302 from /moved never led to a
    // second request for /ok.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/ok"), 1) << "the redirect is not followed";
}
