/*
 * Wraps OpenSSL certificates and revocation lists in shared handles, decodes them from DER or PEM,
 * reads their properties, and finds a certificate's private key in the file beside it in its
 * store. Certificate::fromBytes goes through the decoded-certificates cache.
 * Certificate::privateKey opens the key file and judges its type, mode and owner, then looks in a
 * process-wide map guarded by gKeyFilesLock. It reuses a decoded key when the entry is settled and
 * its stamp unchanged, or when the bytes' SHA-256 matches; otherwise it parses PEM, then DER, and
 * records the result. forgetKeyFiles empties that map.
 */
#include "platform/crypt/certificate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/base/lasting.h"
#include "platform/base/secure.h"
#include "platform/crypt/caches.h"
#include "platform/crypt/decoded_certificates.h"
#include "platform/crypt/file_stamp.h"
#include "platform/crypt/names.h"
#include "platform/crypt/openssl_memory.h"

namespace morvik::crypt {
namespace {

// Encode is an i2d-style function: a null output pointer makes OpenSSL allocate the buffer, which
// is copied and then released with OPENSSL_free. A null object or a zero or failed length gives an
// empty string.
template <typename T, int (*Encode)(const T*, unsigned char**)>
std::string encoded(const T* object) {
    if (!object) return {};
    unsigned char* out = nullptr;
    int n = Encode(object, &out);
    if (n <= 0) return {};
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return s;
}

// Decoded private keys by file, so that a key used again is not decoded
// again (decoding dominates a small signature). The file is still opened
// and its mode and owner judged on every use; its bytes are read again when
// its stamp changed, or while it is young enough that a rewrite within the
// same clock tick would keep the stamp (then the bytes' digest decides).
struct KeyFile {
    FileStamp stamp;
    // True when the stamp alone can be trusted. When false, the bytes are read again on each use
    // and the digest decides whether the kept key still fits.
    bool settled = false;
    std::string digest;  // SHA-256 of the file's bytes: the bytes themselves are not kept
    std::shared_ptr<EVP_PKEY> key;
};
// Never destroyed, as the stores' files (see store.cpp); emptied when the
// last library that holds the caches lets go.
std::mutex gKeyFilesLock;
base::Lasting<std::map<std::string, KeyFile>> gKeyFilesKept;
// Every use of the map goes through this reference to the one held by the Lasting wrapper.
std::map<std::string, KeyFile>& gKeyFiles = *gKeyFilesKept;


// Empty when hashing fails. privateKey then neither matches a kept entry by digest nor records the
// key.
std::string sha256Of(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr)) return {};
    return std::string(reinterpret_cast<char*>(md), n);
}

// A key whose file is gone or refused is not kept in memory either.
void forgetKeyFile(const std::string& path) {
    std::lock_guard<std::mutex> hold(gKeyFilesLock);
    gKeyFiles.erase(path);
}

// Returns the raw key with one extra reference taken for the caller, who must free it; privateKey
// hands it to result.key. Null when nothing is kept or the reference cannot be taken, and then the
// file is decoded again.
EVP_PKEY* sharedKey(const std::shared_ptr<EVP_PKEY>& key) {
    return key && EVP_PKEY_up_ref(key.get()) ? key.get() : nullptr;
}

// Used for the revocation list's thumbprint and for the key identifier fallback; empty on failure.
std::string sha1Of(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr)) return {};
    return std::string(reinterpret_cast<char*>(md), len);
}

// Writes into a memory BIO and copies its contents out before the BIO is freed. A failed BIO
// creation or write gives an empty string.
template <typename Pem>
std::string pemOf(Pem write) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !write(bio.get())) return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// DER, or PEM when the text has a PEM header.
template <typename T, T* (*ReadPem)(BIO*, T**, pem_password_cb*, void*), T* (*ReadDer)(T**, const unsigned char**, long)>
// Null when the bytes are none; short of memory, std::bad_alloc.
T* parse(const std::string& bytes) {
    // Clears OpenSSL's error queue, so throwIfOpenSslOutOfMemory judges only errors from this
    // parse.
    forgetOpenSslErrors();
    T* object = nullptr;
    // The PEM path is taken when the header text appears anywhere in the bytes, not only at their
    // start.
    if (bytes.find("-----BEGIN ") != std::string::npos) {
        std::unique_ptr<BIO, int (*)(BIO*)> bio(
            madeOrOutOfMemory(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))), BIO_free);
        object = ReadPem(bio.get(), nullptr, nullptr, nullptr);
    } else {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        object = ReadDer(nullptr, &p, static_cast<long>(bytes.size()));
    }
    // Malformed input only gives null; throwing is kept for an out-of-memory error left on the
    // queue.
    if (!object) throwIfOpenSslOutOfMemory();
    return object;
}

