#include "signer/engine/decrypt.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/utils/XSECBinTXFMInputStream.hpp>
#include <xsec/xenc/XENCCipher.hpp>

#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/dialogs/status_dialogs.h"
#include "signer/engine/cert_checks.h"
#include "signer/engine/cert_lookup.h"
#include "signer/resources/resources.h"
#include "signer/engine/schema_validation.h"
#include "signer/engine/utilities.h"
#include "signer/engine/xenc_support.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;
using morvik::crypt::Certificate;

namespace veldoran {
namespace {

constexpr int32_t kDecryptionMode = 4;
constexpr unsigned int kReadPiece = 1023;
// Decrypting may reveal further EncryptedData; a document that keeps doing
// so ends with an error instead of running on.
constexpr int kMaxPasses = 10000;
// The first size of the raw form's buffer is a hint; it grows as needed.
constexpr uint64_t kMaxFirstCapacity = sizeof(void*) == 4 ? (64u << 20) : (1u << 30);
constexpr uint64_t kMaxText = static_cast<uint64_t>(INT32_MAX) - 16;

// Whatever failed in unwrapping the key or in the cipher text (a wrong key,
// bad padding, damaged content), the caller learns the same: a caller that
// tries changed cipher texts must not learn which step refused them.
constexpr const char* kDecryptionFailed = "Decryption failed: wrong key or damaged cipher text";

// Ends the operation: the code is recorded already.
struct Stop {};

// The next node in document order after the subtree of `n`; null at the end.
DOMNode* nextAfterSubtree(DOMNode* n) {
    while (n && !n->getNextSibling()) n = n->getParentNode();
    return n ? n->getNextSibling() : nullptr;
}

// The first EncryptedData at or after `from` in document order.
DOMElement* findEncryptedDataFrom(DOMNode* from) {
    for (DOMNode* n = from; n; n = nextAfterSubtree(n))
        if (DOMElement* e = findXENCNode(n, u"EncryptedData")) return e;
    return nullptr;
}

// A growable text for the raw form, handed to the result without a copy.
class RawText {
public:
    explicit RawText(uint64_t hint) {
        capacity_ = static_cast<size_t>(std::clamp<uint64_t>(hint, 5000, kMaxFirstCapacity));
        try {
            text_.reset(new char[capacity_]);
        } catch (const std::bad_alloc&) {
            capacity_ = 5000;
            text_.reset(new char[capacity_]);
        }
    }
    // False when the text would pass what xmlLen can count.
    bool append(const unsigned char* bytes, size_t n) {
        if (!reserve(length_ + n)) return false;
        std::memcpy(text_.get() + length_, bytes, n);
        length_ += n;
        return true;
    }
    bool handTo(ResultRecord& result) {
        if (!reserve(length_ + 10)) return false;
        std::memset(text_.get() + length_, 0, 10);
        result.xml = text_.release();
        result.xmlLen = static_cast<int32_t>(length_);
        return true;
    }

private:
    bool reserve(uint64_t needed) {
        if (needed > kMaxText) return false;
        if (needed <= capacity_) return true;
        size_t grown = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(needed, 2 * uint64_t(capacity_)), kMaxText));
        std::unique_ptr<char[]> bigger(new char[grown]);
        std::memcpy(bigger.get(), text_.get(), length_);
        text_ = std::move(bigger);
        capacity_ = grown;
        return true;
    }
    std::unique_ptr<char[]> text_;
    size_t capacity_ = 0;
    size_t length_ = 0;
};

class DecryptOperation {
public:
    DecryptOperation(const PropRecord& prop, ResultRecord& result)
        : prop_(prop), result_(result), outputType_(prop.outputType) {}
    ~DecryptOperation() { release(); }
    DecryptOperation(const DecryptOperation&) = delete;
    DecryptOperation& operator=(const DecryptOperation&) = delete;

    void run();

private:
    void steps();
    void inPlace();
    void raw(DOMElement* encryptedData);
    void useDecryptingKey(DOMElement* encryptedData);
    bool setKeyOf(const Certificate& certificate);
    void checkCertificate(const Certificate& certificate);
    void release();

