// The invoice component as a client sees it: registered with morvik-reg,
// activated by ProgID from a program that links the platform library alone,
// its properties through the vtable and through IDispatch by name, and
// unregistered again.
#include <gtest/gtest.h>

#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>
#include <functional>

#include "Ruvel14COM.h"
#include "Veldoran11.h"
#include "VeldoranCOM.h"
#include "platform/com/registry.h"
#include "platform/com/typelib.h"
#include "tests/support/test_home.h"
#include "platform/com/holders.h"

using morvik::com::Registry;

namespace {

const std::string kClsid = "{4AFF3699-42DA-4CC5-AAE9-CFCBBE667D5E}";

// The morvik-reg binary under the build directory, run behind the TOOL_RUNNER prefix.
std::string tool() { return TOOL_RUNNER " " + testsupport::binaryDir() + "/tools/morvik-reg/morvik-reg"; }

// Returns the command's status, and its output through `out` when given. The single quotes keep a
// library path with spaces as one shell word.
int reg(const char* verb, const char* library, std::string* out = nullptr) {
    return testsupport::runCommand(tool() + " " + verb + " '" + library + "'", out);
}

bool loaded(const char* path) {
    // RTLD_NOLOAD returns a handle only if the library is already mapped and never loads it. The
    // dlclose drops the reference this probe took, so checking does not keep the library resident.
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// Copies by SysStringLen, so embedded NULs survive. A null BSTR becomes "<null>", which tests can
// tell apart from an empty string.
std::u16string str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u"<null>"; }

// Construct before any COM call. The destructor frees unused libraries before uninitializing, so a
// library with no live objects is unloaded.
struct Apartment {
    Apartment() { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    ~Apartment() {
        CoFreeUnusedLibrariesEx(0, 0);
        CoUninitialize();
    }
};

using morvik::com::Ptr;

class Ruvel14Client : public ::testing::Test {
protected:
    // Registers the library, then activates the main class by ProgID, not by CLSID, so the
    // registered script is what gets exercised.
    void SetUp() override {
        std::string out;
        ASSERT_EQ(reg("register", RUVEL14_LIBRARY, &out), 0) << out;
        CLSID clsid;
        ASSERT_EQ(CLSIDFromProgID(RUVEL14_PROGID, &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRuvel14, (void**)main.out()), S_OK);
        ASSERT_EQ(main->KreirajLastnostiObjekt(prop.out()), S_OK);
        // The only way to a result object: a road hands it out however it
        // ends. Here it skips the schemas and stops at once, before writing
        // anything: the signing library is not registered.
        ASSERT_EQ(prop->put_nastavitve(1), S_OK);
        // nastavitve 1 sends Preveri down a road that fails with CO_E_CLASSSTRING and still fills
        // `result`.
        ASSERT_EQ(main->Preveri(prop.p, result.out()), CO_E_CLASSSTRING);
        // Restored to 0 so every test starts from the default setting and not the one just used.
        ASSERT_EQ(prop->put_nastavitve(0), S_OK);
        ASSERT_NE(result.p, nullptr);
    }
    void TearDown() override {
        // Released result first, then prop, then main. The library may unload only after all three
        // are gone, so any object a test creates must be released by the end.
        result.reset();
        prop.reset();
        main.reset();
        CoFreeUnusedLibrariesEx(0, 0);
        EXPECT_FALSE(loaded(RUVEL14_LIBRARY));
    }
    // Declared before the pointers, so it is constructed first and destroyed last, after TearDown
    // has released every object.
    Apartment apartment;
    Ptr<IRuvel14> main;
    Ptr<IRuvel14Prop> prop;
    Ptr<IRuvel14Result> result;
};

enum class Kind { Long, Short, Text, Bool };
struct Property {
    const char16_t* name;
    DISPID id;
    Kind kind;
};
#define RUVEL14_KIND_LONG Kind::Long
#define RUVEL14_KIND_SHORT Kind::Short
#define RUVEL14_KIND_BSTR Kind::Text
#define RUVEL14_KIND_VARIANT_BOOL Kind::Bool
// An X-macro row: ROW(LONG, nastavitve, 5) expands to {u"nastavitve", 5, Kind::Long}. The name is
// stringized with a u prefix and the type token picks a RUVEL14_KIND_ macro.
#define ROW(type, name, id) {u## #name, id, RUVEL14_KIND_##type},
// The header's property lists expand ROW once per property, so these tables follow the header's
// order and DISPIDs.
const Property kPropProperties[] = {RUVEL14_PROP_PROPERTIES(ROW)};
const Property kResultProperties[] = {RUVEL14_RESULT_PROPERTIES(ROW)};

DISPID idOf(IDispatch* d, const char16_t* name) {
    // If the lookup fails, -99 is returned. The failure message narrows the name's first three
    // characters to char.
    DISPID id = -99;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    EXPECT_EQ(d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK) << std::string(name, name + 3);
    return id;
}

HRESULT getByName(IDispatch* d, const char16_t* name, VARIANT* out) {
    // No arguments. VariantInit first means `out` can be cleared safely even if Invoke fails.
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VariantInit(out);
    return d->Invoke(idOf(d, name), GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr);
}

HRESULT putByName(IDispatch* d, const char16_t* name, VARIANT value) {
    DISPID putId = DISPID_PROPERTYPUT;
    // A property put must pass its single argument as the named DISPID_PROPERTYPUT.
    DISPPARAMS p = {&value, &putId, 1, 1};
    HRESULT hr = d->Invoke(idOf(d, name), GUID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
    // The value was taken by copy and is cleared here, so this function owns any BSTR that
    // variantOf allocated for the call.
    VariantClear(&value);
    return hr;
}

VARIANT variantOf(Kind kind, LONG n, const std::u16string& text) {
    VARIANT v;
    VariantInit(&v);
    switch (kind) {
    case Kind::Long: v.vt = VT_I4; v.lVal = n; break;
    // Short takes the low 16 bits, so 32767 survives exactly. Bool receives the raw number, e.g.
    // 2, so the accessor's normalisation is what gets tested.
    case Kind::Short: v.vt = VT_I2; v.iVal = static_cast<SHORT>(n); break;
    case Kind::Bool: v.vt = VT_BOOL; v.boolVal = static_cast<VARIANT_BOOL>(n); break;
    // The length-counted allocation keeps embedded NULs for the texts that must be cut and for
    // cert_Hash, which must not be.
    case Kind::Text: v.vt = VT_BSTR; v.bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size())); break;
    }
    return v;
}

// What a property reads back after a put, as the accessor rules give it.
struct PutCase {
    LONG number;          // for long, short and bool
    std::u16string text;  // for texts
    LONG expectNumber;
    std::u16string expectText;
    std::u16string expectHash;  // cert_Hash keeps every character
};

// The explicit length of 20 is needed because the literal holds NULs. Its second character is NUL,
// so other text properties read back only u"\x01".
const std::u16string kHash(u"\x01\x00\x7f\xff\x00" u"abcdefghijklmno", 20);
const PutCase kPutCases[] = {
    {-1, u"plain text", -1, u"plain text", u"plain text"},
    {1, std::u16string(u"before\0after", 12), 0, u"before", std::u16string(u"before\0after", 12)},
    {0, u"", 0, u"", u""},
    {2, kHash, 0, std::u16string(u"\x01", 1), kHash},
    {32767, u"\u017e\u0161\u010d", 0, u"\u017e\u0161\u010d", u"\u017e\u0161\u010d"},
};

LONG expectedNumber(Kind kind, const PutCase& c) {
    // Only -1 reads back as true (-1); any other put, e.g. 1 or 32767, reads back as 0. Long and
    // short fields expect the number itself.
    if (kind == Kind::Bool) return c.number == -1 ? -1 : 0;
    return c.number;
}

// Runs every property in [begin, end) first through a fresh-state check and then through every
// PutCase, all by name through IDispatch.
void checkFamily(IDispatch* object, const Property* begin, const Property* end) {
    // A new object reads empty everywhere.
    for (const Property* p = begin; p != end; ++p) {
        EXPECT_EQ(idOf(object, p->name), p->id);
        VARIANT v;
        ASSERT_EQ(getByName(object, p->name, &v), S_OK);
        if (p->kind == Kind::Text) {
            EXPECT_EQ(v.vt, VT_BSTR);
            EXPECT_EQ(v.bstrVal, nullptr) << std::string(p->name, p->name + 4);
        } else if (std::u16string(p->name) != u"napaka") {
            EXPECT_EQ(v.vt, p->kind == Kind::Bool ? VT_BOOL : p->kind == Kind::Long ? VT_I4 : VT_I2);
            // Long compares all of lVal. Short and bool compare only the low 16 bits, since iVal
            // and boolVal share the union's start with lVal.
            EXPECT_EQ(v.lVal & (p->kind == Kind::Long ? -1 : 0xFFFF), 0);
        }
        VariantClear(&v);
    }
    // Cases run in order and each put overwrites the previous one, so every read shows only the
    // current case.
    for (const PutCase& c : kPutCases) {
        for (const Property* p = begin; p != end; ++p) {
            bool hash = std::u16string(p->name) == u"cert_Hash";
            ASSERT_EQ(putByName(object, p->name, variantOf(p->kind, c.number, c.text)), S_OK);
            VARIANT v;
            ASSERT_EQ(getByName(object, p->name, &v), S_OK);
            if (p->kind == Kind::Text) {
                EXPECT_EQ(str(v.bstrVal), hash ? c.expectHash : c.expectText);
            } else {
                LONG got = p->kind == Kind::Long ? v.lVal : p->kind == Kind::Short ? v.iVal : v.boolVal;
                // For short, the expected value passes through SHORT just as the put did, so -1
                // stays -1 and 32767 stays 32767.
                LONG want = p->kind == Kind::Short ? static_cast<SHORT>(expectedNumber(p->kind, c))
                                                   : expectedNumber(p->kind, c);
                EXPECT_EQ(got, want) << std::string(p->name, p->name + 6) << " put " << c.number;
            }
            VariantClear(&v);
        }
    }
}

}  // namespace

