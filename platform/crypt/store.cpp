#include "platform/crypt/store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <mutex>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <openssl/pem.h>

#include "platform/base/paths.h"
#include "platform/base/lasting.h"
#include "platform/base/secure.h"
#include "platform/crypt/caches.h"
#include "platform/crypt/file_stamp.h"
#include "platform/crypt/names.h"

namespace morvik::crypt {

// Positions of a store's certificates by subject and of its lists by issuer,
// under the hash of a name's canonical form, so that a store of thousands is
// searched by name without comparing every entry.
struct StoreNameIndex {
    std::unordered_map<unsigned long, std::vector<size_t>> subjects, issuers;
    std::unordered_map<std::string, std::vector<size_t>> thumbprints;
};

// A certificate file as read: its thumbprint and the hash of its subject
// come from the encoding itself, and the certificate is decoded (by far the
// dearest part, its key above all) only when first asked for. Shared by
// every handle that read the same file.
class CertificateFile {
public:
    // Not yet decoded: `der` is the certificate's encoding.
    CertificateFile(std::string der, std::string sha1, unsigned long subjectHash, std::string directory)
        : der_(std::move(der)), sha1_(std::move(sha1)), subjectHash_(subjectHash), directory_(std::move(directory)) {}
    // Decoded already: `certificate` carries its store.
    explicit CertificateFile(const Certificate& certificate)
        : sha1_(certificate.sha1()), subjectHash_(nameHash(certificate.subjectName())) {
        std::call_once(decoded_, [&] { certificate_ = certificate; });
    }
    const std::string& sha1() const { return sha1_; }
    unsigned long subjectHash() const { return subjectHash_; }
    // Empty when the encoding does not decode after all.
    const Certificate& certificate() {
        std::call_once(decoded_, [this] {
            if (Certificate c = Certificate::fromBytes(der_)) certificate_ = Certificate(c.x509(), directory_);
            std::string().swap(der_);
        });
        return certificate_;
    }

private:
    std::string der_;
    std::string sha1_;
    unsigned long subjectHash_ = 0;
    std::string directory_;
    std::once_flag decoded_;
    Certificate certificate_;
};

struct StoreCertificates {
    std::vector<std::shared_ptr<CertificateFile>> files;  // in file-name order
    std::once_flag listed;
    std::vector<Certificate> all;  // those of `files` that decode, once asked for
};

namespace {

std::shared_ptr<const StoreNameIndex> indexOf(const StoreCertificates& certificates, const std::vector<Crl>& crls) {
    auto index = std::make_shared<StoreNameIndex>();
    for (size_t i = 0; i < certificates.files.size(); ++i) {
        index->subjects[certificates.files[i]->subjectHash()].push_back(i);
        index->thumbprints[certificates.files[i]->sha1()].push_back(i);
    }
    for (size_t i = 0; i < crls.size(); ++i) index->issuers[nameHash(crls[i].issuerName())].push_back(i);
    return index;
}

// The positions of a bucket of the index, or every position when there is
// no index.
template <typename Key>
std::vector<size_t> candidates(const StoreNameIndex* index,
                               const std::unordered_map<Key, std::vector<size_t>> StoreNameIndex::*buckets,
                               const Key& key, size_t count) {
    if (!index) {
        std::vector<size_t> all(count);
        for (size_t i = 0; i < count; ++i) all[i] = i;
        return all;
    }
    auto it = (index->*buckets).find(key);
    return it == (index->*buckets).end() ? std::vector<size_t>() : it->second;
}

// The DER of the first certificate of `bytes` (PEM or DER), trailing bytes
// cut off as the decoder ignores them, and its subject, read from the
// encoding's outline without decoding the certificate. False when the bytes
// do not have a certificate's outline.
bool readOutline(const std::string& bytes, std::string& der, std::unique_ptr<X509_NAME, void (*)(X509_NAME*)>& subject) {
    if (bytes.find("-----BEGIN ") != std::string::npos) {
        std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
        unsigned char* data = nullptr;
        long len = 0;
        char* name = nullptr;
        if (!bio || !PEM_bytes_read_bio(&data, &len, &name, PEM_STRING_X509, bio.get(), nullptr, nullptr)) return false;
        der.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
        OPENSSL_free(data);
        OPENSSL_free(name);
    } else {
        der = bytes;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* const begin = p;
    // One element: its content's bounds, and where it began.
    auto next = [](const unsigned char*& at, const unsigned char* end, int wantTag, const unsigned char*& start,
                   long& length) {
        start = at;
        int tag = 0, cls = 0;
        const int r = ASN1_get_object(&at, &length, &tag, &cls, end - at);
        if ((r & 0x80) || r == 0x21 || (wantTag >= 0 && (tag != wantTag || cls != V_ASN1_UNIVERSAL))) return false;
        return true;
    };
    const unsigned char* start = nullptr;
    long length = 0;
    if (!next(p, begin + der.size(), V_ASN1_SEQUENCE, start, length)) return false;
    const size_t whole = static_cast<size_t>(p - begin) + static_cast<size_t>(length);
    const unsigned char* end = p + length;
    if (!next(p, end, V_ASN1_SEQUENCE, start, length)) return false;  // the signed part
    end = p + length;
    // [0] version (optional), serial, signature algorithm, issuer, validity, subject.
    if (p < end && *p == 0xa0) {
        if (!next(p, end, -1, start, length)) return false;
        p += length;
    }
    for (int tag : {V_ASN1_INTEGER, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE}) {
        if (!next(p, end, tag, start, length)) return false;
        p += length;
    }
    if (!next(p, end, V_ASN1_SEQUENCE, start, length)) return false;
    const unsigned char* q = start;
    subject.reset(d2i_X509_NAME(nullptr, &q, (p + length) - start));
    der.resize(whole);
    return subject != nullptr;
}

std::string sha1Of(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr)) return {};
    return std::string(reinterpret_cast<char*>(md), n);
}

// The file of a certificate's bytes, not decoded when its outline can be
// read; null when the bytes hold no certificate.
std::shared_ptr<CertificateFile> certificateFile(const std::string& bytes, const std::string& directory) {
    std::string der;
    std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> subject(nullptr, X509_NAME_free);
    if (readOutline(bytes, der, subject)) {
        std::string sha1 = sha1Of(der);
        if (!sha1.empty())
            return std::make_shared<CertificateFile>(std::move(der), std::move(sha1), nameHash(subject.get()), directory);
    }
    // Whatever the outline reader does not take, the decoder judges at once.
    Certificate c = Certificate::fromBytes(bytes);
    if (!c) return nullptr;
    return std::make_shared<CertificateFile>(Certificate(c.x509(), directory));
}

const char* const kSystemStores[] = {"AddressBook", "CA", "MY", "ROOT"};

// System store names are case-insensitive; other names are taken as given.
bool canonicalName(const std::string& name, std::string& out) {
    for (const char* s : kSystemStores)
        if (strcasecmp(name.c_str(), s) == 0) {
            out = s;
            return true;
        }
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == ' ') return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ' ')) return false;
    out = name;
    return true;
}

