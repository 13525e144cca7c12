// Certificates by the text they were decoded from, so that the same
// encoding handed over again (the signer's certificate in every KeyInfo, a
// store file read again) is not decoded again: decoding, its public key
// above all, costs far more than comparing the bytes. An encoding always
// decodes to the same certificate, so nothing kept can go stale; only the
// latest few are kept, and a certificate kept here carries no store.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypt/certificate.h"

namespace morvik::crypt {

class DecodedCertificates {
public:
    explicit DecodedCertificates(size_t capacity) : capacity_(capacity) {}

    // The certificate decoded from exactly these bytes; none when not kept.
    Certificate find(const std::string& encoding);
    // Keeps `certificate` (without its store) as what `encoding` decodes to,
    // in place of the least recently used one when full. Encodings larger
    // than a certificate can sensibly be are not kept.
    void keep(const std::string& encoding, const Certificate& certificate);
    // Drops every certificate kept.
    void clear();

private:
    struct Entry {
        std::string encoding;
        Certificate certificate;
        uint64_t used = 0;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;
    size_t capacity_;
    uint64_t clock_ = 0;
};

// The process's tables, never destroyed and kept in this library, which
// stays loaded to the end (a component that uses them may be unloaded
// before): one by encoding (DER or PEM bytes), one by base64 text as a
// document carries it.
DecodedCertificates& certificatesByEncoding();
DecodedCertificates& certificatesByText();

}  // namespace morvik::crypt
