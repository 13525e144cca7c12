/*
 * Turns files into base64 text with a newline after every kBase64LineBytes input bytes, for char
 * or char16_t output, and decodes base64 piece by piece. base64TextOfFile sizes its output with
 * base64TextLength and reads in pieces of whole lines, so the line breaks fall exactly where one
 * pass over the whole file would put them. Base64Decoder keeps count_, group_, padding_ and ended_
 * between calls, so a group or its padding may be split across calls to decode. Both encoders rely
 * on kBase64LineBytes being a multiple of 3.
 */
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

template <typename Char>
size_t encodeLinesTo(const unsigned char* in, size_t n, Char* out) {
    Char* start = out;
    size_t inLine = 0;
    // Each full line ends with a newline, the last one included. inLine only ever reaches
    // kBase64LineBytes if that is a multiple of 3.
    for (; n >= 3; in += 3, n -= 3) {
        uint32_t v = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
        if ((inLine += 3) == kBase64LineBytes) {
            *out++ = '\n';
            inLine = 0;
        }
    }
    if (n > 0) {
        // One byte left gives "xx==", two give "xxx="; no newline follows a partial group.
        uint32_t v = uint32_t(in[0]) << 16 | (n == 2 ? uint32_t(in[1]) << 8 : 0);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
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

FileException tooLarge(const std::string& path) {
    return FileException(
        "cannot read " + messageName(path) + ": larger than " + std::to_string(kMaxEnclosedBytes) + " bytes", EFBIG);
}

}  // namespace

// The same count the encoders write. For 4 bytes: (4 + 2) / 3 * 4 = 8 characters, plus 4 /
// kBase64LineBytes newlines. A length of exactly 2 lines gets 2 newlines, one after each full
// line.
uint64_t base64TextLength(uint64_t bytes) { return (bytes + 2) / 3 * 4 + bytes / kBase64LineBytes; }

// Two characters for every 12 bits: half the look-ups of one at a time.
struct CharPairs {
    // 4096 entries cover every 12-bit value, so a 3-byte group takes two table look-ups.
    char pair[4096][2];
    CharPairs() {
        for (int i = 0; i < 4096; ++i) {
            pair[i][0] = kAlphabet[i >> 6];
            pair[i][1] = kAlphabet[i & 63];
        }
    }
};

size_t encodeBase64Lines(const unsigned char* in, size_t n, char* out) {
    // Built once, on first use; C++ makes that initialisation thread-safe.
    static const CharPairs table;
    char* start = out;
    for (; n >= kBase64LineBytes; n -= kBase64LineBytes) {
        for (size_t group = 0; group < kBase64LineBytes / 3; ++group, in += 3, out += 4) {
            const uint32_t v = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
            std::memcpy(out, table.pair[v >> 12], 2);
            std::memcpy(out + 2, table.pair[v & 4095], 2);
        }
        *out++ = '\n';
    }
    // The rest is shorter than a line, so encodeLinesTo, starting from inLine 0, adds no newline
    // to it.
    out += encodeLinesTo(in, n, out);  // a last, shorter line
    return static_cast<size_t>(out - start);
}
// The char16_t form has no pair table and encodes group by group.
size_t encodeBase64Lines(const unsigned char* in, size_t n, char16_t* out) { return encodeLinesTo(in, n, out); }

morvik::base::RegularFile openEnclosedFile(const std::string& path) {
    morvik::base::RegularFile input = morvik::base::RegularFile::open(path);  // never a FIFO or device
    if (!input) throw FileException("cannot open " + messageName(path) + ": " + input.error(), input.errorNumber());
    // Checked before any reading; the read loop checks again in case the file grows.
    if (input.size() > kMaxEnclosedBytes) throw tooLarge(path);
    return input;
}

std::u16string base64TextOfFile(const std::string& path) {
    // A multiple of the line length, so every piece except the last ends on a line break.
    constexpr size_t kPiece = kBase64LineBytes * 18000;  // about 1 MB of whole lines
    morvik::base::RegularFile input = openEnclosedFile(path);
    std::unique_ptr<FILE, int (*)(FILE*)> file(fdopen(input.fd(), "rb"), std::fclose);
    if (!file) throw FileException("cannot open " + messageName(path) + ": " + std::strerror(errno), errno);
    // Released only after fdopen succeeded; from then on fclose owns the descriptor. If fdopen
    // fails, `input` still closes it.
    input.release();
    const uint64_t expected = input.size();
    std::u16string text;
    // Allocated once for the measured size; the loop grows it only for a file that grew.
    text.resize(base64TextLength(expected));
    std::unique_ptr<unsigned char[]> piece(new unsigned char[kPiece]);
    size_t used = 0;
    for (uint64_t total = 0;;) {
        size_t n = readPiece(file.get(), piece.get(), kPiece);
        if (std::ferror(file.get())) throw FileException("cannot read " + messageName(path) + ": " + std::strerror(errno), errno);
        if (n == 0) break;
        // Counts the bytes actually read, so growth during reading is caught against the same
        // limit.
        if ((total += n) > kMaxEnclosedBytes) throw tooLarge(path);  // it grew while it was read
        // A file that grew since it was measured: room for this piece, doubling.
        size_t need = used + base64TextLength(n);
        if (need > text.size()) text.resize(std::max(need, text.size() * 2));
        used += encodeBase64Lines(piece.get(), n, &text[used]);
        // A short piece means readPiece hit end of file.
        if (n < kPiece) break;
    }
    // Cuts off the room left over when the file shrank after it was measured.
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

// Decodes what it can of `text` into `out` and returns the number of bytes written. After the
// padding has ended a group (ended_), the rest of the input is left unread.
size_t Base64Decoder::decode(const char* text, size_t n, unsigned char* out) {
    unsigned char* start = out;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = in + n;
    while (in < end && !ended_) {
        // Whole groups of four letters at once, the common case between line ends.
        if (count_ == 0 && !padding_) {
            // OR-ing the four bytes checks that all are ASCII, so they index kValues within its
            // 128 entries.
            while (end - in >= 4 && (in[0] | in[1] | in[2] | in[3]) < 128) {
                const int a = kValues[in[0]], b = kValues[in[1]], c = kValues[in[2]], d = kValues[in[3]];
                // Any line end, "=" (-2) or other character (-1) sends this group to put() one
                // character at a time.
                if ((a | b | c | d) < 0) break;
                // "TWFu" gives a=19, b=22, c=5, d=46, so v = 0x4D616E and the bytes are 0x4D,
                // 0x61, 0x6E.
                const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
                out[0] = static_cast<unsigned char>(v >> 16);
                out[1] = static_cast<unsigned char>(v >> 8);
                out[2] = static_cast<unsigned char>(v);
                out += 3;
                in += 4;
            }
            // Stops here so that *in++ never reads past the end.
            if (in == end) break;
        }
        out += put(static_cast<char16_t>(*in++), out);
    }
    return static_cast<size_t>(out - start);
}

int Base64Decoder::pad(unsigned char* out) {
    // The second "=" of "xx==": group_ holds 12 bits, and the top 8 are the byte.
    if (padding_) {  // "xx==": one byte
        ended_ = true;
        out[0] = static_cast<unsigned char>(group_ >> 4);
        return 1;
    }
    if (count_ == 3) {  // "xxx=": two bytes
        ended_ = true;
        // "xxx=": of the 18 bits in group_, bits 17–10 and 9–2 are the two bytes; the low 2 bits
        // are dropped.
        out[0] = static_cast<unsigned char>(group_ >> 10);
        out[1] = static_cast<unsigned char>(group_ >> 2);
        return 2;
    }
    // A first "=" after two letters is only noted; the second "=" ends the group.
    if (count_ == 2) {
        padding_ = true;
        return 0;
    }
    // "=" after zero or one letter of a group cannot be padding.
    badPadding();
}

void Base64Decoder::badPadding() {
    // Reported as an XML-Security transform error, the same kind the rest of the signing code
    // throws.
    throw XSECException(XSECException::TransformError, "Base64 padding where no group can end");
}

}  // namespace veldoran
