// VARIANT, DISPPARAMS and EXCEPINFO with COM's layout, and the conversions
// that scripts rely on when they pass arguments through IDispatch.
#pragma once
#include "platform/com/types.h"

struct IUnknown;
struct IDispatch;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_UI1 = 17,
    VT_INT = 22,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        int64_t llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        INT intVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SHORT* piVal;
        LONG* plVal;
        INT* pintVal;
        VARIANT_BOOL* pboolVal;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal;
        void* byref;
        struct {
            void* pvRecord;
            void* pRecInfo;
        } record;
    };
};
typedef VARIANT VARIANTARG;

struct DISPPARAMS {
    VARIANTARG* rgvarg;  // arguments in reverse order
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    HRESULT scode;
};

#if defined(__i386__)
static_assert(sizeof(VARIANT) == 16, "VARIANT size");
static_assert(sizeof(DISPPARAMS) == 16, "DISPPARAMS size");
static_assert(sizeof(EXCEPINFO) == 32, "EXCEPINFO size");
static_assert(offsetof(EXCEPINFO, scode) == 28, "EXCEPINFO.scode");
#elif defined(__x86_64__)
static_assert(sizeof(VARIANT) == 24, "VARIANT size");
static_assert(sizeof(DISPPARAMS) == 24, "DISPPARAMS size");
static_assert(sizeof(EXCEPINFO) == 64, "EXCEPINFO size");
static_assert(offsetof(EXCEPINFO, scode) == 56, "EXCEPINFO.scode");
#endif
static_assert(offsetof(VARIANT, lVal) == 8, "VARIANT value offset");

// Flags of VariantChangeType.
constexpr WORD VARIANT_NOVALUEPROP = 0x1;
constexpr WORD VARIANT_ALPHABOOL = 0x2;

extern "C" {
void VariantInit(VARIANTARG* v);
// Frees what the variant owns (a BSTR, an interface reference) and leaves it
// VT_EMPTY. A by-reference variant owns nothing.
HRESULT VariantClear(VARIANTARG* v);
// Clears dest, then copies src into it: a new BSTR, one more interface reference.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src);
// Like VariantCopy, but a by-reference source gives its value.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src);
// Converts src to type vt (VT_EMPTY, VT_I2, VT_I4, VT_INT, VT_BOOL, VT_BSTR,
// VT_DISPATCH, VT_UNKNOWN); a by-reference source is read through. dest may be src.
// DISP_E_TYPEMISMATCH for a text that is no number or an impossible pair,
// DISP_E_OVERFLOW for a number out of range, DISP_E_BADVARTYPE for a type not handled.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, WORD flags, VARTYPE vt);
}