// A PKCS #8 key file is a few kilobytes; anything far larger is no key.
constexpr size_t kMaxKeyFileBytes = 1024 * 1024;

// The whole file, or false when it is larger than a key file can be. The
// buffer is sized once, so no reallocation leaves copies of the key behind.
bool readKeyFile(int fd, size_t size, std::string& s) {
    // The buffer is one byte larger than fstat's size, so a file that grew since fstat fills it.
    // For example, fstat says 1700 bytes, the buffer holds 1701, and a read that reaches 1701
    // means the file grew, so the bytes are cleared and refused.
    if (size > kMaxKeyFileBytes) return false;
    s.assign(size + 1, '\0');
    size_t done = 0;
    for (;;) {
        ssize_t n = read(fd, &s[done], s.size() - done);
        // An interrupted read is retried; zero bytes read is end of file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        if (done == s.size()) {
            base::secureClear(s);
            return false;  // it grew past what fstat said
        }
    }
    s.resize(done);
    return true;
}

}  // namespace

// High nibble first: the byte 0x3f gives "3f", so the result is twice the input's length.
std::string lowerHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

bool toUtc(const ASN1_TIME* time, std::tm& out) {
    // Zeroed first, so on a false return the fields hold zeros rather than stale values.
    std::memset(&out, 0, sizeof out);
    return time && ASN1_TIME_to_tm(time, &out) == 1;
}

// Passing null as the start time to ASN1_TIME_diff measures from the current time. A missing bound
// is skipped, so a null notAfter never yields 1. For example, a notAfter of yesterday gives days =
// -1, which returns 1.
int compareValidity(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter) {
    int days = 0, secs = 0;
    // From now to the bound: positive when the bound lies ahead.
    if (notBefore && ASN1_TIME_diff(&days, &secs, nullptr, notBefore) && (days > 0 || secs > 0)) return -1;
    if (notAfter && ASN1_TIME_diff(&days, &secs, nullptr, notAfter) && (days < 0 || secs < 0)) return 1;
    return 0;
}

// A null name on either side never matches.
bool sameName(X509_NAME* a, X509_NAME* b) { return a && b && X509_NAME_cmp(a, b) == 0; }

// A null name gives 0 without touching the error queue. A hash that fails for want of memory
// throws instead of returning the shared value.
unsigned long nameHash(X509_NAME* name) {
    int ok = 0;
    forgetOpenSslErrors();
    const unsigned long h = name ? X509_NAME_hash_ex(name, nullptr, nullptr, &ok) : 0;
    if (name && !ok) throwIfOpenSslOutOfMemory();
    return ok ? h : 0;  // names that cannot be hashed share one value
}

// ---- Certificate

Certificate::Certificate(X509* x509, std::string storeDirectory) : storeDirectory_(std::move(storeDirectory)) {
    if (!x509) return;
    // OpenSSL fills what it caches of a certificate (extensions, key
    // identifiers, thumbprint) on first use, unguarded against readers:
    // filled here, before a handle can reach another thread. Short of
    // memory it would mark the certificate invalid for good.
    forgetOpenSslErrors();
    // Purpose -1 only runs OpenSSL's caching of extensions. A failure for any reason but memory
    // still leaves a usable handle.
    if (X509_check_purpose(x509, -1, 0) != 1) throwIfOpenSslOutOfMemory();
    // This reference is released by the X509_free deleter when the last copy of the handle goes;
    // the caller keeps its own.
    if (!X509_up_ref(x509)) return;
    x509_.reset(x509, X509_free);
}

// The cache is keyed on the exact bytes. The unique_ptr drops the reference parse returned once
// the Certificate has taken its own. A parse failure gives an empty Certificate, which is still
// passed to keep. There is no store directory, so privateKey refuses such a certificate.
Certificate Certificate::fromBytes(const std::string& bytes) {
    DecodedCertificates& decoded = certificatesByEncoding();
    if (Certificate kept = decoded.find(bytes)) return kept;
    std::unique_ptr<X509, void (*)(X509*)> x(parse<X509, PEM_read_bio_X509, d2i_X509>(bytes), X509_free);
    Certificate c(x.get());
    decoded.keep(bytes, c);
    return c;
}