std::string storesRoot() { return base::userRoot() + "/stores"; }

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

struct Entry {
    std::string name;
    FileStamp stamp;
};

// opendir, whose buffer comes from the heap: a directory it could not open
// for lack of memory is not a missing or empty one.
DIR* openDirectory(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d && errno == ENOMEM) throw std::bad_alloc();
    return d;
}

std::vector<Entry> sortedEntries(const std::string& dir, bool directories) {
    std::vector<Entry> out;
    DIR* d = openDirectory(dir);
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.empty() || n[0] == '.') continue;
        base::FileStatus st;
        if (!base::fileStatus(dir + "/" + n, st)) continue;
        if (directories ? S_ISDIR(st.mode) : S_ISREG(st.mode)) out.push_back({n, stampOf(st)});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

// The decoded files of every store this process has read, so that a store
// opened again costs a look at the directory instead of reading and decoding
// every file. A file whose stamp changed is read again. File times are kept
// in clock ticks (or whole seconds on some file systems), so a file rewritten
// within the tick of its last read keeps its stamp: while a file is that
// young its bytes are read and compared on every open. The directory's own
// stamp changes whenever a name is added, removed or renamed over, so while
// it stays the same (and settled) its listing is too; each file is still
// looked at, since a file rewritten in place leaves the directory alone.

