// The toy in-process server's interface, as its clients see it.
#pragma once
#include "platform/com/interfaces.h"

constexpr GUID LIBID_ToyLib = {0x7BFE822C, 0x4D3D, 0x4473, {0x8F, 0xC8, 0x90, 0x0B, 0x7C, 0xE2, 0xF5, 0x21}};
constexpr CLSID CLSID_Toy = {0x9F3E75A0, 0x09BE, 0x47FD, {0xB7, 0xCA, 0x2D, 0xBA, 0xA3, 0x6B, 0xBA, 0xF5}};
constexpr IID IID_IToy = {0x4EAE7FDA, 0x924B, 0x459B, {0x88, 0x35, 0x3F, 0xB6, 0xE6, 0x24, 0x07, 0xB1}};
constexpr CLSID CLSID_FailingToy = {0x2035F3EF, 0x2CB9, 0x4D4D, {0xB8, 0x40, 0x66, 0xF7, 0xC6, 0x32, 0x20, 0x9D}};

// What the toy's failing member and the failing library's start-up return.
constexpr HRESULT TOY_E_REFUSED = (HRESULT)0x80040201u;
constexpr HRESULT TOY_E_STARTUP = (HRESULT)0x80040222u;

struct IToy : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Name(BSTR value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Count(LONG value) = 0;
    // Every argument as text: "a|b|c|d|dispatch|unknown".
    virtual HRESULT STDMETHODCALLTYPE Describe(SHORT a, LONG b, BSTR c, VARIANT_BOOL d, IDispatch* e, IUnknown* f,
                                               BSTR* text) = 0;
    // Four slots, 0 to 3.
    virtual HRESULT STDMETHODCALLTYPE get_Item(SHORT index, LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Item(SHORT index, LONG value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Fail() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Friend(IToy** value) = 0;
    virtual HRESULT STDMETHODCALLTYPE putref_Friend(IToy* value) = 0;
    // Doubles the caller's number in place.
    virtual HRESULT STDMETHODCALLTYPE Twice(LONG* number) = 0;
};
