/*
 * Converts GUIDs to and from their 36-character hex text with dashes. guidToString writes the
 * braced form in upper case. guidFromString takes either case, with or without braces, and reads
 * each field big-endian. StringFromGUID2, CLSIDFromString and IIDFromString wrap these for UTF-16
 * callers.
 */
#include <cctype>
#include <cstdio>

#include "platform/com/types.h"

namespace morvik::com {

std::string guidToString(REFGUID g) {
    // The braced text is 38 characters, so 40 leaves room for the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool guidFromString(const std::string& text, GUID* out) {
    std::string s = text;
    // Braces are stripped only when both are present around 36 characters; any other length fails
    // the next check.
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36) return false;
    uint8_t bytes[16];
    size_t k = 0;
    for (size_t i = 0; i < 36;) {
        // Dashes must sit at offsets 8, 13, 18 and 23; every other position is part of a hex pair,
        // giving 16 bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
            ++i;
            continue;
        }
        int v = 0;
        for (int j = 0; j < 2; ++j, ++i) {
            char c = s[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        bytes[k++] = static_cast<uint8_t>(v);
    }
    GUID g;
    // Bytes are assembled high first: text starting "01020304-" gives Data1 0x01020304.
    g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    *out = g;
    return true;
}

}  // namespace morvik::com

extern "C" {

int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity) {
    std::string s = morvik::com::guidToString(guid);
    // Needs 39 characters of room (38 plus terminator); the count returned includes the
    // terminator.
    if (!text || capacity < static_cast<int>(s.size()) + 1) return 0;
    for (size_t i = 0; i < s.size(); ++i) text[i] = static_cast<OLECHAR>(s[i]);
    text[s.size()] = 0;
    return static_cast<int>(s.size()) + 1;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out) {
    if (!out) return E_POINTER;
    if (!text) return CO_E_CLASSSTRING;
    std::string s;
    // Copying stops at 40 characters, enough to reject a longer text by size. Any character above
    // ASCII fails at once.
    for (; *text && s.size() < 40; ++text) {
        if (*text > 0x7F) return CO_E_CLASSSTRING;
        s += static_cast<char>(*text);
    }
    // Only the braced form, as the system accepts it.
    if (s.size() != 38 || s.front() != '{' || !morvik::com::guidFromString(s, out)) return CO_E_CLASSSTRING;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* out) {
    HRESULT hr = CLSIDFromString(text, out);
    // Only the syntax failure becomes E_INVALIDARG; E_POINTER for a null out pointer passes
    // through unchanged.
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

}  // extern "C"
