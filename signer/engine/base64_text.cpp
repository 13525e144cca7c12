#include "signer/engine/base64_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include <xsec/framework/XSECException.hpp>

#include "platform/base/paths.h"
#include "signer/engine/file_names.h"
#include "signer/engine/utilities.h"

namespace veldoran {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 57 bytes make one line of 76 characters and its line feed; a last,
// shorter line has no line feed.
constexpr size_t kLineBytes = 57;

uint64_t encodedLength(uint64_t bytes) { return (bytes + 2) / 3 * 4 + bytes / kLineBytes; }

// Encodes n bytes to out; n is a multiple of 57 unless these are the last.
size_t encodeLines(const unsigned char* in, size_t n, char16_t* out) {
    char16_t* start = out;
    size_t inLine = 0;
    for (; n >= 3; in += 3, n -= 3) {
        uint32_t v = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
        if ((inLine += 3) == kLineBytes) {
            *out++ = u'\n';
            inLine = 0;
        }
    }
    if (n > 0) {
        uint32_t v = uint32_t(in[0]) << 16 | (n == 2 ? uint32_t(in[1]) << 8 : 0);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = n == 2 ? kAlphabet[(v >> 6) & 63] : u'=';
        *out++ = u'=';
    }
    return static_cast<size_t>(out - start);
}

// Fills the whole piece unless the file ends first.
size_t readPiece(FILE* file, unsigned char* piece, size_t size) {
    size_t got = 0;
    while (got < size) {
        size_t n = std::fread(piece + got, 1, size - got, file);
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace

std::u16string base64TextOfFile(const std::string& path) {
    constexpr size_t kPiece = kLineBytes * 18000;  // about 1 MB of whole lines
    // At four thirds of this, the signed document still fits the result's 32-bit length.
    constexpr uint64_t kMaxEnclosedBytes = 1024u * 1024 * 1024;
    const auto tooLarge = [&] {
        return FileException("cannot read " + messageName(path) + ": larger than " +
                                 std::to_string(kMaxEnclosedBytes) + " bytes",
                             EFBIG);
    };
    morvik::base::RegularFile input = morvik::base::RegularFile::open(path);  // never a FIFO or device
    if (!input) throw FileException("cannot open " + messageName(path) + ": " + input.error(), input.errorNumber());
    if (input.size() > kMaxEnclosedBytes) throw tooLarge();
    std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(input.fd(), "rb"), std::fclose);
    if (!file) throw FileException("cannot open " + messageName(path) + ": " + std::strerror(errno), errno);
    input.release();
    const uint64_t expected = input.size();
    std::u16string text;
    text.resize(encodedLength(expected));
    std::unique_ptr<unsigned char[]> piece(new unsigned char[kPiece]);
    size_t used = 0;
    for (uint64_t total = 0;;) {
        size_t n = readPiece(file.get(), piece.get(), kPiece);
        if (std::ferror(file.get())) throw FileException("cannot read " + messageName(path) + ": " + std::strerror(errno), errno);
        if (n == 0) break;
        if ((total += n) > kMaxEnclosedBytes) throw tooLarge();  // it grew while it was read
        // A file that grew since it was measured: room for this piece, doubling.
        size_t need = used + encodedLength(n);
        if (need > text.size()) text.resize(std::max(need, text.size() * 2));
        used += encodeLines(piece.get(), n, &text[used]);
        if (n < kPiece) break;
    }
    text.resize(used);
    return text;
}

// Letters, digits, "+" and "/" carry 6 bits each; "=" pads; the rest is skipped.
const signed char Base64Decoder::kValues[128] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63,  //
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -2, -1, -1,  //
    -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,  //
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1,  //
    -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,  //
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1,  //
};

int Base64Decoder::pad(unsigned char* out) {
    if (padding_) {  // "xx==": one byte
        ended_ = true;
        out[0] = static_cast<unsigned char>(group_ >> 4);
        return 1;
    }
    if (count_ == 3) {  // "xxx=": two bytes
        ended_ = true;
        out[0] = static_cast<unsigned char>(group_ >> 10);
        out[1] = static_cast<unsigned char>(group_ >> 2);
        return 2;
    }
    if (count_ == 2) {
        padding_ = true;
        return 0;
    }
    badPadding();
}

void Base64Decoder::badPadding() {
    throw XSECException(XSECException::TransformError, "Base64 padding where no group can end");
}

}  // namespace veldoran
