// The component's COM classes: the creatable main object, the caller's
// properties object and the call's result object.
#pragma once
#include "Ruvel14COM.h"
#include "platform/com/object.h"
#include "platform/com/typelib.h"

namespace ruvel14 {

morvik::com::Module& comModule();
// One holder per dual interface, loaded from the registered RUVEL14Lib.
morvik::com::TypeInfoHolder& typeInfoOf(REFIID iid);
// Drops the cached type information (at shut-down).
void releaseTypeInfo();

// Creates an empty properties or result object, with one reference.
HRESULT createProp(IRuvel14Prop** out);
HRESULT createResult(IRuvel14Result** out);

// Hands the signed document to the result: a result object of ours takes
// `xml` over as it stands (no second copy of a large text), any other is
// given a copy. `xml` is null afterwards or still the caller's to free.
void takeXml(IRuvel14Result* result, BSTR& xml);

// The creator of the one class in the object map (aggregation allowed).
HRESULT createRuvel14(IUnknown* outer, REFIID riid, void** object);

}  // namespace ruvel14
