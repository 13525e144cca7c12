// Podpisi: an unsigned invoice file to a signed invoice, through the
// template, the signing certificate from "MY" and the signing library.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <xercesc/dom/DOMDocument.hpp>

#include "Ruvel14COM.h"
#include "platform/crypt/certificate.h"

namespace ruvel14 {

// Runs a function with its bound arguments at scope exit unless dismissed;
// whatever the function throws is swallowed.
class ScopeGuard {
public:
    template <typename F, typename... Args>
    explicit ScopeGuard(F&& f, Args&&... args)
        : run_(std::bind(std::forward<F>(f), std::forward<Args>(args)...)) {}
    ~ScopeGuard() {
        if (!run_) return;
        try {
            run_();
        } catch (...) {
        }
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    void dismiss() { run_ = nullptr; }

private:
    std::function<void()> run_;
};

// The lookup texts; an absent one is NULL.
struct CertificateKeys {
    std::optional<std::u16string> hash;  // 20 characters, one thumbprint byte each
    std::optional<std::u16string> subject;
    std::optional<std::u16string> issuer;
};

// The certificate in "MY" the keys name, or none.
morvik::crypt::Certificate findSigningCertificate(const CertificateKeys& keys);

// Fills the template's signing-certificate fields. S_OK to go on; S_FALSE
// with napaka set; or the failing HRESULT of a call into the signing
// library. `thumbprint` receives the certificate's thumbprint text.
HRESULT fillSigningCertificate(xercesc::DOMDocument* doc, IRuvel14Prop* prop, IRuvel14Result* result,
                               std::u16string& thumbprint);

// The whole document, one character per byte; null when it cannot be written.
BSTR serializeDocument(xercesc::DOMDocument* doc);

// Standard Base64 without line breaks or terminator; returns the number of
// characters written (4 per started group of 3 bytes). Throws
// std::invalid_argument("Invalid parameter") for a null buffer or input.
size_t base64Encode(char* out, const unsigned char* in, size_t count);

// Signs the template in `text` with the certificate of `thumbprint`. S_OK
// with the signed document and certificate data in the result; S_FALSE
// when the library reported a failure (napaka set); or a failing HRESULT.
HRESULT signWithSigningLibrary(BSTR text, const std::u16string& thumbprint, IRuvel14Prop* prop,
                               IRuvel14Result* result);

// The road after the result object is handed out with napaka 777.
HRESULT runSigningRoad(IRuvel14Prop* prop, IRuvel14Result* result);

}  // namespace ruvel14