struct Decoded {
    FileStamp stamp;
    bool settled = false;  // stamp older than the read: trusted without the bytes
    std::string bytes;     // what was decoded, kept while not settled
    std::shared_ptr<CertificateFile> certificate;
    Crl crl;
};
using DecodedFiles = std::map<std::string, Decoded>;  // by file name

struct DecodedStore {
    FileStamp stamp;  // of the directory when `names` was listed
    bool settled = false;
    std::vector<std::string> names;  // its certificate and list files, sorted
    DecodedFiles files;
    std::shared_ptr<const StoreNameIndex> index;  // of what `files` decode to, in order
};

// Never destroyed: at exit the security library may be gone before static
// destructors run, and freeing certificates then is not safe. Emptied when
// the last library that holds the caches lets go.
std::mutex gDecodedLock;
base::Lasting<std::map<std::string, DecodedStore>> gDecodedKept;
std::map<std::string, DecodedStore>& gDecoded = *gDecodedKept;  // by store directory

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

bool isStoreFile(const std::string& name) { return endsWith(name, ".crt") || endsWith(name, ".crl"); }

// The names of the certificate and list files of `directory`, sorted.
std::vector<std::string> storeFileNames(const std::string& directory) {
    std::vector<std::string> names;
    DIR* d = openDirectory(directory);
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (!n.empty() && n[0] != '.' && isStoreFile(n)) names.push_back(std::move(n));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The certificate or list of `file`, from `known` (the last read) when it is
// the same. False when it is neither (a stray file) or cannot be read.
bool decode(const std::string& directory, const Entry& file, bool certificate, const Decoded* known,
            const timespec& readAt, Decoded& out) {
    std::string bytes;
    if (!morvik::base::readFile(directory + "/" + file.name, bytes)) return false;
    out.stamp = file.stamp;
    out.settled = settledAt(file.stamp, readAt);
    if (known && !known->settled && known->bytes == bytes) {
        out.certificate = known->certificate;
        out.crl = known->crl;
    } else if (certificate) {
        out.certificate = certificateFile(bytes, directory);
        if (!out.certificate) return false;  // a stray file is not a certificate of the store
    } else {
        out.crl = Crl::fromBytes(bytes);
        if (!out.crl) return false;
    }
    if (!out.settled) out.bytes = std::move(bytes);
    return true;
}

bool spkiMatches(const Certificate& c, const std::string& algorithmOid, const std::string& keyBits) {
    const unsigned char* bits = nullptr;
    int len = 0;
    ASN1_OBJECT* alg = nullptr;
    if (!X509_PUBKEY_get0_param(&alg, &bits, &len, nullptr, X509_get_X509_PUBKEY(c.x509()))) return false;
    return c.publicKeyAlgorithmOid() == algorithmOid && keyBits.size() == static_cast<size_t>(len) &&
           std::memcmp(keyBits.data(), bits, keyBits.size()) == 0;
}

}  // namespace

std::string Store::directoryOf(const std::string& name) {
    std::string canonical;
    if (!canonicalName(name, canonical)) return {};
    return storesRoot() + "/" + canonical;
}

