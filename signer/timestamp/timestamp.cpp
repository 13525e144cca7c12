// timestamp: the SHA-1 digest of the data and a nonce go to the time-stamp
// authority in a SOAP request; the answer's token is checked and then
// verified as verifyTimestamp does.
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/framework/XSECException.hpp>

#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/engine/cert_lookup.h"
#include "signer/engine/verify.h"
#include "signer/engine/xml_io.h"
#include "signer/timestamp/soap_requestor.h"
#include "signer/timestamp/timestamp.h"
#include "signer/timestamp/token.h"
#include "signer/timestamp/ts_messages.h"

using namespace xercesc;

namespace veldoran {
namespace {

const char16_t kServiceNamespace[] = u"urn:Entrust-TSA";
constexpr int32_t kSoap11 = 1;
constexpr int32_t kClientCertificateMode = 8;

struct ReleaseDocument {
    void operator()(DOMDocument* d) const { d->release(); }
};
using Document = std::unique_ptr<DOMDocument, ReleaseDocument>;

// tsa:service holding ts:TimeStampRequest (ts:Digest, ts:Nonce).
Document requestDocument(const std::string& digest, std::string& nonce) {
    Document doc(DOMImplementationRegistry::getDOMImplementation(u"Core")->createDocument(nullptr, u"ROOT", nullptr));
    TimeStampRequest request(reinterpret_cast<const unsigned char*>(digest.data()));
    nonce = request.generateNonce();
    DOMElement* service = doc->createElementNS(kServiceNamespace, u"tsa:service");
    service->appendChild(request.buildElement(doc.get()));
    doc->replaceChild(service, doc->getDocumentElement())->release();
    return doc;
}

bool isHttpsAddress(const char* address) { return strncasecmp(address, "https://", 8) == 0; }

// An absolute http or https URL with a host; anything else cannot be asked.
bool isAbsoluteHttpAddress(const char* address) {
    size_t scheme = strncasecmp(address, "http://", 7) == 0 ? 7 : isHttpsAddress(address) ? 8 : 0;
    return scheme && address[scheme] && std::strchr("/?#", address[scheme]) == nullptr;
}

// The answer over TLS with the client certificate found or chosen; none
// after recording why there is no certificate.
Document requestOverHttps(ResultRecord& result, const PropRecord& prop, const char* address, DOMDocument* request) {
    CChooseCertDlg chooser;
    chooser.selectionMode = kClientCertificateMode;
    if (findSignerCertificate(result, prop, chooser) != CChooseCertDlg::kChosen) {
        recordCode(result, kNoCertificate);
        return nullptr;
    }
    if (chooser.chooserResult != 1) {
        recordErrorText(result, static_cast<int16_t>(chooser.chooserResult), "");
        return nullptr;
    }
    XSECSOAPRequestorSSLWin32 requestor(fromAnsi(address).c_str());
    requestor.setEnvelopeType(kSoap11);
    requestor.setClientCertificate(&chooser.selectedCertificates[0]);
    return Document(requestor.doRequest(request));
}

// The nonce of the information that the token's signature signs, read from
// the token text exactly as it is verified. False after recording a failure.
bool signedNonce(const std::string& token, ResultRecord& result, std::string& nonce) {
    XmlInputParser parser;
    std::string input = "XML:" + token;
    if (!parseXmlInput(parser, input.c_str(), result)) return false;
    DOMElement* info = signedTimeStampInfo(parser.getDocument()->getDocumentElement());
    if (!info) {
        recordErrorText(result, kCaughtException, "");
        return false;
    }
    TimeStampInfo signedInfo;
    signedInfo.load(info);
    nonce = signedInfo.getNonce();
    return true;
}

// Whether the token text's signature fails as such (its digests or its
// value), judged quietly: no status window, no certificate checks.
bool signatureValueFails(const std::string& token) {
    PropRecord probe;
    std::memset(&probe, 0, sizeof probe);
    std::string input = "XML:" + token;
    probe.cFileNames = input.data();
    probe.outputType = OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
    ResultRecord verdict = verifySignaturesOnly(probe);
    discardResultText(verdict);
    return verdict.error == kSignatureInvalid;
}

void steps(const PropRecord& prop, ResultRecord& result) {
    std::string digest = sha1OfData(prop.cFileNames, prop.outputType);
    std::string nonce;
    Document request = requestDocument(digest, nonce);

    const char* address = textOrEmpty(prop.references);
    if (!isAbsoluteHttpAddress(address)) {
        recordErrorText(result, kCaughtException,
                        "Time-stamp request failed: the address is not an absolute http or https URL");
        return;
    }
    Document answer;
    if (isHttpsAddress(address)) {
        answer = requestOverHttps(result, prop, address, request.get());
        if (!answer) return;
    } else {
        HttpSoapRequestor requestor(fromAnsi(address).c_str());
        requestor.setEnvelopeType(kSoap11);
        answer.reset(requestor.doRequest(request.get()));
    }

    DOMNodeList* signatures = answer->getElementsByTagNameNS(kDsigNamespace, u"Signature");
    if (signatures->getLength() == 0) {
        recordCode(result, kNoSignatureNode);
        return;
    }
    // The token is the signature as it was received: the namespaces in
    // scope in the answer stay declared on it, so its signed parts keep the
    // canonical form they had there.
    auto* token = static_cast<DOMElement*>(signatures->item(0));
    std::string alone;
    serializeDocument(token, nullptr, [&alone](const char* bytes, size_t n) { alone.assign(bytes, n); });
    const bool declarationsAdded = declareInScopeNamespaces(token);
    serializeToResult(token, nullptr, result);
    const std::string tokenText(result.xml, static_cast<size_t>(result.xmlLen));
    // The form the authority signed: as received, else (an authority that
    // signed the token on its own before it placed it in the answer) the
    // signature alone. That one is checked and handed out, whatever a later
    // check finds.
    std::string chosen = tokenText;
    if (declarationsAdded && signatureValueFails(tokenText) && !signatureValueFails(alone)) {
        chosen = alone;
        discardResultText(result);
        result.xml = allocateResultText(alone.data(), alone.size());
        result.xmlLen = static_cast<int32_t>(alone.size());
    }

    TimeStampResponse response;
    response.load(answer->getDocumentElement());
    if (!isGrantedStatus(response.getStatusInfo()->getStatus())) {
        recordCode(result, kTimestampNotGranted);
        return;
    }
    std::string answered;
    if (!signedNonce(chosen, result, answered)) return;
    if (answered != nonce) {
        recordCode(result, kNonceMismatch);
        return;
    }


    PropRecord tokenProp = prop;
    std::string tokenInput = "XML:" + chosen;
    tokenProp.xmlNodePaths = tokenInput.data();
    char* xml = result.xml;
    const int32_t xmlLen = result.xmlLen;
    result = veldoran::verifyTimestamp(tokenProp);
    result.xml = xml;
    result.xmlLen = xmlLen;
}

}  // namespace

ResultRecord timestamp(const PropRecord& prop) {
    return runTimestampSteps(steps, prop);
}

}  // namespace veldoran
