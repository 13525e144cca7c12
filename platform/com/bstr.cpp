/*
 * Each BSTR lives in one malloc block: a 4-byte byte count, the UTF-16 characters, then a zero
 * character. Callers get a pointer just past the count, which SysStringByteLen reads back and
 * SysFreeString frees from.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>

extern "C" {

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
    // Keeps the byte count within the 32-bit prefix, with room left for the prefix and the
    // terminator.
    if (length > (UINT32_MAX - 8) / sizeof(OLECHAR)) return nullptr;
    size_t bytes = length * sizeof(OLECHAR);
    char* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    // The prefix counts bytes, not characters: three characters give a prefix of 6 in a 12-byte
    // block.
    uint32_t prefix = static_cast<uint32_t>(bytes);
    std::memcpy(block, &prefix, sizeof prefix);
    BSTR s = reinterpret_cast<BSTR>(block + sizeof(uint32_t));
    if (text) std::memcpy(s, text, bytes);
    else std::memset(s, 0, bytes);
    s[length] = 0;
    return s;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    uint32_t n = 0;
    while (text[n]) ++n;
    return SysAllocStringLen(text, n);
}

uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

uint32_t SysStringByteLen(BSTR text) {
    if (!text) return 0;
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<char*>(text) - sizeof(uint32_t), sizeof prefix);
    return prefix;
}

void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

}  // extern "C"
