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
#include <xsec/enc/XSECCryptoBase64.hpp>
#include <xsec/enc/XSECCryptoProvider.hpp>
#include <xsec/enc/XSECCryptoSymmetricKey.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/utils/XSECBinTXFMInputStream.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>
#include <xsec/xenc/XENCCipher.hpp>

#include "platform/base/secure.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/dialogs/status_dialogs.h"
#include "signer/engine/cert_checks.h"
#include "signer/engine/cert_lookup.h"
#include "signer/engine/keyinfo_names.h"
#include "signer/engine/retrieval_cycles.h"
#include "signer/resources/resources.h"
#include "signer/engine/schema_validation.h"
#include "signer/engine/utilities.h"
#include "signer/engine/xenc_support.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;
using morvik::crypt::Certificate;

namespace veldoran {

namespace {
// How many EncryptedData one in-place decryption takes at most: a document
// whose decrypted parts keep yielding new ones ends instead of looping.
int gMaxDecryptedParts = 1000;
}  // namespace

int maxDecryptedParts() { return gMaxDecryptedParts; }
void setMaxDecryptedParts(int parts) { gMaxDecryptedParts = parts > 0 ? parts : 1000; }
namespace {

constexpr int32_t kDecryptionMode = 4;
constexpr unsigned int kReadPiece = 1023;
// Decrypting may reveal further EncryptedData; a document that keeps doing
// so ends with an error instead of running on.
// The first size of the raw form's buffer is a hint; it grows as needed.
constexpr uint64_t kMaxFirstCapacity = sizeof(void*) == 4 ? (64u << 20) : (1u << 30);
constexpr uint64_t kMaxText = static_cast<uint64_t>(INT32_MAX) - 16;

// Whatever failed in unwrapping the key or in the cipher text (a wrong key,
// bad padding, damaged content), the caller learns the same: a caller that
// tries changed cipher texts must not learn which step refused them.
constexpr int kDecryptionFailedText = 220;
constexpr int kTooLargeText = 222;
constexpr int kTooManyPartsText = 223;

// A CBC content method and its key, for the raw form's own reading.
struct CbcMethod {
    const XMLCh* uri;
    XSECCryptoSymmetricKey::SymmetricKeyType type;
    unsigned int keyBytes;
};

const CbcMethod* cbcMethodOf(const XMLCh* uri) {
    static const CbcMethod methods[] = {
        {DSIGConstants::s_unicodeStrURI3DES_CBC, XSECCryptoSymmetricKey::KEY_3DES_192, 24},
        {DSIGConstants::s_unicodeStrURIAES128_CBC, XSECCryptoSymmetricKey::KEY_AES_128, 16},
        {DSIGConstants::s_unicodeStrURIAES192_CBC, XSECCryptoSymmetricKey::KEY_AES_192, 24},
        {DSIGConstants::s_unicodeStrURIAES256_CBC, XSECCryptoSymmetricKey::KEY_AES_256, 32},
    };
    for (const CbcMethod& m : methods)
        if (uri && XMLString::equals(uri, m.uri)) return &m;
    return nullptr;
}

DOMElement* childElement(DOMElement* parent, const XMLCh* ns, const char16_t* localName) {
    for (DOMElement* e = parent ? parent->getFirstElementChild() : nullptr; e; e = e->getNextElementSibling())
        if (XMLString::equals(e->getNamespaceURI(), ns) && XMLString::equals(e->getLocalName(), localName)) return e;
    return nullptr;
}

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
    bool rawFromCipherValue(DOMElement* encryptedData, RawText& text);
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

    // Gone once it has handed over the document: its buffers are as large as the input.
    std::unique_ptr<XercesDOMParser> parser_ = std::make_unique<XercesDOMParser>();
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
        recordError(result_, kEncryptionFailed, kDecryptionFailedText);
    } catch (const XSECCryptoException&) {
        recordError(result_, kEncryptionFailed, kDecryptionFailedText);
    } catch (...) {
        recordErrorText(result_, kCaughtException, "");
    }
    release();
    if (!completed) {
        discardResultText(result_);
        return;
    }
    if (hasOption(outputType_, OT_SHOW_STATUS)) status_.DoModal();
}

