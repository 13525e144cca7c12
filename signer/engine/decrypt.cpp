#include "signer/engine/decrypt.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/dom/impl/DOMDocumentImpl.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/enc/XSECCryptoProvider.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include "platform/base/codepage.h"
#include "platform/base/parse_limits.h"
#include "platform/base/secure.h"
#include "platform/crypt/digest_methods.h"
#include "platform/crypt/openssl_memory.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/dialogs/status_dialogs.h"
#include "signer/engine/cert_checks.h"
#include "signer/engine/base64_text.h"
#include "signer/engine/cert_lookup.h"
#include "signer/engine/keyinfo_names.h"
#include "signer/engine/object_text.h"
#include "signer/engine/out_of_memory.h"
#include "signer/engine/retrieval_cycles.h"
#include "signer/resources/resources.h"
#include "signer/engine/schema_validation.h"
#include "signer/engine/utilities.h"
#include "signer/engine/xenc_support.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;
using morvik::crypt::Certificate;

namespace veldoran {

using morvik::xml::Bound;
using morvik::xml::boundPrefix;
using morvik::xml::boundText;

namespace {
// How many EncryptedData decrypted content may bring into one in-place
// decryption: content that keeps yielding new parts ends instead of looping.
int gMaxDecryptedParts = 1000;
ContentKeyObserver gContentKeyObserver = nullptr;
}  // namespace

int maxDecryptedParts() { return gMaxDecryptedParts; }
void setMaxDecryptedParts(int parts) { gMaxDecryptedParts = parts > 0 ? parts : 1000; }
void setContentKeyObserver(ContentKeyObserver observer) { gContentKeyObserver = observer; }

namespace {

// Each EncryptedKey tried costs a private-key operation, and a document may
// carry any number of them: besides the one that names the certificate, at
// most this many are tried.
size_t maxKeyAttempts() { return morvik::base::numberSetting("MORVIK_MAX_KEY_ATTEMPTS", 32); }

constexpr int32_t kDecryptionMode = 4;
// The first size of the raw form's buffer is a hint; it grows as needed.
constexpr uint64_t kMaxFirstCapacity = sizeof(void*) == 4 ? (64u << 20) : (1u << 30);
constexpr uint64_t kMaxText = static_cast<uint64_t>(INT32_MAX) - 16;
// Looking up the certificate an EncryptedKey names is the one cost per key
// that a document sets: each key is looked up once, and a document asks for
// at most this many.
constexpr size_t kMaxKeyLookups = 20000;
// A wrapped content key is a few hundred bytes; a longer value is no key.
constexpr size_t kMaxWrappedKey = 16 * 1024;
constexpr size_t kPiece = 1 << 16;

// Whatever failed in unwrapping the key or in the cipher text (a wrong key,
// bad padding, damaged content), the caller learns the same: a caller that
// tries changed cipher texts must not learn which step refused them.
constexpr int kDecryptionFailedText = 220;
constexpr int kTooLargeText = 222;
constexpr int kTooManyPartsText = 223;
constexpr int kNoAlgorithmText = 224;
constexpr int kUnsupportedMethodText = 225;
constexpr int kNotXmlText = 226;
constexpr int kNotOneElementText = 227;
constexpr int kOnlyIvText = 228;
constexpr int kNoCipherValueText = 229;
constexpr int kPartialBlockText = 230;
constexpr int kNoEncryptedKeyText = 231;
constexpr int kTooManyKeysText = 232;
constexpr int kCipherReferenceText = 233;
constexpr int kTooManyAttemptsText = 234;

// Ends the operation: the code is recorded already.
struct Stop {};

// Ends the operation with this code and text.
struct Fault {
    int16_t code;
    std::string text;
};
[[noreturn]] void fail(int stringId, const std::string& detail = {}) {
    throw Fault{kEncryptionFailed, loadString(stringId) + detail};
}

// A text of the table with its "%d" filled in.
std::string countedText(int stringId, size_t count) {
    std::string text = loadString(stringId);
    const size_t at = text.find("%d");
    if (at != std::string::npos) text.replace(at, 2, std::to_string(count));
    return text;
}

// A content method and its key, as the cipher text lays them out: the IV
// first, then the blocks (and for GCM the tag last).
struct ContentMethod {
    const XMLCh* uri;
    const EVP_CIPHER* (*cipher)();
    unsigned int keyBytes;
    unsigned int ivBytes;
    bool gcm;
};

const ContentMethod* contentMethodOf(const XMLCh* uri) {
    static const ContentMethod methods[] = {
        {DSIGConstants::s_unicodeStrURI3DES_CBC, EVP_des_ede3_cbc, 24, 8, false},
        {DSIGConstants::s_unicodeStrURIAES128_CBC, EVP_aes_128_cbc, 16, 16, false},
        {DSIGConstants::s_unicodeStrURIAES192_CBC, EVP_aes_192_cbc, 24, 16, false},
        {DSIGConstants::s_unicodeStrURIAES256_CBC, EVP_aes_256_cbc, 32, 16, false},
        {DSIGConstants::s_unicodeStrURIAES128_GCM, EVP_aes_128_gcm, 16, 12, true},
        {DSIGConstants::s_unicodeStrURIAES192_GCM, EVP_aes_192_gcm, 24, 12, true},
        {DSIGConstants::s_unicodeStrURIAES256_GCM, EVP_aes_256_gcm, 32, 12, true},
    };
    for (const ContentMethod& m : methods)
        if (uri && XMLString::equals(uri, m.uri)) return &m;
    return nullptr;
}

DOMElement* childElement(DOMElement* parent, const XMLCh* ns, const char16_t* localName) {
    for (DOMElement* e = parent ? parent->getFirstElementChild() : nullptr; e; e = e->getNextElementSibling())
        if (XMLString::equals(e->getNamespaceURI(), ns) && XMLString::equals(e->getLocalName(), localName)) return e;
    return nullptr;
}

bool isXenc(const DOMElement* e, const char16_t* localName) {
    return XMLString::equals(e->getNamespaceURI(), DSIGConstants::s_unicodeStrURIXENC) && XMLString::equals(e->getLocalName(), localName);
}

// The next node in document order after the subtree of `n`; null at the end.
DOMNode* nextAfterSubtree(DOMNode* n) {
    while (n && !n->getNextSibling()) n = n->getParentNode();
    return n ? n->getNextSibling() : nullptr;
}

// The next node in document order within `root`'s subtree; null at its end.
DOMNode* nextWithin(DOMNode* n, const DOMNode* root) {
    if (n->getFirstChild()) return n->getFirstChild();
    while (n != root && !n->getNextSibling()) n = n->getParentNode();
    return n == root ? nullptr : n->getNextSibling();
}

// The first EncryptedData at or after `from` in document order.
DOMElement* findEncryptedDataFrom(DOMNode* from) {
    for (DOMNode* n = from; n; n = nextAfterSubtree(n))
        if (DOMElement* e = findXENCNode(n, u"EncryptedData")) return e;
    return nullptr;
}

// The XML Encryption elements of this name within `root`, in document order,
// `root` itself counted when `self` is set: one walk, where the DOM's own
// lists go back over the tree for every item once it has changed.
std::vector<DOMElement*> elementsNamed(DOMElement* root, const char16_t* localName, bool self) {
    std::vector<DOMElement*> found;
    for (DOMNode* n = self ? root : nextWithin(root, root); n; n = nextWithin(n, root))
        if (n->getNodeType() == DOMNode::ELEMENT_NODE && isXenc(static_cast<DOMElement*>(n), localName))
            found.push_back(static_cast<DOMElement*>(n));
    return found;
}

// Every element of an encrypted part that names an algorithm must name one:
// the security library takes a missing one for a null pointer.
void checkAlgorithms(DOMElement* encrypted) {
    static const struct {
        const XMLCh* ns;
        const char16_t* name;
    } named[] = {
        {DSIGConstants::s_unicodeStrURIXENC, u"EncryptionMethod"}, {DSIGConstants::s_unicodeStrURIDSIG, u"DigestMethod"},
        {DSIGConstants::s_unicodeStrURIXENC11, u"MGF"},            {DSIGConstants::s_unicodeStrURIDSIG, u"Transform"},
        {DSIGConstants::s_unicodeStrURIDSIG, u"SignatureMethod"},  {DSIGConstants::s_unicodeStrURIDSIG, u"CanonicalizationMethod"},
    };
    for (DOMNode* n = encrypted; n; n = nextWithin(n, encrypted)) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE) continue;
        auto* e = static_cast<DOMElement*>(n);
        for (const auto& m : named) {
            if (!XMLString::equals(e->getNamespaceURI(), m.ns) || !XMLString::equals(e->getLocalName(), m.name)) continue;
            if (!e->getAttributeNode(u"Algorithm") || !*e->getAttribute(u"Algorithm"))
                fail(kNoAlgorithmText, toAnsi(m.name));
        }
    }
}