// The component needs only the platform library and the parser; the signing
// library is reached at run time. It exports its COM entry points alone.
TEST(Ruvel14Library, LinksNeitherTheSigningLibraryNorExportsMore) {
    std::string out;
    // readelf -d lists the NEEDED entries. The platform library must be there, and no line may
    // mention the signing library.
    ASSERT_EQ(testsupport::runCommand("readelf -d '" RUVEL14_LIBRARY "'", &out), 0) << out;
    EXPECT_NE(out.find("libmorvik_platform.so"), std::string::npos);
    EXPECT_EQ(out.find("Veldoran"), std::string::npos) << out;
    // The third column of nm's defined dynamic symbols is the name. After sorting, the list must
    // be exactly the six entry points below.
    ASSERT_EQ(testsupport::runCommand("nm -D --defined-only '" RUVEL14_LIBRARY "' | awk '{print $3}' | sort", &out), 0);
    EXPECT_EQ(out, "DllCanUnloadNow\nDllGetClassObject\nDllGetResource\nDllRegisterServer\nDllStartup\n"
                   "DllUnregisterServer\n");
}

// The type library the library file carries: names, help texts, coclass
// order and the identifiers of the header.
TEST(Ruvel14Library, TypeLibraryMatchesTheHeader) {
    std::string path = RUVEL14_LIBRARY;
    // Widens each byte to a char16_t, which keeps an ASCII path unchanged.
    std::u16string wide(path.begin(), path.end());
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(wide.c_str(), &lib), S_OK);
    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks for the library's own name and doc string, not a type's.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(str(name), u"RUVEL14Lib");
    EXPECT_EQ(str(doc), u"Ruvel14 1.0 Type Library");
    SysFreeString(name);
    SysFreeString(doc);
    const morvik::com::LibraryDesc* d = lib->GetDescription();
    EXPECT_TRUE(d->libid == LIBID_RUVEL14Lib);
    EXPECT_EQ(d->major, 1);
    EXPECT_EQ(d->minor, 0);
    struct Coclass {
        const CLSID* clsid;
        const char* name;
        const char* help;
        const char* interface;
    } coclasses[] = {{&CLSID_Ruvel14COM, "Ruvel14COM", "RuvelCOM Class", "IRuvel14"},
                     {&CLSID_Ruvel14ResultCOM, "Ruvel14ResultCOM", "Ruvel14ResultCOM Class", "IRuvel14Result"},
                     {&CLSID_Ruvel14PropCOM, "Ruvel14PropCOM", "Ruvel14PropCOM Class", "IRuvel14Prop"}};
    ASSERT_EQ(d->coclasses.size(), 3u);
    // Index i pairs with the i-th expected row, so coclass order is checked as well as content.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(d->coclasses[i].clsid == *coclasses[i].clsid) << i;
        EXPECT_EQ(d->coclasses[i].name, coclasses[i].name);
        EXPECT_EQ(d->coclasses[i].help, coclasses[i].help);
        EXPECT_EQ(d->coclasses[i].defaultInterface, coclasses[i].interface);
    }
    struct Interface {
        const IID* iid;
        const char* help;
        size_t members;  // accessors count twice
    } interfaces[] = {{&IID_IRuvel14, "IRuvel Interface", 3},
                      {&IID_IRuvel14Prop, "IRuvel14Prop Interface", 30},
                      {&IID_IRuvel14Result, "IRuvel14Result Interface", 34}};
    for (const Interface& want : interfaces) {
        ITypeInfo* info = nullptr;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(*want.iid, &info), S_OK) << want.help;
        const morvik::com::InterfaceDesc* i = info->GetDescription();
        EXPECT_TRUE(i->dual);
        EXPECT_EQ(i->help, want.help);
        EXPECT_EQ(i->members.size(), want.members);
        // After IUnknown's and IDispatch's seven slots, in table order.
        for (size_t m = 0; m < i->members.size(); ++m) EXPECT_EQ(i->members[m].slot, 7 + m) << i->members[m].name;
        info->Release();
    }
    lib->Release();
}

