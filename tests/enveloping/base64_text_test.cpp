// The enveloping objects' base64: written exactly as the XML security
// library writes it, and decoded as the digest reads it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "signer/engine/base64_text.h"
#include "signer/engine/utilities.h"
#include "tests/support/test_home.h"

namespace {

std::string narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(Base64Text, FileTextIsTheSecurityLibrarysTextAtEveryLengthAndPieceBoundary) {
    testsupport::TempDir dir;
    const size_t piece = 57 * 18000;  // the reader's piece
    for (size_t length : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(56), size_t(57), size_t(58), size_t(114),
                          size_t(115), piece - 1, piece, piece + 1, 2 * piece + 7}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
        testsupport::writeFile(dir.file("in.bin"), bytes);
        std::string text = narrow(veldoran::base64TextOfFile(dir.file("in.bin")));
        // The library's own text, in whole lines of 57 bytes at a time, which
        // it writes no differently from one call over everything.
        std::string expected;
        for (size_t at = 0; at < length; at += 57 * 100) expected += veldoran::base64FromBytes(bytes.substr(at, 57 * 100));
        EXPECT_EQ(text, expected);
    }
    EXPECT_THROW(veldoran::base64TextOfFile(dir.file("missing.bin")), veldoran::FileException);
}

// Decodes the whole text; "throws" when the decoder refused it.
std::string decodeAll(const std::u16string& text) {
    veldoran::Base64Decoder decoder;
    std::string bytes;
    try {
        for (char16_t c : text) {
            unsigned char out[3];
            int n = decoder.put(c, out);
            bytes.append(reinterpret_cast<char*>(out), static_cast<size_t>(n));
        }
    } catch (...) {
        return "throws";
    }
    return bytes;
}

// Decodes 8-bit text in two calls, the first over `split` characters.
std::string decodeInPieces(const std::string& text, size_t split) {
    veldoran::Base64Decoder decoder;
    std::string bytes(text.size() / 4 * 3 + 6, '\0');
    try {
        auto* out = reinterpret_cast<unsigned char*>(&bytes[0]);
        size_t n = decoder.decode(text.data(), split, out);
        n += decoder.decode(text.data() + split, text.size() - split, out + n);
        bytes.resize(n);
    } catch (...) {
        return "throws";
    }
    return bytes;
}

TEST(Base64Text, DecoderSkipsWhatIsNotBase64AndEndsAtThePadding) {
    struct Case {
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {u"YWJj", "abc"},
        {u" YW\r\nJj\t", "abc"},              // white space anywhere
        {u"Y*W\u20acJj", "abc"},               // characters outside the alphabet, also beyond ASCII
        {u"YWI=", "ab"},
        {u"YQ==", "a"},
        {u"YQ = =", "a"},
        {u"AAAA", std::string(3, '\0')},
        {u"//7+", "\xff\xfe\xfe"},
        {u"YQ==YWJj", "a"},                    // nothing after the padding counts
        {u"YWJjZ", "abc"},                     // an unfinished group gives nothing
        {u"YWJjZA=", "abc"},
        {u"=YWJj", "throws"},                  // padding where no group can end
        {u"YWJj====", "throws"},
        {u"Y=", "throws"},
        {u"YW=Jj", "throws"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeAll(c.text), c.bytes) << narrow(c.text);
        // The block decoder of 8-bit text, in two pieces split anywhere.
        std::string text;
        for (char16_t ch : c.text) text += static_cast<char>(ch < 128 ? ch : 0x80);
        for (size_t split = 0; split <= text.size(); ++split)
            EXPECT_EQ(decodeInPieces(text, split), c.bytes) << narrow(c.text) << " split at " << split;
    }
}

TEST(Base64Text, BlockDecoderGivesBackEveryLengthWhateverThePieces) {
    for (size_t length : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(57), size_t(58), size_t(1000)}) {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
        const std::string text = veldoran::base64FromBytes(bytes);
        for (size_t split : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(76), size_t(77), text.size()}) {
            if (split <= text.size()) {
                EXPECT_EQ(decodeInPieces(text, split), bytes) << length << " split at " << split;
            }
        }
    }
}

}  // namespace