// Where decrypted bytes go; false when they would pass what xmlLen can count.
using ByteSink = std::function<bool(const unsigned char*, size_t)>;

// The base64 text of a CipherValue, decoded in pieces to `sink`: read from
// the text the parser kept aside when it is long, from the tree otherwise.
// With `consume` each block of the text kept aside goes as soon as it is
// decoded (the caller discards the text afterwards), so that the text and
// the plaintext are not both held whole.
bool readCipherValue(const DOMElement* value, const ByteSink& sink, bool consume = false) {
    Base64Decoder decoder;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[kPiece / 4 * 3 + 8]);
    if (AsideText* aside = const_cast<AsideText*>(textSetAside(value))) {
        for (size_t i = 0; i < aside->blocks.size(); ++i) {
            const char* block = aside->blocks[i].get();
            const size_t size = aside->blockSize(i);
            for (size_t at = 0; at < size; at += kPiece) {
                const size_t n = decoder.decode(block + at, std::min(kPiece, size - at), bytes.get());
                if (n && !sink(bytes.get(), n)) return false;
            }
            if (consume) aside->blocks[i].reset();
        }
        return true;
    }
    size_t used = 0;
    for (DOMNode* t = value->getFirstChild(); t; t = t->getNextSibling()) {
        if (t->getNodeType() != DOMNode::TEXT_NODE && t->getNodeType() != DOMNode::CDATA_SECTION_NODE) continue;
        const XMLCh* data = static_cast<DOMCharacterData*>(t)->getData();
        const XMLSize_t length = static_cast<DOMCharacterData*>(t)->getLength();
        for (XMLSize_t i = 0; i < length; ++i) {
            used += static_cast<size_t>(decoder.put(data[i], bytes.get() + used));
            if (used >= kPiece / 4 * 3) {
                if (!sink(bytes.get(), used)) return false;
                used = 0;
            }
        }
    }
    return used == 0 || sink(bytes.get(), used);
}