    const PropRecord& prop_;
    ResultRecord& result_;
    const int32_t outputType_;

    CChooseCertDlg chooser_;
    CStatusSigDlg status_;
    std::string crl_;  // filled by the checks, not used

    XercesDOMParser parser_;
    DOMDocument* document_ = nullptr;  // owned
    std::u16string encoding_;          // empty: UTF-8
    XSECProvider provider_;
    XENCCipher* cipher_ = nullptr;
};

void DecryptOperation::release() {
    if (cipher_) provider_.releaseCipher(cipher_);
    cipher_ = nullptr;
    if (document_) document_->release();
    document_ = nullptr;
}

void DecryptOperation::run() {
    chooser_.selectionMode = kDecryptionMode;
    if (hasOption(outputType_, OT_CAPTION_SUFFIX)) {
        chooser_.selectionMode |= OT_CAPTION_SUFFIX;
        status_.dialogFlags |= OT_CAPTION_SUFFIX;
    }
    chooser_.requirePrivateKey = hasOption(outputType_, OT_REQUIRE_PRIVATE_KEY);
    chooser_.selectedCount = static_cast<int16_t>(std::clamp<int>(prop_.infoCount, 0, CChooseCertDlg::kMaxSelected));
    copyToField(result_.certInfo[0].status, "XXXX");

    // The provider here is the library's; what can fail of it is its random source.
    if (!cryptoProviderAvailable()) {
        recordCode(result_, kCryptoProviderFailed);
        return;
    }
    bool completed = false;
    try {
        steps();
        completed = true;
    } catch (const Stop&) {
    } catch (const XSECException&) {
        recordErrorText(result_, kEncryptionFailed, kDecryptionFailed);
    } catch (const XSECCryptoException&) {
        recordErrorText(result_, kEncryptionFailed, kDecryptionFailed);
    } catch (...) {
        recordErrorText(result_, kCaughtException, "");
    }
    release();
    if (!completed) {
        delete[] result_.xml;
        result_.xml = nullptr;
        result_.xmlLen = 0;
        return;
    }
    if (hasOption(outputType_, OT_SHOW_STATUS)) status_.DoModal();
}

void DecryptOperation::steps() {
    if (hasOption(outputType_, OT_VALIDATE_SCHEMA) &&
        !enableEmbeddedSchemaValidation(parser_, {kSchemaXmlSignature, kSchemaXmlEncryption}, result_))
        throw Stop();
    if (!parseXmlInput(parser_, prop_.cFileNames, result_)) throw Stop();
    document_ = parser_.adoptDocument();
    if (document_->getXmlEncoding()) encoding_ = document_->getXmlEncoding();
    cipher_ = provider_.newCipher(document_);

    if (!hasOption(outputType_, OT_ENVELOPED)) {
        inPlace();
        serializeToResult(document_, encoding_.empty() ? nullptr : encoding_.c_str(), result_);
        return;
    }
    DOMElement* first = findXENCNode(document_, u"EncryptedData");
    if (!first) {
        recordCode(result_, kNotEncrypted);
        throw Stop();
    }
    raw(first);
}

void DecryptOperation::inPlace() {
    DOMNode* from = document_;
    for (int pass = 0;; ++pass) {
        // Nothing before the place of the last one can hold another: its
        // content took its place, and the search goes on from there.
        DOMElement* element = findEncryptedDataFrom(from);
        if (!element) {
            if (pass == 0) {
                recordCode(result_, kNotEncrypted);
                throw Stop();
            }
            return;
        }
        if (pass == kMaxPasses) {
            recordErrorText(result_, kEncryptionFailed,
                            "The document holds more than " + std::to_string(kMaxPasses) + " EncryptedData elements");
            throw Stop();
        }
        useDecryptingKey(element);
        DOMNode* before = element->getPreviousSibling();
        DOMNode* parent = element->getParentNode();
        cipher_->setKey(nullptr);
        cipher_->decryptElement(element);
        from = before ? before->getNextSibling() : parent->getFirstChild();
        if (!from) from = nextAfterSubtree(before ? before : parent);
    }
}