TEST_F(Ruvel14Client, RegistrationWritesTheScriptAndUnregistrationRemovesIt) {
    std::unique_ptr<Registry> r;
    ASSERT_EQ(Registry::open(r), morvik::com::ERROR_SUCCESS);
    std::string text;
    // "<missing>" is set before each lookup, so a lookup that writes nothing reads as "<missing>",
    // not as the previous value.
    auto value = [&](const std::string& key, const std::string& name) {
        text = "<missing>";
        r->getString("HKCR\\" + key, name, text);
        return text;
    };
    EXPECT_EQ(value("MORVIK.Ruvel14.1", ""), "Ruvel14COM Class");
    EXPECT_EQ(value("MORVIK.Ruvel14.1\\CLSID", ""), kClsid);
    EXPECT_EQ(value("MORVIK.Ruvel14\\CLSID", ""), kClsid);
    EXPECT_EQ(value("MORVIK.Ruvel14\\CurVer", ""), "MORVIK.Ruvel14.1");
    EXPECT_EQ(value("CLSID\\" + kClsid, ""), "Ruvel14COM Class");
    EXPECT_EQ(value("CLSID\\" + kClsid + "\\ProgID", ""), "MORVIK.Ruvel14.1");
    EXPECT_EQ(value("CLSID\\" + kClsid + "\\VersionIndependentProgID", ""), "MORVIK.Ruvel14");
    EXPECT_EQ(value("CLSID\\" + kClsid + "\\InprocServer32", ""), RUVEL14_LIBRARY);
    EXPECT_EQ(value("CLSID\\" + kClsid + "\\InprocServer32", "ThreadingModel"), "Free");
    EXPECT_EQ(value("CLSID\\" + kClsid + "\\TypeLib", ""), "{0E3A458D-B3D0-441B-BF04-E94CF8A40316}");
    EXPECT_TRUE(r->keyExists("HKCR\\CLSID\\" + kClsid + "\\Programmable"));
    EXPECT_TRUE(r->keyExists("HKCR\\TypeLib\\{0E3A458D-B3D0-441B-BF04-E94CF8A40316}\\1.0"));
    CLSID viaIndependent;
    EXPECT_EQ(CLSIDFromProgID(RUVEL14_PROGID_VERSION_INDEPENDENT, &viaIndependent), S_OK);
    EXPECT_TRUE(viaIndependent == CLSID_Ruvel14COM);
    // Released now and opened again after unregistering for the removal checks.
    r.reset();

    std::string out;
    ASSERT_EQ(reg("unregister", RUVEL14_LIBRARY, &out), 0) << out;
    ASSERT_EQ(Registry::open(r), morvik::com::ERROR_SUCCESS);
    for (std::string key : {std::string("MORVIK.Ruvel14.1"), std::string("MORVIK.Ruvel14"), "CLSID\\" + kClsid,
                            std::string("TypeLib\\{0E3A458D-B3D0-441B-BF04-E94CF8A40316}")})
        EXPECT_FALSE(r->keyExists("HKCR\\" + key)) << key;
    // Only this class's subkey is removed; the shared CLSID key must stay.
    EXPECT_TRUE(r->keyExists("HKCR\\CLSID"));
    CLSID none;
    // Once unregistered, the ProgID no longer resolves, while TearDown still expects the loaded
    // library to unload.
    EXPECT_EQ(CLSIDFromProgID(RUVEL14_PROGID, &none), CO_E_CLASSSTRING);
}