// Decrypts a content cipher text as it comes: the IV first, then the data,
// the last block (CBC: the padding; GCM: the tag) held back until the end.
class ContentDecryptor {
public:
    ContentDecryptor(const ContentMethod& method, const unsigned char* key) : method_(method), key_(key, key + method.keyBytes) {
        hold_ = method.gcm ? 16 : static_cast<size_t>(EVP_CIPHER_get_block_size(method.cipher()));
    }
    ~ContentDecryptor() {
        morvik::base::secureZero(key_.data(), key_.size());
        EVP_CIPHER_CTX_free(ctx_);
    }
    ContentDecryptor(const ContentDecryptor&) = delete;
    ContentDecryptor& operator=(const ContentDecryptor&) = delete;

    bool put(const unsigned char* in, size_t n, const ByteSink& sink) {
        while (n > 0 && iv_.size() < method_.ivBytes) {
            iv_.push_back(*in++);
            --n;
            if (iv_.size() == method_.ivBytes) start();
        }
        if (tail_.size() + n <= hold_) {
            tail_.insert(tail_.end(), in, in + n);
            return true;
        }
        const size_t feed = tail_.size() + n - hold_;
        const size_t fromTail = std::min(tail_.size(), feed);
        if (!update(tail_.data(), fromTail, sink)) return false;
        tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(fromTail));
        const size_t fromIn = feed - fromTail;
        if (!update(in, fromIn, sink)) return false;
        tail_.insert(tail_.end(), in + fromIn, in + n);
        return true;
    }

    bool finish(const ByteSink& sink) {
        if (iv_.size() < method_.ivBytes || (fed_ == 0 && tail_.empty())) fail(kOnlyIvText);
        unsigned char last[64];
        int out = 0;
        if (method_.gcm) {
            if (tail_.size() < hold_) fail(kPartialBlockText);
            if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(hold_), tail_.data()) != 1 ||
                EVP_DecryptFinal_ex(ctx_, last, &out) != 1)
                fail(kDecryptionFailedText);
            return true;
        }
        if (tail_.size() < hold_ || (fed_ % hold_) != 0) fail(kPartialBlockText);
        if (EVP_DecryptUpdate(ctx_, last, &out, tail_.data(), static_cast<int>(hold_)) != 1 || out != static_cast<int>(hold_))
            fail(kDecryptionFailedText);
        // The last byte counts the padding, itself included: never 0, never more than a block.
        const unsigned int pad = last[hold_ - 1];
        if (pad == 0 || pad > hold_) {
            morvik::base::secureZero(last, sizeof last);
            fail(kDecryptionFailedText);
        }
        const bool ok = sink(last, hold_ - pad);
        morvik::base::secureZero(last, sizeof last);
        return ok;
    }

private:
    void start() {
        ctx_ = morvik::crypt::madeOrOutOfMemory(EVP_CIPHER_CTX_new());
        if (!ctx_ || EVP_DecryptInit_ex(ctx_, method_.cipher(), nullptr, nullptr, nullptr) != 1 ||
            (method_.gcm && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(method_.ivBytes), nullptr) != 1) ||
            EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key_.data(), iv_.data()) != 1)
            throw XSECCryptoException(XSECCryptoException::SymmetricError, "cipher not started");
        EVP_CIPHER_CTX_set_padding(ctx_, 0);
    }
    bool update(const unsigned char* in, size_t n, const ByteSink& sink) {
        fed_ += n;
        while (n > 0) {
            const size_t step = std::min(n, kPiece);
            int out = 0;
            if (EVP_DecryptUpdate(ctx_, plain_.get(), &out, in, static_cast<int>(step)) != 1) fail(kDecryptionFailedText);
            if (out > 0 && !sink(plain_.get(), static_cast<size_t>(out))) return false;
            in += step;
            n -= step;
        }
        return true;
    }

    const ContentMethod& method_;
    std::vector<unsigned char> key_;
    std::vector<unsigned char> iv_;
    std::vector<unsigned char> tail_;
    size_t hold_ = 0;
    uint64_t fed_ = 0;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    // On the heap: a decryptor lives on the stack, which short of memory
    // cannot grow by a piece, where the heap answers std::bad_alloc.
    std::unique_ptr<unsigned char[]> plain_{new unsigned char[kPiece + 64]};
};

