// SOAP requestors of the time-stamp client on the XML security library's
// requestor interface: one envelope and one unwrapping, shared by the plain
// HTTP requestor and the HTTPS one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/XMLUri.hpp>
#include <xsec/utils/XSECSOAPRequestor.hpp>

#include "platform/crypt/certificate.h"
#include "platform/crypt/ssl_policy.h"

namespace veldoran {

// Limits of one exchange with a time-stamp authority.
struct SoapLimits {
    long connectTimeoutSeconds = 15;
    long totalTimeoutSeconds = 60;
    size_t maxReplyBytes = 1048576;
};
// The limits new requestors start with; tests shorten them.
SoapLimits defaultSoapLimits();
void setDefaultSoapLimits(const SoapLimits& limits);

// A reply that the bounded parser refused (too deep, too much entity text,
// too long an attribute, or an external entity): its parser text.
struct ReplyRefused {
    std::string text;
};

class SoapRequestor : public XSECSOAPRequestor {
public:
    // 0 no envelope, 1 SOAP 1.1, 2 SOAP 1.2 (any other value acts as 2).
    void setEnvelopeType(int32_t type) { envelopeType_ = type; }
    int32_t envelopeType() const { return envelopeType_; }
    void setLimits(const SoapLimits& limits) { limits_ = limits; }

    // The request document in its envelope, as UTF-8 text.
    std::string prepareSOAPRequest(xercesc::DOMDocument* request) const;
    // A new document holding the message of the reply's SOAP body (the
    // caller releases it); a fault, or a reply that is no such envelope,
    // raises XSECException; a reply beyond the parser's bounds ReplyRefused.
    xercesc::DOMDocument* parseAndUnwrap(const std::string& reply) const;

protected:
    // A malformed address raises the XML library's exception.
    explicit SoapRequestor(const XMLCh* address);
    xercesc::XMLUri address_;
    int32_t envelopeType_ = 1;
    SoapLimits limits_ = defaultSoapLimits();
};

// HTTP/1.0 POST of the envelope ("Content-Type: text/xml; charset=utf-8",
// an empty SOAPAction); only an answer with status 200 is unwrapped.
class HttpSoapRequestor : public SoapRequestor {
public:
    explicit HttpSoapRequestor(const XMLCh* address);
    xercesc::DOMDocument* doRequest(xercesc::DOMDocument* request) override;
};

// The requestor for https addresses: TLS on a connection of its own, the
// server's certificate checked with the SSL server policy before any byte
// of the request is sent, the client certificate presented when the server
// asks for one. The reply is read until the closing alert or the end of the
// connection; only status 200 is unwrapped.
class XSECSOAPRequestorSSLWin32 : public SoapRequestor {
public:
    explicit XSECSOAPRequestorSSLWin32(const XMLCh* address);
    // Borrowed: the caller keeps it alive until the requestor is gone. Its
    // private key comes from its store ("MY").
    void setClientCertificate(const morvik::crypt::Certificate* certificate) { clientCertificate_ = certificate; }
    xercesc::DOMDocument* doRequest(xercesc::DOMDocument* request) override;

    // The HTTP head sent before a body of this length.
    std::string requestHead(size_t bodyLength) const;
    // Why the last request failed below its message, for diagnostics.
    const std::string& lastTlsError() const { return lastTlsError_; }
    morvik::crypt::SslPolicyError lastPolicyError() const { return lastPolicyError_; }

private:
    const morvik::crypt::Certificate* clientCertificate_ = nullptr;
    std::string lastTlsError_;
    morvik::crypt::SslPolicyError lastPolicyError_ = morvik::crypt::SslPolicyError::None;
};

}  // namespace veldoran
