#include "signer/engine/enclosed_files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <xercesc/util/XMLString.hpp>
#include <xsec/dsig/DSIGConstants.hpp>
#include <xsec/dsig/DSIGReference.hpp>
#include <xsec/dsig/DSIGTransformBase64.hpp>
#include <xsec/dsig/DSIGTransformList.hpp>
#include <xsec/transformers/TXFMBase.hpp>
#include <xsec/transformers/TXFMChain.hpp>

#include "platform/base/file_status.h"
#include "platform/crypt/digest_methods.h"
#include "signer/engine/base64_text.h"
#include "signer/engine/file_names.h"
#include "signer/engine/utilities.h"

using namespace xercesc;

namespace veldoran {

constexpr size_t kBlockBytes = kEnclosedBlockBytes;
static_assert(kBlockBytes % kBase64LineBytes == 0, "blocks of whole lines");

// One file, opened and read from its start on every pass, so that an
// operation over many files holds one descriptor at a time. The pass that
// writes the text digests it again: the text written is the text signed.
struct EnclosedFiles::File {
    std::string path;
    uint64_t length = 0;  // as it was when added
    morvik::base::RegularFile input;
    std::string placeholder;
    uint64_t offset = 0;
    const DSIGReference* reference = nullptr;  // the reference that digests it
    const EVP_MD* method = nullptr;            // and its digest method
    bool digested = false;                     // once its digest read the whole file
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> check{nullptr, EVP_MD_CTX_free};

    // From the start; with `checking`, the bytes read are digested again.
    void startPass(bool checking) {
        offset = 0;
        input = openEnclosedFile(path);
        if (input.size() != length) changed();
        check.reset();
        if (!checking) return;
        check.reset(EVP_MD_CTX_new());
        if (!check || EVP_DigestInit_ex(check.get(), method, nullptr) != 1)
            throw std::runtime_error("cannot start a digest");
    }

    // Up to `size` bytes; 0 once the file's length (as it was opened) is read.
    size_t read(unsigned char* to, size_t size) {
        const uint64_t left = length - offset;
        if (left < size) size = static_cast<size_t>(left);
        size_t got = 0;
        while (got < size) {
            ssize_t n = pread(input.fd(), to + got, size - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw FileException("cannot read " + messageName(path) + ": " + std::strerror(errno), errno);
            if (n == 0) changed();  // shorter than it was
            got += static_cast<size_t>(n);
        }
        offset += got;
        if (got && check && EVP_DigestUpdate(check.get(), to, got) != 1) throw std::runtime_error("cannot digest");
        return got;
    }

    std::string finishPass() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(check.get(), digest, &length) != 1) throw std::runtime_error("cannot digest");
        return std::string(reinterpret_cast<char*>(digest), length);
    }

    [[noreturn]] void changed() const {
        throw FileException("cannot read " + messageName(path) + ": it changed while it was signed", EAGAIN);
    }
};

namespace {

// The file's bytes, in place of the decoded text of the object's element.
class FileBytes : public TXFMBase {
public:
    FileBytes(DOMDocument* document, EnclosedFiles::File& file)
        : TXFMBase(document), file_(file), block_(new unsigned char[kBlockBytes]) {}

    // Must not throw: the chain takes the transform over only afterwards.
    void setInput(TXFMBase* newInput) override { input = newInput; }
    ioType getInputType() const override { return DOM_NODES; }
    ioType getOutputType() const override { return BYTE_STREAM; }
    nodeType getNodeType() const override { return DOM_NODE_NONE; }