bool Certificate::operator==(const Certificate& other) const {
    // Two empty handles are equal; an empty and a filled one never are.
    if (!x509_ || !other.x509_) return x509_ == other.x509_;
    return X509_cmp(x509(), other.x509()) == 0;
}

std::string Certificate::der() const { return encoded<X509, i2d_X509>(x509()); }

std::string Certificate::pem() const {
    return pemOf([this](BIO* b) { return PEM_write_bio_X509(b, x509()); });
}

std::string Certificate::sha1() const {
    if (!x509_) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(x509(), EVP_sha1(), md, &len)) return {};
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string Certificate::thumbprintHex() const { return lowerHex(sha1()); }

// Re-encodes the serial as a DER INTEGER and skips its header. Bit 0x80 of ASN1_get_object's
// result flags a bad header. For example, serial 128 encodes as 02 02 00 80 and yields the two
// bytes 00 80.
std::string Certificate::serialBytes() const {
    if (!x509_) return {};
    std::string enc = encoded<ASN1_INTEGER, i2d_ASN1_INTEGER>(
        const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(x509())));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(enc.data());
    long len = 0;
    int tag = 0, cls = 0;
    if (enc.empty() || (ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(enc.size())) & 0x80)) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
}

bool Certificate::notBefore(std::tm& utc) const { return x509_ && toUtc(X509_get0_notBefore(x509()), utc); }
bool Certificate::notAfter(std::tm& utc) const { return x509_ && toUtc(X509_get0_notAfter(x509()), utc); }
int Certificate::timeValidity() const { return compareValidity(X509_get0_notBefore(x509()), X509_get0_notAfter(x509())); }

std::string Certificate::subjectDer() const { return encoded<X509_NAME, i2d_X509_NAME>(subjectName()); }
std::string Certificate::issuerDer() const { return encoded<X509_NAME, i2d_X509_NAME>(issuerName()); }

std::string Certificate::simpleDisplayName(bool issuer) const {
    if (!x509_) return {};
    int nid = issuer ? NID_issuer_alt_name : NID_subject_alt_name;
    // The alternative-name extension is decoded on every call and freed below. It is null when
    // absent, and null is passed on.
    auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509(), nid, nullptr, nullptr));
    std::string s = crypt::simpleDisplayName(issuer ? issuerName() : subjectName(), alt);
    GENERAL_NAMES_free(alt);
    return s;
}

std::string Certificate::x500Name(bool issuer) const {
    return x509_ ? x500NameString(issuer ? issuerName() : subjectName()) : std::string();
}

std::string Certificate::publicKeyInfoDer() const {
    return x509_ ? encoded<X509_PUBKEY, i2d_X509_PUBKEY>(X509_get_X509_PUBKEY(x509())) : std::string();
}

std::string Certificate::publicKeyAlgorithmOid() const {
    if (!x509_) return {};
    ASN1_OBJECT* alg = nullptr;
    if (!X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x509())) || !alg) return {};
    char buf[128];
    // The last argument 1 asks for the dotted numeric form, not a short name.
    int n = OBJ_obj2txt(buf, sizeof buf, alg, 1);
    return n > 0 ? std::string(buf) : std::string();
}

std::string Certificate::keyIdentifier() const {
    if (!x509_) return {};
    // The subject key identifier extension wins whenever present; only without it is the SHA-1 of
    // the whole encoded public key info used.
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x509()))
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                           static_cast<size_t>(ASN1_STRING_length(ski)));
    std::string spki = publicKeyInfoDer();
    return spki.empty() ? std::string() : sha1Of(spki);
}

std::string Certificate::authorityKeyIdentifier() const {
    if (!x509_) return {};
    const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x509());
    if (!aki) return {};
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)),
                       static_cast<size_t>(ASN1_STRING_length(aki)));
}

bool Certificate::isSignedBy(const Certificate& issuer) const {
    // The issuer's public key belongs to its certificate, so nothing is freed here.
    EVP_PKEY* key = issuer ? issuer.publicKey() : nullptr;
    return x509_ && key && X509_verify(x509(), key) == 1;
}

