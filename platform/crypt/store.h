// The user's certificate stores: one directory per store under the
// per-user root, stores/<NAME>/, holding <thumbprint>.crt certificates (PEM
// or DER), their <thumbprint>.key private keys (PKCS #8, mode 0600) and
// <sha1>.crl revocation lists. A store opened by name is created when
// missing. Its contents are read when it is opened (a certificate is decoded
// when first looked at) and kept in file-name order, so "first match" is
// stable; what this handle adds is seen at once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypt/certificate.h"
#include "platform/crypt/file_stamp.h"

namespace morvik::crypt {

// Flags of the issuer and revocation-list lookups, with the values the
// engine's callers use: set on the way in, each check that passes clears
// its bit on the way out.
constexpr uint32_t kCheckSignature = 0x1;
constexpr uint32_t kCheckTimeValidity = 0x2;

enum class AddDisposition {
    Always,  // store it whatever else the store holds
    Newer,   // only when no list of the same issuer is as new or newer
};

enum class AddResult { Added, Exists, Failed };

struct StoreNameIndex;     // store.cpp
struct StoreCertificates;  // store.cpp

class Store {
public:
    // "MY", "CA", "ROOT", "AddressBook" (letter case ignored for these) or
    // any other name of letters, digits, blanks, "-", "_" and ".".
    static Store open(const std::string& name);
    // The stores that exist under the per-user root, and the four system
    // stores, sorted.
    static std::vector<std::string> list();
    // Where store `name` lives (it need not exist); "" for a bad name.
    static std::string directoryOf(const std::string& name);

    bool isOpen() const { return !directory_.empty(); }
    const std::string& name() const { return name_; }
    const std::string& directory() const { return directory_; }
    const std::string& error() const { return error_; }

    // Every certificate of the store, decoded on first need.
    const std::vector<Certificate>& certificates() const;
    const std::vector<Crl>& crls() const { return crls_; }

    // Finds continue after `previous` (a certificate of this store) when given.
    Certificate findBySha1(const std::string& hash, const Certificate& previous = {}) const;
    // Case-insensitive substring of the subject's (issuer's) value text.
    Certificate findBySubjectText(const std::string& text, const Certificate& previous = {}) const;
    Certificate findByIssuerText(const std::string& text, const Certificate& previous = {}) const;
    // The subject name as encoded (DER of a Name), matched as names are.
    Certificate findBySubjectName(const std::string& nameDer, const Certificate& previous = {}) const;
    Certificate findByKeyIdentifier(const std::string& keyId, const Certificate& previous = {}) const;
    // The encoded SubjectPublicKeyInfo: same algorithm, same key bits.
    Certificate findByPublicKeyInfo(const std::string& spkiDer, const Certificate& previous = {}) const;
    // The same key as `key` (any key type).
    Certificate findByPublicKey(EVP_PKEY* key, const Certificate& previous = {}) const;

    // The certificates whose subject is `subject`, and the revocation lists
    // whose issuer is `issuer` (matched as names are), in file order. An
    // index by name, made once per change of the store's files, finds them.
    std::vector<Certificate> certificatesNamed(X509_NAME* subject) const;
    std::vector<Crl> crlsIssuedBy(X509_NAME* issuer) const;

    // The first certificate (after `previous`) that could have issued
    // `subject`: its subject is the subject's issuer and, where both name
    // one, its key identifier is the authority key identifier. Returned
    // whatever the checks say; kCheckSignature stays set when the
    // candidate's key does not verify the subject, kCheckTimeValidity when
    // the subject is not time-valid.
    Certificate issuerOf(const Certificate& subject, uint32_t& flags, const Certificate& previous = {}) const;

    // The revocation list of `issuer` to go by, whatever the file names: of
    // its lists, one its key verifies and that is current, the latest by
    // this update; failing that the nearest to it. kCheckSignature stays set
    // when the issuer's key does not verify the list returned,
    // kCheckTimeValidity when it is not current. With no issuer: the first
    // list of the store.
    Crl firstCrlOf(const Certificate& issuer, uint32_t& flags) const;

    // Certificates are stored under their thumbprint, replacing a file of
    // the same name.
    AddResult addCertificate(const Certificate& certificate);
    AddResult addCrl(const Crl& crl, AddDisposition disposition);
    // Writes <thumbprint>.key, mode 0600, for a certificate of this store.
    bool addPrivateKey(const Certificate& certificate, EVP_PKEY* key);

private:
    // Where a find after `previous` starts: past its end when it is not here.
    size_t positionAfter(const Certificate& previous) const;
    template <typename Match>
    Certificate findCertificate(const Certificate& previous, Match match) const;
    // Positions in the certificate files (crls_) whose subject (issuer) is `name`.
    std::vector<size_t> certificatesAt(X509_NAME* name) const;
    std::vector<size_t> crlsAt(X509_NAME* name) const;
    // `readAt`: a time taken before the directory's stamp was.
    void load(const FileStamp& directoryStamp, const timespec& readAt);

    std::string name_, directory_, error_;
    // Its certificate files, each decoded when first looked at: a store of
    // thousands is mostly looked through by thumbprint and name.
    std::shared_ptr<StoreCertificates> certificates_;
    std::vector<std::string> certificateFiles_;  // parallel to its files
    std::vector<Crl> crls_;
    std::vector<std::string> crlFiles_;
    // Of what was read; none once this handle added to the store.
    std::shared_ptr<const StoreNameIndex> index_;
};

}  // namespace morvik::crypt
