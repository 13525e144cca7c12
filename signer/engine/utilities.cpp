/*
 * Small helpers for the signer engine that keep no state. They convert text between ANSI, UTF-16
 * BSTRs and UTF-8, edit names and paths, encode and decode base64 through the security library and
 * OpenSSL, take a SHA-1 digest of a file or of inline XML text, and total the sizes of file lists.
 * The char* results are allocated with new[] and belong to the caller, who frees them with
 * delete[].
 */
#include "signer/engine/utilities.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <xsec/enc/XSCrypt/XSCryptCryptoBase64.hpp>
#include <xsec/enc/XSECCryptoHash.hpp>
#include <xsec/enc/XSECCryptoProvider.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

#include "platform/base/codepage.h"
#include "platform/base/file_status.h"
#include "platform/base/paths.h"
#include "signer/engine/file_names.h"

namespace veldoran {

BSTR ansiToBstr(const char* text, int length) {
    if (!text) return nullptr;
    // With -1 the count includes the terminator; either way the last
    // converted character is dropped.
    size_t bytes = length < 0 ? std::strlen(text) + 1 : static_cast<size_t>(length);
    if (bytes == 0) return nullptr;
    std::u16string wide = morvik::base::ansiToUtf16(std::string_view(text, bytes));
    // For "abc" with -1, bytes is 4, the converted "abc\0" has four units and the BSTR gets "abc";
    // with length 3 it gets "ab".
    return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size() - 1));
}

char* bstrToAnsi(BSTR text) {
    if (!text) return nullptr;
    // SysStringLen gives the length, so embedded null characters are converted too.
    std::string narrow = morvik::base::utf16ToAnsi(std::u16string_view(text, SysStringLen(text)));
    char* out = new char[narrow.size() + 1];
    std::memcpy(out, narrow.data(), narrow.size());
    out[narrow.size()] = '\0';
    return out;
}

char* wideToUtf8(const OLECHAR* text, int length) {
    if (!text) return nullptr;
    size_t n = 0;
    // A negative length counts units up to the terminator; otherwise exactly length units are
    // converted.
    if (length < 0) {
        while (text[n]) ++n;
    } else {
        n = static_cast<size_t>(length);
    }
    std::string utf8 = morvik::base::utf16ToUtf8(std::u16string_view(text, n));
    char* out = new char[utf8.size() + 1];
    std::memcpy(out, utf8.data(), utf8.size());
    out[utf8.size()] = '\0';
    return out;
}

void toForwardSlashes(std::string& text) {
    for (char& c : text)
        if (c == '\\') c = '/';
}

void toForwardSlashes(char* text) {
    for (; text && *text; ++text)
        if (*text == '\\') *text = '/';
}

