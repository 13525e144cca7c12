#include "signer/engine/encrypt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/enc/OpenSSL/OpenSSLCryptoKeyRSA.hpp>
#include <xsec/enc/XSECCryptoException.hpp>
#include <xsec/enc/XSECCryptoProvider.hpp>
#include <xsec/enc/XSECCryptoSymmetricKey.hpp>
#include <xsec/framework/XSECException.hpp>
#include <xsec/framework/XSECProvider.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>
#include <xsec/xenc/XENCCipher.hpp>
#include <xsec/xenc/XENCEncryptedData.hpp>
#include <xsec/xenc/XENCEncryptedKey.hpp>

#include "platform/base/file_status.h"
#include "platform/base/secure.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/dialogs/status_dialogs.h"
#include "signer/engine/base64_text.h"
#include "signer/engine/canonical_writer.h"
#include "signer/engine/cert_checks.h"
#include "signer/engine/cert_lookup.h"
#include "signer/engine/file_names.h"
#include "signer/engine/keyinfo.h"
#include "signer/engine/mime.h"
#include "signer/engine/out_of_memory.h"
#include "signer/engine/utilities.h"
#include "signer/engine/xenc_support.h"
#include "signer/engine/xml_io.h"

using namespace xercesc;
using morvik::crypt::Certificate;

namespace veldoran {
namespace {

constexpr unsigned int kContentKeyBytes = 24;
constexpr int32_t kEncryptionMode = 2;
constexpr int32_t kChooserListsMy = 0x100;
constexpr size_t kFilePiece = 1 << 20;
constexpr int kNoRsaKeyText = 221;
constexpr int kTooLargeText = 222;

// Ends the operation: the code is recorded already (or is 0 with no message).
struct Stop {};

// The file layer's failure in whole-file mode: code 0 and no message.
struct FileFailure {};

std::u16string utf16Of(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The count of a node-path token: its leading decimal digits, 0 when none.
long countOf(const std::string& token) {
    long n = 0;
    for (char c : token) {
        if (c < '0' || c > '9') break;
        if (n > (LONG_MAX - 9) / 10) return LONG_MAX;  // more siblings than any document has
        n = n * 10 + (c - '0');
    }
    return n;
}

struct FileDescriptor {
    explicit FileDescriptor(int value) : fd(value) {}
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd;
};

// Reads up to `size` bytes, retrying interrupted reads; throws FileFailure.
size_t readSome(int fd, unsigned char* buffer, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw FileFailure();
    }
}

// The plaintext of nodes taken out of a document to be encrypted: the
// canonical form of each in turn, read in pieces. Each element declares
// every namespace binding in force where it stood, used by a name or not,
// so that QNames in attribute values and text keep their meaning and
// decryption gives back the document's canonical form. Every node goes
// into a holder element of its own, whose tags are cut from the text: an
// undeclared default namespace (xmlns="") stays where it stood under a
// declared one. The stream releases each node once it is read.
class PlaintextStream : public BinInputStream {
public:
    PlaintextStream(DOMDocument* document, const DOMNode* stood, std::vector<DOMNode*> nodes)
        : context_(namespacesInScope(stood)), nodes_(std::move(nodes)),
          holder_(document->createElementNS(nullptr, u"h")) {}
    ~PlaintextStream() override {
        writer_.reset();
        for (size_t i = next_; i < nodes_.size(); ++i) nodes_[i]->release();
        holder_->release();  // with the node it holds, if one was not read to its end
        if (!pending_.empty()) morvik::base::secureZero(&pending_[0], pending_.size());
    }
    PlaintextStream(const PlaintextStream&) = delete;
    PlaintextStream& operator=(const PlaintextStream&) = delete;

    XMLFilePos curPos() const override { return position_; }
    const XMLCh* getContentType() const override { return nullptr; }
    XMLSize_t readBytes(XMLByte* const out, const XMLSize_t max) override {
        XMLSize_t given = 0;
        while (given < max) {
            if (at_ == ready_) {
                if (!more()) break;
                continue;
            }
            const size_t n = std::min<size_t>(ready_ - at_, max - given);
            std::memcpy(out + given, pending_.data() + at_, n);
            at_ += n;
            given += n;
        }
        position_ += given;
        return given;
    }

private:
    static constexpr size_t kEndTag = 4;  // "</h>"
    static constexpr size_t kPiece = 1 << 16;