bool isRsa15Key(DOMElement* encryptedKey) {
    DOMElement* method = childElement(encryptedKey, DSIGConstants::s_unicodeStrURIXENC, u"EncryptionMethod");
    return method && XMLString::equals(method->getAttribute(u"Algorithm"), DSIGConstants::s_unicodeStrURIRSA_1_5);
}

// The content key an EncryptedKey carries, unwrapped with the RSA key;
// empty when this key does not open it or the method is not one of RSA's.
std::string unwrapKey(EVP_PKEY* kek, DOMElement* encryptedKey, std::string& unsupported) {
    DOMElement* method = childElement(encryptedKey, DSIGConstants::s_unicodeStrURIXENC, u"EncryptionMethod");
    const XMLCh* uri = method ? method->getAttribute(u"Algorithm") : nullptr;
    int padding = RSA_PKCS1_OAEP_PADDING;
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf = EVP_sha1();
    if (uri && XMLString::equals(uri, DSIGConstants::s_unicodeStrURIRSA_1_5)) {
        padding = RSA_PKCS1_PADDING;
    } else if (uri && (XMLString::equals(uri, DSIGConstants::s_unicodeStrURIRSA_OAEP_MGFP1) ||
                       XMLString::equals(uri, DSIGConstants::s_unicodeStrURIRSA_OAEP))) {
        DOMElement* digest = childElement(method, DSIGConstants::s_unicodeStrURIDSIG, u"DigestMethod");
        // Without a DigestMethod or an MGF, both are SHA-1.
        md = digest ? morvik::crypt::digestNamed(digest->getAttribute(u"Algorithm")) : EVP_sha1();
        if (XMLString::equals(uri, DSIGConstants::s_unicodeStrURIRSA_OAEP)) {
            DOMElement* mgfElement = childElement(method, DSIGConstants::s_unicodeStrURIXENC11, u"MGF");
            mgf = mgfElement ? morvik::crypt::maskDigestNamed(mgfElement->getAttribute(u"Algorithm")) : EVP_sha1();
        }
        if (!md || !mgf) {
            unsupported = toAnsi(uri);
            return {};
        }
    } else {
        unsupported = uri ? toAnsi(uri) : std::string();
        return {};
    }
    DOMElement* value = childElement(childElement(encryptedKey, DSIGConstants::s_unicodeStrURIXENC, u"CipherData"), DSIGConstants::s_unicodeStrURIXENC, u"CipherValue");
    if (!value) return {};
    std::string wrapped;
    if (!readCipherValue(value, [&](const unsigned char* b, size_t n) {
            wrapped.append(reinterpret_cast<const char*>(b), n);
            return wrapped.size() <= kMaxWrappedKey;
        }))
        return {};
    std::string label;
    if (md) {
        if (DOMElement* params = childElement(method, DSIGConstants::s_unicodeStrURIXENC, u"OAEPparams"))
            readCipherValue(params, [&](const unsigned char* b, size_t n) {
                label.append(reinterpret_cast<const char*>(b), n);
                return label.size() <= kMaxWrappedKey;
            });
    }
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(kek, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return {};
    if (md) {
        if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgf) != 1) return {};
        if (!label.empty()) {
            auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
            if (!copy || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())) != 1) {
                OPENSSL_free(copy);
                return {};
            }
        }
    }
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in, wrapped.size()) != 1 || length == 0) return {};
    std::string key(length, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(&key[0]), &length, in, wrapped.size()) != 1) {
        morvik::base::secureZero(&key[0], key.size());
        return {};
    }
    key.resize(length);
    return key;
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

// The document's parser: the long text of a CipherValue stays beside the
// tree, one byte a character, and is decoded from there.
class CipherTextParser : public ObjectTextParser {
protected:
    bool keepsTextAside(const DOMElement* element) const override { return isXenc(element, u"CipherValue"); }
};

// The parser of decrypted content. It builds the content straight into the
// document where it will stand, under a fragment of that document, so that
// the tree is made once instead of being made and then copied; a long text
// is collected beside the tree and becomes one text node at the end, instead
// of a node grown piece by piece.
class ContentParser : public ObjectTextParser {
public:
    explicit ContentParser(DOMDocument* target)
        : target_(static_cast<DOMDocumentImpl*>(target)),
          checking_(target_->getErrorChecking()),
          holder_(target->createDocumentFragment()) {
        if (target->getDoctype()) readIntoTypeOf(target);
    }
    ~ContentParser() override {
        // The document is the caller's: the parser must not release it.
        if (fDocument == target_) XercesDOMParser::adoptDocument();
        target_->setErrorChecking(checking_);
    }
    ContentParser(const ContentParser&) = delete;
    ContentParser& operator=(const ContentParser&) = delete;