    unsigned int readBytes(XMLByte* const toFill, const unsigned int maxToFill) override {
        if (!started_) {
            started_ = true;
            file_.startPass(false);
        }
        unsigned int filled = 0;
        while (filled < maxToFill) {
            if (at_ == used_) {
                if (ended_) break;
                used_ = file_.read(block_.get(), kBlockBytes);
                at_ = 0;
                if (used_ == 0) {
                    ended_ = true;
                    file_.digested = true;
                    file_.input = morvik::base::RegularFile();
                    break;
                }
            }
            size_t n = std::min<size_t>(maxToFill - filled, used_ - at_);
            std::memcpy(toFill + filled, block_.get() + at_, n);
            at_ += n;
            filled += static_cast<unsigned int>(n);
        }
        return filled;
    }

private:
    EnclosedFiles::File& file_;
    std::unique_ptr<unsigned char[]> block_;
    size_t used_ = 0, at_ = 0;
    bool started_ = false, ended_ = false;
};

// A base64 transform written as the library writes it, whose step digests
// the file instead of the object's (placeholder) text.
class FileBase64Transform : public DSIGTransformBase64 {
public:
    FileBase64Transform(const XSECEnv* env, DOMNode* node, EnclosedFiles::File& file)
        : DSIGTransformBase64(env, node), file_(file) {}
    void appendTransformer(TXFMChain* chain) override {
        chain->appendTxfm(new FileBytes(chain->getLastTxfm()->getDocument(), file_));
    }

private:
    EnclosedFiles::File& file_;
};

// The environment and element of a transform the library made (protected
// members, reached through member pointers formed in a derived class).
struct TransformParts : DSIGTransform {
    static const XSECEnv* env(const DSIGTransform& t) { return t.*(&TransformParts::mp_env); }
    static DOMNode* node(const DSIGTransform& t) { return t.*(&TransformParts::mp_txfmNode); }
};

// A text of many megabytes is written once, from start to end: in large
// pages it takes a few hundred page faults instead of tens of thousands.
void preferLargePages(char* start, size_t length) {
    constexpr uintptr_t kLarge = 2 * 1024 * 1024;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(start) + kLarge - 1) & ~(kLarge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(start) + length) & ~(kLarge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // a hint only
}

std::string hexOf(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

EnclosedFiles::EnclosedFiles() = default;

EnclosedFiles::~EnclosedFiles() = default;

std::u16string EnclosedFiles::add(const std::string& path) {
    if (prefix_.empty()) {
        unsigned char nonce[16];
        if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("no random bytes for a placeholder");
        prefix_ = "enclosed-" + hexOf(nonce, sizeof nonce) + "-";
    }
    auto file = std::make_unique<File>();
    file->path = path;
    file->length = openEnclosedFile(path).size();
    file->placeholder = prefix_ + std::to_string(files_.size()) + ".";
    files_.push_back(std::move(file));
    const std::string& text = files_.back()->placeholder;
    return std::u16string(text.begin(), text.end());
}

void EnclosedFiles::digestLastFrom(DSIGReference& reference) {
    const XMLCh* uri = reference.getAlgorithmURI();
    const EVP_MD* method = uri ? morvik::crypt::digestNamed(uri) : nullptr;
    if (!method) throw std::logic_error("an enclosed file's digest method is not one of ours");
    DSIGTransformList* list = reference.getTransforms();
    if (files_.empty() || !list || list->getSize() == 0) throw std::logic_error("no base64 reference to a file");
    const DSIGTransformList::size_type last = list->getSize() - 1;
    DSIGTransform* current = list->item(last);
    if (!dynamic_cast<DSIGTransformBase64*>(current)) throw std::logic_error("no base64 reference to a file");
    auto own = std::make_unique<FileBase64Transform>(TransformParts::env(*current), TransformParts::node(*current),
                                                     *files_.back());
    own->load();
    list->removeTransform(last);  // deletes the library's object; its element stays
    list->addTransform(own.release());
    files_.back()->reference = &reference;
    files_.back()->method = method;
}

void EnclosedFiles::writeResult(const char* document, size_t length, ResultRecord& result) {
    // Where each placeholder is, in order; each exactly once.
    std::vector<size_t> at;
    uint64_t total = length;
    size_t from = 0;
    for (const auto& file : files_) {
        const std::string& p = file->placeholder;
        const void* hit = memmem(document + from, length - from, p.data(), p.size());
        if (!hit) throw std::runtime_error("an enveloping object's text is missing from the document");
        at.push_back(static_cast<size_t>(static_cast<const char*>(hit) - document));
        from = at.back() + p.size();
        total = total - p.size() + base64TextLength(file->length);
    }
    if (memmem(document + from, length - from, prefix_.data(), prefix_.size()))
        throw std::runtime_error("an enveloping object's text is in the document twice");
    if (total > static_cast<uint64_t>(INT32_MAX))
        throw FileException("the signed document would be larger than " + std::to_string(INT32_MAX) + " bytes", EFBIG);

    std::unique_ptr<char[]> text(new char[static_cast<size_t>(total) + 5]);
    preferLargePages(text.get(), static_cast<size_t>(total));
    std::unique_ptr<unsigned char[]> block(new unsigned char[kBlockBytes]);
    char* out = text.get();
    from = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
        File& file = *files_[i];
        std::memcpy(out, document + from, at[i] - from);
        out += at[i] - from;
        from = at[i] + file.placeholder.size();
        if (!file.digested) throw std::logic_error("an enclosed file was never digested");
        file.startPass(true);
        while (size_t n = file.read(block.get(), kBlockBytes)) out += encodeBase64Lines(block.get(), n, out);
        XMLByte signedDigest[EVP_MAX_MD_SIZE];
        const unsigned int signedLength = file.reference->readHash(signedDigest, sizeof signedDigest);
        morvik::base::FileStatus now;
        if (file.finishPass() != std::string(reinterpret_cast<char*>(signedDigest), signedLength) ||
            !morvik::base::fileStatus(file.input.fd(), now) || now.size != file.length)
            file.changed();
        file.input = morvik::base::RegularFile();
    }
    std::memcpy(out, document + from, length - from);
    out += length - from;
    if (static_cast<uint64_t>(out - text.get()) != total) throw std::logic_error("result text of a wrong length");
    std::memset(out, 0, 5);
    result.xml = text.release();
    result.xmlLen = static_cast<int32_t>(total);
}

}  // namespace veldoran