    // The context's binding of `prefix`: its URI, "" when there is none.
    std::u16string contextUri(const std::u16string& prefix) const {
        for (const NamespaceBinding& b : context_)
            if (b.prefix == prefix) return b.uri;
        return {};
    }

    // Puts `node` in the holder and starts its canonical form.
    void begin(DOMNode* node) {
        holder_->removeAttributeNS(XMLUni::fgXMLNSURIName, u"xmlns");
        const std::u16string contextDefault = contextUri(u"");
        if (node->getNodeType() == DOMNode::ELEMENT_NODE) {
            auto* element = static_cast<DOMElement*>(node);
            for (const NamespaceBinding& b : context_) {
                const XMLCh* local = b.prefix.empty() ? u"xmlns" : b.prefix.c_str();
                if (b.uri.empty() || element->getAttributeNodeNS(XMLUni::fgXMLNSURIName, local)) continue;
                element->setAttributeNS(XMLUni::fgXMLNSURIName, (b.prefix.empty() ? u"xmlns" : u"xmlns:" + b.prefix).c_str(),
                                        b.uri.c_str());
            }
            // xmlns="" is written only under a declared default: the holder's.
            const DOMAttr* own = element->getAttributeNodeNS(XMLUni::fgXMLNSURIName, u"xmlns");
            if (own && !*own->getValue() && !contextDefault.empty())
                holder_->setAttributeNS(XMLUni::fgXMLNSURIName, u"xmlns", contextDefault.c_str());
        }
        skip_ = CanonicalWriter(holder_, nullptr, true).all().size() - kEndTag;
        holder_->appendChild(node);
        writer_ = std::make_unique<CanonicalWriter>(holder_, nullptr, true);
    }

    // Reads on; false once every node is read.
    bool more() {
        pending_.erase(0, at_);
        ready_ -= at_;
        at_ = 0;
        if (!writer_) {
            if (next_ == nodes_.size()) return false;
            begin(nodes_[next_++]);
        }
        const size_t had = pending_.size();
        pending_.resize(had + kPiece);
        const size_t n = writer_->read(reinterpret_cast<unsigned char*>(&pending_[had]), kPiece);
        pending_.resize(had + n);
        if (n == 0) {
            // The node is written: the holder's end tag goes, and so does the node.
            pending_.resize(pending_.size() - std::min(pending_.size(), kEndTag));
            ready_ = pending_.size();
            writer_.reset();
            holder_->removeChild(holder_->getFirstChild())->release();
            return true;
        }
        const size_t cut = std::min(skip_, pending_.size());
        pending_.erase(0, cut);
        skip_ -= cut;
        ready_ = pending_.size() > kEndTag ? pending_.size() - kEndTag : 0;
        return true;
    }

    const std::vector<NamespaceBinding> context_;
    std::vector<DOMNode*> nodes_;
    size_t next_ = 0;
    DOMElement* holder_;
    std::unique_ptr<CanonicalWriter> writer_;
    size_t skip_ = 0;  // of the holder's start tag, still to cut
    std::string pending_;
    size_t at_ = 0;     // given out of pending_
    size_t ready_ = 0;  // may be given: all but what may be the end tag
    XMLFilePos position_ = 0;
};

class EncryptOperation {
public:
    EncryptOperation(const PropRecord& prop, ResultRecord& result)
        : prop_(prop), result_(result), outputType_(prop.outputType) {}
    ~EncryptOperation() { release(); }
    EncryptOperation(const EncryptOperation&) = delete;
    EncryptOperation& operator=(const EncryptOperation&) = delete;

    void run();

private:
    bool recipients();
    void checkRecipients();
    void makeContentKey();
    void encryptWholeFile();
    void walkNodePaths(const std::string& nodePaths);
    void encryptSelection(DOMElement* element);
    std::unique_ptr<XSECCryptoSymmetricKey> startContentCipher() const;
    std::u16string cipherValueOf(BinInputStream& plain) const;
    void addRecipientKeys(XENCEncryptedData* data);
    void release();

