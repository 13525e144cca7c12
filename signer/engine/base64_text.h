// Base64 for the enveloping objects, in time linear in its input: the text
// written exactly as the XML security library writes it (76 characters and a
// line feed), and a decoder that takes the text as it comes, a character or a
// block at a time, so that neither side grows a buffer piece by piece or
// holds extra copies.
#pragma once
#include <cstdint>
#include <string>

#include "platform/base/paths.h"

namespace veldoran {

// Every 57 bytes make one line of 76 characters and its line feed; a last,
// shorter line has no line feed.
constexpr size_t kBase64LineBytes = 57;
// The most one enveloping object encloses: at four thirds of this, the signed
// document still fits the result's 32-bit length.
constexpr uint64_t kMaxEnclosedBytes = 1024u * 1024 * 1024;

// The length of the text of `bytes` bytes, line feeds included.
uint64_t base64TextLength(uint64_t bytes);
// Encodes n bytes to out and returns the characters written; n is a
// multiple of 57 unless these are the last bytes.
size_t encodeBase64Lines(const unsigned char* in, size_t n, char* out);
size_t encodeBase64Lines(const unsigned char* in, size_t n, char16_t* out);

// Opens a file to enclose in an object: a regular file of at most
// kMaxEnclosedBytes. Throws FileException otherwise.
morvik::base::RegularFile openEnclosedFile(const std::string& path);

// The base64 text of a file's bytes, read in pieces into one text sized from
// the file's length. Throws FileException when the file cannot be read.
std::u16string base64TextOfFile(const std::string& path);

// Decodes base64 text as it comes. Characters outside the base64 alphabet
// are skipped; the text ends at its padding (whatever follows is ignored),
// and an unfinished group at the end gives no bytes, as the XML security
// library's own decoder does. Padding where no group can end throws.
class Base64Decoder {
public:
    // Takes one character; writes the 0 to 3 bytes it completes to `out`
    // and returns their number.
    int put(char16_t c, unsigned char* out) {
        if (ended_) return 0;
        int value = c < 128 ? kValues[c] : kSkip;
        if (value == kSkip) return 0;
        if (value == kPad) return pad(out);
        if (padding_) badPadding();
        group_ = (group_ << 6) | static_cast<uint32_t>(value);
        if (++count_ < 4) return 0;
        out[0] = static_cast<unsigned char>(group_ >> 16);
        out[1] = static_cast<unsigned char>(group_ >> 8);
        out[2] = static_cast<unsigned char>(group_);
        count_ = 0;
        group_ = 0;
        return 3;
    }
    // Takes n characters of 8-bit text; writes what they complete to `out`
    // (room for n / 4 * 3 + 3 bytes) and returns its length.
    size_t decode(const char* text, size_t n, unsigned char* out);
    // True once the padding has ended the text.
    bool ended() const { return ended_; }

private:
    static constexpr int kSkip = -1;
    static constexpr int kPad = -2;
    static const signed char kValues[128];

    int pad(unsigned char* out);
    [[noreturn]] static void badPadding();

    uint32_t group_ = 0;
    int count_ = 0;
    bool padding_ = false;  // one "=" after two characters, waiting for the second
    bool ended_ = false;
};

}  // namespace veldoran
