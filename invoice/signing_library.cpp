#include "invoice/signing_library.h"

namespace ruvel14 {

HRESULT activateSigningLibrary(morvik::com::Ptr<IVeldoran>& library) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(VELDORAN_PROGID, &clsid);
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IVeldoran, reinterpret_cast<void**>(library.out()));
    if (FAILED(hr)) return hr;
    return library.get() ? S_OK : E_NOINTERFACE;
}

}  // namespace ruvel14