    const PropRecord& prop_;
    ResultRecord& result_;
    const int32_t outputType_;

    CChooseCertDlg chooser_;
    CStatusSigDlg status_;
    int recipientCount_ = 0;
    // Each recipient's own revocation list, for its own EncryptedKey.
    std::string crls_[CChooseCertDlg::kMaxSelected];

    XmlInputParser parser_;
    DOMDocument* document_ = nullptr;  // the parser's, or owned when made here
    bool ownsDocument_ = false;
    std::u16string encoding_;          // empty: UTF-8
    XSECProvider provider_;
    XENCCipher* cipher_ = nullptr;
    unsigned char contentKey_[kContentKeyBytes] = {};
};

void EncryptOperation::release() {
    morvik::base::secureZero(contentKey_, sizeof contentKey_);
    if (cipher_) provider_.releaseCipher(cipher_);
    cipher_ = nullptr;
    if (document_ && ownsDocument_) document_->release();
    document_ = nullptr;
}

void EncryptOperation::run() {
    // The provider here is the library's; what can fail of it is its random source.
    if (!cryptoProviderAvailable()) {
        recordCode(result_, kCryptoProviderFailed);
        return;
    }
    const std::string nodePaths = textOrEmpty(prop_.xmlNodePaths);
    const bool wholeFile = nodePaths.empty();

    chooser_.selectionMode = kEncryptionMode;
    if (hasOption(outputType_, OT_RECIPIENTS_FROM_MY)) chooser_.selectionMode |= kChooserListsMy;
    if (hasOption(outputType_, OT_CAPTION_SUFFIX)) {
        chooser_.selectionMode |= OT_CAPTION_SUFFIX;
        status_.dialogFlags |= OT_CAPTION_SUFFIX;
    }
    copyToField(result_.certInfo[0].status, "XXXX");

    if (!recipients()) return;
    checkRecipients();

    bool completed = false;
    try {
        if (wholeFile) {
            document_ = DOMImplementationRegistry::getDOMImplementation(u"Core")->createDocument(nullptr, u"ADoc",
                                                                                               nullptr);
            ownsDocument_ = true;
        } else {
            if (!parseXmlInput(parser_, prop_.cFileNames, result_)) return;
            document_ = parser_.getDocument();
            if (document_->getXmlEncoding()) encoding_ = document_->getXmlEncoding();
        }
        cipher_ = provider_.newCipher(document_);
        makeContentKey();
        if (wholeFile) {
            encryptWholeFile();
        } else {
            walkNodePaths(nodePaths);
            serializeToResult(document_, encoding_.empty() ? nullptr : encoding_.c_str(), result_);
        }
        completed = true;
    } catch (const Stop&) {
    } catch (const FileFailure&) {
        recordErrorText(result_, kCaughtException, "");
    } catch (const XSECException& e) {
        if (!recordIfOutOfMemory(result_)) recordErrorText(result_, kEncryptionFailed, toAnsi(e.getMsg()));
    } catch (const XSECCryptoException& e) {
        if (!recordIfOutOfMemory(result_)) recordErrorText(result_, kEncryptionFailed, e.getMsg());
    } catch (...) {
        recordUnknownException(result_);
    }
    release();
    if (!completed) {
        // No half-made document is handed out.
        discardResultText(result_);
        return;
    }
    if (hasOption(outputType_, OT_SHOW_STATUS)) status_.DoModal();
}

bool EncryptOperation::recipients() {
    chooser_.selectedCount = static_cast<int16_t>(std::clamp<int>(prop_.infoCount, 0, CChooseCertDlg::kMaxSelected));
    if (findRecipientCertificates(result_, prop_, chooser_) != CChooseCertDlg::kChosen) {
        recordCode(result_, kNoCertificate);
        return false;
    }
    if (chooser_.chooserResult != 1) {
        recordErrorText(result_, static_cast<int16_t>(chooser_.chooserResult), "");
        return false;
    }
    recipientCount_ = std::clamp<int>(chooser_.selectedCount, 0, CChooseCertDlg::kMaxSelected);
    for (int k = 0; k < recipientCount_; ++k) {
        if (!chooser_.selectedCertificates[k]) recipientCount_ = k;
    }
    if (recipientCount_ == 0) {
        recordCode(result_, kNoCertificate);
        return false;
    }
    return true;
}

void EncryptOperation::checkRecipients() {
    const bool revocation = hasOption(outputType_, OT_CHECK_REVOCATION);
    // The revocation lists of every recipient are fetched within one call's time.
    const FetchBudget budget;
    for (int k = 0; k < recipientCount_; ++k) {
        const Certificate& certificate = chooser_.selectedCertificates[k];
        CertInfoRecord& entry = result_.certInfo[k];
        entry = buildCertRecord(certificate);
        entry.error = 0;
        copyToField(entry.status, "XXXX");
        checkCertificateStatus(result_, entry.status, status_, certificate, revocation, outputType_, crls_[k],
                               budget);
    }
    result_.infoCount = static_cast<int16_t>(recipientCount_);
}

void EncryptOperation::makeContentKey() {
    if (XSECPlatformUtils::g_cryptoProvider->getRandom(contentKey_, kContentKeyBytes) != kContentKeyBytes) {
        recordCode(result_, kCryptoProviderFailed);
        throw Stop();
    }
}

// The content key as a Triple-DES CBC cipher, started: its first output is the IV.
std::unique_ptr<XSECCryptoSymmetricKey> EncryptOperation::startContentCipher() const {
    std::unique_ptr<XSECCryptoSymmetricKey> key(
        XSECPlatformUtils::g_cryptoProvider->keySymmetric(XSECCryptoSymmetricKey::KEY_3DES_192));
    key->setKey(contentKey_, kContentKeyBytes);
    key->encryptInit(true, XSECCryptoSymmetricKey::MODE_CBC, nullptr);
    return key;
}

// The file is read in pieces and never held whole: its cipher text goes
// straight, as base64, into the result text at the place of the
// CipherValue of a document the library built around a placeholder.
void EncryptOperation::encryptWholeFile() {
    const std::string name = textOrEmpty(prop_.cFileNames);
    FileDescriptor file(open(fileSystemName(name, outputType_).c_str(), O_RDONLY | O_CLOEXEC));
    morvik::base::FileStatus info;
    if (file.fd < 0 || !morvik::base::fileStatus(file.fd, info) || !S_ISREG(info.mode)) throw FileFailure();
    const uint64_t plainSize = info.size;

    unsigned char random[16];
    if (XSECPlatformUtils::g_cryptoProvider->getRandom(random, sizeof random) != sizeof random) {
        recordCode(result_, kCryptoProviderFailed);
        throw Stop();
    }
    const std::string placeholder =
        "CipherValue" + morvik::crypt::lowerHex(std::string(reinterpret_cast<char*>(random), sizeof random));

    XENCEncryptedData* data = cipher_->createEncryptedData(XENCCipherData::VALUE_TYPE,
                                                           DSIGConstants::s_unicodeStrURI3DES_CBC,
                                                           utf16Of(placeholder).c_str());
    const std::string mimeType = getMimeType(name);
    if (!mimeType.empty() && mimeType != "Unknown") data->setMimeType(fromAnsi(mimeType).c_str());
    DOMElement* placeholderRoot = document_->getDocumentElement();
    document_->replaceChild(data->getElement(), placeholderRoot)->release();
    addRecipientKeys(data);

    ResultRecord frame = newResultRecord();
    serializeToResult(document_, nullptr, frame);
    const std::string text(frame.xml, static_cast<size_t>(frame.xmlLen));
    delete[] frame.xml;
    const size_t at = text.find(placeholder);
    if (at == std::string::npos || text.find(placeholder, at + 1) != std::string::npos)
        throw XSECException(XSECException::CipherError, "The encrypted document could not be written");
    const size_t tail = at + placeholder.size();

    // Triple-DES CBC: the IV, then the padded blocks, written as base64
    // lines of 57 bytes as they come; the text's length is known before.
    const uint64_t cipherSize = 8 + (plainSize / 8 + 1) * 8;
    const uint64_t bound = text.size() + base64TextLength(cipherSize);
    if (bound > static_cast<uint64_t>(INT32_MAX) - 16) {
        recordError(result_, kEncryptionFailed, kTooLargeText);
        throw Stop();
    }
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(bound) + 8]);
    std::memcpy(out.get(), text.data(), at);
    size_t length = at;

