// The library's COM module: the lock count every live object holds, the
// class map (filled by the main class), and the type information that the
// IDispatch implementations of the value objects share.
#pragma once
#include "VeldoranCOM.h"
#include "platform/com/object.h"
#include "platform/com/typelib.h"

namespace veldoran {

morvik::com::Module& comModule();

// One holder per dual interface, loaded from the registered VELDORANCOMLib.
morvik::com::TypeInfoHolder& typeInfoOf(REFIID iid);

}  // namespace veldoran
