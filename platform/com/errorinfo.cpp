/*
 * Implements the per-thread error object. CreateErrorInfo makes a reference-counted ErrorObject
 * that is filled through ICreateErrorInfo and read through IErrorInfo. SetErrorInfo keeps one
 * reference in a thread-local slot, and GetErrorInfo hands that reference to the caller and
 * empties the slot. The slot's holder releases any leftover object when the thread ends, and
 * reportError chains create, fill and set into one call.
 */
#include <atomic>
#include <new>

#include "platform/com/interfaces.h"

namespace {

// A null text stays null rather than becoming an empty BSTR, so an unset field reads back as null.
BSTR copyOf(const OLECHAR* text) { return text ? SysAllocString(text) : nullptr; }

// The error object: written through ICreateErrorInfo, read through IErrorInfo.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // IUnknown always answers with the IErrorInfo base, so every request for identity gets the
        // same pointer.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo) *object = static_cast<IErrorInfo*>(this);
        else if (riid == IID_ICreateErrorInfo) *object = static_cast<ICreateErrorInfo*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // Returns the count after the decrement; the object deletes itself when that count is 0.
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override {
        if (!guid) return E_INVALIDARG;
        *guid = guid_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* s) override { return give(source_, s); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* s) override { return give(description_, s); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* s) override { return give(helpFile_, s); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* c) override {
        if (!c) return E_INVALIDARG;
        *c = helpContext_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) override {
        guid_ = guid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return take(source_, s); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return take(description_, s); }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return take(helpFile_, s); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override {
        helpContext_ = c;
        return S_OK;
    }

private:
    // Private, so only Release can destroy the object; each field may still be null when it is
    // freed.
    ~ErrorObject() {
        SysFreeString(source_);
        SysFreeString(description_);
        SysFreeString(helpFile_);
    }
    static HRESULT give(BSTR stored, BSTR* out) {
        if (!out) return E_INVALIDARG;
        *out = stored ? SysAllocStringLen(stored, SysStringLen(stored)) : nullptr;
        return stored && !*out ? E_OUTOFMEMORY : S_OK;
    }
    static HRESULT take(BSTR& stored, const OLECHAR* text) {
        // The copy is made before the old value is freed, so an allocation failure leaves the
        // field unchanged.
        BSTR copy = copyOf(text);
        if (text && !copy) return E_OUTOFMEMORY;
        SysFreeString(stored);
        stored = copy;
        return S_OK;
    }
    // Starts at 1 for the reference that CreateErrorInfo hands out.
    std::atomic<ULONG> refs_{1};
    GUID guid_ = GUID_NULL;
    BSTR source_ = nullptr;
    BSTR description_ = nullptr;
    BSTR helpFile_ = nullptr;
    DWORD helpContext_ = 0;
};

// The thread's error object; released when the thread ends.
struct ThreadError {
    IErrorInfo* info = nullptr;
    ~ThreadError() {
        if (info) info->Release();
    }
};
thread_local ThreadError threadError;

}  // namespace

extern "C" {

HRESULT SetErrorInfo(DWORD, IErrorInfo* info) {
    // AddRef comes before the old object's release, so setting the same object again never drops
    // its count to 0.
    if (info) info->AddRef();
    IErrorInfo* old = threadError.info;
    threadError.info = info;
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(DWORD, IErrorInfo** info) {
    if (!info) return E_INVALIDARG;
    *info = threadError.info;
    // Ownership passes to the caller, so a second call without a new SetErrorInfo returns S_FALSE.
    threadError.info = nullptr;
    return *info ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (!info) return E_INVALIDARG;
    // With no memory, `*info` becomes null and the call fails.
    ErrorObject* e = new (std::nothrow) ErrorObject;
    *info = e;
    return e ? S_OK : E_OUTOFMEMORY;
}

}  // extern "C"

namespace morvik::com {

HRESULT reportError(HRESULT hr, const char16_t* source, const char16_t* description, REFIID iid) {
    ICreateErrorInfo* create = nullptr;
    // Without an error object, hr is still returned and the thread's slot is left untouched.
    if (FAILED(CreateErrorInfo(&create))) return hr;
    create->SetGUID(iid);
    create->SetSource(const_cast<LPOLESTR>(source));
    create->SetDescription(const_cast<LPOLESTR>(description));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        // Counts: 1 after creation, 2 after QueryInterface, 3 in SetErrorInfo, then back to 1
        // after both releases, leaving the thread's slot as the only owner.
        info->Release();
    }
    create->Release();
    return hr;
}

}  // namespace morvik::com