    std::unique_ptr<XSECCryptoSymmetricKey> key = startContentCipher();

    // Cipher text waits at the start of `encrypted` until it makes whole
    // lines; the rest of the buffer takes the next piece's.
    constexpr size_t kRoom = kFilePiece + 64;
    std::unique_ptr<unsigned char[]> piece(new unsigned char[kFilePiece]);
    std::unique_ptr<unsigned char[]> encrypted(new unsigned char[kBase64LineBytes + kRoom]);
    size_t waiting = 0;
    auto write = [&](unsigned int n, bool last) {
        const size_t have = waiting + n;
        const size_t lines = last ? have : have - have % kBase64LineBytes;
        if (length + base64TextLength(lines) > bound)
            throw XSECException(XSECException::CipherError, "Output overrun");
        length += encodeBase64Lines(encrypted.get(), lines, out.get() + length);
        std::memmove(encrypted.get(), encrypted.get() + lines, have - lines);
        waiting = have - lines;
    };
    auto room = [&] { return static_cast<unsigned int>(kRoom); };
    // The first call also gives the IV, so it is made for an empty file too.
    write(key->encrypt(piece.get(), encrypted.get() + waiting, 0, room()), false);
    uint64_t remaining = plainSize;
    while (remaining > 0) {
        size_t got = readSome(file.fd, piece.get(), remaining < kFilePiece ? static_cast<size_t>(remaining) : kFilePiece);
        if (got == 0) throw FileFailure();  // shorter than it was: changed while read
        remaining -= got;
        write(key->encrypt(piece.get(), encrypted.get() + waiting, static_cast<unsigned int>(got), room()), false);
    }
    if (readSome(file.fd, piece.get(), 1) != 0) throw FileFailure();  // grew while read
    write(key->encryptFinish(encrypted.get() + waiting, room()), true);

