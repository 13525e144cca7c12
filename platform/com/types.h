// The basic types of the COM layer with the layout COM gives them on both
// targets: result codes, identifiers, the Automation integer and bool types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/com/bstr.h"

// Gives the COM layer COM's own type sizes through fixed-width typedefs, so the sizes do not
// depend on the platform's int widths. Macros and constants build and test result codes, where the
// sign bit alone marks failure. GUID keeps COM's 16-byte layout, which a static_assert checks, and
// is compared field by field. IID and CLSID are the same type under other names. Conversions
// between a GUID and its braced text are declared in two forms: UTF-16 for the C entry points and
// ASCII for the layer's own code.
typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t BOOL;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
typedef DWORD LCID;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef int16_t VARIANT_BOOL;
typedef uint16_t VARTYPE;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

// True is -1, all bits set, not 1, so truth must be tested as nonzero rather than compared with 1.
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// Only the sign bit decides: S_FALSE (1) counts as success, and 0x80004005 read as int32 is
// negative, so it counts as failure.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Severity goes into bit 31, facility into bits 16 and up, and the code into the low bits:
// severity 1, facility 7, code 5 gives 0x80070005, which is E_ACCESSDENIED.
#define MAKE_HRESULT_CODE(sev, fac, code) \
    ((HRESULT)(((uint32_t)(sev) << 31) | ((uint32_t)(fac) << 16) | ((uint32_t)(code))))
// Zero and negative values pass through unchanged. A positive system error keeps its low 16 bits
// under 0x8007: 5 becomes 0x80070005 and 87 (0x57) becomes 0x80070057, which is E_INVALIDARG.
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? (HRESULT)(x) : (HRESULT)(((uint32_t)(x)&0xFFFF) | 0x80070000u))

// Result codes, with COM's values.
constexpr HRESULT S_OK = 0;
// Succeeds under SUCCEEDED, so code that needs S_OK exactly must compare with S_OK.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = (HRESULT)0x80004001u;
constexpr HRESULT E_NOINTERFACE = (HRESULT)0x80004002u;
constexpr HRESULT E_POINTER = (HRESULT)0x80004003u;
constexpr HRESULT E_ABORT = (HRESULT)0x80004004u;
constexpr HRESULT E_FAIL = (HRESULT)0x80004005u;
constexpr HRESULT E_UNEXPECTED = (HRESULT)0x8000FFFFu;
constexpr HRESULT E_ACCESSDENIED = (HRESULT)0x80070005u;
constexpr HRESULT E_HANDLE = (HRESULT)0x80070006u;
constexpr HRESULT E_OUTOFMEMORY = (HRESULT)0x8007000Eu;
constexpr HRESULT E_INVALIDARG = (HRESULT)0x80070057u;
constexpr HRESULT CLASS_E_NOAGGREGATION = (HRESULT)0x80040110u;
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = (HRESULT)0x80040111u;
constexpr HRESULT REGDB_E_READREGDB = (HRESULT)0x80040150u;
constexpr HRESULT REGDB_E_WRITEREGDB = (HRESULT)0x80040151u;
constexpr HRESULT REGDB_E_KEYMISSING = (HRESULT)0x80040152u;
constexpr HRESULT REGDB_E_INVALIDVALUE = (HRESULT)0x80040153u;
constexpr HRESULT REGDB_E_CLASSNOTREG = (HRESULT)0x80040154u;
constexpr HRESULT CO_E_NOTINITIALIZED = (HRESULT)0x800401F0u;
constexpr HRESULT CO_E_CLASSSTRING = (HRESULT)0x800401F3u;
constexpr HRESULT CO_E_DLLNOTFOUND = (HRESULT)0x800401F8u;
constexpr HRESULT CO_E_ERRORINDLL = (HRESULT)0x800401F9u;
constexpr HRESULT RPC_E_CHANGED_MODE = (HRESULT)0x80010106u;
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = (HRESULT)0x80020001u;
constexpr HRESULT DISP_E_MEMBERNOTFOUND = (HRESULT)0x80020003u;
constexpr HRESULT DISP_E_PARAMNOTFOUND = (HRESULT)0x80020004u;
constexpr HRESULT DISP_E_TYPEMISMATCH = (HRESULT)0x80020005u;
constexpr HRESULT DISP_E_UNKNOWNNAME = (HRESULT)0x80020006u;
constexpr HRESULT DISP_E_NONAMEDARGS = (HRESULT)0x80020007u;
constexpr HRESULT DISP_E_BADVARTYPE = (HRESULT)0x80020008u;
constexpr HRESULT DISP_E_EXCEPTION = (HRESULT)0x80020009u;
constexpr HRESULT DISP_E_OVERFLOW = (HRESULT)0x8002000Au;
constexpr HRESULT DISP_E_BADINDEX = (HRESULT)0x8002000Bu;
constexpr HRESULT DISP_E_BADPARAMCOUNT = (HRESULT)0x8002000Eu;
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = (HRESULT)0x8002000Fu;
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = (HRESULT)0x8002802Bu;
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = (HRESULT)0x8002801Du;
constexpr HRESULT TYPE_E_INVALIDSTATE = (HRESULT)0x80028029u;
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = (HRESULT)0x80029C4Au;
constexpr HRESULT TYPE_E_REGISTRYACCESS = (HRESULT)0x8002801Cu;
constexpr HRESULT SELFREG_E_TYPELIB = (HRESULT)0x80040200u;
constexpr HRESULT SELFREG_E_CLASS = (HRESULT)0x80040201u;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// Stops the build if padding or alignment would change the 16-byte, 4-aligned layout that GUIDs
// are passed with.
static_assert(sizeof(GUID) == 16 && alignof(GUID) == 4, "GUID layout");

// Compares the three integer fields and then Data4 as 8 raw bytes, so two GUIDs are equal only
// when all 16 bytes match.
inline bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::char_traits<char>::compare(reinterpret_cast<const char*>(a.Data4),
                                           reinterpret_cast<const char*>(b.Data4), 8) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

// All zero; DispatchImpl accepts only this as the riid of GetIDsOfNames and Invoke.
constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

extern "C" {
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" into `text` (room for 39
// characters); the number of characters written with the zero, 0 when too small.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity);
// The braced text form back; CO_E_CLASSSTRING for anything else.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out);
// Takes the same braced form as CLSIDFromString, since an IID is the same GUID type.
HRESULT IIDFromString(LPCOLESTR text, IID* out);
}

namespace morvik::com {
// The braced text form in ASCII, upper-case hex digits.
std::string guidToString(REFGUID guid);
// Braced (or bare) text form, case-insensitive; false for anything else.
bool guidFromString(const std::string& text, GUID* out);
}  // namespace morvik::com
