/*
 * Helpers for using the signing library over COM: activation by ProgID, a check that a UTF-16 file
 * name converts to UTF-8 exactly, and a rewrite of relative names the library would otherwise
 * misread.
 */
#include "invoice/signing_library.h"

namespace ruvel14 {

HRESULT activateSigningLibrary(morvik::com::Ptr<IVeldoran>& library) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(VELDORAN_PROGID, &clsid);
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IVeldoran, reinterpret_cast<void**>(library.out()));
    if (FAILED(hr)) return hr;
    // A successful HRESULT that delivered no object is still reported as E_NOINTERFACE.
    return library.get() ? S_OK : E_NOINTERFACE;
}

const char16_t kNameNotExact[] =
    u"The file name cannot be handed on exactly: it holds an unpaired surrogate, which no file name can carry";

bool nameIsExact(const std::u16string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        // A high surrogate followed by a low one is a valid pair and is skipped as one character;
        // any other surrogate is unpaired.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) return false;
    }
    return true;
}

std::u16string libraryFileName(const std::u16string& name) {
    // A scheme, or "XML:", stands before the first slash.
    const size_t colon = name.find(u':');
    // Example: "XML:a.xml" becomes "./XML:a.xml"; "a/b:c" stays, its colon being after a slash,
    // and "/x:y" stays because it is absolute.
    if (!name.empty() && name[0] != u'/' && colon != std::u16string::npos && colon < name.find(u'/'))
        return u"./" + name;
    return name;
}

}  // namespace ruvel14
