/*
 * Defines the COM module, with one creatable class, and the properties and result objects, whose
 * fields and accessors are generated from property lists through type-dispatching macros. The main
 * object's two operations create a result, set its status to kRunning, return it to the caller,
 * and then pass it with the caller's properties to a road function. Three type-information holders
 * are shared by all objects and released together at shut-down. takeXml lets a road move its
 * document into one of these result objects without a copy.
 */
#include "invoice/objects.h"

#include <cstring>
#include <mutex>
#include <string>

#include "invoice/result_codes.h"
#include "invoice/signing_road.h"
#include "invoice/verification_road.h"

namespace ruvel14 {

// A function-local static, built on first use, such as InitInstance's call. Its object map pairs
// CLSID_Ruvel14COM with createRuvel14.
morvik::com::Module& comModule() {
    static morvik::com::Module m({{&CLSID_Ruvel14COM, &createRuvel14}});
    return m;
}

namespace {

// Static objects shared by every instance; typeInfoOf and releaseTypeInfo reach them by IID.
morvik::com::TypeInfoHolder mainInfo(LIBID_RUVEL14Lib, IID_IRuvel14, 1, 0);
morvik::com::TypeInfoHolder propInfo(LIBID_RUVEL14Lib, IID_IRuvel14Prop, 1, 0);
morvik::com::TypeInfoHolder resultInfo(LIBID_RUVEL14Lib, IID_IRuvel14Result, 1, 0);

// A copy that ends at the first NUL, as every text property keeps it.
BSTR copyText(BSTR s) {
    // A null string stays null.
    if (!s) return nullptr;
    uint32_t n = 0, len = SysStringLen(s);
    while (n < len && s[n] != 0) ++n;
    return SysAllocStringLen(s, n);
}

// cert_Hash is a thumbprint of 20 bytes in 20 characters: a zero byte is
// part of it, so the copy keeps the whole length.
BSTR copyWhole(BSTR s) { return s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr; }

// Chooses by the stringized property name: only cert_Hash is copied whole, and every other text is
// cut at its first NUL.
BSTR copyFor(const char* name, BSTR s) {
    return std::strcmp(name, "cert_Hash") == 0 ? copyWhole(s) : copyText(s);
}

// Member storage and accessors of one property, by its COM type.
#define RUVEL14_MEMBER_LONG(name) LONG name##_ = 0;
#define RUVEL14_MEMBER_SHORT(name) SHORT name##_ = 0;
#define RUVEL14_MEMBER_BSTR(name) BSTR name##_ = nullptr;
// A VARIANT_BOOL property is stored as a plain bool and converted in its accessors.
#define RUVEL14_MEMBER_VARIANT_BOOL(name) bool name##_ = false;
// The type token selects the macro, e.g. RUVEL14_MEMBER(BSTR, foo, 3) becomes "BSTR foo_ =
// nullptr;". The id is not used by these macros.
#define RUVEL14_MEMBER(type, name, id) RUVEL14_MEMBER_##type(name)

#define RUVEL14_FREE_LONG(name)
#define RUVEL14_FREE_SHORT(name)
#define RUVEL14_FREE_VARIANT_BOOL(name)
// Only BSTR fields own memory, so the destructor frees just those.
#define RUVEL14_FREE_BSTR(name) SysFreeString(name##_);
#define RUVEL14_FREE(type, name, id) RUVEL14_FREE_##type(name)

// The objects are registered free-threaded: a client may share one between
// threads, so every member is read and written under the object's own lock.
#define RUVEL14_LOCKED std::lock_guard<morvik::com::CriticalSection> guard(criticalSection())

// Numbers are copied straight in and out under the lock; a null out pointer gives E_POINTER before
// the lock is taken.
#define RUVEL14_PLAIN_ACCESSORS(type, name)                                      \
    HRESULT STDMETHODCALLTYPE get_##name(type* pVal) override {                 \
        if (!pVal) return E_POINTER;                                            \
        RUVEL14_LOCKED;                                                         \
        *pVal = name##_;                                                        \
        return S_OK;                                                            \
    }                                                                           \
    HRESULT STDMETHODCALLTYPE put_##name(type newVal) override {                \
        RUVEL14_LOCKED;                                                         \
        name##_ = newVal;                                                       \
        return S_OK;                                                            \
    }