    if (length + (text.size() - tail) > bound) throw XSECException(XSECException::CipherError, "Output overrun");
    std::memcpy(out.get() + length, text.data() + tail, text.size() - tail);
    length += text.size() - tail;
    std::memset(out.get() + length, 0, 5);
    result_.xml = out.release();
    result_.xmlLen = static_cast<int32_t>(length);
}

// The node paths: "0;" and then the caller's list, one token per ";".
void EncryptOperation::walkNodePaths(const std::string& nodePaths) {
    DOMElement* const root = document_->getDocumentElement();
    DOMElement* position = root;
    DOMElement* selection = root;
    bool rootReplaced = false;
    std::string text = "0;" + nodePaths;
    for (;;) {
        const size_t semi = text.find(';');
        if (semi == std::string::npos || semi == 0) break;
        const std::string token = text.substr(0, semi);
        const bool nextIsX = text.compare(semi + 1, 1, "X") == 0;
        if (token == "X") {
            // A selection of nothing, or of anything once the document
            // element itself is gone, ends the call.
            if (!selection || rootReplaced) {
                recordErrorText(result_, kCaughtException, "");
                throw Stop();
            }
            const bool replacesRoot = selection == root && !hasOption(outputType_, OT_ENCRYPT_CONTENT);
            encryptSelection(selection);
            if (replacesRoot) {
                rootReplaced = true;
                position = selection = nullptr;
            } else {
                selection = root->getFirstElementChild();
                position = selection ? selection : root;
            }
        } else if (position) {
            for (long i = countOf(token); i > 0; --i) {
                DOMElement* next = position->getNextElementSibling();
                if (!next) {
                    selection = nullptr;
                    break;
                }
                position = selection = next;
            }
            if (!nextIsX) {
                selection = position->getFirstElementChild();
                if (selection) position = selection;
            }
        }
        text.erase(0, semi + 1);
    }
}

