// Automation strings: UTF-16 text with a 4-byte byte-length prefix in front
// of the characters and a terminating zero behind them; embedded zeros are kept.
#pragma once
#include <cstdint>

typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;

extern "C" {
BSTR SysAllocString(const OLECHAR* text);
// `length` characters; a null `text` gives a BSTR of that many zero characters.
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
uint32_t SysStringLen(BSTR text);
// The length in bytes, as the prefix holds it.
uint32_t SysStringByteLen(BSTR text);
void SysFreeString(BSTR text);
}