    // What was parsed: the wrapper element, once the parse succeeded.
    DOMDocumentFragment* holder() const { return holder_; }
    // The EncryptedData elements among it.
    size_t encryptedParts() const { return encryptedParts_; }

    void startElement(const XMLElementDecl& elemDecl, const unsigned int urlId, const XMLCh* const elemPrefix,
                      const RefVectorOf<XMLAttr>& attrList, const XMLSize_t attrCount, const bool isEmpty,
                      const bool isRoot) override {
        ObjectTextParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
        const DOMNode* element = getCurrentNode();
        if (element && element->getNodeType() == DOMNode::ELEMENT_NODE &&
            isXenc(static_cast<const DOMElement*>(element), u"EncryptedData"))
            ++encryptedParts_;
    }

    void startDocument() override {
        ObjectTextParser::startDocument();
        DOMDocument* own = getDocument();
        fDocument = target_;
        own->release();
        fCurrentParent = fCurrentNode = holder_;
        // As for any parse: the scanner has checked the names already.
        target_->setErrorChecking(false);
    }
    // The declaration is the wrapper's; the document keeps its own.
    void XMLDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const, const XMLCh* const) override {}

protected:
    bool keepsTextAside(const DOMElement*) const override { return true; }

private:
    DOMDocumentImpl* target_;
    bool checking_;
    DOMDocumentFragment* holder_;
    size_t encryptedParts_ = 0;
};

// The namespace declarations in scope at `element`, as attributes to write
// on a wrapper: the decrypted content is parsed where it will stand.
std::string namespacesInScopeText(DOMNode* element) {
    std::u16string out;
    for (const NamespaceBinding& b : namespacesInScope(element)) {
        if (b.prefix.empty() && b.uri.empty()) continue;
        out += b.prefix.empty() ? u" xmlns=\"" : u" xmlns:" + b.prefix + u"=\"";
        for (char16_t c : b.uri) {
            if (c == u'&') out += u"&amp;";
            else if (c == u'<') out += u"&lt;";
            else if (c == u'"') out += u"&quot;";
            else out += c;
        }
        out += u"\"";
    }
    return morvik::base::utf16ToUtf8(out);
}

// The document's own subset, written before the wrapper: the content may
// refer to its entities, and its attribute defaults apply there too.
std::string subsetOf(const DOMDocument* document) {
    const DOMDocumentType* type = document->getDoctype();
    const XMLCh* subset = type ? type->getInternalSubset() : nullptr;
    if (!subset || !*subset) return {};
    return "<!DOCTYPE veldoran-content [" + morvik::base::utf16ToUtf8(std::u16string_view(subset)) + "]>";
}

// No Type, or a Type of XML: an element or an element's content.
bool holdsXml(const DOMElement* encryptedData) {
    const XMLCh* type = encryptedData->getAttribute(u"Type");
    return !*type || XMLString::equals(type, DSIGConstants::s_unicodeStrURIXENC_ELEMENT) ||
           XMLString::equals(type, DSIGConstants::s_unicodeStrURIXENC_CONTENT);
}

bool allBlank(const XMLCh* text) {
    for (; text && *text; ++text)
        if (*text != u' ' && *text != u'\t' && *text != u'\n' && *text != u'\r') return false;
    return true;
}

size_t elementDepth(const DOMNode* n) {
    size_t depth = 0;
    for (; n && n->getNodeType() == DOMNode::ELEMENT_NODE; n = n->getParentNode()) ++depth;
    return depth;
}