Store Store::open(const std::string& name) {
    Store s;
    std::string dir = directoryOf(name);
    if (dir.empty()) {
        s.error_ = "\"" + name + "\" is not a store name";
        return s;
    }
    // Its stamp tells the listing kept is still the listing; it is judged
    // against a time taken before it was read.
    const timespec readAt = now();
    base::FileStatus st;
    if (!base::fileStatus(dir, st) || !S_ISDIR(st.mode)) {
        if (!base::makeDirectories(dir, 0700) || !base::fileStatus(dir, st)) {
            s.error_ = "cannot create " + dir + ": " + std::strerror(errno);
            return s;
        }
    }
    // A directory that cannot be listed is a store that cannot be opened,
    // not an empty one.
    if (DIR* probe = openDirectory(dir)) {
        closedir(probe);
    } else {
        s.error_ = "cannot read " + dir + ": " + std::strerror(errno);
        return s;
    }
    canonicalName(name, s.name_);
    s.directory_ = dir;
    s.load(stampOf(st), readAt);
    return s;
}

std::vector<std::string> Store::list() {
    std::vector<std::string> names(std::begin(kSystemStores), std::end(kSystemStores));
    for (const Entry& e : sortedEntries(storesRoot(), true)) {
        const std::string& n = e.name;
        std::string canonical;
        if (canonicalName(n, canonical) && canonical == n && std::find(names.begin(), names.end(), n) == names.end())
            names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void Store::load(const FileStamp& dirStamp, const timespec& readAt) {
    std::vector<std::string> names;
    bool listed = false;
    {
        std::lock_guard<std::mutex> hold(gDecodedLock);
        auto it = gDecoded.find(directory_);
        if (it != gDecoded.end() && it->second.settled && sameStamp(it->second.stamp, dirStamp)) {
            names = it->second.names;
            listed = true;
        }
    }
    if (!listed) names = storeFileNames(directory_);

    std::vector<Entry> files;
    files.reserve(names.size());
    for (const std::string& name : names) {
        base::FileStatus st;
        if (base::fileStatus(directory_ + "/" + name, st) && S_ISREG(st.mode))
            files.push_back({name, stampOf(st)});
    }

    // What is kept and still the same, taken in one look; the rest is read.
    std::vector<Decoded> decoded(files.size());
    std::vector<size_t> toRead;
    std::vector<Decoded> earlier;  // the last read of each file to read, when any
    bool unchanged = listed;
    std::shared_ptr<const StoreNameIndex> knownIndex;
    {
        std::lock_guard<std::mutex> hold(gDecodedLock);
        const DecodedFiles* known = nullptr;
        auto it = gDecoded.find(directory_);
        if (it != gDecoded.end()) {
            known = &it->second.files;
            knownIndex = it->second.index;
        }
        if (!knownIndex || known->size() != files.size()) unchanged = false;
        for (size_t i = 0; i < files.size(); ++i) {
            auto k = known ? known->find(files[i].name) : DecodedFiles::const_iterator();
            const bool found = known && k != known->end();
            if (found && k->second.settled && sameStamp(k->second.stamp, files[i].stamp)) {
                decoded[i] = k->second;
                continue;
            }
            unchanged = false;
            toRead.push_back(i);
            earlier.push_back(found ? k->second : Decoded{});
        }
    }
    std::vector<bool> usable(files.size(), true);
    for (size_t j = 0; j < toRead.size(); ++j) {
        const size_t i = toRead[j];
        const bool hadEarlier = earlier[j].certificate || earlier[j].crl;
        usable[i] = decode(directory_, files[i], endsWith(files[i].name, ".crt"), hadEarlier ? &earlier[j] : nullptr,
                           readAt, decoded[i]);
    }

    certificates_ = std::make_shared<StoreCertificates>();
    DecodedStore current;
    current.stamp = dirStamp;
    current.settled = settledAt(dirStamp, readAt);
    current.names = std::move(names);
    for (size_t i = 0; i < files.size(); ++i) {
        if (!usable[i]) continue;
        if (endsWith(files[i].name, ".crt")) {
            certificates_->files.push_back(decoded[i].certificate);
            certificateFiles_.push_back(files[i].name);
        } else {
            crls_.push_back(decoded[i].crl);
            crlFiles_.push_back(files[i].name);
        }
        if (!unchanged) current.files.emplace(files[i].name, std::move(decoded[i]));
    }
    // Only what the directory holds now is kept: a removed file is forgotten.
    if (unchanged) {
        index_ = std::move(knownIndex);
        return;
    }
    index_ = current.index = indexOf(*certificates_, crls_);
    std::lock_guard<std::mutex> hold(gDecodedLock);
    gDecoded[directory_] = std::move(current);
}

const std::vector<Certificate>& Store::certificates() const {
    static const std::vector<Certificate> none;
    if (!certificates_) return none;
    StoreCertificates& c = *certificates_;
    std::call_once(c.listed, [&c] {
        for (const auto& file : c.files)
            if (const Certificate& decoded = file->certificate()) c.all.push_back(decoded);
    });
    return c.all;
}

size_t Store::positionAfter(const Certificate& previous) const {
    const std::vector<Certificate>& all = certificates();
    if (!previous) return 0;
    auto it = std::find(all.begin(), all.end(), previous);
    return it == all.end() ? all.size() : static_cast<size_t>(it - all.begin()) + 1;
}

template <typename Match>
Certificate Store::findCertificate(const Certificate& previous, Match match) const {
    const std::vector<Certificate>& all = certificates();
    for (size_t i = positionAfter(previous); i < all.size(); ++i)
        if (match(all[i])) return all[i];
    return {};
}

Certificate Store::findBySha1(const std::string& hash, const Certificate& previous) const {
    if (previous || !certificates_) return findCertificate(previous, [&](const Certificate& c) { return c.sha1() == hash; });
    // The first file of that thumbprint, decoding only what has it.
    for (size_t i : candidates(index_.get(), &StoreNameIndex::thumbprints, hash, certificates_->files.size())) {
        CertificateFile& file = *certificates_->files[i];
        if (file.sha1() != hash) continue;
        const Certificate& c = file.certificate();
        if (c && c.sha1() == hash) return c;
    }
    return {};
}

Certificate Store::findBySubjectText(const std::string& text, const Certificate& previous) const {
    return findCertificate(previous, [&](const Certificate& c) {
        return containsIgnoringCase(simpleNameString(c.subjectName()), text);
    });
}

Certificate Store::findByIssuerText(const std::string& text, const Certificate& previous) const {
    return findCertificate(previous, [&](const Certificate& c) {
        return containsIgnoringCase(simpleNameString(c.issuerName()), text);
    });
}

Certificate Store::findBySubjectName(const std::string& nameDer, const Certificate& previous) const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(nameDer.data());
    std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> name(
        d2i_X509_NAME(nullptr, &p, static_cast<long>(nameDer.size())), X509_NAME_free);
    if (!name) return {};
    return findCertificate(previous, [&](const Certificate& c) {
        return sameName(c.subjectName(), name.get());
    });
}

Certificate Store::findByKeyIdentifier(const std::string& keyId, const Certificate& previous) const {
    if (keyId.empty()) return {};
    return findCertificate(previous, [&](const Certificate& c) { return c.keyIdentifier() == keyId; });
}

Certificate Store::findByPublicKeyInfo(const std::string& spkiDer, const Certificate& previous) const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(spkiDer.data());
    std::unique_ptr<X509_PUBKEY, void (*)(X509_PUBKEY*)> spki(
        d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())), X509_PUBKEY_free);
    if (!spki) return {};
    const unsigned char* bits = nullptr;
    int len = 0;
    ASN1_OBJECT* alg = nullptr;
    if (!X509_PUBKEY_get0_param(&alg, &bits, &len, nullptr, spki.get()) || !alg) return {};
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, alg, 1) <= 0) return {};
    std::string keyBits(reinterpret_cast<const char*>(bits), static_cast<size_t>(len));
    return findCertificate(previous, [&](const Certificate& c) { return spkiMatches(c, oid, keyBits); });
}