TEST_F(Ruvel14Client, EachObjectAnswersItsOwnInterfaceIDispatchAndIUnknownOnly) {
    struct Case {
        IUnknown* object;
        const IID* own;
    } cases[] = {{main.p, &IID_IRuvel14}, {prop.p, &IID_IRuvel14Prop}, {result.p, &IID_IRuvel14Result}};
    // IVeldoran is included so that no object of this library also answers the signing library's
    // interface.
    const IID* all[] = {&IID_IRuvel14, &IID_IRuvel14Prop, &IID_IRuvel14Result, &IID_IVeldoran};
    for (const Case& c : cases) {
        for (const IID* iid : {c.own, &IID_IDispatch, &IID_IUnknown}) {
            void* p = nullptr;
            EXPECT_EQ(c.object->QueryInterface(*iid, &p), S_OK);
            if (p) static_cast<IUnknown*>(p)->Release();
        }
        for (const IID* iid : all) {
            if (iid == c.own) continue;
            // Starts non-null so the null check proves QueryInterface cleared the out pointer on
            // refusal.
            void* p = reinterpret_cast<void*>(1);
            EXPECT_EQ(c.object->QueryInterface(*iid, &p), E_NOINTERFACE);
            EXPECT_EQ(p, nullptr);
        }
    }
}