// About how many bytes the content of `encryptedData` decrypts to, read from
// the length of a long cipher text; 0 when it is short or elsewhere.
size_t plaintextHint(DOMElement* encryptedData) {
    DOMElement* cipherData = childElement(encryptedData, DSIGConstants::s_unicodeStrURIXENC, u"CipherData");
    const AsideText* aside = textSetAside(childElement(cipherData, DSIGConstants::s_unicodeStrURIXENC, u"CipherValue"));
    return aside ? static_cast<size_t>(std::min<uint64_t>(aside->size / 4 * 3, kMaxText)) : 0;
}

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
    // The plaintext of one EncryptedData to the sink.
    bool decryptContent(DOMElement* encryptedData, const ByteSink& sink);
    std::string contentKey(DOMElement* encryptedData, const ContentMethod& method);
    size_t replaceByContent(DOMElement* encryptedData, std::string& text, size_t start);
    std::vector<DOMElement*> encryptedKeysOf(DOMElement* encryptedData);
    void useDecryptingKey(DOMElement* encryptedData);
    Certificate lookUp(DOMElement* encryptedKey);
    bool setKeyOf(const Certificate& certificate);
    void checkCertificate(const Certificate& certificate);
    void release();

    const PropRecord& prop_;
    ResultRecord& result_;
    const int32_t outputType_;

    CChooseCertDlg chooser_;
    CStatusSigDlg status_;
    std::string crl_;  // filled by the checks, not used

    std::unique_ptr<CipherTextParser> parser_ = std::make_unique<CipherTextParser>();
    DOMDocument* document_ = nullptr;  // the parser's
    std::u16string encoding_;          // empty: UTF-8

    morvik::crypt::PrivateKey kek_;
    DOMElement* namingKey_ = nullptr;  // the EncryptedKey that named the certificate, if one did
    std::optional<morvik::crypt::Store> my_;
    std::unordered_map<DOMElement*, Certificate> lookedUp_;
    size_t revealed_ = 0;  // EncryptedData that decrypted content brought
    uint64_t plainBytes_ = 0;  // decrypted in place so far

    // About how long the decrypted document's text is: the input's length
    // (its cipher texts are longer than what they hold) or more than the
    // plaintext, whichever is more; 0 when neither is known.
    size_t expectedText() const {
        const char* input = textOrEmpty(prop_.cFileNames);
        const int64_t inputSize = std::strncmp(input, "XML:", 4) == 0 ? static_cast<int64_t>(std::strlen(input + 4))
                                                                      : totalFileSize(std::string(input) + ";", outputType_);
        const uint64_t known = std::max<uint64_t>(inputSize > 0 ? static_cast<uint64_t>(inputSize) : 0, plainBytes_);
        if (known == 0) return 0;
        return static_cast<size_t>(std::min<uint64_t>(known + plainBytes_ / 8 + 65536, kMaxText));
    }
};

void DecryptOperation::release() {
    document_ = nullptr;
    parser_.reset();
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
    } catch (const Fault& f) {
        recordErrorText(result_, f.code, f.text);
    } catch (const XSECException&) {
        if (!recordIfOutOfMemory(result_)) recordError(result_, kEncryptionFailed, kDecryptionFailedText);
    } catch (const XSECCryptoException&) {
        if (!recordIfOutOfMemory(result_)) recordError(result_, kEncryptionFailed, kDecryptionFailedText);
    } catch (...) {
        recordUnknownException(result_);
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
    document_ = parser_->getDocument();
    // A RetrievalMethod cycle is refused here as on the other roads.
    try {
        refuseRetrievalCycles(document_);
    } catch (const XSECException& e) {
        recordErrorText(result_, kEncryptionFailed, toAnsi(e.getMsg()));
        throw Stop();
    }
    makeEncryptedDataNamesReadable(document_);
    if (document_->getXmlEncoding()) encoding_ = document_->getXmlEncoding();

    if (!hasOption(outputType_, OT_ENVELOPED)) {
        inPlace();
        parser_->restoreAll();
        // The tree goes as soon as its text is written, before the text is
        // copied into the result.
        serializeToResult(document_, encoding_.empty() ? nullptr : encoding_.c_str(), result_, [this] { release(); },
                          expectedText());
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
    for (bool found = false;; found = true) {
        // Nothing before the place of the last one can hold another: its
        // content took its place, and the search goes on from there.
        DOMElement* element = findEncryptedDataFrom(from);
        if (!element) {
            if (!found) {
                recordCode(result_, kNotEncrypted);
                throw Stop();
            }
            return;
        }
        // Decided by Type alone, before any byte is decrypted: what the
        // plaintext is must not tell an attacker anything about it.
        if (!holdsXml(element)) fail(kNotXmlText);
        DOMNode* before = element->getPreviousSibling();
        DOMNode* after = element->getNextSibling();
        DOMNode* parent = element->getParentNode();
        // The plaintext goes straight after the wrapper's start tag that
        // puts it where it will stand (see replaceByContent).
        std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + subsetOf(document_) + "<veldoran-content" +
                           namespacesInScopeText(parent) + ">";
        struct Clear {
            std::string& text;
            ~Clear() { morvik::base::secureZero(&text[0], text.size()); }
        } clear{text};
        const size_t start = text.size();
        text.reserve(start + plaintextHint(element) + 32);
        decryptContent(element, [&](const unsigned char* b, size_t n) {
            if (text.size() - start + n > kMaxText) return false;
            text.append(reinterpret_cast<const char*>(b), n);
            return true;
        }) ? void() : fail(kTooLargeText);
        plainBytes_ += text.size() - start;
        if (replaceByContent(element, text, start) > 0) {
            from = before ? before->getNextSibling() : parent->getFirstChild();
            if (!from) from = nextAfterSubtree(before ? before : parent);
        } else {
            // Content without EncryptedData is not searched again.
            from = after ? after : nextAfterSubtree(parent);
        }
    }
}

void DecryptOperation::raw(DOMElement* encryptedData) {
    const char* input = textOrEmpty(prop_.cFileNames);
    const int64_t inputSize = std::strncmp(input, "XML:", 4) == 0 ? 0 : totalFileSize(input, outputType_);
    RawText text(2 * static_cast<uint64_t>(std::max<int64_t>(inputSize, 0)) + 5000);
    bool whole = decryptContent(encryptedData, [&](const unsigned char* b, size_t n) { return text.append(b, n); });
    if (whole && !text.handTo(result_)) whole = false;
    if (!whole) {
        recordError(result_, kEncryptionFailed, kTooLargeText);
        throw Stop();
    }
}

std::vector<DOMElement*> DecryptOperation::encryptedKeysOf(DOMElement* encryptedData) {
    return elementsNamed(encryptedData, u"EncryptedKey", false);
}

// The content key: first from the EncryptedKey that named the certificate,
// then from at most maxKeyAttempts() others; only a key of the method's
// length counts, since a wrong RSA key may unwrap to bytes of any length.
// Whether a PKCS #1 v1.5 key unwraps must not show (the attack on v1.5
// needs only that): where one is among the keys tried, every key tried is
// unwrapped, and when none gives a key, a random one of the method's length
// decrypts the content, so that any wrapped key costs the same work and
// ends in the same text. OAEP tells nothing when it refuses.
std::string DecryptOperation::contentKey(DOMElement* encryptedData, const ContentMethod& method) {
    std::vector<DOMElement*> keys = encryptedKeysOf(encryptedData);
    if (keys.empty()) fail(kNoEncryptedKeyText);
    if (namingKey_) {
        auto at = std::find(keys.begin(), keys.end(), namingKey_);
        if (at != keys.end()) std::rotate(keys.begin(), at, at + 1);
    }
    const size_t others = maxKeyAttempts();
    const size_t tried = std::min(keys.size(), others + (namingKey_ && keys[0] == namingKey_ ? 1 : 0));
    const bool anyVersion15 = std::any_of(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(tried), isRsa15Key);
    std::string found;
    if (anyVersion15) {
        found.assign(method.keyBytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&found[0]), static_cast<int>(method.keyBytes)) != 1)
            throw XSECCryptoException(XSECCryptoException::GeneralError, "no random key");
    }
    bool unwrapped = false;
    std::string unsupported;
    for (size_t i = 0; i < tried && !(unwrapped && !anyVersion15); ++i) {
        morvik::crypt::forgetOpenSslErrors();
        std::string key = unwrapKey(kek_.key.get(), keys[i], unsupported);
        // A key that memory kept from unwrapping is not a wrong key.
        if (key.empty()) morvik::crypt::throwIfOpenSslOutOfMemory();
        if (!unwrapped && key.size() == method.keyBytes) {
            found.swap(key);
            unwrapped = true;
        }
        if (!key.empty()) morvik::base::secureZero(&key[0], key.size());
    }
    if (unwrapped || anyVersion15) return found;
    if (tried < keys.size()) throw Fault{kEncryptionFailed, countedText(kTooManyAttemptsText, others)};
    if (!unsupported.empty()) fail(kUnsupportedMethodText, unsupported);
    fail(kDecryptionFailedText);
}