Certificate Store::findByPublicKey(EVP_PKEY* key, const Certificate& previous) const {
    if (!key) return {};
    return findCertificate(previous, [&](const Certificate& c) { return EVP_PKEY_eq(c.publicKey(), key) == 1; });
}

std::vector<size_t> Store::certificatesAt(X509_NAME* name) const {
    std::vector<size_t> out;
    if (!name || !certificates_) return out;
    const unsigned long hash = nameHash(name);
    for (size_t i : candidates(index_.get(), &StoreNameIndex::subjects, hash, certificates_->files.size())) {
        CertificateFile& file = *certificates_->files[i];
        if (file.subjectHash() != hash) continue;
        const Certificate& c = file.certificate();
        if (c && sameName(c.subjectName(), name)) out.push_back(i);
    }
    return out;
}

std::vector<size_t> Store::crlsAt(X509_NAME* name) const {
    std::vector<size_t> out;
    if (!name) return out;
    for (size_t i : candidates(index_.get(), &StoreNameIndex::issuers, nameHash(name), crls_.size()))
        if (sameName(crls_[i].issuerName(), name)) out.push_back(i);
    return out;
}

std::vector<Certificate> Store::certificatesNamed(X509_NAME* subject) const {
    std::vector<Certificate> out;
    for (size_t i : certificatesAt(subject)) out.push_back(certificates_->files[i]->certificate());
    return out;
}

