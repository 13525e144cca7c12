// The COM entry points of the library: the class object of the main class,
// the unload question, and registration of the class (registry script 507)
// and of the type library VELDORANCOMLib.
#include <string>

#include "Veldoran11.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/com/registrar.h"
#include "platform/com/typelib.h"
#include "signer/com/com_module.h"
#include "signer/resources/resources.h"

namespace veldoran {

namespace {

std::string ownPath() { return morvik::base::modulePathOf(reinterpret_cast<const void*>(&comModule)); }

// The class's registry hook.
HRESULT updateRegistry(bool doRegister, const std::string& path) {
    const morvik::base::Resource* script = resources().find("REGISTRY", kRegistryScript);
    if (!script) return E_UNEXPECTED;
    return morvik::com::runRegistryScript(std::string(static_cast<const char*>(script->data), script->size),
                                          doRegister, {{"MODULE", path}});
}

// The type library from the library file itself, else from the ".tlb" file
// beside it; `from` is where it was found.
HRESULT loadOwnTypeLib(const std::string& path, ITypeLib** lib, std::string& from) {
    from = path;
    std::u16string wide = morvik::base::utf8ToUtf16(path);
    HRESULT hr = LoadTypeLib(wide.c_str(), lib);
    if (SUCCEEDED(hr)) return hr;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    from = path;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) from.resize(dot);
    from.append(".tlb");
    wide = morvik::base::utf8ToUtf16(from);
    return LoadTypeLib(wide.c_str(), lib);
}

}  // namespace

HRESULT registerServer(const std::string& path) {
    HRESULT hr = updateRegistry(true, path);
    if (FAILED(hr)) return hr;
    ITypeLib* lib = nullptr;
    std::string from;
    hr = loadOwnTypeLib(path, &lib, from);
    if (FAILED(hr)) return hr;
    std::u16string wide = morvik::base::utf8ToUtf16(from);
    // The help directory: the folder the type library was loaded from.
    size_t slash = wide.rfind(u'/');
    std::u16string dir(wide, 0, slash == std::u16string::npos || slash == 0 ? 1 : slash);
    hr = RegisterTypeLib(lib, wide.c_str(), dir.c_str());
    lib->Release();
    return hr;
}

HRESULT unregisterServer(const std::string& path) {
    updateRegistry(false, path);
    ITypeLib* lib = nullptr;
    std::string from;
    if (SUCCEEDED(loadOwnTypeLib(path, &lib, from))) {
        TLIBATTR* attr = nullptr;
        if (SUCCEEDED(lib->GetLibAttr(&attr))) {
            UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
            lib->ReleaseTLibAttr(attr);
        }
        lib->Release();
    }
    return S_OK;
}

}  // namespace veldoran

extern "C" {

VELDORAN_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return veldoran::comModule().getClassObject(clsid, riid, object);
}

VELDORAN_API HRESULT DllCanUnloadNow() { return veldoran::comModule().canUnloadNow(); }

VELDORAN_API HRESULT DllRegisterServer() { return veldoran::registerServer(veldoran::ownPath()); }

VELDORAN_API HRESULT DllUnregisterServer() { return veldoran::unregisterServer(veldoran::ownPath()); }

}  // extern "C"