PrivateKey Certificate::privateKey() const {
    PrivateKey result;
    if (!x509_ || storeDirectory_.empty()) {
        result.error = "the certificate has no private key";
        return result;
    }
    // The thumbprint names the file, so a key file belongs to exactly one certificate per store.
    std::string path = storeDirectory_ + "/" + thumbprintHex() + ".key";
    timespec readAt{};
    // The time is taken before the open, so the settledness judged below uses a time no later than
    // the read.
    clock_gettime(CLOCK_REALTIME, &readAt);
    // Never blocks: a FIFO or device in place of the key is refused below.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved before forgetKeyFile, whose locking and erasing may change it. A missing
        // file gives NoKey; any other failure gives Unreadable.
        const int error = errno;
        forgetKeyFile(path);
        result.status = error == ENOENT ? KeyStatus::NoKey : KeyStatus::Unreadable;
        result.error = path + ": " + std::strerror(error);
        return result;
    }
    base::FileStatus st;
    // The checks use the opened descriptor, so they judge the same file that is read below. Any
    // group or other permission bit refuses the file; mode 0640, for example, is Unprotected.
    if (!base::fileStatus(fd, st) || !S_ISREG(st.mode) || (st.mode & 077) != 0 || st.owner != geteuid()) {
        close(fd);
        forgetKeyFile(path);
        result.status = KeyStatus::Unprotected;
        result.error = path + ": a key file must be a regular file of this user with mode 0600";
        return result;
    }
    EVP_PKEY* key = nullptr;
    {
        std::lock_guard<std::mutex> hold(gKeyFilesLock);
        auto it = gKeyFiles.find(path);
        // Fast path: a settled entry with an unchanged stamp gives the kept key without reading
        // the bytes.
        if (it != gKeyFiles.end() && it->second.settled && sameStamp(it->second.stamp, stampOf(st))) key = sharedKey(it->second.key);
    }
    if (key) {
        close(fd);
    } else {
        std::string pem;
        bool whole = readKeyFile(fd, static_cast<size_t>(st.size), pem);
        close(fd);
        if (!whole) {
            base::secureClear(pem);
            result.status = KeyStatus::Unreadable;
            result.error = path + ": too large for a key file";
            return result;
        }
        const std::string digest = sha256Of(pem);
        {
            std::lock_guard<std::mutex> hold(gKeyFilesLock);
            auto it = gKeyFiles.find(path);
            // The lock was released between the two lookups, so the entry is found afresh. Equal
            // digests reuse the decoded key even though the stamp differs.
            if (it != gKeyFiles.end() && !digest.empty() && it->second.digest == digest) key = sharedKey(it->second.key);
        }
        if (!key) {
            std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    BIO_free);
            if (bio) {
                // No password callback: a key that asks for one is unusable here.
                key = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr);
                if (!key) {
                    const unsigned char* p = reinterpret_cast<const unsigned char*>(pem.data());
                    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pem.size()));
                }
            }
        }
        // The key's bytes are cleared on every path once decoding is done.
        base::secureClear(pem);
        // The entry is recorded again even when the key came from a digest match, which refreshes
        // the stamp. The cache holds its own reference; if that cannot be taken, the entry has no
        // key and the next call decodes again.
        if (key && !digest.empty()) {
            KeyFile k;
            k.stamp = stampOf(st);
            k.settled = settledAt(k.stamp, readAt);
            k.digest = digest;
            if (EVP_PKEY_up_ref(key)) k.key.reset(key, EVP_PKEY_free);
            std::lock_guard<std::mutex> hold(gKeyFilesLock);
            gKeyFiles[path] = std::move(k);
        }
    }
    if (!key) {
        result.status = KeyStatus::Unreadable;
        result.error = path + ": no PKCS #8 private key in the file";
        return result;
    }
    // result.key takes the one reference this call obtained, whether from the cache or from
    // decoding.
    result.key.reset(key);
    // Any result but 1, including OpenSSL's error codes, counts as a mismatch. The reset frees
    // only this call's reference; the cache keeps its own.
    if (EVP_PKEY_eq(key, publicKey()) != 1) {
        result.key.reset();
        result.status = KeyStatus::Mismatch;
        result.error = path + ": the key does not belong to the certificate";
        return result;
    }
    result.status = KeyStatus::Ok;
    return result;
}

// ---- Crl

