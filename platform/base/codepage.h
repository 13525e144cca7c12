// The process's "ANSI code page": one fixed single-byte table in which all
// 256 byte values map to a character and back, so that bytes carried one per
// character (serialised XML, thumbprints) survive every crossing.
#pragma once
#include <string>
#include <string_view>

namespace morvik::base {

// 1250 (the default) or 1252, from $MORVIK_ANSI_CODEPAGE, read once.
int ansiCodePage();

// Each byte becomes one UTF-16 character.
std::u16string ansiToUtf16(std::string_view ansi);
// Characters outside the code page become defaultChar.
std::string utf16ToAnsi(std::u16string_view text, char defaultChar = '?');

// UTF-8 both ways; invalid UTF-8 sequences become U+FFFD, lone surrogates '?'.
std::string utf16ToUtf8(std::u16string_view text);
std::u16string utf8ToUtf16(std::string_view utf8);

}  // namespace morvik::base