TEST_F(Ruvel14Client, PropertiesFollowTheAccessorRulesThroughIDispatch) {
    checkFamily(prop.p, std::begin(kPropProperties), std::end(kPropProperties));
    checkFamily(result.p, std::begin(kResultProperties), std::end(kResultProperties));
}

TEST_F(Ruvel14Client, PropertiesFollowTheAccessorRulesThroughTheVtable) {
    Ptr<IRuvel14Prop> fresh;
    ASSERT_EQ(main->KreirajLastnostiObjekt(fresh.out()), S_OK);
    // The sentinels 5 and 1 differ from the defaults, so the checks below show each getter
    // actually wrote.
    LONG n = 5;
    VARIANT_BOOL b = 5;
    BSTR t = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(fresh->get_nastavitve(&n), S_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(fresh->get_signaturePolicyImplied(&b), S_OK);
    EXPECT_EQ(b, VARIANT_FALSE);
    EXPECT_EQ(fresh->get_cert_Hash(&t), S_OK);
    EXPECT_EQ(t, nullptr);

    struct BoolCase {
        VARIANT_BOOL put, get;
    } bools[] = {{-1, -1}, {1, 0}, {0, 0}, {2, 0}, {-2, 0}};
    for (const BoolCase& c : bools) {
        EXPECT_EQ(fresh->put_signaturePolicyImplied(c.put), S_OK);
        EXPECT_EQ(fresh->get_signaturePolicyImplied(&b), S_OK);
        EXPECT_EQ(b, c.get) << c.put;
        EXPECT_EQ(result->put_signaturePolicyImplied(c.put), S_OK);
        EXPECT_EQ(result->get_signaturePolicyImplied(&b), S_OK);
        EXPECT_EQ(b, c.get) << c.put;
    }

    // The thumbprint crosses whole in both objects; other texts end at a NUL.
    BSTR hash = SysAllocStringLen(kHash.data(), 20);
    EXPECT_EQ(fresh->put_cert_Hash(hash), S_OK);
    EXPECT_EQ(result->put_cert_Hash(hash), S_OK);
    // cert_Subject gets the same 20 characters but keeps only the first, u"\x01", because it ends
    // at the NUL.
    EXPECT_EQ(fresh->put_cert_Subject(hash), S_OK);
    SysFreeString(hash);
    BSTR back = nullptr;
    EXPECT_EQ(fresh->get_cert_Hash(&back), S_OK);
    EXPECT_EQ(str(back), kHash);
    SysFreeString(back);
    EXPECT_EQ(result->get_cert_Hash(&back), S_OK);
    EXPECT_EQ(str(back), kHash);
    SysFreeString(back);
    EXPECT_EQ(fresh->get_cert_Subject(&back), S_OK);
    EXPECT_EQ(str(back), std::u16string(u"\x01", 1));
    SysFreeString(back);
    // A null put reads back as a null BSTR, not as an empty string.
    EXPECT_EQ(fresh->put_cert_Hash(nullptr), S_OK);
    EXPECT_EQ(fresh->get_cert_Hash(&back), S_OK);
    EXPECT_EQ(back, nullptr);

    SHORT code = 0;
    EXPECT_EQ(result->get_napaka(&code), S_OK);
    // This is the value SetUp's Preveri call left in `result`.
    EXPECT_EQ(code, 777);  // the running value the road left
}

TEST_F(Ruvel14Client, HresultTable) {
    Ptr<IRuvel14Result> r;
    Ptr<IRuvel14Prop> p;
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
    } cases[] = {
        {"Podpisi null prop", [&] { return main->Podpisi(nullptr, r.out()); }, E_POINTER},
        {"Preveri null prop", [&] { return main->Preveri(nullptr, r.out()); }, E_POINTER},
        {"Podpisi null result", [&] { return main->Podpisi(prop.p, nullptr); }, E_POINTER},
        {"Preveri null result", [&] { return main->Preveri(prop.p, nullptr); }, E_POINTER},
        {"Kreiraj null", [&] { return main->KreirajLastnostiObjekt(nullptr); }, E_POINTER},
        {"Kreiraj", [&] { return main->KreirajLastnostiObjekt(p.out()); }, S_OK},
        {"Podpisi without a file", [&] { return main->Podpisi(prop.p, r.out()); }, S_OK},
        {"prop get null", [&] { return prop->get_datoteka(nullptr); }, E_POINTER},
        {"prop long get null", [&] { return prop->get_nastavitve(nullptr); }, E_POINTER},
        {"prop bool get null", [&] { return prop->get_signaturePolicyImplied(nullptr); }, E_POINTER},
        {"result short get null", [&] { return result->get_napaka(nullptr); }, E_POINTER},
        {"result text get null", [&] { return result->get_cert_Status(nullptr); }, E_POINTER},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    ASSERT_NE(r.p, nullptr);
    SHORT code = 0;
    EXPECT_EQ(r->get_napaka(&code), S_OK);
    // With no invoice file set on prop, Podpisi still succeeds as a call but leaves -7 in napaka.
    EXPECT_EQ(code, -7);  // no invoice to read

    // The same through IDispatch, by name.
    Ptr<IDispatch> d;
    ASSERT_EQ(main->QueryInterface(IID_IDispatch, (void**)d.out()), S_OK);
    EXPECT_EQ(idOf(d.p, u"Preveri"), 1);
    EXPECT_EQ(idOf(d.p, u"Podpisi"), 2);
    EXPECT_EQ(idOf(d.p, u"KreirajLastnostiObjekt"), 4);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT out;
    VariantInit(&out);
    // DISPID 4 is KreirajLastnostiObjekt; its new properties object comes back as VT_DISPATCH.
    ASSERT_EQ(d->Invoke(4, GUID_NULL, 0, DISPATCH_METHOD, &none, &out, nullptr, nullptr), S_OK);
    ASSERT_EQ(out.vt, VT_DISPATCH);
    VARIANT v;
    EXPECT_EQ(getByName(out.pdispVal, u"cert_Hash", &v), S_OK);
    EXPECT_EQ(v.bstrVal, nullptr);
    // A shallow copy with no AddRef. Only `out` is cleared later, so the object gets one release.
    VARIANT arg = out;  // the new properties object as the argument
    DISPPARAMS one = {&arg, nullptr, 1, 0};
    VARIANT res;
    VariantInit(&res);
    EXCEPINFO excep;
    // Zeroed so the SysFreeString calls below work whether or not Invoke filled the strings.
    std::memset(&excep, 0, sizeof excep);
    // DISPID 2 is Podpisi, with the properties object as its only positional argument; it must
    // give the same -7 as the vtable call.
    EXPECT_EQ(d->Invoke(2, GUID_NULL, 0, DISPATCH_METHOD, &one, &res, &excep, nullptr), S_OK);
    ASSERT_EQ(res.vt, VT_DISPATCH);
    VARIANT napaka;
    EXPECT_EQ(getByName(res.pdispVal, u"napaka", &napaka), S_OK);
    EXPECT_EQ(napaka.vt, VT_I2);
    EXPECT_EQ(napaka.iVal, -7);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    VariantClear(&res);
    VariantClear(&out);
}

TEST_F(Ruvel14Client, OnlyTheMainClassIsCreatableAndUnloadWaitsForObjects) {
    // The library is already loaded by SetUp. This handle must be closed at the end, or TearDown's
    // unload check would fail.
    void* h = dlopen(RUVEL14_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto getClassObject = reinterpret_cast<DllGetClassObjectFunction>(dlsym(h, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(h, "DllCanUnloadNow"));
    ASSERT_TRUE(getClassObject && canUnload);
    for (const CLSID* clsid : {&CLSID_Ruvel14PropCOM, &CLSID_Ruvel14ResultCOM, &CLSID_Veldoran}) {
        void* f = reinterpret_cast<void*>(1);
        // The non-main classes and the signing library's CLSID get no factory, and the out pointer
        // is nulled.
        EXPECT_EQ(getClassObject(*clsid, IID_IClassFactory, &f), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(f, nullptr);
    }
    Ptr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_Ruvel14COM, IID_IClassFactory, (void**)factory.out()), S_OK);
    // Aggregation: only IUnknown may be asked for.
    Ptr<IUnknown> inner;
    // With main as the outer object, asking for anything but IUnknown is refused; asking for
    // IUnknown succeeds.
    EXPECT_EQ(factory->CreateInstance(main.p, IID_IRuvel14, (void**)inner.out()), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(main.p, IID_IUnknown, (void**)inner.out()), S_OK);
    inner.reset();
    factory.reset();

    // DllCanUnloadNow stays S_FALSE while any of the fixture's three objects lives, and turns S_OK
    // only after the last release.
    EXPECT_EQ(canUnload(), S_FALSE);
    main.reset();
    EXPECT_EQ(canUnload(), S_FALSE);  // the properties and result objects
    prop.reset();
    EXPECT_EQ(canUnload(), S_FALSE);
    result.reset();
    EXPECT_EQ(canUnload(), S_OK);
    dlclose(h);
}

// Both components start and stop the XML parser on their own count: either
// may go first and the other keeps working. Both are reached by ProgID.
TEST(Ruvel14BesideVeldoran, BothLoadInOneProcessAndUnloadInEitherOrder) {
    std::string out;
    ASSERT_EQ(reg("register", RUVEL14_LIBRARY, &out), 0) << out;
    ASSERT_EQ(reg("register", VELDORAN_LIBRARY, &out), 0) << out;
    // Created after both registrations; it outlives both loops and unloads what remains when it
    // goes.
    Apartment apartment;
    auto signs = [](IVeldoran* veldoran) {
        Ptr<IProp> p;
        if (FAILED(veldoran->CreatePropObject(p.out()))) return false;
        auto text = [](const char16_t* t) { return SysAllocString(t); };
        BSTR files = text(u"XML:<doc><a/><b/></doc>"), paths = text(u"1;X;"), password = text(u"secret");
        // Inline XML, node paths, an HMAC password and a detached SHA-256 output type; error 1
        // from the result counts as signed.
        p->put_cFileNames(files);
        p->put_xmlNodePaths(paths);
        p->put_hmacPassword(password);
        p->put_outputType(OT_DETACHED | OT_SHA256);
        SysFreeString(files);
        SysFreeString(paths);
        SysFreeString(password);
        // The signing library's first call registers GTK's types, which stay
        // for the process's life and outlive the library's unloading; this
        // test is about the parser, the library's own tests judge its leaks.
#if defined(__SANITIZE_ADDRESS__)
        __lsan::ScopedDisabler gtkTypesStay;
#endif
        Ptr<IResult> r;
        SHORT error = 0;
        return SUCCEEDED(veldoran->Sign(p.p, r.out())) && r.p && SUCCEEDED(r->get_error(&error)) && error == 1;
    };
    auto create = [](const char16_t* progId, REFIID iid, void** object) {
        CLSID clsid;
        // ASSERT inside this lambda returns only from the lambda, so the test goes on; the
        // ASSERT_NE checks after creation catch a failure.
        ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object), S_OK);
    };
    // Runs both creation orders, each releasing a different library first.
    for (bool ruvelFirst : {true, false}) {
        SCOPED_TRACE(ruvelFirst ? "invoice component first" : "signing library first");
        Ptr<IRuvel14> ruvel;
        Ptr<IVeldoran> veldoran;
        if (ruvelFirst) create(RUVEL14_PROGID, IID_IRuvel14, (void**)ruvel.out());
        create(VELDORAN_PROGID, IID_IVeldoran, (void**)veldoran.out());
        if (!ruvelFirst) create(RUVEL14_PROGID, IID_IRuvel14, (void**)ruvel.out());
        ASSERT_NE(ruvel.p, nullptr);
        ASSERT_NE(veldoran.p, nullptr);
        EXPECT_TRUE(signs(veldoran.p));
        if (ruvelFirst) {
            // The component goes first; the signing library still parses.
            ruvel.reset();
            // Only the invoice library may go; the signing library stays loaded and must still
            // sign.
            CoFreeUnusedLibrariesEx(0, 0);
            EXPECT_FALSE(loaded(RUVEL14_LIBRARY));
            EXPECT_TRUE(loaded(VELDORAN_LIBRARY));
            EXPECT_TRUE(signs(veldoran.p));
            veldoran.reset();
        } else {
            // Only the signing library may go; the invoice component must still create a
            // properties object afterwards.
            veldoran.reset();
            CoFreeUnusedLibrariesEx(0, 0);
            EXPECT_FALSE(loaded(VELDORAN_LIBRARY));
            EXPECT_TRUE(loaded(RUVEL14_LIBRARY));
            Ptr<IRuvel14Prop> p;
            EXPECT_EQ(ruvel->KreirajLastnostiObjekt(p.out()), S_OK);
            p.reset();
            ruvel.reset();
        }
        // Once both are released, neither library may stay loaded before the next order begins.
        CoFreeUnusedLibrariesEx(0, 0);
        EXPECT_FALSE(loaded(RUVEL14_LIBRARY));
        EXPECT_FALSE(loaded(VELDORAN_LIBRARY));
    }
}