Crl::Crl(X509_CRL* crl) {
    // A failed reference leaves an empty Crl.
    if (!crl || !X509_CRL_up_ref(crl)) return;
    // Its entries are sorted on the first lookup: done here, before sharing.
    X509_REVOKED* entry = nullptr;
    std::unique_ptr<ASN1_INTEGER, void (*)(ASN1_INTEGER*)> none(ASN1_INTEGER_new(), ASN1_INTEGER_free);
    // The lookup of a zero serial is done only for its side effect of sorting the entries; its
    // result is ignored. If the integer cannot be made, the sort waits for the first real lookup.
    if (none) X509_CRL_get0_by_serial(crl, &entry, none.get());
    crl_.reset(crl, X509_CRL_free);
}

// parse returns a reference the Crl does not take, so it is freed after the Crl has taken its own;
// a failed parse frees null and gives an empty Crl.
Crl Crl::fromBytes(const std::string& bytes) {
    X509_CRL* x = parse<X509_CRL, PEM_read_bio_X509_CRL, d2i_X509_CRL>(bytes);
    Crl c(x);
    X509_CRL_free(x);
    return c;
}

std::string Crl::der() const { return encoded<X509_CRL, i2d_X509_CRL>(x509Crl()); }

std::string Crl::pem() const {
    return pemOf([this](BIO* b) { return PEM_write_bio_X509_CRL(b, x509Crl()); });
}

// Hashes a fresh DER encoding, so an empty Crl hashes the empty string.
std::string Crl::sha1() const { return sha1Of(der()); }
std::string Crl::issuerDer() const { return encoded<X509_NAME, i2d_X509_NAME>(issuerName()); }
bool Crl::thisUpdate(std::tm& utc) const { return crl_ && toUtc(X509_CRL_get0_lastUpdate(x509Crl()), utc); }
bool Crl::nextUpdate(std::tm& utc) const { return crl_ && toUtc(X509_CRL_get0_nextUpdate(x509Crl()), utc); }

bool Crl::isCurrent() const {
    // compareValidity skips a null next update, so a list without one is current once its
    // this-update time has passed.
    return crl_ && compareValidity(X509_CRL_get0_lastUpdate(x509Crl()), X509_CRL_get0_nextUpdate(x509Crl())) == 0;
}

// The difference runs from the other's time to this one's, so it is positive when this list is
// later. Days take precedence: 1 day and 3600 s later gives 1, and 90 s later on the same day
// gives 90. An empty side or a failed difference gives 0.
int Crl::compareThisUpdate(const Crl& other) const {
    int days = 0, secs = 0;
    if (!crl_ || !other.crl_ ||
        !ASN1_TIME_diff(&days, &secs, X509_CRL_get0_lastUpdate(other.x509Crl()), X509_CRL_get0_lastUpdate(x509Crl())))
        return 0;
    return days != 0 ? days : secs;
}

bool Crl::isSignedBy(const Certificate& issuer) const {
    EVP_PKEY* key = issuer ? issuer.publicKey() : nullptr;
    return crl_ && key && X509_CRL_verify(x509Crl(), key) == 1;
}

// Without an authority key identifier, or without its key id, a matching name is enough. The id is
// compared with issuer.keyIdentifier(), which may be the SHA-1 fallback.
bool Crl::isFrom(const Certificate& issuer) const {
    if (!crl_ || !issuer || !sameName(issuerName(), issuer.subjectName())) return false;
    auto* akid = static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(x509Crl(), NID_authority_key_identifier, nullptr, nullptr));
    bool ok = true;
    if (akid && akid->keyid) {
        std::string id(reinterpret_cast<const char*>(ASN1_STRING_get0_data(akid->keyid)),
                       static_cast<size_t>(ASN1_STRING_length(akid->keyid)));
        ok = id == issuer.keyIdentifier();
    }
    AUTHORITY_KEYID_free(akid);
    return ok;
}

bool Crl::lists(const Certificate& subject) const {
    X509_REVOKED* entry = nullptr;
    // Only a return of 1 counts as listed; the lookup matches the certificate's serial and issuer.
    return crl_ && subject && X509_CRL_get0_by_cert(x509Crl(), &entry, subject.x509()) == 1;
}

void forgetKeyFiles() {
    // The entries are swapped out under the lock. Because `gone` is declared before `hold`, the
    // lock is released first, and the kept keys are freed after it.
    std::map<std::string, KeyFile> gone;
    std::lock_guard<std::mutex> hold(gKeyFilesLock);
    gone.swap(gKeyFiles);
}

}  // namespace morvik::crypt