bool DecryptOperation::decryptContent(DOMElement* encryptedData, const ByteSink& sink) {
    checkAlgorithms(encryptedData);
    DOMElement* methodElement = childElement(encryptedData, DSIGConstants::s_unicodeStrURIXENC, u"EncryptionMethod");
    if (!methodElement) fail(kUnsupportedMethodText, "none");
    const ContentMethod* method = contentMethodOf(methodElement->getAttribute(u"Algorithm"));
    if (!method) fail(kUnsupportedMethodText, toAnsi(methodElement->getAttribute(u"Algorithm")));
    DOMElement* cipherData = childElement(encryptedData, DSIGConstants::s_unicodeStrURIXENC, u"CipherData");
    DOMElement* value = childElement(cipherData, DSIGConstants::s_unicodeStrURIXENC, u"CipherValue");
    // A cipher text kept elsewhere is not fetched: nothing asks for it.
    if (!value && childElement(cipherData, DSIGConstants::s_unicodeStrURIXENC, u"CipherReference"))
        fail(kCipherReferenceText);
    if (!value) fail(kNoCipherValueText);

    useDecryptingKey(encryptedData);
    std::string key = contentKey(encryptedData, *method);
    if (gContentKeyObserver) gContentKeyObserver(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    ContentDecryptor decryptor(*method, reinterpret_cast<const unsigned char*>(key.data()));
    morvik::base::secureZero(&key[0], key.size());
    // Whatever way this ends, the text is not read again.
    struct Discard {
        CipherTextParser& parser;
        DOMElement* value;
        ~Discard() { parser.discard(value); }
    } discard{*parser_, value};
    bool whole = readCipherValue(
        value, [&](const unsigned char* b, size_t n) { return decryptor.put(b, n, sink); }, true);
    return whole && decryptor.finish(sink);
}

// The decrypted content, after `start` in `text`, takes the element's place,
// parsed as the document was: within the same bounds, counted from where it
// stands. Returns how many EncryptedData the content brought.
size_t DecryptOperation::replaceByContent(DOMElement* encryptedData, std::string& text, size_t start) {
    DOMNode* parent = encryptedData->getParentNode();

    const ParseLimits shipped = parseLimits();
    const size_t above = elementDepth(parent);
    if (above >= shipped.maxDepth && text.size() > start) {
        recordErrorText(result_, kXmlError, "Error at file Veldoran\r\nMessage: " + boundText(Bound::Depth, shipped.maxDepth));
        throw Stop();
    }
    ParseLimits limits = shipped;
    limits.maxDepth = shipped.maxDepth - above + 1;  // the wrapper is one level
    text += "</veldoran-content>";

    ContentParser contentParser(document_);
    DOMTreeErrorReporter reporter;
    contentParser.setErrorHandler(&reporter);
    contentParser.setDoNamespaces(true);
    applySafeParsing(contentParser);
    contentParser.setLimits(limits);
    bool refused = false;
    try {
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), u"Veldoran", false);
        source.setCopyBufToStream(false);  // the text outlives the parse
        contentParser.parse(source);
    } catch (...) {
        if (recordIfOutOfMemory(result_)) {
            contentParser.setErrorHandler(nullptr);
            throw Stop();
        }
        refused = true;
    }
    contentParser.setErrorHandler(nullptr);
    if (refused || reporter.sawErrors() || contentParser.getErrorCount() > 0) {
        std::string message = reporter.text();
        // A bound: the parser's text, with the document's own limit.
        for (Bound bound : morvik::xml::kEveryBound) {
            if (message.find(boundPrefix(bound)) == std::string::npos) continue;
            if (bound == Bound::Depth) {
                const std::string cut = boundText(Bound::Depth, limits.maxDepth);
                if (size_t at = message.find(cut); at != std::string::npos)
                    message.replace(at, cut.size(), boundText(Bound::Depth, shipped.maxDepth));
            }
            recordErrorText(result_, kXmlError, message);
            throw Stop();
        }
        // Content that does not parse is damaged, like bad padding: Type
        // is not protected, so its absence must not make the parse an oracle.
        fail(kDecryptionFailedText);
    }
    contentParser.restoreAll();
    DOMNode* wrapper = contentParser.holder()->getFirstChild();
    const bool atRoot = parent->getNodeType() == DOMNode::DOCUMENT_NODE;
    if (atRoot) {
        int elements = 0;
        for (DOMNode* c = wrapper->getFirstChild(); c; c = c->getNextSibling()) {
            if (c->getNodeType() == DOMNode::ELEMENT_NODE) ++elements;
            const bool isText = c->getNodeType() == DOMNode::TEXT_NODE || c->getNodeType() == DOMNode::CDATA_SECTION_NODE;
            if (isText && !allBlank(c->getNodeValue())) elements = 2;
            if (c->getNodeType() == DOMNode::ENTITY_REFERENCE_NODE) elements = 2;
        }
        if (elements != 1) fail(kNotOneElementText);
    }
    DOMNode* next = encryptedData->getNextSibling();
    parent->removeChild(encryptedData);
    for (DOMNode* c = wrapper->getFirstChild(), *after = nullptr; c; c = after) {
        after = c->getNextSibling();
        if (atRoot && c->getNodeType() == DOMNode::TEXT_NODE) continue;
        parent->insertBefore(c, next);
    }
    revealed_ += contentParser.encryptedParts();
    if (revealed_ > static_cast<size_t>(maxDecryptedParts()))
        throw Fault{kEncryptionFailed, countedText(kTooManyPartsText, static_cast<size_t>(maxDecryptedParts()))};
    return contentParser.encryptedParts();
}

