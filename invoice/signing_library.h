// The signing library, reached as any COM client reaches it: activated by
// its ProgID, a new object for each step that needs one.
#pragma once
#include "VeldoranCOM.h"
#include "platform/com/holders.h"

namespace ruvel14 {

// The activation's HRESULT on failure; on success `library` holds the object.
HRESULT activateSigningLibrary(morvik::com::Ptr<IVeldoran>& library);

}  // namespace ruvel14
