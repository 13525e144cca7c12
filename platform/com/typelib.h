// Type descriptions of our own: a library's interfaces (dispids, member
// kinds, parameter types, help strings) and coclasses, written as text and
// carried as the owning library's resource ("TYPELIB", 1). They are
// registered under TypeLib and Interface, loaded back by LoadRegTypeLib, and
// drive IDispatch: names to dispids, and Invoke into the vtable slot.
//
// The text, one entry a line ("#" starts a comment):
//   library {LIBID} 1.0 0x409 NAME "help"
//   interface {IID} NAME dual "help"
//     propget DISPID NAME "help" [DIR TYPE NAME, ...]
//     propput | propputref | method ...
//   end
//   coclass {CLSID} NAME "help" DEFAULTINTERFACE
// DIR is in, out, retval, or none (a plain parameter, passed as in); TYPE is
// I2, I4, INT, BOOL, BSTR, DISPATCH, UNKNOWN or an interface of the library,
// with "*" when passed by reference. Members stand in vtable order, after
// the seven slots of IUnknown and IDispatch.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/interfaces.h"

enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

struct TLIBATTR {
    GUID guid;
    LCID lcid;
    SYSKIND syskind;
    WORD wMajorVerNum;
    WORD wMinorVerNum;
    WORD wLibFlags;
};

namespace morvik::com {

enum class MemberKind { Method, PropertyGet, PropertyPut, PropertyPutRef };
enum ParamDirection : unsigned { kIn = 1, kOut = 2, kRetval = 4 };

struct ParamDesc {
    std::string name;
    unsigned direction = kIn;
    VARTYPE vt = VT_EMPTY;     // VT_DISPATCH or VT_UNKNOWN for an interface
    bool byRef = false;        // passed as a pointer (out and retval always)
    std::string typeName;      // an interface of the library, else empty
    GUID iid = GUID_NULL;      // that interface's identifier
};

struct MemberDesc {
    DISPID id = 0;
    MemberKind kind = MemberKind::Method;
    std::string name;
    std::string help;
    std::vector<ParamDesc> params;
    unsigned slot = 0;  // vtable slot
};

struct InterfaceDesc {
    GUID iid = GUID_NULL;
    std::string name;
    std::string help;
    bool dual = false;
    std::vector<MemberDesc> members;
};

struct CoclassDesc {
    GUID clsid = GUID_NULL;
    std::string name;
    std::string help;
    std::string defaultInterface;
};

struct LibraryDesc {
    GUID libid = GUID_NULL;
    std::string name;
    std::string help;
    WORD major = 1;
    WORD minor = 0;
    LCID lcid = 0;
    std::vector<InterfaceDesc> interfaces;
    std::vector<CoclassDesc> coclasses;
};

// false with a reason (line number and what is wrong) for bad text.
bool parseTypeLibrary(const std::string& text, LibraryDesc& out, std::string* error = nullptr);

}  // namespace morvik::com

// This platform's type information: one interface of a library.
struct ITypeInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetGuid(GUID* guid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext,
                                                       BSTR* helpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
    // Calls member `id` of `instance` (a pointer to this interface).
    virtual HRESULT STDMETHODCALLTYPE Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params,
                                             VARIANT* result, EXCEPINFO* excepInfo, UINT* argError) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** lib, UINT* index) = 0;
    // The description it serves; valid while the type information lives.
    virtual const morvik::com::InterfaceDesc* STDMETHODCALLTYPE GetDescription() = 0;
};

// This platform's type library: the interfaces (as type information) and coclasses.
struct ITypeLib : IUnknown {
    virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** info) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
    // index -1: the library itself.
    virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* helpContext,
                                                       BSTR* helpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) = 0;
    virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) = 0;
    virtual const morvik::com::LibraryDesc* STDMETHODCALLTYPE GetDescription() = 0;
};

// A library that carries resources exports this entry; the type library is
// ("TYPELIB", 1).
extern "C" typedef HRESULT (*DllGetResourceFunction)(const char* type, int id, const void** data, size_t* size);
constexpr const char* kDllGetResourceEntry = "DllGetResource";

// This build's system kind, under which registered paths are kept.
#if defined(__x86_64__)
constexpr SYSKIND SYS_THIS = SYS_WIN64;
#else
constexpr SYSKIND SYS_THIS = SYS_WIN32;
#endif

extern "C" {
// From a library file (its TYPELIB resource) or a text file beside it (".tlb").
HRESULT LoadTypeLib(LPCOLESTR path, ITypeLib** lib);
// The registered library: TypeLib\{libid}\major.minor\lcid\win32|win64.
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib);
// Writes TypeLib\{libid}\major.minor (help text, path, FLAGS, HELPDIR) and an
// Interface\{iid} key for each interface.
HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR path, LPCOLESTR helpDir);
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
}

namespace morvik::com {

// A type library made from description text held in memory.
HRESULT loadTypeLibFromText(const std::string& text, ITypeLib** lib);

// The type information of one interface for an IDispatch implementation:
// loaded from the registered type library on first use, under a lock, and
// kept until release() or the holder's end.
class TypeInfoHolder {
public:
    TypeInfoHolder(const GUID& libid, const IID& iid, WORD major, WORD minor) :
        libid_(libid), iid_(iid), major_(major), minor_(minor) {}
    ~TypeInfoHolder() { release(); }
    HRESULT get(ITypeInfo** info);
    void release();
private:
    GUID libid_;
    IID iid_;
    WORD major_, minor_;
    std::mutex lock_;
    ITypeInfo* info_ = nullptr;
};

// IDispatch for a dual interface I, served from the type information.
template <class I>
class DispatchImpl : public I {
public:
    explicit DispatchImpl(TypeInfoHolder& holder) : holder_(holder) {}
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return holder_.get(info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = nullptr;
        HRESULT hr = holder_.get(&info);
        if (FAILED(hr)) return hr;
        hr = info->GetIDsOfNames(names, count, ids);
        info->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excepInfo, UINT* argError) override {
        if (riid != GUID_NULL) return DISP_E_UNKNOWNINTERFACE;
        ITypeInfo* info = nullptr;
        HRESULT hr = holder_.get(&info);
        if (FAILED(hr)) return hr;
        hr = info->Invoke(static_cast<I*>(this), id, flags, params, result, excepInfo, argError);
        info->Release();
        return hr;
    }
private:
    TypeInfoHolder& holder_;
};

}  // namespace morvik::com