// The RSA private key of the certificate as the key-encryption key; false
// when there is none to be had.
bool DecryptOperation::setKeyOf(const Certificate& certificate) {
    if (!certificate) return false;
    morvik::crypt::PrivateKey key = certificate.privateKey();
    if (key.status != morvik::crypt::KeyStatus::Ok || !key.key || EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_RSA)
        return false;
    kek_ = std::move(key);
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

Certificate DecryptOperation::lookUp(DOMElement* encryptedKey) {
    auto known = lookedUp_.find(encryptedKey);
    if (known != lookedUp_.end()) return known->second;
    if (lookedUp_.size() >= kMaxKeyLookups) fail(kTooManyKeysText, std::to_string(kMaxKeyLookups));
    if (!my_) my_.emplace(morvik::crypt::Store::open("MY"));
    Certificate found = findDecryptionCertificate(encryptedKey, hasOption(outputType_, OT_CHECK_REVOCATION), &*my_);
    lookedUp_.emplace(encryptedKey, found);
    return found;
}

void DecryptOperation::useDecryptingKey(DOMElement* encryptedData) {
    namingKey_ = nullptr;
    for (DOMElement* k : encryptedKeysOf(encryptedData)) {
        Certificate certificate = lookUp(k);
        if (setKeyOf(certificate)) {
            namingKey_ = k;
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
        recordUnknownException(result);
    }
    return result;
}

}  // namespace veldoran