std::vector<Crl> Store::crlsIssuedBy(X509_NAME* issuer) const {
    std::vector<Crl> out;
    for (size_t i : crlsAt(issuer)) out.push_back(crls_[i]);
    return out;
}

Certificate Store::issuerOf(const Certificate& subject, uint32_t& flags, const Certificate& previous) const {
    if (!subject || !certificates_) return {};
    // Past `previous`, by thumbprint: the files before it need no decoding.
    size_t start = 0;
    if (previous) {
        const std::string thumbprint = previous.sha1();
        const auto& files = certificates_->files;
        auto at = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f->sha1() == thumbprint; });
        if (at == files.end()) return {};
        start = static_cast<size_t>(at - files.begin()) + 1;
    }
    const std::string aki = subject.authorityKeyIdentifier();
    Certificate issuer;
    for (size_t i : certificatesAt(subject.issuerName())) {
        const Certificate& c = certificates_->files[i]->certificate();
        if (i >= start && (aki.empty() || c.keyIdentifier() == aki)) {
            issuer = c;
            break;
        }
    }
    if (!issuer) return {};
    if ((flags & kCheckSignature) && subject.isSignedBy(issuer)) flags &= ~kCheckSignature;
    if ((flags & kCheckTimeValidity) && subject.timeValidity() == 0) flags &= ~kCheckTimeValidity;
    return issuer;
}

Crl Store::firstCrlOf(const Certificate& issuer, uint32_t& flags) const {
    if (!issuer) {
        if (crls_.empty()) return {};
        if ((flags & kCheckTimeValidity) && crls_.front().isCurrent()) flags &= ~kCheckTimeValidity;
        return crls_.front();
    }
    // Ranked by how many of the checks asked for fail, then by this update.
    auto faults = [](uint32_t failed) { return ((failed & kCheckSignature) != 0) + ((failed & kCheckTimeValidity) != 0); };
    const Crl* best = nullptr;
    uint32_t bestFailed = 0;
    for (size_t i : crlsAt(issuer.subjectName())) {
        const Crl& crl = crls_[i];
        if (!crl.isFrom(issuer)) continue;
        uint32_t failed = flags & (kCheckSignature | kCheckTimeValidity);
        if ((failed & kCheckSignature) && crl.isSignedBy(issuer)) failed &= ~kCheckSignature;
        if ((failed & kCheckTimeValidity) && crl.isCurrent()) failed &= ~kCheckTimeValidity;
        const bool better = !best || faults(failed) < faults(bestFailed) ||
                            (failed == bestFailed && crl.compareThisUpdate(*best) > 0);
        if (better) {
            best = &crl;
            bestFailed = failed;
        }
    }
    if (!best) return {};
    flags = (flags & ~(kCheckSignature | kCheckTimeValidity)) | bestFailed;
    return *best;
}

