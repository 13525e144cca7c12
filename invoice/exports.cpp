// The component's COM entry points.
#include <string>

#include "invoice/application.h"
#include "invoice/objects.h"
#include "invoice/resources.h"
#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/com/registrar.h"

// extern "C" keeps the entry-point names unmangled, and default visibility keeps them exported
// even when the library is built with hidden symbols, so the platform can look them up by name.
#define RUVEL14_API extern "C" __attribute__((visibility("default")))

namespace {

// Asks for the file that contains comModule, which is this library's own path. An empty result
// makes DllRegisterServer fail with SELFREG_E_CLASS.
std::string ownPath() { return morvik::base::modulePathOf(reinterpret_cast<const void*>(&ruvel14::comModule)); }

std::string registryScript() {
    const morvik::base::Resource* r = ruvel14::resources().find("REGISTRY", ruvel14::kRegistryScript);
    // When the script is missing, an empty script is run.
    return r ? std::string(r->bytes()) : std::string();
}

}  // namespace

// Called by activation before DllGetClassObject.
RUVEL14_API HRESULT DllStartup() { return ruvel14::startUp() ? S_OK : E_FAIL; }

RUVEL14_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Only one CLSID is served here.
    if (clsid != CLSID_Ruvel14COM) return CLASS_E_CLASSNOTAVAILABLE;
    // startUp is called again so activation still works on a path that skipped DllStartup; after
    // the first call it only reports the state.
    if (!ruvel14::startUp()) return E_UNEXPECTED;
    return ruvel14::comModule().getClassObject(clsid, riid, object);
}

RUVEL14_API HRESULT DllCanUnloadNow() { return ruvel14::comModule().canUnloadNow(); }

// Resources are looked up by type and id, e.g. type "SCHEMAS" with id 202. An unknown pair gives
// E_INVALIDARG.
RUVEL14_API HRESULT DllGetResource(const char* type, int id, const void** data, size_t* size) {
    if (!type || !data || !size) return E_POINTER;
    const morvik::base::Resource* r = ruvel14::resources().find(type, id);
    if (!r) return E_INVALIDARG;
    *data = r->data;
    *size = r->size;
    return S_OK;
}

RUVEL14_API HRESULT DllRegisterServer() {
    std::string path = ownPath();
    if (path.empty()) return SELFREG_E_CLASS;
    // The script is run with "MODULE" bound to this library's path.
    HRESULT hr = morvik::com::runRegistryScript(registryScript(), true, {{"MODULE", path}});
    if (FAILED(hr)) return hr;
    std::u16string wide = morvik::base::utf8ToUtf16(path);
    ITypeLib* lib = nullptr;
    hr = LoadTypeLib(wide.c_str(), &lib);
    if (FAILED(hr)) return SELFREG_E_TYPELIB;
    // Keeps everything before the last '/', e.g. "/opt/x/lib.so" gives "/opt/x". With no '/',
    // rfind returns npos and the whole path is kept.
    std::u16string dir = wide.substr(0, wide.rfind(u'/'));
    hr = RegisterTypeLib(lib, wide.c_str(), dir.c_str());
    lib->Release();
    return FAILED(hr) ? SELFREG_E_TYPELIB : S_OK;
}

RUVEL14_API HRESULT DllUnregisterServer() {
    HRESULT hr = morvik::com::runRegistryScript(registryScript(), false, {{"MODULE", ownPath()}});
    // The type library is unregistered even if the script failed. A script failure takes
    // precedence in the result, and TYPE_E_LIBNOTREGISTERED counts as success, so unregistering
    // twice still succeeds.
    HRESULT tl = UnRegisterTypeLib(LIBID_RUVEL14Lib, 1, 0, 0, SYS_THIS);
    if (FAILED(hr)) return hr;
    return FAILED(tl) && tl != TYPE_E_LIBNOTREGISTERED ? tl : S_OK;
}
