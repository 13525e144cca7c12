#include "platform/com/activation.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/codepage.h"
#include "platform/base/file_status.h"
#include "platform/com/library_file.h"
#include "platform/com/registry.h"

namespace {

struct ThreadState {
    int count = 0;
    DWORD model = 0;
};
thread_local ThreadState threadState;
std::atomic<int> processInits{0};

// A server library this process loaded. `pins` counts the activations
// between finding the library and its class factory's own lock holding it:
// in that window its lock count is 0, so DllCanUnloadNow alone would let it go.
// `idle` says since when the library has said it may be unloaded with no
// activation since.
struct LoadedLibrary {
    void* handle = nullptr;
    int pins = 0;
    bool idle = false;
    std::chrono::steady_clock::time_point idleSince;
};

// How long a library must stay unused before CoFreeUnusedLibraries unloads
// it. An object's last Release still runs the library's code for a few
// instructions after its module lock is gone, and nothing outside the
// library can see when that thread has left; once the library has said it
// may go, only such a thread can still be in its code (any new use starts
// with an activation, which restarts the wait), so waiting this long lets it out.
constexpr std::chrono::minutes kDefaultUnloadDelay{10};
// The server libraries this process loaded, by their real path.
struct LoadedLibraries {
    std::mutex lock;
    std::map<std::string, LoadedLibrary> libraries;
};
LoadedLibraries& loaded() {
    static LoadedLibraries* l = new LoadedLibraries;  // outlives every static destructor
    return *l;
}

HRESULT registryFailure(LONG rc) { return rc == morvik::com::ERROR_FILE_NOT_FOUND ? REGDB_E_CLASSNOTREG : REGDB_E_READREGDB; }

// Loads and starts the library once; the handle stays in the table. With
// `pinned` set the library is pinned for the caller, who unpins it once
// the library holds itself (or no longer runs its code).
HRESULT loadServer(const std::string& path, void** handle, std::string* why, std::string* pinned = nullptr) {
    if (path.empty() || path[0] != '/') {
        if (why) *why = "not an absolute path: " + path;
        return CO_E_DLLNOTFOUND;
    }
    char real[PATH_MAX];
    morvik::base::FileStatus st;
    if (!realpath(path.c_str(), real) || !morvik::base::fileStatus(real, st) || !S_ISREG(st.mode)) {
        if (why) *why = "no such library: " + path;
        return CO_E_DLLNOTFOUND;
    }
    LoadedLibraries& l = loaded();
    std::lock_guard<std::mutex> guard(l.lock);
    auto it = l.libraries.find(real);
    if (it != l.libraries.end()) {
        *handle = it->second.handle;
        if (pinned) {
            ++it->second.pins;
            it->second.idle = false;
            *pinned = real;
        }
        return S_OK;
    }
    if (!morvik::com::isWholeSharedObject(real, why)) return CO_E_ERRORINDLL;
    // Opened by the name it was registered under, so that the library sees
    // that name as its own (a link that an upgrade repoints stays the name).
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        if (why) *why = dlerror();
        return CO_E_ERRORINDLL;
    }
    if (auto startup = reinterpret_cast<DllStartupFunction>(dlsym(h, kDllStartupEntry))) {
        HRESULT hr = startup();
        if (FAILED(hr)) {
            if (why) *why = "the library's start-up failed";
            dlclose(h);
            return hr;
        }
    }
    LoadedLibrary& entry = l.libraries[real];
    entry.handle = h;
    if (pinned) {
        ++entry.pins;
        *pinned = real;
    }
    *handle = h;
    return S_OK;
}

void unpinServer(const std::string& real) {
    LoadedLibraries& l = loaded();
    std::lock_guard<std::mutex> guard(l.lock);
    auto it = l.libraries.find(real);
    if (it != l.libraries.end() && it->second.pins > 0) --it->second.pins;
}

// Unpins the library when the activation step that pinned it ends.
struct Pin {
    std::string real;
    ~Pin() {
        if (!real.empty()) unpinServer(real);
    }
};

// The class object, with the server pinned in `pin` until the caller lets it go.
HRESULT getClassObject(REFCLSID clsid, DWORD context, REFIID riid, void** object, Pin& pin) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (threadState.count == 0) return CO_E_NOTINITIALIZED;
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    std::string path;
    {
        std::unique_ptr<morvik::com::Registry> r;
        if (morvik::com::Registry::open(r) != morvik::com::ERROR_SUCCESS) return REGDB_E_READREGDB;
        // A class key without its server is as unregistered as none.
        std::string key = "HKCR\\CLSID\\" + morvik::com::guidToString(clsid);
        LONG rc = r->getString(key + "\\InprocServer32", "", path);
        if (rc != morvik::com::ERROR_SUCCESS) return registryFailure(rc);
    }
    void* handle = nullptr;
    HRESULT hr = loadServer(path, &handle, nullptr, &pin.real);
    if (FAILED(hr)) return hr;
    auto get = reinterpret_cast<DllGetClassObjectFunction>(dlsym(handle, "DllGetClassObject"));
    if (!get) return CO_E_ERRORINDLL;
    return get(clsid, riid, object);
}

}  // namespace

