// Activation: a thread joins COM with CoInitializeEx; a class is found by
// ProgID or CLSID in the classes root, its registered in-process server
// library is loaded (absolute paths only), started, and asked for the class
// object. Libraries are unloaded again when they say they may be.
#pragma once
#include <string>

#include "platform/com/interfaces.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;
constexpr DWORD INFINITE = 0xFFFFFFFF;

// The entry points of an in-process server library.
extern "C" {
typedef HRESULT (*DllGetClassObjectFunction)(REFCLSID clsid, REFIID riid, void** object);
typedef HRESULT (*DllCanUnloadNowFunction)();
typedef HRESULT (*DllRegisterServerFunction)();
// The library's start-up, called once after loading and before any other
// entry; optional. A failure unloads the library again.
typedef HRESULT (*DllStartupFunction)();
}
constexpr const char* kDllStartupEntry = "DllStartup";

extern "C" {
// S_OK the first time on a thread, S_FALSE again; RPC_E_CHANGED_MODE when
// the thread joined with the other model.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();
// ProgID\CLSID, else the ProgID named by ProgID\CurVer; CO_E_CLASSSTRING when
// neither leads to a class.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);
// Unloads every loaded server library whose DllCanUnloadNow has answered
// S_OK for at least `unloadDelay` milliseconds, with no activation of it
// since: the first call that finds it unused starts the wait, a later one
// unloads it. INFINITE waits the default ten minutes; 0 unloads at once,
// for a caller that knows no thread still runs the library's code. The
// process's last CoUninitialize unloads every library at once.
void CoFreeUnusedLibrariesEx(DWORD unloadDelay, DWORD reserved);
// CoFreeUnusedLibrariesEx(INFINITE, 0).
void CoFreeUnusedLibraries();
}

namespace morvik::com {
// Loads the library at `path` (made absolute), runs its start-up and then
// DllRegisterServer or DllUnregisterServer, as regsvr32 does.
HRESULT callRegistrationEntry(const std::string& path, bool doRegister, std::string* why = nullptr);
}  // namespace morvik::com
