// A toy in-process server: one class, its type description and registry
// script as resources, and the entry points COM calls.
#include <cstring>
#include <string>

#include "platform/base/codepage.h"
#include "platform/base/paths.h"
#include "platform/com/activation.h"
#include "platform/com/object.h"
#include "platform/com/registrar.h"
#include "platform/com/typelib.h"
#include "tests/com/toy.h"

// Gives each entry point C linkage and default visibility, so the loader can find it by its plain
// name even when the rest of the library is built with hidden symbols.
#define TOY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Served as resource TYPELIB 1 by DllGetResource, and its GUIDs match the constants in toy.h. The
// member lines must stay in IToy's declaration order: the parser gives members successive vtable
// slots after IDispatch's seven, so a reordered line would send a call to the wrong method.
const char kTypeLib[] = R"(library {7BFE822C-4D3D-4473-8FC8-900B7CE2F521} 1.0 0 ToyLib "Toy 1.0 Type Library"
interface {4EAE7FDA-924B-459B-8835-3FB6E62407B1} IToy dual "IToy Interface"
  propget 1 Name "property Name" retval BSTR value
  propput 1 Name "property Name" in BSTR value
  propget 2 Count "property Count" retval I4 value
  propput 2 Count "property Count" in I4 value
  method 3 Describe "method Describe" in I2 a, in I4 b, in BSTR c, in BOOL d, in DISPATCH e, in UNKNOWN f, retval BSTR text
  propget 4 Item "property Item" in I2 index, retval I4 value
  propput 4 Item "property Item" in I2 index, in I4 value
  method 5 Fail "method Fail"
  propget 6 Friend "property Friend" retval IToy value
  propputref 6 Friend "property Friend" in IToy value
  method 7 Twice "method Twice" in I4* number
end
coclass {9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5} Toy "Toy Class" IToy
)";

// Registry script run by DllRegisterServer (install) and DllUnregisterServer (remove), with
// %MODULE% replaced by this library's own path. The CLSID key is marked NoRemove so removal leaves
// it in place, while ForceRemove drops the class's own key together with its subkeys.
const char kScript[] = R"(HKCR
{
    Toy.Thing.1 = s 'Toy Class'
    {
        CLSID = s '{9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5}'
    }
    Toy.Thing = s 'Toy Class'
    {
        CurVer = s 'Toy.Thing.1'
    }
    NoRemove CLSID
    {
        ForceRemove {9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5} = s 'Toy Class'
        {
            ProgID = s 'Toy.Thing.1'
            VersionIndependentProgID = s 'Toy.Thing'
            ForceRemove Programmable
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Free'
            }
            TypeLib = s '{7BFE822C-4D3D-4473-8FC8-900B7CE2F521}'
        }
    }
}
)";

// Declared ahead because Toy's constructor needs the module, while the module's class table names
// Toy::create, so the definition has to follow the class.
morvik::com::Module& module();
// One type description shared by every Toy, found by library id, interface id and version 1.0;
// leave() releases it when the library unloads.
morvik::com::TypeInfoHolder toyInfo(LIBID_ToyLib, IID_IToy, 1, 0);

// Copies by the stored length rather than up to the first zero, so text with embedded zeros
// survives whole; a null BSTR stays null.
BSTR copy(BSTR s) { return s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr; }

class Toy : public morvik::com::ObjectRoot, public morvik::com::DispatchImpl<IToy> {
public:
    // ObjectRoot ties the object to the module, and DispatchImpl answers IDispatch calls from
    // toyInfo.
    Toy() : ObjectRoot(module()), DispatchImpl(toyInfo) {}
    // Frees the owned name and drops the one reference that putref_Friend took on the friend.
    ~Toy() override {
        SysFreeString(name_);
        if (friend_) friend_->Release();
    }
    // The entry that the module's class table calls; outer is the aggregating object, or null when
    // the object stands alone.
    static HRESULT create(IUnknown* outer, REFIID riid, void** object) {
        return morvik::com::createObject<Toy>(outer, riid, object);
    }

