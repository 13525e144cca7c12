// The library's COM module: the lock count every live object holds, the
// class map (filled by the main class), and the type information that the
// IDispatch implementations of the value objects share.
#pragma once
#include <string>

#include "VeldoranCOM.h"
#include "platform/com/object.h"
#include "platform/com/typelib.h"

namespace veldoran {

morvik::com::Module& comModule();
// Releases the cached class factory and the loaded type information.
void termComModule();

// Registration of the class and the type library for the library file at
// `path` (DllRegisterServer and DllUnregisterServer; the latter never fails).
HRESULT registerServer(const std::string& path);
HRESULT unregisterServer(const std::string& path);

// One holder per dual interface, loaded from the registered VELDORANCOMLib.
morvik::com::TypeInfoHolder& typeInfoOf(REFIID iid);

}  // namespace veldoran