#define RUVEL14_ACCESSORS_LONG(name) RUVEL14_PLAIN_ACCESSORS(LONG, name)
#define RUVEL14_ACCESSORS_SHORT(name) RUVEL14_PLAIN_ACCESSORS(SHORT, name)
// Only VARIANT_TRUE (-1) is stored as true; any other value, including 1, is stored as false.
#define RUVEL14_ACCESSORS_VARIANT_BOOL(name)                                     \
    HRESULT STDMETHODCALLTYPE get_##name(VARIANT_BOOL* pVal) override {         \
        if (!pVal) return E_POINTER;                                            \
        RUVEL14_LOCKED;                                                         \
        *pVal = name##_ ? VARIANT_TRUE : VARIANT_FALSE;                         \
        return S_OK;                                                            \
    }                                                                           \
    HRESULT STDMETHODCALLTYPE put_##name(VARIANT_BOOL newVal) override {        \
        RUVEL14_LOCKED;                                                         \
        name##_ = newVal == VARIANT_TRUE;                                       \
        return S_OK;                                                            \
    }
// get_ hands back a new copy that the caller frees. put_ makes its copy before taking the lock, so
// the allocation happens outside the lock, then frees the old value. Putting null stores null.
#define RUVEL14_ACCESSORS_BSTR(name)                                             \
    HRESULT STDMETHODCALLTYPE get_##name(BSTR* pVal) override {                 \
        if (!pVal) return E_POINTER;                                            \
        RUVEL14_LOCKED;                                                         \
        *pVal = copyFor(#name, name##_);                                        \
        return S_OK;                                                            \
    }                                                                           \
    HRESULT STDMETHODCALLTYPE put_##name(BSTR newVal) override {                \
        BSTR copy = copyFor(#name, newVal);                                     \
        RUVEL14_LOCKED;                                                         \
        SysFreeString(name##_);                                                 \
        name##_ = copy;                                                         \
        return S_OK;                                                            \
    }
#define RUVEL14_ACCESSORS(type, name, id) RUVEL14_ACCESSORS_##type(name)

class CRuvel14PropCOM : public morvik::com::ObjectRoot, public morvik::com::DispatchImpl<IRuvel14Prop> {
public:
    CRuvel14PropCOM() : ObjectRoot(comModule()), DispatchImpl(propInfo) {}
    ~CRuvel14PropCOM() override { RUVEL14_PROP_PROPERTIES(RUVEL14_FREE) }
    RUVEL14_PROP_PROPERTIES(RUVEL14_ACCESSORS)
    MORVIK_COM_INTERFACES(CRuvel14PropCOM, MORVIK_COM_ENTRY(CRuvel14PropCOM, IRuvel14Prop),
                          MORVIK_COM_ENTRY_VIA(CRuvel14PropCOM, IDispatch, IRuvel14Prop))
private:
    // Generated from the same list as the accessors, so every accessor has a field of its own.
    RUVEL14_PROP_PROPERTIES(RUVEL14_MEMBER)
};

class CRuvel14ResultCOM : public morvik::com::ObjectRoot, public morvik::com::DispatchImpl<IRuvel14Result> {
public:
    CRuvel14ResultCOM() : ObjectRoot(comModule()), DispatchImpl(resultInfo) {}
    ~CRuvel14ResultCOM() override { RUVEL14_RESULT_PROPERTIES(RUVEL14_FREE) }
    RUVEL14_RESULT_PROPERTIES(RUVEL14_ACCESSORS)
    MORVIK_COM_INTERFACES(CRuvel14ResultCOM, MORVIK_COM_ENTRY(CRuvel14ResultCOM, IRuvel14Result),
                          MORVIK_COM_ENTRY_VIA(CRuvel14ResultCOM, IDispatch, IRuvel14Result))
    // Takes `text` over, which holds no NUL (what a put would keep).
    void adoptXml(BSTR text) {
        // Bypasses copyFor: the string given is kept as is, without a copy.
        RUVEL14_LOCKED;
        SysFreeString(xml_);
        xml_ = text;
    }

private:
    RUVEL14_RESULT_PROPERTIES(RUVEL14_MEMBER)
};

class CRuvel14COM : public morvik::com::ObjectRoot, public morvik::com::DispatchImpl<IRuvel14> {
public:
    CRuvel14COM() : ObjectRoot(comModule()), DispatchImpl(mainInfo) {}

    // Both operations share runRoad and differ only in the road function they pass in.
    HRESULT STDMETHODCALLTYPE Preveri(IRuvel14Prop* pProp, IRuvel14Result** ppResult) override {
        return runRoad(pProp, ppResult, runVerificationRoad);
    }
    HRESULT STDMETHODCALLTYPE Podpisi(IRuvel14Prop* pProp, IRuvel14Result** ppResult) override {
        return runRoad(pProp, ppResult, runSigningRoad);
    }
    HRESULT STDMETHODCALLTYPE KreirajLastnostiObjekt(IRuvel14Prop** ppProp) override {
        // Rejects a null out pointer before any object is created.
        if (!ppProp) return E_POINTER;
        return createProp(ppProp);
    }

    MORVIK_COM_INTERFACES(CRuvel14COM, MORVIK_COM_ENTRY(CRuvel14COM, IRuvel14),
                          MORVIK_COM_ENTRY_VIA(CRuvel14COM, IDispatch, IRuvel14))

private:
    // The result object is handed out before the road runs, so the caller
    // holds it however the road ends.
    static HRESULT runRoad(IRuvel14Prop* pProp, IRuvel14Result** ppResult,
                           HRESULT (*road)(IRuvel14Prop*, IRuvel14Result*)) {
        // On this early return *ppResult is left untouched.
        if (!pProp || !ppResult) return E_POINTER;
        *ppResult = nullptr;
        IRuvel14Result* result = nullptr;
        // If creation fails, *ppResult is still null and no reference is owed.
        HRESULT hr = createResult(&result);
        if (FAILED(hr)) return hr;
        *ppResult = result;
        // A road that fails with an HRESULT leaves the status at kRunning (777); otherwise its
        // HRESULT is passed back unchanged.
        result->put_napaka(kRunning);
        return road(pProp, result);
    }
};

}  // namespace