std::string textAfterFirstColon(const std::string& name) {
    // Drops a drive prefix: "C:\a\b" gives "\a\b", and a name with no colon comes back whole.
    size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string fileExtension(const std::string& name) {
    // For "a.b.xml" this gives "xml"; "README" has no dot and comes back whole.
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

int64_t totalFileSize(const std::string& list, int32_t outputType) {
    constexpr int64_t kLargest = INT64_MAX;
    int64_t total = 0;
    size_t start = 0;
    // Each name must be ended by ';': "a;b;" counts a and b, text after the last ';' is not
    // counted, and an empty list gives 0.
    for (size_t semi; (semi = list.find(';', start)) != std::string::npos; start = semi + 1) {
        const std::string name = fileSystemName(std::string_view(list).substr(start, semi - start), outputType);
        // Without blocking on a FIFO; only a regular file has a size to count.
        int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // A name that cannot be opened, or one that is not a regular file, makes the whole result
        // -1.
        if (fd < 0) return -1;
        morvik::base::FileStatus st;
        const bool regular = morvik::base::fileStatus(fd, st) && S_ISREG(st.mode);
        close(fd);
        if (!regular) return -1;
        // room is what is left before INT64_MAX; a size beyond it pins the total there instead of
        // overflowing.
        const uint64_t room = static_cast<uint64_t>(kLargest - total);
        total = st.size > room ? kLargest : total + static_cast<int64_t>(st.size);
    }
    return total;
}

// Always true.
bool isNt5OrLater() { return true; }

std::string base64FromBytes(const std::string& bytes) {
    XSCryptCryptoBase64 b64;
    // Every 57 input bytes give 76 characters and a line feed.
    std::string out(bytes.size() * 4 / 3 + bytes.size() / 57 + 16, '\0');
    // For 57 bytes the buffer starts at 76 + 1 + 16 = 93 places and is cut to what encode and
    // encodeFinish wrote.
    auto* buf = reinterpret_cast<unsigned char*>(out.data());
    b64.encodeInit();
    unsigned int n = b64.encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<unsigned int>(bytes.size()), buf, static_cast<unsigned int>(out.size()));
    n += b64.encodeFinish(buf + n, static_cast<unsigned int>(out.size() - n));
    out.resize(n);
    return out;
}

std::string base64InLinesOf64(const unsigned char* bytes, size_t length) {
    std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    // A missing context, empty input or a length beyond OpenSSL's int counts gives an empty
    // string.
    if (!ctx || length == 0 || length > INT_MAX / 2) return {};
    // OpenSSL writes 64-character lines from 48 input bytes, each with a line feed, so 65 places
    // per 48 bytes, plus 72 for the last, shorter line. For 100 bytes that is 2 * 65 + 72 = 202
    // places, of which 139 are used.
    std::string out(length / 48 * 65 + 72, '\0');
    auto* buf = reinterpret_cast<unsigned char*>(out.data());
    int n = 0, last = 0;
    EVP_EncodeInit(ctx.get());
    if (!EVP_EncodeUpdate(ctx.get(), buf, &n, bytes, static_cast<int>(length))) return {};
    EVP_EncodeFinal(ctx.get(), buf + n, &last);
    out.resize(static_cast<size_t>(n + last));
    return out;
}

std::string bytesFromBase64(const std::string& text) {
    XSCryptCryptoBase64 b64;
    // Base64 never decodes to more bytes than it has characters, so the input size plus a few
    // places is room enough; the result is cut to the decoded count.
    std::string out(text.size() + 4, '\0');
    auto* buf = reinterpret_cast<unsigned char*>(out.data());
    b64.decodeInit();
    unsigned int n = b64.decode(reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<unsigned int>(text.size()), buf, static_cast<unsigned int>(out.size()));
    n += b64.decodeFinish(buf + n, static_cast<unsigned int>(out.size() - n));
    out.resize(n);
    return out;
}

std::string digestFileSha1(const char* input, int32_t outputType) {
    std::unique_ptr<XSECCryptoHash> hash(XSECPlatformUtils::g_cryptoProvider->hash(XSECCryptoHash::HASH_SHA1));
    // Input beginning "XML:" is document text itself: the bytes after the prefix, without the
    // terminator, are hashed, and anything else names a file.
    if (std::strncmp(input, "XML:", 4) == 0) {
        const char* text = input + 4;
        hash->hash(reinterpret_cast<unsigned char*>(const_cast<char*>(text)),
                   static_cast<unsigned int>(std::strlen(text)));
    } else {
        const std::string path = fileSystemName(input, outputType);
        morvik::base::RegularFile file = morvik::base::RegularFile::open(path);  // never a FIFO or device
        if (!file) throw FileException("cannot open " + messageName(path) + ": " + file.error(), file.errorNumber());
        // The file is hashed in pieces of 1,024,000 bytes, so its size does not bound memory; a
        // read interrupted by a signal is retried, and a failure throws with its errno.
        constexpr size_t kPiece = 1024000;
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[kPiece]);
        for (;;) {
            ssize_t n = read(file.fd(), buffer.get(), kPiece);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int code = errno;
                throw FileException("cannot read " + messageName(path) + ": " + std::strerror(code), code);
            }
            if (n == 0) break;
            hash->hash(buffer.get(), static_cast<unsigned int>(n));
        }
    }
    unsigned char digest[XSEC_MAX_HASH_SIZE];
    // Returns the raw digest bytes, 20 for SHA-1, not hex text.
    unsigned int len = hash->finish(digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(digest), len);
}

std::string hexByteText(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    // "\x0a\xff" gives "0a ff ": each byte as two lower-case digits and a space, the last byte
    // included.
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
        out.push_back(' ');
    }
    return out;
}

bool isXmlInput(const char* input) {
    if (!input) return false;
    if (std::strncmp(input, "XML:", 4) == 0) return true;
    // The extension test is case-sensitive: "a.xml" counts, "a.XML" does not.
    return fileExtension(input) == "xml";
}

std::string moduleDirectory() {
    std::string path = morvik::base::executablePath();
    size_t slash = path.rfind('/');
    // The directory keeps its trailing '/', so a file name can be appended directly; a path with
    // no '/' comes back whole.
    return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

}  // namespace veldoran
