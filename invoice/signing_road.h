// Podpisi: an unsigned invoice file to a signed invoice, through the
// template, the signing certificate from "MY" and the signing library.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/framework/XMLFormatter.hpp>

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

// The whole document into `target`, in the encoding it declares (UTF-8 for
// none or a wide one); false when it cannot be written.
bool serializeDocument(xercesc::DOMDocument* doc, xercesc::XMLFormatTarget& target);

// The file the template travels in to the signing library: it has no name
// in any directory (gone with its descriptor, whatever ends the call), and
// the library opens it as /proc/self/fd/N, the very bytes written here.
class TemplateFile : public xercesc::XMLFormatTarget {
public:
    TemplateFile();
    ~TemplateFile() override;
    TemplateFile(const TemplateFile&) = delete;
    TemplateFile& operator=(const TemplateFile&) = delete;
    explicit operator bool() const { return fd_ >= 0; }
    std::u16string name() const;
    void writeChars(const XMLByte* const toWrite, const XMLSize_t count, xercesc::XMLFormatter* const) override;
    void flush() override;
    bool written() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = true;
    size_t used_ = 0;
    XMLByte buffer_[1 << 16];
};

// Standard Base64 without line breaks or terminator; returns the number of
// characters written (4 per started group of 3 bytes). Throws
// std::invalid_argument("Invalid parameter") for a null buffer or input.
size_t base64Encode(char* out, const unsigned char* in, size_t count);

// Signs the template in the file named `file` with the certificate of
// `thumbprint`. S_OK with the signed document and certificate data in the
// result; S_FALSE when the library reported a failure (napaka set); or a
// failing HRESULT.
HRESULT signWithSigningLibrary(const std::u16string& file, const std::u16string& thumbprint, IRuvel14Prop* prop,
                               IRuvel14Result* result);

// The road after the result object is handed out with napaka 777.
HRESULT runSigningRoad(IRuvel14Prop* prop, IRuvel14Result* result);

}  // namespace ruvel14