    // Hands out a fresh copy that the caller frees; a name that was never set comes back as null.
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override {
        if (!value) return E_POINTER;
        *value = copy(name_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR value) override {
        // The old name goes first, and the object keeps its own copy, so the caller may free value
        // after the call; a null value clears the name.
        SysFreeString(name_);
        name_ = copy(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Count(LONG* value) override {
        if (!value) return E_POINTER;
        *value = count_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Count(LONG value) override {
        count_ = value;
        return S_OK;
    }
    // Builds the text field by field, for example a=1, b=2, c="x", d=VARIANT_TRUE (-1), e set and
    // f null gives "1|2|x|-1|dispatch|null". A null c leaves its field empty.
    HRESULT STDMETHODCALLTYPE Describe(SHORT a, LONG b, BSTR c, VARIANT_BOOL d, IDispatch* e, IUnknown* f,
                                       BSTR* text) override {
        if (!text) return E_POINTER;
        std::u16string s;
        // to_string only yields ASCII digits and a minus sign, so widening each char to char16_t
        // one by one is exact.
        auto number = [&s](long n) {
            std::string t = std::to_string(n);
            s.append(t.begin(), t.end());
        };
        number(a);
        s += u'|';
        number(b);
        s += u'|';
        if (c) s.append(c, SysStringLen(c));
        s += u'|';
        number(d);
        s += e ? u"|dispatch" : u"|null";
        s += f ? u"|unknown" : u"|null";
        *text = SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Item(SHORT index, LONG* value) override {
        if (!value) return E_POINTER;
        // Only 0 to 3 index items_[4]; any other index is refused with E_INVALIDARG, and the error
        // info is posted under the toy's program id.
        if (index < 0 || index > 3) return morvik::com::reportError(E_INVALIDARG, u"Toy.Thing", u"no such item", IID_IToy);
        *value = items_[index];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Item(SHORT index, LONG value) override {
        if (index < 0 || index > 3) return morvik::com::reportError(E_INVALIDARG, u"Toy.Thing", u"no such item", IID_IToy);
        items_[index] = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fail() override {
        // Always fails with TOY_E_REFUSED, after posting error info that a client can read back.
        return morvik::com::reportError(TOY_E_REFUSED, u"Toy.Thing", u"The toy refuses", IID_IToy);
    }
    HRESULT STDMETHODCALLTYPE get_Friend(IToy** value) override {
        if (!value) return E_POINTER;
        *value = friend_;
        if (friend_) friend_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE putref_Friend(IToy* value) override {
        // The new friend is referenced before the old one is released, so passing the current
        // friend again never drops it to zero in between.
        if (value) value->AddRef();
        if (friend_) friend_->Release();
        friend_ = value;
        return S_OK;
    }
    // The number is read and written in place, so 21 comes back as 42.
    HRESULT STDMETHODCALLTYPE Twice(LONG* number) override {
        if (!number) return E_POINTER;
        *number *= 2;
        return S_OK;
    }

    // IToy is answered directly, and IDispatch through IToy's base.
    MORVIK_COM_INTERFACES(Toy, MORVIK_COM_ENTRY(Toy, IToy), MORVIK_COM_ENTRY_VIA(Toy, IDispatch, IToy))

private:
    BSTR name_ = nullptr;
    LONG count_ = 0;
    LONG items_[4] = {};
    IToy* friend_ = nullptr;
};

morvik::com::Module& module() {
    // A function-local static is built on its first call, whichever entry point comes first. Its
    // class table holds only CLSID_Toy, so any other class id is refused by getClassObject.
    static morvik::com::Module m({{&CLSID_Toy, &Toy::create}});
    return m;
}

// The address of a function inside this library locates the file it was loaded from.
std::string ownPath() { return morvik::base::modulePathOf(reinterpret_cast<const void*>(&module)); }

}  // namespace

// Exported so a test can read how many times DllStartup has run.
extern "C" __attribute__((visibility("default"))) int toyStartups;
int toyStartups = 0;

TOY_EXPORT HRESULT DllStartup() {
    // Counts each call and always succeeds.
    ++toyStartups;
    return S_OK;
}

TOY_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return module().getClassObject(clsid, riid, object);
}

TOY_EXPORT HRESULT DllCanUnloadNow() { return module().canUnloadNow(); }

TOY_EXPORT HRESULT DllGetResource(const char* type, int id, const void** data, size_t* size) {
    // Only the type description is served: type "TYPELIB" with id 1. Its size leaves out the
    // closing zero of the string.
    if (!type || !data || !size) return E_POINTER;
    if (std::strcmp(type, "TYPELIB") == 0 && id == 1) {
        *data = kTypeLib;
        *size = sizeof kTypeLib - 1;
        return S_OK;
    }
    return E_INVALIDARG;
}

TOY_EXPORT HRESULT DllRegisterServer() {
    // The registry keys are written first, and a failure stops before the type library is touched.
    // Then the library is registered with its own directory as the help directory:
    // "/opt/toy/libtoy.so" gives "/opt/toy". With no '/', rfind returns npos and substr keeps the
    // whole path.
    std::string path = ownPath();
    HRESULT hr = morvik::com::runRegistryScript(kScript, true, {{"MODULE", path}});
    if (FAILED(hr)) return hr;
    std::u16string wide = morvik::base::utf8ToUtf16(path);
    ITypeLib* lib = nullptr;
    hr = LoadTypeLib(wide.c_str(), &lib);
    if (FAILED(hr)) return hr;
    std::u16string dir = wide.substr(0, wide.rfind(u'/'));
    hr = RegisterTypeLib(lib, wide.c_str(), dir.c_str());
    lib->Release();
    return hr;
}

// Failures of both steps are ignored, so unregistering always reports S_OK, even when nothing was
// registered.
TOY_EXPORT HRESULT DllUnregisterServer() {
    morvik::com::runRegistryScript(kScript, false, {{"MODULE", ownPath()}});
    UnRegisterTypeLib(LIBID_ToyLib, 1, 0, 0, SYS_THIS);
    return S_OK;
}

// The module's class factories go with the library.
__attribute__((destructor)) static void leave() {
    // Ends the module's class factories before the shared type info goes, while the library's code
    // is still mapped.
    module().term();
    toyInfo.release();
}
