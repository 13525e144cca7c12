/*
 * Tests in-process COM activation end to end: registration with the morvik-reg tool, ProgID and
 * CLSID lookup in the SQLite-backed registry, loading a toy server, calls through the vtable and
 * IDispatch with argument coercion and errors, and the rules for unloading libraries. The helpers
 * drive IDispatch the way a script does and reach into the registry's database to damage it. Some
 * tests fork a child, either to hold a write transaction or to bound a race in time.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/com/registry.h"
#include "platform/com/typelib.h"
#include "tests/com/toy.h"
#include "tests/support/child_run.h"
#include "tests/support/test_home.h"

using morvik::com::Registry;

namespace {

std::string tool() { return TOOL_RUNNER " " + testsupport::binaryDir() + "/tools/morvik-reg/morvik-reg"; }

// RTLD_NOLOAD returns a handle only for a library that is already loaded and never loads one. The
// dlclose gives back the reference that the handle took.
bool loaded(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// The length comes from SysStringLen, so embedded zeros are kept; "<null>" tells a null BSTR apart
// from an empty one.
std::u16string str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u"<null>"; }

struct Apartment {
    // Each scope joins the multithreaded apartment and leaves it when the scope ends.
    Apartment() { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    ~Apartment() { CoUninitialize(); }
};

// Invoke with the arguments in the order a script writes them.
struct Call {
    // Kept in script order. DISPPARAMS wants the last argument first, so c.i4(2).i4(77) is passed
    // with 77 in rgvarg[0] and 2 in rgvarg[1].
    std::vector<VARIANT> args;  // reversed on the way in
    VARIANT result;
    EXCEPINFO excep;
    // 99 marks "not written", so the refusal table can tell when Invoke left puArgErr alone.
    UINT argError = 99;
    Call() {
        VariantInit(&result);
        std::memset(&excep, 0, sizeof excep);
    }
    ~Call() {
        for (VARIANT& v : args) VariantClear(&v);
        VariantClear(&result);
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
    }
    Call& i2(SHORT n) { return add(VT_I2, [n](VARIANT& v) { v.iVal = n; }); }
    Call& i4(LONG n) { return add(VT_I4, [n](VARIANT& v) { v.lVal = n; }); }
    // The BSTR belongs to args and is freed by VariantClear in the destructor.
    Call& text(const char16_t* s) { return add(VT_BSTR, [s](VARIANT& v) { v.bstrVal = SysAllocString(s); }); }
    Call& boolean(bool b) { return add(VT_BOOL, [b](VARIANT& v) { v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; }); }
    Call& object(VARTYPE vt, IUnknown* p) {
        // The reference taken here is the one that VariantClear gives back in the destructor.
        if (p) p->AddRef();
        return add(vt, [p](VARIANT& v) { v.punkVal = p; });
    }
    // VariantClear does not free what a by-reference VARIANT points to, so the LONG stays the
    // caller's.
    Call& ref(LONG* p) { return add(VT_BYREF | VT_I4, [p](VARIANT& v) { v.plVal = p; }); }
    template <class F>
    Call& add(VARTYPE vt, F set) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        set(v);
        args.push_back(v);
        return *this;
    }
    HRESULT invoke(IDispatch* d, DISPID id, WORD flags) {
        // A shallow copy: the VARIANTs still belong to args, which the destructor clears once.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPID putId = DISPID_PROPERTYPUT;
        DISPPARAMS p = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        // Property puts must name their value DISPID_PROPERTYPUT. After reversal, the value, which
        // is the last script argument, is rgvarg[0].
        if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
            p.rgdispidNamedArgs = &putId;
            p.cNamedArgs = 1;
        }
        return d->Invoke(id, GUID_NULL, 0, flags, &p, &result, &excep, &argError);
    }
};

// Runs one statement on the registry's database directly; the first column
// of its first row.
std::string sql(const std::string& statement) {
    sqlite3* db = nullptr;
    std::string first;
    // A connection of its own, apart from Registry. On any failure the result is empty; the
    // callback keeps only the first non-null column of the first row and returns 0 so that sqlite
    // goes on.
    if (sqlite3_open(Registry::databasePath().c_str(), &db) == SQLITE_OK)
        sqlite3_exec(db, statement.c_str(), [](void* out, int, char** row, char**) {
            auto& text = *static_cast<std::string*>(out);
            if (text.empty() && row[0]) text = row[0];
            return 0;
        }, &first, nullptr);
    sqlite3_close(db);
    return first;
}

// Overwrites bytes of the registry's database file at `offset`.
void overwrite(long offset, const std::string& bytes) {
    FILE* f = std::fopen(Registry::databasePath().c_str(), "r+b");
    // ASSERT in a void function returns at once, so the damage step stops at the first failure.
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

DISPID idOf(IDispatch* d, const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 12345;
    HRESULT hr = d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
    // 12345 shows whether GetIDsOfNames wrote the id. The result is -100 for an unknown name
    // reported with DISPID_UNKNOWN, and -200 for any other outcome.
    return hr == S_OK ? id : (hr == DISP_E_UNKNOWNNAME && id == DISPID_UNKNOWN ? -100 : -200);
}

}  // namespace

TEST(Activation, ToyServerRegisteredByToolActivatedByProgIdAndUnloaded) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand(tool() + " register '" TOY_SERVER_PATH "'", &out), 0) << out;
    {
        std::unique_ptr<Registry> r;
        ASSERT_EQ(Registry::open(r), morvik::com::ERROR_SUCCESS);
        std::string path;
        // The default value, named by the empty string, holds the server's path.
        r->getString("HKCR\\CLSID\\{9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5}\\InprocServer32", "", path);
        EXPECT_EQ(path, TOY_SERVER_PATH);
        EXPECT_TRUE(r->keyExists("HKCR\\TypeLib\\{7BFE822C-4D3D-4473-8FC8-900B7CE2F521}\\1.0\\0"));
        EXPECT_TRUE(r->keyExists("HKCR\\Interface\\{4EAE7FDA-924B-459B-8835-3FB6E62407B1}\\TypeLib"));
    }
    // Registration does not leave the library loaded in this process.
    ASSERT_FALSE(loaded(TOY_SERVER_PATH));
    Apartment apartment;
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"Toy.Thing", &clsid), S_OK);  // through CurVer
    EXPECT_TRUE(clsid == CLSID_Toy);
    IToy* toy = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IToy, reinterpret_cast<void**>(&toy)), S_OK);
    EXPECT_TRUE(loaded(TOY_SERVER_PATH));
    void* handle = dlopen(TOY_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
    // The server counts its startups; one activation must run the startup exactly once.
    auto startups = static_cast<int*>(dlsym(handle, "toyStartups"));
    ASSERT_NE(startups, nullptr);
    EXPECT_EQ(*startups, 1);
    // Gives back the reference that the RTLD_NOLOAD open took.
    dlclose(handle);

    // Through the vtable.
    BSTR name = SysAllocString(u"first");
    EXPECT_EQ(toy->put_Name(name), S_OK);
    SysFreeString(name);
    EXPECT_EQ(toy->get_Name(&name), S_OK);
    EXPECT_EQ(str(name), u"first");
    SysFreeString(name);

    // Through IDispatch by name, as a script calls.
    IDispatch* d = nullptr;
    ASSERT_EQ(toy->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
    UINT count = 0;
    EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(d->GetTypeInfo(0, 0, &info), S_OK);
    BSTR doc = nullptr;
    // Member 3 is Describe, the id that idOf confirms below.
    EXPECT_EQ(info->GetDocumentation(3, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(str(doc), u"method Describe");
    SysFreeString(doc);
    info->Release();

    // Name lookup ignores case.
    EXPECT_EQ(idOf(d, u"nAmE"), 1);
    EXPECT_EQ(idOf(d, u"describe"), 3);
    EXPECT_EQ(idOf(d, u"NoSuchMember"), -100);
    {
        LPOLESTR names[] = {const_cast<LPOLESTR>(u"Describe"), const_cast<LPOLESTR>(u"C"), const_cast<LPOLESTR>(u"zz")};
        DISPID ids[3];
        // Names after the first are looked up as Describe's parameter names: "C" gets 2 and "zz"
        // gets DISPID_UNKNOWN. One unknown name fails the call, but the known ids are still
        // filled.
        EXPECT_EQ(d->GetIDsOfNames(GUID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
        EXPECT_EQ(ids[0], 3);
        EXPECT_EQ(ids[1], 2);
        EXPECT_EQ(ids[2], DISPID_UNKNOWN);
    }
    {
        Call put;
        EXPECT_EQ(put.i4(42).invoke(d, 1, DISPATCH_PROPERTYPUT), S_OK);  // coerced to text
        Call get;
        // A get combined with the method flag is accepted for a property.
        EXPECT_EQ(get.invoke(d, 1, DISPATCH_PROPERTYGET | DISPATCH_METHOD), S_OK);
        EXPECT_EQ(get.result.vt, VT_BSTR);
        EXPECT_EQ(str(get.result.bstrVal), u"42");
    }
    {
        // Each parameter type from another type the script had at hand.
        Call c;
        // Every argument needs coercion: the text "-7" to a number, a nonzero 5 to a boolean,
        // printed as -1, and each object pointer to the other interface type.
        c.text(u"-7").i2(300).i4(12).i4(5).object(VT_UNKNOWN, d).object(VT_DISPATCH, d);
        ASSERT_EQ(c.invoke(d, 3, DISPATCH_METHOD), S_OK);
        EXPECT_EQ(str(c.result.bstrVal), u"-7|300|12|-1|dispatch|unknown");
        Call empty;
        // Null object arguments are accepted and reported as "null".
        empty.i2(1).i4(2).text(u"x").boolean(false).object(VT_DISPATCH, nullptr).object(VT_UNKNOWN, nullptr);
        ASSERT_EQ(empty.invoke(d, 3, DISPATCH_METHOD), S_OK);
        EXPECT_EQ(str(empty.result.bstrVal), u"1|2|x|0|null|null");
    }
    struct Refusal {
        const char* what;
        DISPID id;
        WORD flags;
        std::function<void(Call&)> args;
        HRESULT hr;
        UINT argError;
    } refusals[] = {
        {"text that is no number", 3, DISPATCH_METHOD,
         [](Call& c) { c.text(u"abc").i4(1).text(u"").boolean(true).object(VT_DISPATCH, nullptr).object(VT_UNKNOWN, nullptr); },
         DISP_E_TYPEMISMATCH, 5},
        {"number too large", 3, DISPATCH_METHOD,
         [](Call& c) { c.i4(70000).i4(1).text(u"").boolean(true).object(VT_DISPATCH, nullptr).object(VT_UNKNOWN, nullptr); },
         DISP_E_OVERFLOW, 5},
        {"a number for an object", 3, DISPATCH_METHOD,
         [](Call& c) { c.i2(1).i4(1).text(u"").boolean(true).i4(4).object(VT_UNKNOWN, nullptr); },
         DISP_E_TYPEMISMATCH, 1},
        {"too few arguments", 3, DISPATCH_METHOD, [](Call& c) { c.i2(1); }, DISP_E_BADPARAMCOUNT, 99},
        {"an argument to a property get", 1, DISPATCH_PROPERTYGET, [](Call& c) { c.i2(1); }, DISP_E_BADPARAMCOUNT, 99},
        {"unknown dispid", 99, DISPATCH_METHOD, [](Call&) {}, DISP_E_MEMBERNOTFOUND, 99},
        {"put of a method", 5, DISPATCH_PROPERTYPUT, [](Call& c) { c.i2(1); }, DISP_E_MEMBERNOTFOUND, 99},
        {"by reference of the wrong type", 7, DISPATCH_METHOD, [](Call& c) { c.i4(3); }, DISP_E_TYPEMISMATCH, 0},
    };
    for (const Refusal& r : refusals) {
        Call c;
        r.args(c);
        EXPECT_EQ(c.invoke(d, r.id, r.flags), r.hr) << r.what;
        EXPECT_EQ(c.argError, r.argError) << r.what;
    }
    {
        Call c;
        // When member 5 raises an error, Invoke returns DISP_E_EXCEPTION and EXCEPINFO carries the
        // server's own code, source and description.
        EXPECT_EQ(c.invoke(d, 5, DISPATCH_METHOD), DISP_E_EXCEPTION);
        EXPECT_EQ(c.excep.scode, TOY_E_REFUSED);
        EXPECT_EQ(str(c.excep.bstrSource), u"Toy.Thing");
        EXPECT_EQ(str(c.excep.bstrDescription), u"The toy refuses");
    }
    {
        // The indexed property, by dispatch and by vtable alike.
        Call put;
        // Script order for an indexed put is index, then value: item 2 is set to 77.
        EXPECT_EQ(put.i4(2).i4(77).invoke(d, 4, DISPATCH_PROPERTYPUT), S_OK);
        LONG v = 0;
        EXPECT_EQ(toy->get_Item(2, &v), S_OK);
        EXPECT_EQ(v, 77);
        Call get;
        // The text "2" is coerced to the index.
        EXPECT_EQ(get.text(u"2").invoke(d, 4, DISPATCH_PROPERTYGET), S_OK);
        EXPECT_EQ(get.result.vt, VT_I4);
        EXPECT_EQ(get.result.lVal, 77);
        Call out;
        // An absent index comes back as an exception with E_INVALIDARG in scode.
        EXPECT_EQ(out.i2(9).invoke(d, 4, DISPATCH_PROPERTYGET), DISP_E_EXCEPTION);
        EXPECT_EQ(out.excep.scode, E_INVALIDARG);
        EXPECT_EQ(str(out.excep.bstrDescription), u"no such item");
    }
    {
        Call putref;
        // The toy now holds a reference to itself, which is why Friend is cleared afterwards.
        EXPECT_EQ(putref.object(VT_DISPATCH, d).invoke(d, 6, DISPATCH_PROPERTYPUTREF), S_OK);
        Call get;
        EXPECT_EQ(get.invoke(d, 6, DISPATCH_PROPERTYGET), S_OK);
        EXPECT_EQ(get.result.vt, VT_DISPATCH);
        EXPECT_EQ(get.result.pdispVal, static_cast<IDispatch*>(toy));
        toy->putref_Friend(nullptr);  // no cycle left behind
        LONG n = 21;
        Call twice;
        // Member 7 writes through the pointer: 21 becomes 42.
        EXPECT_EQ(twice.ref(&n).invoke(d, 7, DISPATCH_METHOD), S_OK);
        EXPECT_EQ(n, 42);
    }
    d->Release();

    // Unload rules: not while an object or a server lock lives.
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_TRUE(loaded(TOY_SERVER_PATH));
    // 0 means this was the last reference to the toy.
    EXPECT_EQ(toy->Release(), 0u);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_Toy, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)), S_OK);
    // The lock keeps the server loaded once both the object and the factory are gone.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    void* none = reinterpret_cast<void*>(1);
    // Passing an outer unknown asks for aggregation, which the toy refuses.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IToy, &none), CLASS_E_NOAGGREGATION);
    factory->Release();
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_TRUE(loaded(TOY_SERVER_PATH));
    ASSERT_EQ(CoGetClassObject(CLSID_Toy, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)), S_OK);
    // With the lock and the factory both gone, the immediate free below unloads the library.
    factory->LockServer(FALSE);
    factory->Release();
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(loaded(TOY_SERVER_PATH));

    // Unregistered: the class is gone, with the registry's codes.
    ASSERT_EQ(testsupport::runCommand(tool() + " unregister '" TOY_SERVER_PATH "'", &out), 0) << out;
    EXPECT_EQ(CLSIDFromProgID(u"Toy.Thing", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID(u"Toy.Thing.1", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IToy, &none), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(none, nullptr);
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadRegTypeLib(LIBID_ToyLib, 1, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
    std::unique_ptr<Registry> r;
    ASSERT_EQ(Registry::open(r), morvik::com::ERROR_SUCCESS);
    // The shared CLSID key stays; only the toy's own keys are removed.
    EXPECT_TRUE(r->keyExists("HKCR\\CLSID"));
    EXPECT_FALSE(r->keyExists("HKCR\\Interface\\{4EAE7FDA-924B-459B-8835-3FB6E62407B1}"));
}

TEST(Activation, LibraryWhoseStartupFailsIsNotActivatedAndIsUnloaded) {
    std::string script = "HKCR { NoRemove CLSID { ForceRemove {2035F3EF-2CB9-4D4D-B840-66F7C632209D} = s 'Failing' "
                         "{ InprocServer32 = s '%MODULE%' } } }";
    // The script registers the failing server directly, with %MODULE% replaced by its path.
    ASSERT_EQ(morvik::com::runRegistryScript(script, true, {{"MODULE", FAILING_SERVER_PATH}}), S_OK);
    Apartment apartment;
    void* object = reinterpret_cast<void*>(1);
    // The server's startup code comes back unchanged, the out pointer is cleared, and the library
    // is not left mapped.
    EXPECT_EQ(CoCreateInstance(CLSID_FailingToy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), TOY_E_STARTUP);
    EXPECT_EQ(object, nullptr);
    EXPECT_FALSE(loaded(FAILING_SERVER_PATH));
    std::string out;
    // The tool refuses the failing server with exit status 1.
    EXPECT_EQ(testsupport::runCommand(tool() + " register '" FAILING_SERVER_PATH "'", &out), 1);
    EXPECT_NE(out.find("0x80040222"), std::string::npos) << out;
}

TEST(Activation, ServerPathsAndApartments) {
    void* object = reinterpret_cast<void*>(1);
    // Before CoInitializeEx, activation is refused.
    EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A second join returns S_FALSE but still counts, so two CoUninitialize calls end the test.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    const std::string script = "HKCR { NoRemove CLSID { ForceRemove {9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5} = s 'Toy' "
                               "{ InprocServer32 = s '%MODULE%' } } }";
    struct Case {
        std::string path;
        HRESULT hr;
    } cases[] = {
        {"libtoy_server.so", CO_E_DLLNOTFOUND},      // relative: never searched for
        {"./" + std::string(TOY_SERVER_PATH).substr(1), CO_E_DLLNOTFOUND},
        {"/nonexistent/libtoy_server.so", CO_E_DLLNOTFOUND},
        {testsupport::sourceDir() + "/CMakeLists.txt", CO_E_ERRORINDLL},  // there, but no library
    };
    for (const Case& c : cases) {
        ASSERT_EQ(morvik::com::runRegistryScript(script, true, {{"MODULE", c.path}}), S_OK);
        EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object), c.hr) << c.path;
    }
    // The failing server is not registered in this test's registry.
    EXPECT_EQ(CoCreateInstance(CLSID_FailingToy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"No.Such.Thing", &clsid), CO_E_CLASSSTRING);
    CoUninitialize();
    CoUninitialize();
}

// While another process holds a write transaction on the registry, finding
// and creating a class and listing a key go on at once.
TEST(Activation, ReadersDoNotWaitForAWriter) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand(tool() + " register '" TOY_SERVER_PATH "'", &out), 0) << out;
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    // The child opens a write transaction and creates a key, reports 'h' (or 'f' on failure)
    // through `held`, then waits on `release` before it commits.
    if (writer == 0) {
        alarm(120);  // never outlives a test that went wrong
        std::unique_ptr<Registry> r;
        char c = 'f';
        if (Registry::open(r) == morvik::com::ERROR_SUCCESS && r->begin() == morvik::com::ERROR_SUCCESS &&
            r->createKey("HKCR\\Written.Meanwhile") == morvik::com::ERROR_SUCCESS)
            c = 'h';
        if (write(held[1], &c, 1) != 1 || c != 'h') _exit(1);
        if (read(release[0], &c, 1) != 1) _exit(1);
        _exit(r->commit() == morvik::com::ERROR_SUCCESS ? 0 : 1);
    }
    // Each side closes the pipe ends it does not use, so a read sees end of file if the other
    // process dies.
    close(held[1]);
    close(release[0]);
    char c = 0;
    // The parent's reads begin only once the writer holds its transaction.
    ASSERT_EQ(read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'h');
    {
        Apartment apartment;
        CLSID clsid;
        EXPECT_EQ(CLSIDFromProgID(u"Toy.Thing", &clsid), S_OK);
        IToy* toy = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IToy, reinterpret_cast<void**>(&toy)),
                  S_OK);
        if (toy) toy->Release();
        // The tool, a separate process, also lists the key while the writer holds its transaction.
        EXPECT_EQ(testsupport::runCommand(tool() + " list 'HKCR\\Toy.Thing.1\\CLSID'", &out), 0) << out;
        EXPECT_EQ(out, "@ = \"{9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5}\"\n");
        std::unique_ptr<Registry> r;
        ASSERT_EQ(Registry::open(r), morvik::com::ERROR_SUCCESS);
        EXPECT_FALSE(r->keyExists("HKCR\\Written.Meanwhile"));  // not yet committed
        int status = 0;
        EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0);  // and still holding it
    }
    // The library is freed before the writer is let go.
    CoFreeUnusedLibrariesEx(0, 0);
    ASSERT_EQ(write(release[1], "r", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(held[0]);
    close(release[1]);
    std::unique_ptr<Registry> r;
    ASSERT_EQ(Registry::open(r), morvik::com::ERROR_SUCCESS);
    // Once the child has committed, its key is visible.
    EXPECT_TRUE(r->keyExists("HKCR\\Written.Meanwhile"));
}

// A registry that fails its integrity check is refused by the tool before
// the library's entry is called (an unregistration reports success
// whatever it met), nothing is written into it, and activation reports a
// read failure rather than a class that is not there.
TEST(Activation, ADamagedRegistryIsNeitherReadNorWritten) {
    struct Damage {
        const char* what;
        std::function<void()> apply;
    } damages[] = {
        {"the key index emptied",
         [] {
             // Pages are numbered from 1, so a root page starts at (root - 1) * pageSize.
             const long pageSize = std::stol(sql("PRAGMA page_size"));
             // The automatic index of the keys table, whose leaf is emptied while the table keeps
             // its rows.
             const long root = std::stol(sql("SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_keys_1'"));
             // An empty leaf page of an index: every key is still in its table.
             std::string header = {'\x0A', 0, 0, 0, 0, static_cast<char>((pageSize >> 8) & 0xFF),
                                   static_cast<char>(pageSize & 0xFF), 0};
             overwrite((root - 1) * pageSize, header);
         }},
        {"a table page garbled",
         [] {
             const long pageSize = std::stol(sql("PRAGMA page_size"));
             const long root = std::stol(sql("SELECT rootpage FROM sqlite_master WHERE name = 'vals'"));
             // 64 bytes of 0xFF written into the root page of the vals table, just past its start.
             overwrite((root - 1) * pageSize + 8, std::string(64, '\xFF'));
         }},
        {"not a database", [] { overwrite(0, std::string(4096, 'x')); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        // Each damage starts from a new database made by the registration below.
        unlink(Registry::databasePath().c_str());
        std::string out;
        ASSERT_EQ(testsupport::runCommand(tool() + " register '" TOY_SERVER_PATH "'", &out), 0) << out;
        // Everything in the database file itself, then damaged.
        sql("PRAGMA wal_checkpoint(TRUNCATE)");
        d.apply();
        // A snapshot to prove that none of the three commands writes to the file.
        const std::string before = testsupport::readFile(Registry::databasePath());
        for (const char* command : {" unregister '" TOY_SERVER_PATH "'", " register '" TOY_SERVER_PATH "'",
                                    " list HKCR"}) {
            EXPECT_EQ(testsupport::runCommand(tool() + command, &out), 1) << command << "\n" << out;
            EXPECT_NE(out.find("corrupt"), std::string::npos) << command << "\n" << out;
        }
        EXPECT_TRUE(testsupport::readFile(Registry::databasePath()) == before);
        struct stat st;
        // A WAL file may exist, but it must stay empty.
        if (stat((Registry::databasePath() + "-wal").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_size, 0);
        }
        Apartment apartment;
        CLSID clsid;
        EXPECT_EQ(CLSIDFromProgID(u"Toy.Thing.1", &clsid), REGDB_E_READREGDB);
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                  REGDB_E_READREGDB);
        std::unique_ptr<Registry> r;
        // Opening the registry directly reports ERROR_BADDB.
        EXPECT_EQ(Registry::open(r), morvik::com::ERROR_BADDB);
    }
}

// Whether the library is mapped, seen from the loader's list without
// opening it (which would hold it a moment longer).
bool mapped(const char* path) {
    struct Search {
        const char* path;
        bool found;
    } search{path, false};
    // dl_iterate_phdr reads the loader's list without taking a reference; the callback returns 0
    // so that every loaded object is visited.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            // The comparison is exact, so the path must be the same string the loader recorded.
            if (info->dlpi_name && std::strcmp(info->dlpi_name, s->path) == 0) s->found = true;
            return 0;
        },
        &search);
    return search.found;
}

// One thread activates and releases while another frees unused libraries,
// each row in a child process, bounded in count and time: every activation
// succeeds, and the child ends by its own exit.
// - Objects made and released, freed as a host does: an object's last
//   Release still runs the server's code after its module lock is gone, so
//   the server goes only once it has stayed unused, never in that window.
// - Class objects taken and released, freed at once: no code of the server
//   runs after their last release, and the activation's pin holds the
//   server from the moment it is found until the class object's lock does;
//   the server is unloaded and loaded again many times meanwhile.
TEST(Activation, FreeingUnusedLibrariesRacesNoActivation) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand(tool() + " register '" TOY_SERVER_PATH "'", &out), 0) << out;
    struct Case {
        const char* what;
        bool objects;
        bool atOnce;
    } cases[] = {
        {"objects, freed as a host does", true, false},
        {"class objects, freed at once", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs in a child bounded at 120 seconds, so a crash or hang shows up in the
        // outcome instead of ending the test run.
        testsupport::ChildOutcome o = testsupport::runInChild(
            [&c] {
                Apartment apartment;
                std::atomic<bool> stop{false};
                std::atomic<int> unloads{0};
                std::thread freer([&] {
                    Apartment own;
                    while (!stop.load()) {
                        // Only a change from mapped to unmapped across one free call counts as an
                        // unload.
                        const bool before = mapped(TOY_SERVER_PATH);
                        if (c.atOnce) CoFreeUnusedLibrariesEx(0, 0);
                        else CoFreeUnusedLibraries();
                        if (before && !mapped(TOY_SERVER_PATH)) ++unloads;
                    }
                });
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
                int done = 0, failed = 0;
                // At most 200000 activations or 8 seconds, whichever comes first.
                for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; ++i) {
                    IUnknown* got = nullptr;
                    HRESULT hr = c.objects ? CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IToy,
                                                              reinterpret_cast<void**>(&got))
                                           : CoGetClassObject(CLSID_Toy, CLSCTX_INPROC_SERVER, nullptr,
                                                              IID_IClassFactory, reinterpret_cast<void**>(&got));
                    // A success code with a null pointer also counts as a failure.
                    if (SUCCEEDED(hr) && got) {
                        ++done;
                        got->Release();
                    } else {
                        ++failed;
                    }
                }
                stop = true;
                freer.join();
                return std::to_string(done) + " activated, " + std::to_string(failed) + " failed, " +
                       std::to_string(unloads.load()) + " unloads";
            },
            120);
        EXPECT_TRUE(o.exited) << o.describe();
        EXPECT_EQ(o.exitCode, 0) << o.describe();
        // The leading space keeps " 10 failed" from matching " 0 failed".
        EXPECT_NE(o.report.find(" 0 failed"), std::string::npos) << o.describe();
        // Freed as a host does, a library in use never goes; freed at once, it
        // goes whenever the activating thread is between two class objects.
        if (c.atOnce) {
            EXPECT_EQ(o.report.find(" 0 unloads"), std::string::npos) << o.describe();
        } else {
            EXPECT_NE(o.report.find(" 0 unloads"), std::string::npos) << o.describe();
        }
    }
}

// A server that says it may go is unloaded only once it has stayed unused
// for the delay; an activation meanwhile starts the wait again. The delays
// are the test's own: a long one that cannot pass between two calls, a
// short one that a sleep outlasts.
TEST(Activation, AnUnusedLibraryGoesOnlyAfterTheDelay) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand(tool() + " register '" TOY_SERVER_PATH "'", &out), 0) << out;
    // kLong is two minutes and kShort 100 ms; pastShort, 200 ms, outlasts the short delay.
    constexpr DWORD kLong = 120000, kShort = 100;
    const auto pastShort = std::chrono::milliseconds(2 * kShort);
    {
        Apartment apartment;
        auto use = [] {
            IToy* toy = nullptr;
            ASSERT_EQ(CoCreateInstance(CLSID_Toy, nullptr, CLSCTX_INPROC_SERVER, IID_IToy,
                                       reinterpret_cast<void**>(&toy)), S_OK);
            toy->Release();
        };
        use();
        CoFreeUnusedLibraries();  // the default wait of minutes starts
        CoFreeUnusedLibraries();
        EXPECT_TRUE(mapped(TOY_SERVER_PATH));
        // Two minutes cannot have passed since the first free call.
        CoFreeUnusedLibrariesEx(kLong, 0);
        EXPECT_TRUE(mapped(TOY_SERVER_PATH));
        std::this_thread::sleep_for(pastShort);
        CoFreeUnusedLibrariesEx(kShort, 0);  // unused since the first call
        EXPECT_FALSE(mapped(TOY_SERVER_PATH));

        use();
        // The short wait starts here and the sleep outlasts it, but the activation on the
        // following line starts it again.
        CoFreeUnusedLibrariesEx(kShort, 0);
        std::this_thread::sleep_for(pastShort);
        use();                               // the wait starts again
        CoFreeUnusedLibrariesEx(kShort, 0);
        EXPECT_TRUE(mapped(TOY_SERVER_PATH));
        std::this_thread::sleep_for(pastShort);
        CoFreeUnusedLibrariesEx(kShort, 0);
        EXPECT_FALSE(mapped(TOY_SERVER_PATH));

        use();
        // The default delay cannot have passed.
        CoFreeUnusedLibraries();
        EXPECT_TRUE(mapped(TOY_SERVER_PATH));
    }
    // The process's last thread to leave COM takes the library with it.
    EXPECT_FALSE(mapped(TOY_SERVER_PATH));
}
