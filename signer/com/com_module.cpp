/*
 * Holds the process's COM module and one type-information holder per dual interface, each built as
 * a function-local static on its first call. termComModule ends the module and then releases every
 * holder. DllGetResource hands out the library's embedded resources by type and id.
 */
#include "signer/com/com_module.h"

#include <cstring>

#include "Veldoran11.h"
#include "signer/com/xcrypto_sign.h"
#include "signer/resources/resources.h"

namespace veldoran {

morvik::com::Module& comModule() {
    // The one creatable class; the value objects are made only by its methods.
    static morvik::com::Module module({{&CLSID_Veldoran, &CXCryptoSign::create}});
    return module;
}

void termComModule() {
    comModule().term();
    for (const IID* iid : {&IID_IVeldoran, &IID_IProp, &IID_ICertInfo, &IID_IResult, &IID_ITSInfo, &IID_ITSProp})
        typeInfoOf(*iid).release();
}

morvik::com::TypeInfoHolder& typeInfoOf(REFIID iid) {
    static morvik::com::TypeInfoHolder holders[] = {
        {LIBID_VELDORANCOMLib, IID_IVeldoran, 1, 0}, {LIBID_VELDORANCOMLib, IID_IProp, 1, 0},
        {LIBID_VELDORANCOMLib, IID_ICertInfo, 1, 0}, {LIBID_VELDORANCOMLib, IID_IResult, 1, 0},
        {LIBID_VELDORANCOMLib, IID_ITSInfo, 1, 0},   {LIBID_VELDORANCOMLib, IID_ITSProp, 1, 0},
    };
    static const IID* order[] = {&IID_IVeldoran, &IID_IProp, &IID_ICertInfo, &IID_IResult, &IID_ITSInfo, &IID_ITSProp};
    // A linear search by IID returns the holder at the same position, so order and holders must
    // list the six interfaces in the same sequence.
    for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i)
        if (*order[i] == iid) return holders[i];
    // An IID that is not in the list falls back to the IVeldoran holder and does not fail.
    return holders[0];
}

}  // namespace veldoran

// The library's resources as the platform's type-library loader reads them.
extern "C" VELDORAN_API HRESULT DllGetResource(const char* type, int id, const void** data, size_t* size) {
    if (!type || !data || !size) return E_POINTER;
    const morvik::base::Resource* r = veldoran::resources().find(type, id);
    if (!r) return E_INVALIDARG;
    *data = r->data;
    *size = r->size;
    return S_OK;
}