// The element, or its content (none at all included), is taken out and
// encrypted; the EncryptedData takes its place.
void EncryptOperation::encryptSelection(DOMElement* element) {
    const bool content = hasOption(outputType_, OT_ENCRYPT_CONTENT);
    DOMNode* parent = content ? element : element->getParentNode();
    DOMNode* next = content ? nullptr : element->getNextSibling();
    std::vector<DOMNode*> nodes;
    if (content) {
        while (DOMNode* child = element->getFirstChild()) nodes.push_back(element->removeChild(child));
    } else {
        nodes.push_back(parent->removeChild(element));
    }
    PlaintextStream plain(document_, parent, std::move(nodes));
    XENCEncryptedData* data = cipher_->createEncryptedData(XENCCipherData::VALUE_TYPE, DSIGConstants::s_unicodeStrURI3DES_CBC,
                                                           cipherValueOf(plain).c_str());
    data->setType(content ? DSIGConstants::s_unicodeStrURIXENC_CONTENT : DSIGConstants::s_unicodeStrURIXENC_ELEMENT);
    parent->insertBefore(data->getElement(), next);
    addRecipientKeys(data);
}

// The base64 text of the cipher text of `plain`: the IV, then the padded
// blocks (one whole block of padding after an empty plaintext), in lines
// as the whole-file form writes them.
std::u16string EncryptOperation::cipherValueOf(BinInputStream& plain) const {
    constexpr size_t kPiece = 1 << 16, kRoom = kPiece + 64;
    std::unique_ptr<XSECCryptoSymmetricKey> key = startContentCipher();
    std::unique_ptr<unsigned char[]> piece(new unsigned char[kPiece]);
    std::unique_ptr<unsigned char[]> encrypted(new unsigned char[kRoom]);
    std::vector<unsigned char> waiting;  // cipher text short of a whole line
    std::u16string text;
    auto put = [&](unsigned int n, bool last) {
        waiting.insert(waiting.end(), encrypted.get(), encrypted.get() + n);
        const size_t lines = last ? waiting.size() : waiting.size() - waiting.size() % kBase64LineBytes;
        const size_t at = text.size();
        text.resize(at + static_cast<size_t>(base64TextLength(lines)));
        text.resize(at + encodeBase64Lines(waiting.data(), lines, &text[at]));
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(lines));
    };
    put(key->encrypt(piece.get(), encrypted.get(), 0, kRoom), false);
    for (XMLSize_t got; (got = plain.readBytes(piece.get(), kPiece)) > 0;)
        put(key->encrypt(piece.get(), encrypted.get(), static_cast<unsigned int>(got), kRoom), false);
    put(key->encryptFinish(encrypted.get(), kRoom), true);
    morvik::base::secureZero(piece.get(), kPiece);
    return text;
}

void EncryptOperation::addRecipientKeys(XENCEncryptedData* data) {
    for (int k = 0; k < recipientCount_; ++k) {
        const Certificate& certificate = chooser_.selectedCertificates[k];
        std::unique_ptr<OpenSSLCryptoKeyRSA> publicKey = importRsaPublicKey(certificate);
        if (!publicKey) {
            recordError(result_, kEncryptionFailed, kNoRsaKeyText);
            throw Stop();
        }
        cipher_->setKEK(publicKey.release());
        XENCEncryptedKey* key = cipher_->encryptKey(contentKey_, kContentKeyBytes, DSIGConstants::s_unicodeStrURIRSA_1_5);
        data->appendEncryptedKey(key);  // the EncryptedData owns it from here
        key->setRecipient(fromAnsi(certSimpleName(certificate, false)).c_str());
        appendEncryptedKeyKeyInfo(certificate, *key, outputType_, crls_[k]);
    }
}

}  // namespace

ResultRecord encrypt(const PropRecord& prop) {
    ResultRecord result = newResultRecord(true);
    try {
        EncryptOperation(prop, result).run();
    } catch (...) {
        recordUnknownException(result);
    }
    return result;
}

}  // namespace veldoran