AddResult Store::addCertificate(const Certificate& certificate) {
    if (!isOpen() || !certificate) return AddResult::Failed;
    index_.reset();
    std::string file = certificate.thumbprintHex() + ".crt";
    if (!base::writeFileAtomically(directory_ + "/" + file, certificate.pem(), 0644)) return AddResult::Failed;
    auto pos = std::lower_bound(certificateFiles_.begin(), certificateFiles_.end(), file);
    size_t i = static_cast<size_t>(pos - certificateFiles_.begin());
    auto stored = std::make_shared<CertificateFile>(Certificate(certificate.x509(), directory_));
    // Other handles share what was read: this one gets a list of its own.
    auto files = std::make_shared<StoreCertificates>();
    files->files = certificates_ ? certificates_->files : std::vector<std::shared_ptr<CertificateFile>>();
    if (pos != certificateFiles_.end() && *pos == file) {
        files->files[i] = stored;
    } else {
        certificateFiles_.insert(pos, file);
        files->files.insert(files->files.begin() + static_cast<long>(i), stored);
    }
    certificates_ = std::move(files);
    return AddResult::Added;
}

AddResult Store::addCrl(const Crl& crl, AddDisposition disposition) {
    if (!isOpen() || !crl) return AddResult::Failed;
    std::vector<size_t> older;
    if (disposition == AddDisposition::Newer) {
        for (size_t i : crlsAt(crl.issuerName())) {
            if (crls_[i].compareThisUpdate(crl) >= 0) return AddResult::Exists;
            older.push_back(i);
        }
    }
    std::string file = lowerHex(crl.sha1()) + ".crl";
    if (!base::writeFileAtomically(directory_ + "/" + file, crl.pem(), 0644)) return AddResult::Failed;
    index_.reset();
    // A newer list replaces the older ones of its issuer.
    for (auto it = older.rbegin(); it != older.rend(); ++it) {
        if (crlFiles_[*it] != file) unlink((directory_ + "/" + crlFiles_[*it]).c_str());
        crls_.erase(crls_.begin() + static_cast<long>(*it));
        crlFiles_.erase(crlFiles_.begin() + static_cast<long>(*it));
    }
    auto pos = std::lower_bound(crlFiles_.begin(), crlFiles_.end(), file);
    size_t i = static_cast<size_t>(pos - crlFiles_.begin());
    if (pos != crlFiles_.end() && *pos == file) {
        crls_[i] = crl;
    } else {
        crlFiles_.insert(pos, file);
        crls_.insert(crls_.begin() + static_cast<long>(i), crl);
    }
    return AddResult::Added;
}

bool Store::addPrivateKey(const Certificate& certificate, EVP_PKEY* key) {
    if (!isOpen() || !certificate || !key || EVP_PKEY_eq(key, certificate.publicKey()) != 1) return false;
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_secmem()), BIO_free);
    if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) return false;
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    std::string pem(data, static_cast<size_t>(n));
    bool ok = base::writeFileAtomically(directory_ + "/" + certificate.thumbprintHex() + ".key", pem, 0600);
    base::secureClear(pem);
    return ok;
}

void forgetDecodedStores() {
    std::map<std::string, DecodedStore> gone;
    std::lock_guard<std::mutex> hold(gDecodedLock);
    gone.swap(gDecoded);
}

}  // namespace morvik::crypt
