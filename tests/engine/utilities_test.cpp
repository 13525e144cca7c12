/*
 * Exercises the engine's text, file and encoding helpers: conversions between narrow text, BSTR
 * and UTF-8; splitting file names; telling inline XML from a file name; summing the sizes of a
 * ';'-terminated file list; Base64 in two line layouts; SHA-1 of inline text or of files; hex
 * formatting; and finding the program's directory. File cases run in a temporary directory and
 * include sparse files over 2 GB, FIFOs, a device and names in two encodings. Together they check
 * 64-bit sums, reads that never block, and how the names are converted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <xsec/enc/XSECCryptoException.hpp>

#include "Veldoran11.h"
#include "signer/engine/utilities.h"
#include "tests/support/deadline.h"
#include "tests/support/test_home.h"

using namespace veldoran;

TEST(Utilities, AnsiToBstr) {
    // A length of -1 converts up to the terminator. A null source gives a null BSTR.
    BSTR abc = ansiToBstr("abc", -1);
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(SysStringLen(abc), 3u);
    EXPECT_EQ(std::u16string(abc), u"abc");
    SysFreeString(abc);
    EXPECT_EQ(ansiToBstr(nullptr, -1), nullptr);

    // A thumbprint with zero bytes, passed as 21 bytes, keeps all 20.
    char thumb[21];
    // Byte values i*13 start with 0 and run through the whole byte range. Passing 21, the count
    // with the terminator, gives 20 characters, so embedded zeros do not end the string.
    for (int i = 0; i < 20; ++i) thumb[i] = static_cast<char>(i * 13);  // starts with 0
    thumb[20] = 0;
    BSTR t = ansiToBstr(thumb, 21);
    ASSERT_EQ(SysStringLen(t), 20u);
    // bstrToAnsi returns an array allocated with new[], which the caller frees with delete[].
    char* back = bstrToAnsi(t);
    EXPECT_EQ(std::memcmp(back, thumb, 20), 0);  // every byte survives the code page
    delete[] back;
    SysFreeString(t);
}

TEST(Utilities, BstrToAnsiAndUtf8) {
    BSTR empty = SysAllocString(u"");
    // An empty BSTR gives an empty string, not null. Only a null BSTR gives null.
    char* e = bstrToAnsi(empty);
    EXPECT_STREQ(e, "");
    delete[] e;
    SysFreeString(empty);
    EXPECT_EQ(bstrToAnsi(nullptr), nullptr);

    // U+010C becomes the two UTF-8 bytes C4 8C. A count of 3 converts only the first three code
    // units.
    char* u = wideToUtf8(u"\u010Cas", -1);
    EXPECT_STREQ(u, "\xC4\x8C" "as");
    delete[] u;
    char* part = wideToUtf8(u"abcdef", 3);
    EXPECT_STREQ(part, "abc");
    delete[] part;
    EXPECT_EQ(wideToUtf8(nullptr, -1), nullptr);
}

TEST(Utilities, FileNameHelpers) {
    // fileExtension returns the text after the last dot, or the whole name when there is no dot.
    // Dots in directories count too, giving "old\readme". textAfterFirstColon returns the whole
    // text when there is no colon, otherwise everything after the first one, so "x:" gives an
    // empty string.
    struct Case { const char* in; const char* extension; const char* afterColon; } cases[] = {
        {"archive.tar.gz", "gz", "archive.tar.gz"},
        {"README", "README", "README"},
        {"name.", "", "name."},
        {"C:\\dir.old\\readme", "old\\readme", "\\dir.old\\readme"},
        {"file:///x", "file:///x", "///x"},
        {"x:", "x:", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileExtension(c.in), c.extension) << c.in;
        EXPECT_EQ(textAfterFirstColon(c.in), c.afterColon) << c.in;
    }
    std::string path = "C:\\a\\b.txt";
    toForwardSlashes(path);
    EXPECT_EQ(path, "C:/a/b.txt");
}

TEST(Utilities, IsXmlInput) {
    // Inline input needs the upper-case "XML:" prefix. A file name counts only when its extension
    // is exactly "xml". Because a name with no dot is its own extension, the bare name "xml" also
    // counts, while "doc.XML" does not.
    struct Case { const char* in; bool xml; } cases[] = {
        {"XML:<a/>", true}, {"XML:", true}, {"c:\\in\\doc.xml", true}, {"/in/doc.xml", true},
        {"doc.XML", false}, {"doc.xsd", false}, {"xml:<a/>", false}, {"xml", true},
    };
    for (const Case& c : cases) EXPECT_EQ(isXmlInput(c.in), c.xml) << c.in;
}

// Each name must end in ';', and text after the last ';' is ignored. One missing file, directory
// or FIFO makes the whole result -1, even after a sum over 2 GB.
TEST(Utilities, TotalFileSize) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("a"), std::string(10, 'a'));
    testsupport::writeFile(dir.file("b"), std::string(32, 'b'));
    // Sparse files: their sizes without their bytes.
    for (const char* big : {"1.5G", "3G"}) {
        testsupport::writeFile(dir.file(big), "");
        // 3LL<<30 is 3 GiB and 3LL<<29 is 1.5 GiB. Truncating an empty file gives that size
        // without writing the bytes.
        ASSERT_EQ(truncate(dir.file(big).c_str(), big[0] == '3' ? 3LL << 30 : 3LL << 29), 0);
    }
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string list;
        int64_t size;
    } cases[] = {
        {"two files", "{d}/a;{d}/b;", 42},
        {"no ';', no file", "{d}/a", 0},
        {"a text after the last ';' is no file", "{d}/a;{d}/b", 10},
        {"a missing file", "{d}/a;{d}/missing;", -1},
        {"a directory counts as missing", "{d}/a;{d};", -1},
        {"a FIFO counts as missing, without waiting for a writer", "{d}/fifo;{d}/a;", -1},
        {"one file over 2 GB", "{d}/3G;", 3LL << 30},
        {"a sum over 2 GB", "{d}/1.5G;{d}/1.5G;{d}/a;", (3LL << 30) + 10},
        {"a sum over 2 GB, then a missing file", "{d}/3G;{d}/missing;", -1},
    };
    for (const Case& c : cases) {
        std::string list = c.list;
        // Every {d} placeholder becomes the temporary directory's path before the list is summed.
        for (size_t at; (at = list.find("{d}")) != std::string::npos;) list.replace(at, 3, dir.path());
        EXPECT_EQ(totalFileSize(list), c.size) << c.what;
    }
    // Names as records carry them: the ANSI code page, or UTF-8 when the caller says so.
    testsupport::writeFile(dir.file("ra\xC4\x8Dun"), std::string(7, 'c'));
    // With no flag, names are read in the ANSI code page, where the single byte E8 names the file
    // written with the UTF-8 bytes C4 8D. With OT_UTF8_FILE_NAMES, only the UTF-8 spelling finds
    // it, and the E8 spelling gives -1.
    EXPECT_EQ(totalFileSize(dir.file("ra\xE8un") + ";", 0), 7);
    EXPECT_EQ(totalFileSize(dir.file("ra\xC4\x8Dun") + ";", OT_UTF8_FILE_NAMES), 7);
    // The digest of the file opened by its code-page name equals the digest of its seven 'c' bytes
    // given inline.
    EXPECT_EQ(digestFileSha1(dir.file("ra\xE8un").c_str(), 0), digestFileSha1("XML:ccccccc", 0));
    EXPECT_EQ(totalFileSize(dir.file("ra\xE8un") + ";", OT_UTF8_FILE_NAMES), -1);
}

TEST(Utilities, Base64) {
    // A line feed follows each full 76-character line, even at the end: 57 bytes give 76
    // characters plus one line feed. 58 bytes give 20 groups, so 76, a line feed, then the last
    // "YQ==", 81 in all.
    struct Case { size_t bytes; size_t length; bool lineFeedAt76; } cases[] = {
        {0, 0, false}, {1, 4, false}, {57, 77, true}, {58, 81, true},
    };
    for (const Case& c : cases) {
        std::string in(c.bytes, '\x5A');
        std::string out = base64FromBytes(in);
        EXPECT_EQ(out.size(), c.length) << c.bytes;
        if (c.lineFeedAt76) {
            EXPECT_EQ(out[76], '\n');
        }
        EXPECT_EQ(out.find('\n', 77), std::string::npos) << "only one line break";
        EXPECT_EQ(bytesFromBase64(out), in);
    }
    EXPECT_EQ(base64FromBytes("a"), "YQ==");
    EXPECT_EQ(base64FromBytes(std::string(58, 'a')).substr(77), "YQ==");
    // The decoder skips blanks and line feeds, even inside a four-character group.
    EXPECT_EQ(bytesFromBase64("YW Jj\nZA=="), "abcd");  // blanks and line feeds inside groups
    EXPECT_EQ(bytesFromBase64("YWJjZA"), "abc");        // an unfinished group is dropped
    // Padding before any data makes the decoder throw the security library's exception.
    EXPECT_THROW(bytesFromBase64("=abc"), XSECCryptoException);
}

// The form of the certificate and RSA signature texts the security library
// writes, judged by what openssl writes: lines of 64 characters, each ending
// in a line feed, the last one too.
TEST(Utilities, Base64InLinesOf64IsWhatOpensslWrites) {
    testsupport::TempDir dir;
    // 48 bytes fill exactly one 64-character line and 96 fill two, so 47, 49 and 97 check the
    // short and spilling last lines, each ending in a line feed.
    for (size_t length : {1, 2, 47, 48, 49, 96, 97, 256, 1000}) {
        SCOPED_TRACE(length);
        std::string bytes;
        for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
        testsupport::writeFile(dir.file("in"), bytes);
        std::string output;
        ASSERT_EQ(testsupport::runCommand("openssl base64 -in '" + dir.file("in") + "' -out '" + dir.file("out") + "'",
                                          &output),
                  0)
            << output;
        EXPECT_EQ(base64InLinesOf64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                  testsupport::readFile(dir.file("out")));
    }
}

TEST(Utilities, Sha1OfTextAndFiles) {
    auto hex = [](const std::string& d) { return hexByteText(d); };
    // These are the standard SHA-1 digests of the empty input and of "abc", written as lower-case
    // hex with a space after each byte.
    EXPECT_EQ(hex(digestFileSha1("XML:", 0)), "da 39 a3 ee 5e 6b 4b 0d 32 55 bf ef 95 60 18 90 af d8 07 09 ");
    EXPECT_EQ(hex(digestFileSha1("XML:abc", 0)), "a9 99 3e 36 47 06 81 6a ba 3e 25 71 78 50 c2 6c 9c d0 d8 9d ");

    // A file larger than one piece hashes like the same bytes given as text.
    testsupport::TempDir dir;
    // Two full pieces of 1024000 bytes plus 17, so the reads cross piece boundaries and end in a
    // short piece. The file of exactly one piece checks the boundary case.
    std::string big(1024000 * 2 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    testsupport::writeFile(dir.file("big"), big);
    EXPECT_EQ(digestFileSha1(dir.file("big").c_str(), 0), digestFileSha1(("XML:" + big).c_str(), 0));
    testsupport::writeFile(dir.file("piece"), big.substr(0, 1024000));
    EXPECT_EQ(digestFileSha1(dir.file("piece").c_str(), 0), digestFileSha1(("XML:" + big.substr(0, 1024000)).c_str(), 0));

    // Without the prefix in upper case, the text is a file name, and a name that cannot be opened
    // throws FileException.
    EXPECT_THROW(digestFileSha1("xml:abc"), FileException);  // lower case names a file
    EXPECT_THROW(digestFileSha1(dir.file("missing").c_str()), FileException);
    // Neither waits for a writer on a FIFO nor reads a device without end.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const std::string& name : {dir.file("fifo"), std::string("/dev/zero")}) {
        // Opening a FIFO for reading would wait for a writer, and /dev/zero never ends. Each call
        // must throw FileException within 60 seconds.
        testsupport::returnsWithin(std::chrono::seconds(60), [&] {
            EXPECT_THROW(digestFileSha1(name.c_str()), FileException) << name;
        });
    }
}

TEST(Utilities, HexByteText) {
    // Two lower-case hex digits and a space per byte, so 20 bytes give 60 characters and no bytes
    // give an empty string.
    EXPECT_EQ(hexByteText(std::string("\x00\x0A\xFF", 3)), "00 0a ff ");
    EXPECT_EQ(hexByteText(""), "");
    EXPECT_EQ(hexByteText(std::string(20, '\x01')).size(), 60u);
}

TEST(Utilities, ModuleDirectoryIsTheProgramsDirectory) {
    std::string dir = moduleDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // The directory ends in '/' and holds the running test executable, so joining a file name onto
    // it needs no separator.
    EXPECT_EQ(access((dir + "engine_foundation_test").c_str(), X_OK), 0) << dir;
}