void DecryptOperation::steps() {
    if (hasOption(outputType_, OT_VALIDATE_SCHEMA) &&
        !enableEmbeddedSchemaValidation(*parser_, {kSchemaXmlSignature, kSchemaXmlEncryption}, result_))
        throw Stop();
    if (!parseXmlInput(*parser_, prop_.cFileNames, result_)) throw Stop();
    document_ = parser_->adoptDocument();
    parser_.reset();
    try {
        refuseRetrievalCycles(document_);
    } catch (const XSECException& e) {
        recordErrorText(result_, kEncryptionFailed, toAnsi(e.getMsg()));
        throw Stop();
    }
    makeEncryptedDataNamesReadable(document_);  // the library cannot read RFC 2253 escapes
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
        if (pass == maxDecryptedParts()) {
            std::string text = loadString(kTooManyPartsText);
            const size_t at = text.find("%d");
            if (at != std::string::npos) text.replace(at, 2, std::to_string(maxDecryptedParts()));
            recordErrorText(result_, kEncryptionFailed, text);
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
    const char* input = textOrEmpty(prop_.cFileNames);
    const int64_t inputSize = std::strncmp(input, "XML:", 4) == 0 ? 0 : totalFileSize(input, outputType_);
    RawText text(2 * static_cast<uint64_t>(std::max<int64_t>(inputSize, 0)) + 5000);
    bool whole = rawFromCipherValue(encryptedData, text);
    if (whole && !text.handTo(result_)) whole = false;
    if (!whole) {
        recordError(result_, kEncryptionFailed, kTooLargeText);
        throw Stop();
    }
}

// The bytes of a CBC-encrypted CipherValue, read straight from the
// document's text: the library's own stream would first copy the text
// several times over. Other methods, cipher references and keys that are
// not carried in the element go through the library's stream. False when the bytes would pass what xmlLen can count.
bool DecryptOperation::rawFromCipherValue(DOMElement* encryptedData, RawText& text) {
    const XMLCh* xenc = DSIGConstants::s_unicodeStrURIXENC;
    DOMElement* method = childElement(encryptedData, xenc, u"EncryptionMethod");
    const CbcMethod* cbc = method ? cbcMethodOf(method->getAttribute(u"Algorithm")) : nullptr;
    DOMElement* value = childElement(childElement(encryptedData, xenc, u"CipherData"), xenc, u"CipherValue");
    DOMElement* keyInfo = childElement(encryptedData, DSIGConstants::s_unicodeStrURIDSIG, u"KeyInfo");
    if (!cbc || !value || !childElement(keyInfo, xenc, u"EncryptedKey")) {
        cipher_->setKey(nullptr);
        std::unique_ptr<XSECBinTXFMInputStream> stream(cipher_->decryptToBinInputStream(encryptedData));
        unsigned char piece[kReadPiece + 1];
        for (XMLSize_t n = stream->readBytes(piece, kReadPiece); n > 0; n = stream->readBytes(piece, kReadPiece))
            if (!text.append(piece, n)) return false;
        return true;
    }

    // The content key: the first EncryptedKey here that the key-encryption key opens.
    unsigned char contentKey[64];
    int keyLength = 0;
    for (DOMElement* k = keyInfo->getFirstElementChild(); k && keyLength <= 0; k = k->getNextElementSibling()) {
        if (!XMLString::equals(k->getNamespaceURI(), xenc) || !XMLString::equals(k->getLocalName(), u"EncryptedKey"))
            continue;
        try {
            keyLength = cipher_->decryptKey(k, contentKey, sizeof contentKey);
        } catch (const XSECException&) {
        } catch (const XSECCryptoException&) {
        }
    }
    if (keyLength != static_cast<int>(cbc->keyBytes)) {
        morvik::base::secureZero(contentKey, sizeof contentKey);
        throw XSECException(XSECException::CipherError, "No content key");
    }
    std::unique_ptr<XSECCryptoSymmetricKey> key(XSECPlatformUtils::g_cryptoProvider->keySymmetric(cbc->type));
    key->setKey(contentKey, cbc->keyBytes);
    morvik::base::secureZero(contentKey, sizeof contentKey);
    key->decryptInit(true, XSECCryptoSymmetricKey::MODE_CBC, nullptr);  // the IV comes first
    std::unique_ptr<XSECCryptoBase64> base64(XSECPlatformUtils::g_cryptoProvider->base64());
    base64->decodeInit();

    constexpr size_t kPiece = 1 << 16;
    std::unique_ptr<unsigned char[]> characters(new unsigned char[kPiece]);
    std::unique_ptr<unsigned char[]> encrypted(new unsigned char[kPiece + 64]);
    std::unique_ptr<unsigned char[]> plain(new unsigned char[kPiece + 128]);
    auto decryptPiece = [&](unsigned int n) {
        unsigned int out = key->decrypt(encrypted.get(), plain.get(), n, kPiece + 128);
        return text.append(plain.get(), out);
    };
    for (DOMNode* t = value->getFirstChild(); t; t = t->getNextSibling()) {
        if (t->getNodeType() != DOMNode::TEXT_NODE && t->getNodeType() != DOMNode::CDATA_SECTION_NODE) continue;
        const XMLCh* data = static_cast<DOMCharacterData*>(t)->getData();
        const XMLSize_t length = static_cast<DOMCharacterData*>(t)->getLength();
        for (XMLSize_t at = 0; at < length; at += kPiece) {
            const size_t n = static_cast<size_t>(std::min<XMLSize_t>(kPiece, length - at));
            // Base64 is ASCII; anything else is skipped by the decoder, as blanks are.
            for (size_t i = 0; i < n; ++i) characters[i] = data[at + i] < 0x80 ? static_cast<unsigned char>(data[at + i]) : ' ';
            unsigned int decoded = base64->decode(characters.get(), static_cast<unsigned int>(n), encrypted.get(), kPiece + 64);
            if (!decryptPiece(decoded)) return false;
        }
    }
    if (!decryptPiece(base64->decodeFinish(encrypted.get(), kPiece + 64))) return false;
    unsigned int out = key->decryptFinish(plain.get(), kPiece + 128);
    return text.append(plain.get(), out);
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
