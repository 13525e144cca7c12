// An in-process server whose start-up fails: COM must not activate it and
// must unload it again.
#include "platform/com/interfaces.h"
#include "tests/com/toy.h"

#define TOY_EXPORT extern "C" __attribute__((visibility("default")))

TOY_EXPORT HRESULT DllStartup() { return TOY_E_STARTUP; }

TOY_EXPORT HRESULT DllGetClassObject(REFCLSID, REFIID, void** object) {
    if (object) *object = nullptr;
    return E_UNEXPECTED;  // never reached: the start-up failed
}

TOY_EXPORT HRESULT DllCanUnloadNow() { return S_OK; }