void DecryptOperation::raw(DOMElement* encryptedData) {
    useDecryptingKey(encryptedData);
    cipher_->setKey(nullptr);
    std::unique_ptr<XSECBinTXFMInputStream> stream(cipher_->decryptToBinInputStream(encryptedData));
    unsigned char piece[kReadPiece + 1];
    const char* input = textOrEmpty(prop_.cFileNames);
    const int64_t inputSize = std::strncmp(input, "XML:", 4) == 0 ? 0 : totalFileSize(input, outputType_);
    RawText text(2 * static_cast<uint64_t>(std::max<int64_t>(inputSize, 0)) + 5000);
    for (XMLSize_t n = stream->readBytes(piece, kReadPiece); n > 0; n = stream->readBytes(piece, kReadPiece)) {
        if (!text.append(piece, n)) {
            recordErrorText(result_, kEncryptionFailed, "The decrypted data would be larger than 2 GB");
            throw Stop();
        }
    }
    if (!text.handTo(result_)) {
        recordErrorText(result_, kEncryptionFailed, "The decrypted data would be larger than 2 GB");
        throw Stop();
    }
}

// The RSA private key of the certificate as the cipher's key-encryption key;
// false when there is none to be had.
bool DecryptOperation::setKeyOf(const Certificate& certificate) {
    if (!certificate) return false;
    morvik::crypt::PrivateKey key = certificate.privateKey();
    if (key.status != morvik::crypt::KeyStatus::Ok || !key.key || EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_RSA)
        return false;
    cipher_->setKEK(new OpenSSLCryptoKeyRSA(key.key.get()));
    return true;
}

void DecryptOperation::checkCertificate(const Certificate& certificate) {
    CertInfoRecord& entry = result_.certInfo[0];
    entry = buildCertRecord(certificate);
    entry.error = 0;
    copyToField(entry.status, "XXXX");
    chooser_.selectedCertificates[0] = certificate;
    checkCertificateStatus(result_, entry.status, status_, certificate, hasOption(outputType_, OT_CHECK_REVOCATION),
                           outputType_, crl_);
    result_.infoCount = 1;
}

void DecryptOperation::useDecryptingKey(DOMElement* encryptedData) {
    const bool revocation = hasOption(outputType_, OT_CHECK_REVOCATION);
    DOMNodeList* keys = encryptedData->getElementsByTagNameNS(DSIGConstants::s_unicodeStrURIXENC, u"EncryptedKey");
    for (XMLSize_t i = 0; i < keys->getLength(); ++i) {
        Certificate certificate = findDecryptionCertificate(static_cast<DOMElement*>(keys->item(i)), revocation);
        if (setKeyOf(certificate)) {
            checkCertificate(certificate);
            return;
        }
    }
    chooser_.selectedCount = static_cast<int16_t>(std::clamp<int>(prop_.infoCount, 0, CChooseCertDlg::kMaxSelected));
    if (findRecipientCertificates(result_, prop_, chooser_) != CChooseCertDlg::kChosen) {
        recordCode(result_, kNoCertificate);
        throw Stop();
    }
    Certificate certificate = chooser_.selectedCertificates[0];
    if (!setKeyOf(certificate)) {
        recordCode(result_, kNoPrivateKey);
        throw Stop();
    }
    if (chooser_.chooserResult != 1) {
        recordErrorText(result_, static_cast<int16_t>(chooser_.chooserResult), "");
        throw Stop();
    }
    checkCertificate(certificate);
}

}  // namespace

ResultRecord decrypt(const PropRecord& prop) {
    ResultRecord result = newResultRecord(true);
    try {
        DecryptOperation(prop, result).run();
    } catch (...) {
        recordErrorText(result, kCaughtException, "");
    }
    return result;
}

}  // namespace veldoran
