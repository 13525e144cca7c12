// The three messages of the XML time-stamp protocol: the request the client
// sends, the time-stamp information the authority signs, and the response.
// They follow the reading and writing rules of ts_elements.h.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>

#include <xercesc/dom/DOM.hpp>

#include "signer/engine/datetime.h"
#include "signer/timestamp/ts_elements.h"

namespace veldoran {

class TimeStampRequest {
public:
    // The 20 bytes of the SHA-1 digest of the data; policy and nonce empty.
    explicit TimeStampRequest(const unsigned char* sha1Digest);
    TimeStampRequest() = default;  // for load

    std::string getPolicy() const { return policy_; }
    void setPolicy(const std::string& v) { policy_ = v; }
    std::string getNonce() const { return nonce_; }
    void setNonce(const std::string& v) { nonce_ = v; }
    Digest& getDigest() { return *digest_; }

    // Sets the nonce to a new randomNonceText and returns it.
    std::string generateNonce();
    // 128 bits of the cryptographic random generator, in decimal. Throws
    // std::runtime_error when the generator fails.
    static std::string randomNonceText();

    xercesc::DOMElement* buildElement(xercesc::DOMDocument* document) const;
    void load(const xercesc::DOMElement* element);

private:
    std::string policy_;
    std::unique_ptr<Digest> digest_;
    std::string nonce_;
};

// A ts:CreationTime that the date conversion cannot read (a time-zone
// offset instead of "Z", no "T"); `text` is the element's text.
struct BadCreationTime : std::out_of_range {
    explicit BadCreationTime(const std::string& t) : std::out_of_range("invalid creation time"), text(t) {}
    std::string text;
};

class TimeStampInfo {
public:
    void load(const xercesc::DOMElement* element);
    xercesc::DOMElement* buildElement(xercesc::DOMDocument* document) const;

    std::string getPolicy() const { return policy_; }
    const Digest* getDigest() const { return digest_.get(); }
    std::string getSerialNumber() const { return serialNumber_; }
    DateTimeValue getCreationTime() const { return creationTime_; }
    const Accuracy* getAccuracy() const { return accuracy_.get(); }
    bool getOrdering() const { return ordering_; }
    std::string getNonce() const { return nonce_; }

    void setPolicy(const std::string& v) { policy_ = v; }
    void setDigest(std::unique_ptr<Digest> v) { digest_ = std::move(v); }
    void setSerialNumber(const std::string& v) { serialNumber_ = v; }
    void setCreationTime(const DateTimeValue& v) { creationTime_ = v; }
    void setAccuracy(std::unique_ptr<Accuracy> v) { accuracy_ = std::move(v); }
    void setOrdering(bool v = true) { ordering_ = v; }
    void setNonce(const std::string& v) { nonce_ = v; }

private:
    std::string policy_;
    std::unique_ptr<Digest> digest_;
    std::string serialNumber_;
    DateTimeValue creationTime_;
    std::unique_ptr<Accuracy> accuracy_;
    bool ordering_ = false;
    std::string nonce_;
};

class TimeStampResponse {
public:
    TimeStampResponse() = default;
    explicit TimeStampResponse(const StatusInfo& status, xercesc::DOMElement* signature = nullptr)
        : statusInfo_(std::make_unique<StatusInfo>(status)), signature_(signature) {}

    // The response's document element.
    void load(const xercesc::DOMElement* element);
    xercesc::DOMElement* buildElement(xercesc::DOMDocument* document) const;

    const StatusInfo* getStatusInfo() const { return statusInfo_.get(); }
    // None unless the status granted the request.
    const TimeStampInfo* getTimeStampInfo() const { return timeStampInfo_.get(); }
    xercesc::DOMElement* getSignature() const { return signature_; }

private:
    std::unique_ptr<StatusInfo> statusInfo_;
    std::unique_ptr<TimeStampInfo> timeStampInfo_;
    xercesc::DOMElement* signature_ = nullptr;  // not owned
};

// "granted" or "grantedWithModifications", exactly.
bool isGrantedStatus(const std::string& status);

}  // namespace veldoran