extern "C" {

HRESULT CoInitializeEx(void*, DWORD coinit) {
    DWORD model = coinit & COINIT_APARTMENTTHREADED;
    ThreadState& t = threadState;
    if (t.count > 0 && t.model != model) return RPC_E_CHANGED_MODE;
    t.model = model;
    if (t.count++ > 0) return S_FALSE;
    ++processInits;
    return S_OK;
}

void CoUninitialize() {
    ThreadState& t = threadState;
    if (t.count == 0) return;
    // The last thread to leave takes every library with it.
    if (--t.count == 0 && --processInits == 0) CoFreeUnusedLibrariesEx(0, 0);
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (!progId || !clsid) return E_INVALIDARG;
    std::u16string wide(progId);
    std::string name = morvik::base::utf16ToUtf8(wide);
    if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
    std::unique_ptr<morvik::com::Registry> r;
    if (morvik::com::Registry::open(r) != morvik::com::ERROR_SUCCESS) return REGDB_E_READREGDB;
    // A version-independent ProgID may lead through CurVer; a few steps at most.
    for (int step = 0; step < 4; ++step) {
        std::string key = "HKCR\\" + name;
        std::string text;
        LONG rc = r->getString(key + "\\CLSID", "", text);
        if (rc == morvik::com::ERROR_SUCCESS)
            return morvik::com::guidFromString(text, clsid) && text.front() == '{' ? S_OK : CO_E_CLASSSTRING;
        if (rc != morvik::com::ERROR_FILE_NOT_FOUND) return REGDB_E_READREGDB;
        rc = r->getString(key + "\\CurVer", "", text);
        if (rc != morvik::com::ERROR_SUCCESS && rc != morvik::com::ERROR_FILE_NOT_FOUND) return REGDB_E_READREGDB;
        if (rc != morvik::com::ERROR_SUCCESS || text.empty() || text.find('\\') != std::string::npos) break;
        name = text;
    }
    return CO_E_CLASSSTRING;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** object) {
    // The class object returned holds the module itself from here on.
    Pin pin;
    return getClassObject(clsid, context, riid, object, pin);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    // Pinned until the factory's release has run: when creation failed, that
    // release drops the module's last lock while its code still runs.
    Pin pin;
    HRESULT hr = getClassObject(clsid, context, IID_IClassFactory, reinterpret_cast<void**>(&factory), pin);
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, riid, object);
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries() { CoFreeUnusedLibrariesEx(INFINITE, 0); }

void CoFreeUnusedLibrariesEx(DWORD unloadDelay, DWORD) {
    using Clock = std::chrono::steady_clock;
    const Clock::duration delay = unloadDelay == INFINITE ? Clock::duration(kDefaultUnloadDelay)
                                                          : Clock::duration(std::chrono::milliseconds(unloadDelay));
    const Clock::time_point now = Clock::now();
    LoadedLibraries& l = loaded();
    std::lock_guard<std::mutex> guard(l.lock);
    for (auto it = l.libraries.begin(); it != l.libraries.end();) {
        LoadedLibrary& library = it->second;
        auto canUnload = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(library.handle, "DllCanUnloadNow"));
        if (library.pins > 0 || !canUnload || canUnload() != S_OK) {
            library.idle = false;
            ++it;
            continue;
        }
        if (!library.idle) {
            library.idle = true;
            library.idleSince = now;
        }
        if (now - library.idleSince < delay) {
            ++it;
            continue;
        }
        dlclose(library.handle);
        it = l.libraries.erase(it);
    }
}

}  // extern "C"

namespace morvik::com {

HRESULT callRegistrationEntry(const std::string& path, bool doRegister, std::string* why) {
    // A relative name is made absolute against the current folder, links
    // kept: the library records the name it was registered by.
    std::string absolute = path;
    if (!absolute.empty() && absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            if (why) *why = "no such library: " + path;
            return CO_E_DLLNOTFOUND;
        }
        absolute = std::string(cwd) + "/" + path;
    }
    void* handle = nullptr;
    Pin pin;
    HRESULT hr = loadServer(absolute, &handle, why, &pin.real);
    if (FAILED(hr)) return hr;
    const char* entry = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
    auto call = reinterpret_cast<DllRegisterServerFunction>(dlsym(handle, entry));
    if (!call) {
        if (why) *why = std::string("the library has no ") + entry;
        return CO_E_ERRORINDLL;
    }
    hr = call();
    if (FAILED(hr) && why) *why = std::string(entry) + " failed";
    return hr;
}

}  // namespace morvik::com
