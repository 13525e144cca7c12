/*
 * Implements the VARIANT functions for a fixed set of types: empty, null, the integer kinds, bool,
 * text, interface pointers, error and HRESULT. A plain variant owns its BSTR and holds a reference
 * on its interface pointer; a by-reference variant owns nothing, so clearing it frees nothing.
 * Copies and conversions first flatten a by-reference source one level through dereference, which
 * takes no references. VariantChangeType turns numbers, bools and text into an int64 through
 * toInteger and then range-checks the value for the target type. On failure the destination is
 * left untouched.
 */
#include "platform/com/variant.h"

#include <cstring>
#include <limits>
#include <string>

#include "platform/com/interfaces.h"

namespace {

// VT_BYREF values are not listed, so callers mask the flag off or dereference first.
bool isHandledType(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_INT: case VT_UI1: case VT_BOOL:
    case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: case VT_ERROR: case VT_HRESULT:
        return true;
    default:
        return false;
    }
}

// The value behind a by-reference variant as a plain one (no new references).
bool dereference(const VARIANT* src, VARIANT* plain) {
    // Zeroed so that union bytes the target type does not fill read as zero or null.
    std::memset(plain, 0, sizeof *plain);
    if (!(src->vt & VT_BYREF)) {
        *plain = *src;
        return true;
    }
    VARTYPE base = src->vt & VT_TYPEMASK;
    // A null reference pointer is refused before anything is read through it.
    if (!src->byref) return false;
    plain->vt = base;
    switch (base) {
    case VT_I2: plain->iVal = *src->piVal; return true;
    case VT_I4: plain->lVal = *src->plVal; return true;
    case VT_INT: plain->intVal = *src->pintVal; return true;
    case VT_UI1: plain->bVal = *static_cast<BYTE*>(src->byref); return true;
    case VT_BOOL: plain->boolVal = *src->pboolVal; return true;
    case VT_BSTR: plain->bstrVal = *src->pbstrVal; return true;
    case VT_DISPATCH: plain->pdispVal = *src->ppdispVal; return true;
    case VT_UNKNOWN: plain->punkVal = *src->ppunkVal; return true;
    case VT_VARIANT:
        // One level, as callers pass it: a variant referring to another
        // by-reference variant (itself, say) would be followed for ever.
        if (src->pvarVal->vt == (VT_BYREF | VT_VARIANT)) return false;
        return dereference(src->pvarVal, plain);
    default: return false;
    }
}

// Allows spaces or tabs around the number, one sign and at least one digit: " -42 " gives -42,
// while "4 2", "-" and "" give DISP_E_TYPEMISMATCH.
HRESULT parseInteger(BSTR text, int64_t* out) {
    uint32_t n = SysStringLen(text);
    uint32_t i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == n || text[i] < '0' || text[i] > '9') return DISP_E_TYPEMISMATCH;
    int64_t v = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // 2^40 is far above any 32-bit target yet keeps v * 10 well inside int64; callers do the
        // real range check, so "99999" passes here and fails later as VT_I2.
        if (v > (int64_t(1) << 40)) return DISP_E_OVERFLOW;
    }
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i != n) return DISP_E_TYPEMISMATCH;
    *out = negative ? -v : v;
    return S_OK;
}

// Folds only ASCII A–Z in the text, so `word` must be lower case: "TRUE" matches "true".
bool equalsIgnoringCase(BSTR text, const char* word) {
    uint32_t n = SysStringLen(text);
    if (n != std::strlen(word)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        char16_t c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
}

// Bool becomes -1 or 0, matching VARIANT_TRUE. Text is tested for true/false before being parsed
// as a number. Null, error, HRESULT and interface pointers are a type mismatch.
HRESULT toInteger(const VARIANT& v, int64_t* out, bool forBool) {
    switch (v.vt) {
    case VT_EMPTY: *out = 0; return S_OK;
    case VT_I2: *out = v.iVal; return S_OK;
    case VT_I4: *out = v.lVal; return S_OK;
    case VT_INT: *out = v.intVal; return S_OK;
    case VT_UI1: *out = v.bVal; return S_OK;
    case VT_BOOL: *out = v.boolVal ? -1 : 0; return S_OK;
    case VT_BSTR:
        if (equalsIgnoringCase(v.bstrVal, "true")) { *out = -1; return S_OK; }
        if (equalsIgnoringCase(v.bstrVal, "false")) { *out = 0; return S_OK; }
        return parseInteger(v.bstrVal, out);
    default: return DISP_E_TYPEMISMATCH;
    }
}

// Widens each byte on its own, so it suits only ASCII such as digits and True/False.
BSTR asciiBstr(const std::string& s) {
    std::u16string w(s.begin(), s.end());
    return SysAllocStringLen(w.data(), static_cast<uint32_t>(w.size()));
}

}  // namespace

