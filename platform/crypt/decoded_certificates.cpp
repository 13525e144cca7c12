/*
 * Keeps a small table of encoding bytes and the certificates decoded from them, under one mutex,
 * and replaces the least recently used entry when the table is full; a counter bumped on each hit
 * or keep orders the entries. Two process-wide tables sit in Lasting wrappers. holdCaches and
 * releaseCaches count users, and the last release empties both tables along with the key file and
 * decoded store caches.
 */
#include "platform/crypt/decoded_certificates.h"

#include <algorithm>
#include <atomic>

#include "platform/base/lasting.h"
#include "platform/crypt/caches.h"

namespace morvik::crypt {
namespace {

constexpr size_t kMaxKeptEncoding = 64 * 1024;

}  // namespace

Certificate DecodedCertificates::find(const std::string& encoding) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& e : entries_)
        if (e.encoding == encoding) {
            // A hit takes a fresh clock value, which makes it the most recently used entry and the
            // last one keep would replace.
            e.used = ++clock_;
            return e.certificate;
        }
    return {};
}

void DecodedCertificates::keep(const std::string& encoding, const Certificate& certificate) {
    if (!certificate || encoding.size() > kMaxKeptEncoding || capacity_ == 0) return;
    // The entry is built from the X509 alone, before the lock is taken, so that the kept
    // certificate carries no store.
    Entry entry{encoding, Certificate(certificate.x509()), 0};
    std::lock_guard<std::mutex> hold(lock_);
    entry.used = ++clock_;
    for (Entry& e : entries_)
        if (e.encoding == encoding) {
            e = std::move(entry);
            return;
        }
    if (entries_.size() < capacity_) {
        entries_.push_back(std::move(entry));
        return;
    }
    // The table is full, so the entry with the smallest stamp goes. With stamps 3, 7 and 5, the
    // entry stamped 3 is overwritten.
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
    *oldest = std::move(entry);
}

void DecodedCertificates::clear() {
    // The entries are swapped out under the lock, and the certificates are destroyed when `gone`
    // leaves scope, after the lock is released.
    std::vector<Entry> gone;
    {
        std::lock_guard<std::mutex> hold(lock_);
        gone.swap(entries_);
    }
}

DecodedCertificates& certificatesByEncoding() {
    static base::Lasting<DecodedCertificates> table(16);
    return *table;
}

DecodedCertificates& certificatesByText() {
    static base::Lasting<DecodedCertificates> table(16);
    return *table;
}

namespace {
std::atomic<int> cacheHolders{0};
}  // namespace

void holdCaches() { ++cacheHolders; }

void releaseCaches() {
    // Each release but the last only decrements the count; only when no holder remains are the
    // caches emptied.
    if (--cacheHolders > 0) return;
    forgetKeyFiles();
    forgetDecodedStores();
    certificatesByEncoding().clear();
    certificatesByText().clear();
}

}  // namespace morvik::crypt