// IID_IRuvel14 and any IID not listed here fall through to mainInfo.
morvik::com::TypeInfoHolder& typeInfoOf(REFIID iid) {
    if (iid == IID_IRuvel14Prop) return propInfo;
    if (iid == IID_IRuvel14Result) return resultInfo;
    return mainInfo;
}

void releaseTypeInfo() {
    mainInfo.release();
    propInfo.release();
    resultInfo.release();
}

// Each creates a new object with one reference, which the caller owns.
HRESULT createProp(IRuvel14Prop** out) { return morvik::com::createObjectAs<CRuvel14PropCOM>(out); }
HRESULT createResult(IRuvel14Result** out) { return morvik::com::createObjectAs<CRuvel14ResultCOM>(out); }

void takeXml(IRuvel14Result* result, BSTR& xml) {
    // dynamic_cast tells this component's result objects apart from any other IRuvel14Result
    // implementation, which can only be given a copy.
    auto* ours = dynamic_cast<CRuvel14ResultCOM*>(result);
    const uint32_t length = SysStringLen(xml);
    // put_xml would cut text at an embedded NUL, e.g. "a\0b" is stored as "a". Text like that goes
    // through put_xml, so an adopted string always matches what a put would store. A null xml has
    // length 0 and is adopted as null.
    if (!ours || std::char_traits<char16_t>::find(xml, length, u'\0')) {
        result->put_xml(xml);
        return;
    }
    ours->adoptXml(xml);
    // The string now belongs to the result, so the caller's reference is cleared; a later
    // SysFreeString on it does nothing.
    xml = nullptr;
}

// Passes outer on, so the object can be aggregated.
HRESULT createRuvel14(IUnknown* outer, REFIID riid, void** object) {
    return morvik::com::createObject<CRuvel14COM>(outer, riid, object);
}

}  // namespace ruvel14