extern "C" {

// Zeroing the whole variant leaves every pointer member null.
void VariantInit(VARIANTARG* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

// A by-reference variant is only reset. An unknown type returns an error with `v` unchanged; R4
// and R8 are cleared although no other function here handles them.
HRESULT VariantClear(VARIANTARG* v) {
    if (!v) return E_INVALIDARG;
    if (!(v->vt & VT_BYREF)) {
        switch (v->vt) {
        case VT_BSTR: SysFreeString(v->bstrVal); break;
        case VT_DISPATCH: if (v->pdispVal) v->pdispVal->Release(); break;
        case VT_UNKNOWN: if (v->punkVal) v->punkVal->Release(); break;
        default:
            if (!isHandledType(v->vt & VT_TYPEMASK) && v->vt != VT_R4 && v->vt != VT_R8) return DISP_E_BADVARTYPE;
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
    if (!dest || !src) return E_INVALIDARG;
    // Without this return, clearing dest would free the source's own text or reference.
    if (dest == src) return S_OK;
    // Starts as a shallow copy; the switch then duplicates the text or adds a reference, and a
    // by-reference copy shares the same target pointer.
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        switch (src->vt) {
        case VT_BSTR:
            if (src->bstrVal) {
                copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
                if (!copy.bstrVal) return E_OUTOFMEMORY;
            }
            break;
        case VT_DISPATCH: if (src->pdispVal) src->pdispVal->AddRef(); break;
        case VT_UNKNOWN: if (src->punkVal) src->punkVal->AddRef(); break;
        default: break;
        }
    }
    // dest is cleared only after the copy exists, so a failed allocation leaves dest as it was.
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *dest = copy;
    return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
    if (!dest || !src) return E_INVALIDARG;
    VARIANT plain;
    if (!dereference(src, &plain)) return DISP_E_BADVARTYPE;
    // `plain` borrows from src's target, so the copy is made before src, here also dest, is
    // overwritten.
    if (dest == src) {
        VARIANT copy;
        VariantInit(&copy);
        HRESULT hr = VariantCopy(&copy, &plain);
        if (FAILED(hr)) return hr;
        *dest = copy;  // a by-reference variant owned nothing
        return S_OK;
    }
    return VariantCopy(dest, &plain);
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, WORD flags, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    VARIANT in;
    if (!dereference(src, &in) || !isHandledType(in.vt)) return DISP_E_BADVARTYPE;
    VARIANT out;
    VariantInit(&out);
    out.vt = vt;
    int64_t n = 0;
    HRESULT hr = S_OK;
    switch (vt) {
    case VT_EMPTY:
        break;
    case VT_I2:
        hr = toInteger(in, &n, false);
        // "70000" parses to 70000, which is above 32767, so the result is DISP_E_OVERFLOW.
        if (SUCCEEDED(hr) && (n < INT16_MIN || n > INT16_MAX)) hr = DISP_E_OVERFLOW;
        out.iVal = static_cast<SHORT>(n);
        break;
    case VT_I4:
    case VT_INT:
        hr = toInteger(in, &n, false);
        // VT_INT takes the same int32 path and is stored through lVal.
        if (SUCCEEDED(hr) && (n < INT32_MIN || n > INT32_MAX)) hr = DISP_E_OVERFLOW;
        out.lVal = static_cast<LONG>(n);
        break;
    case VT_BOOL:
        // Any nonzero value becomes VARIANT_TRUE: "2" gives true, "false" gives false.
        hr = toInteger(in, &n, true);
        out.boolVal = n ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_BSTR:
        if (in.vt == VT_BSTR) {
            // A NULL text stays NULL: members tell it from an empty one.
            if (!in.bstrVal) break;
            out.bstrVal = SysAllocStringLen(in.bstrVal, SysStringLen(in.bstrVal));
        } else if (in.vt == VT_BOOL && (flags & VARIANT_ALPHABOOL)) {
            out.bstrVal = asciiBstr(in.boolVal ? "True" : "False");
        } else {
            hr = toInteger(in, &n, false);
            // Empty turns into empty text, not "0".
            if (SUCCEEDED(hr)) out.bstrVal = asciiBstr(in.vt == VT_EMPTY ? std::string() : std::to_string(n));
        }
        if (SUCCEEDED(hr) && !out.bstrVal) hr = E_OUTOFMEMORY;
        break;
    case VT_DISPATCH:
        if (in.vt == VT_DISPATCH) {
            out.pdispVal = in.pdispVal;
            if (out.pdispVal) out.pdispVal->AddRef();
        } else if (in.vt == VT_UNKNOWN) {
            // A null unknown gives a null dispatch; otherwise the object must answer for
            // IDispatch, and the reference that QueryInterface returns belongs to the result.
            if (in.punkVal && FAILED(in.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out.pdispVal))))
                hr = DISP_E_TYPEMISMATCH;
        } else {
            hr = DISP_E_TYPEMISMATCH;
        }
        break;
    case VT_UNKNOWN:
        // The pointer is reused as IUnknown directly, with no QueryInterface.
        if (in.vt == VT_DISPATCH || in.vt == VT_UNKNOWN) {
            out.punkVal = in.punkVal;
            if (out.punkVal) out.punkVal->AddRef();
        } else {
            hr = DISP_E_TYPEMISMATCH;
        }
        break;
    default:
        return DISP_E_BADVARTYPE;
    }
    // Nothing has been written to dest yet, so a failed conversion leaves it as it was.
    if (FAILED(hr)) {
        out.vt = VT_EMPTY;
        return hr;
    }
    // `in` was taken from src before this point and `out` holds its own text or reference, so
    // clearing dest is sound even when it is src; a by-reference dest is overwritten without
    // freeing its target.
    if (dest == src || !(dest->vt & VT_BYREF)) VariantClear(dest);
    *dest = out;
    return S_OK;
}

}  // extern "C"
