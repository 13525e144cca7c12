// Text, encoding and file helpers shared by the operations and the COM layer.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/com/bstr.h"

namespace veldoran {

// ANSI text (length in bytes, or -1 up to its NUL) to a new BSTR; null for null.
// With an explicit length the last converted character is dropped, so 21
// bytes of a thumbprint give a 20-character BSTR.
BSTR ansiToBstr(const char* text, int length);
// A BSTR to a new[] ANSI text (NUL-terminated); null for null.
char* bstrToAnsi(BSTR text);
// UTF-16 text (length in characters, negative: up to its NUL) to new[] UTF-8.
char* wideToUtf8(const OLECHAR* text, int length);

// Every backslash becomes "/", in place.
void toForwardSlashes(std::string& text);
void toForwardSlashes(char* text);
// The text after the first ":"; a name without ":" whole.
std::string textAfterFirstColon(const std::string& name);
// The text after the last "."; a name without "." whole.
std::string fileExtension(const std::string& name);
// Sum of the sizes of the files in "a;b;" (a text after the last ";" is
// ignored), in 64 bits and saturating; -1 when one cannot be opened or is
// not a regular file. The names are record text (see fileSystemName).
int64_t totalFileSize(const std::string& list, int32_t outputType = 0);
// Always true here: the modern retrieval is the only one.
bool isNt5OrLater();

// Base64 as the XML security library writes it: a line feed after every 76
// characters. Decoding skips characters outside the alphabet; a "=" at the
// start of a group throws the library's crypto exception.
std::string base64FromBytes(const std::string& bytes);
std::string bytesFromBase64(const std::string& text);
// Base64 as OpenSSL writes it: every line of at most 64 characters ends in a
// line feed. The library's certificate and RSA signature texts have this form.
std::string base64InLinesOf64(const unsigned char* bytes, size_t length);

// SHA-1 of a file, read in pieces of 1,024,000 bytes, or of the text after
// "XML:". A file name is record text (see fileSystemName). A file that
// cannot be read throws FileException.
std::string digestFileSha1(const char* input, int32_t outputType = 0);

// Each byte as two lowercase hex digits and a blank.
std::string hexByteText(const std::string& bytes);
// "XML:" text, or a name whose extension is exactly "xml".
bool isXmlInput(const char* input);
// Directory of the running program, with its final "/".
std::string moduleDirectory();

// A file that cannot be opened, read or written, with the system's error code.
struct FileException : std::runtime_error {
    FileException(const std::string& what, int code) : std::runtime_error(what), errorCode(code) {}
    int errorCode;
};

}  // namespace veldoran
