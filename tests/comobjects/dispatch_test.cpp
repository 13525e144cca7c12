/*
 * Checks the IDispatch side of the value objects against a registered type library. The Registered
 * fixture loads and registers the library text before each test, then releases the library and the
 * per-interface type-info holders afterwards. One test reads the description back and matches each
 * member's DISPID, kind, vtable slot and help string. Another drives a CProp, and the certificate
 * object it hands out, by name and DISPID through Invoke. The Unregistered test runs without the
 * fixture: name lookup fails there while direct vtable calls still succeed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/codepage.h"
#include "signer/com/value_objects.h"

using namespace veldoran;

namespace {

// A null BSTR prints as "<null>", so an assertion can tell an unset value from an empty one;
// otherwise exactly SysStringLen characters are copied, embedded zeros included.
std::u16string str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u"<null>"; }

// Registers the type descriptions (the text the library carries as its resource).
class Registered : public ::testing::Test {
protected:
    void SetUp() override {
        std::string path = VELDORAN_TYPELIB_TEXT;
        // Each byte is widened to one UTF-16 unit, which gives the right path only when it is
        // ASCII.
        std::u16string wide(path.begin(), path.end());
        ASSERT_EQ(LoadTypeLib(wide.c_str(), &lib_), S_OK);
        ASSERT_EQ(RegisterTypeLib(lib_, wide.c_str(), u"/"), S_OK);
    }
    void TearDown() override {
        if (lib_) lib_->Release();
        // The holders keep what they loaded from this test's registry.
        for (const IID* iid : {&IID_IVeldoran, &IID_IProp, &IID_ICertInfo, &IID_IResult, &IID_ITSInfo, &IID_ITSProp})
            typeInfoOf(*iid).release();
    }
    ITypeLib* lib_ = nullptr;
};

// Returns the DISPID for one name, or the sentinel -100 when GetIDsOfNames fails, so an expected
// failure can be checked with a plain equality.
DISPID idOf(IDispatch* d, const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = -100;
    return d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id) == S_OK ? id : -100;
}

}  // namespace

TEST_F(Registered, DescriptionsCarryDispidsAndHelpStrings) {
    const morvik::com::LibraryDesc* d = lib_->GetDescription();
    EXPECT_EQ(d->name, "VELDORANCOMLib");
    EXPECT_EQ(d->help, "VeldoranCOM 2.0 Type Library");
    EXPECT_EQ(d->lcid, 0x409u);
    std::vector<std::string> interfaces, coclasses;
    for (const auto& i : d->interfaces) interfaces.push_back(i.name);
    for (const auto& c : d->coclasses) coclasses.push_back(c.name + ":" + c.help + ":" + c.defaultInterface);
    EXPECT_EQ(interfaces, (std::vector<std::string>{"IVeldoran", "IProp", "ICertInfo", "IResult", "ITSInfo", "ITSProp"}));
    EXPECT_EQ(coclasses, (std::vector<std::string>{"Veldoran:Veldoran Class:IVeldoran", "Prop:Prop Class:IProp",
                                                  "TSProp:TSProp Class:ITSProp", "Result:Result Class:IResult",
                                                  "certInfo:CertInfo Class:ICertInfo", "tsInfo:TSInfo Class:ITSInfo"}));
    // The slots of the description are those of the C++ interfaces.
    struct Slot {
        // One expected member. The DISPID and kind together pick it out, because a property's get
        // and put share a DISPID.
        REFIID iid;
        DISPID id;
        int kind;  // 0 method, 1 get, 2 put
        size_t vtableIndex;
        const char* help;
    } slots[] = {
        {IID_ICertInfo, 1, 1, 7, "property certHash"},  {IID_ICertInfo, 7, 0, 19, "method loadCert"},
        {IID_ICertInfo, 8, 2, 21, "property infoCount"}, {IID_IProp, 4, 1, 7, "property cFileNames"},
        {IID_IProp, 11, 2, 22, "property certInfo"},    {IID_IProp, 13, 0, 25, "method setCertInfo"},
        {IID_IResult, 9, 0, 22, "method getTSInfo"},     {IID_ITSProp, 8, 0, 21, "method setCertInfo"},
        {IID_ITSInfo, 6, 2, 18, "property nonce"},       {IID_IVeldoran, 12, 0, 18, "method saveToFile"},
    };
    // For each row, the interface's type info is fetched by IID. Every member with the same DISPID
    // and kind must report the given vtable slot and help text, and found fails the row when none
    // matches.
    for (const Slot& s : slots) {
        ITypeInfo* info = nullptr;
        ASSERT_EQ(lib_->GetTypeInfoOfGuid(s.iid, &info), S_OK);
        const morvik::com::InterfaceDesc* i = info->GetDescription();
        bool found = false;
        for (const auto& m : i->members) {
            int kind = m.kind == morvik::com::MemberKind::Method ? 0
                       : m.kind == morvik::com::MemberKind::PropertyGet ? 1 : 2;
            if (m.id != s.id || kind != s.kind) continue;
            found = true;
            EXPECT_EQ(m.slot, s.vtableIndex) << i->name << " " << m.name;
            EXPECT_EQ(m.help, s.help);
        }
        EXPECT_TRUE(found) << s.help;
        EXPECT_EQ(i->help, i->name + " Interface");
        info->Release();
    }
}

TEST_F(Registered, ValueObjectsByName) {
    IProp* prop = nullptr;
    ASSERT_EQ(CProp::create(&prop), S_OK);
    UINT count = 0;
    EXPECT_EQ(prop->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    // Lookup ignores case, so both spellings resolve. certHash belongs to ICertInfo rather than
    // IProp and gives the -100 sentinel.
    EXPECT_EQ(idOf(prop, u"CFILENAMES"), 4);
    EXPECT_EQ(idOf(prop, u"setcertinfo"), 13);
    EXPECT_EQ(idOf(prop, u"certHash"), -100);

    VARIANT arg, result;
    VariantInit(&arg);
    VariantInit(&result);
    DISPID put = DISPID_PROPERTYPUT;
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocString(u"in.xml");
    // A property put passes its value as the single named argument DISPID_PROPERTYPUT, so cArgs
    // and cNamedArgs are both 1.
    DISPPARAMS p = {&arg, &put, 1, 1};
    EXPECT_EQ(prop->Invoke(4, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr), S_OK);
    // The caller's BSTR is freed right after Invoke, yet the get below still reads the text, so
    // the object kept its own copy.
    VariantClear(&arg);
    BSTR name = nullptr;
    prop->get_cFileNames(&name);
    EXPECT_EQ(str(name), u"in.xml");
    SysFreeString(name);

    // The indexed certInfo get gives a certificate object, callable by name too.
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = 0;
    DISPPARAMS g = {&index, nullptr, 1, 0};
    ASSERT_EQ(prop->Invoke(11, GUID_NULL, 0, DISPATCH_PROPERTYGET, &g, &result, nullptr, nullptr), S_OK);
    ASSERT_EQ(result.vt, VT_DISPATCH);
    // Borrowed from result and released with it by VariantClear at the end.
    IDispatch* cert = result.pdispVal;
    EXPECT_EQ(idOf(cert, u"LoadCert"), 7);
    VARIANT subject[2];
    VariantInit(&subject[0]);
    subject[0].vt = VT_BSTR;
    subject[0].bstrVal = SysAllocString(u"CN=Someone");
    // DISPID 3 on the certificate object is put with the subject text; the check after setCertInfo
    // reads it back as the stored entry's subject.
    DISPPARAMS sp = {subject, &put, 1, 1};
    EXPECT_EQ(cert->Invoke(3, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &sp, nullptr, nullptr, nullptr), S_OK);
    VariantClear(&subject[0]);
    // setCertInfo(2, cert): arguments in reverse order.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_DISPATCH;
    args[0].pdispVal = cert;
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"2");
    // Positional arguments go last-first. args[1] holds the index, given as the string "2" that
    // Invoke must convert; args[0] holds the object.
    DISPPARAMS sc = {args, nullptr, 2, 0};
    EXPECT_EQ(prop->Invoke(13, GUID_NULL, 0, DISPATCH_METHOD, &sc, nullptr, nullptr, nullptr), S_OK);
    EXPECT_STREQ(static_cast<CProp*>(prop)->certEntries()[2].subject, "CN=Someone");
    // Only the BSTR is freed here, because args[0] shares cert with result, which is cleared
    // later.
    SysFreeString(args[1].bstrVal);
    // An index out of range through IDispatch is the member's failure.
    index.lVal = 10;
    EXCEPINFO e;
    std::memset(&e, 0, sizeof e);
    VARIANT none;
    VariantInit(&none);
    // The member's E_INVALIDARG for index 10 arrives as DISP_E_EXCEPTION, with the code in the
    // EXCEPINFO scode.
    EXPECT_EQ(prop->Invoke(11, GUID_NULL, 0, DISPATCH_PROPERTYGET, &g, &none, &e, nullptr), DISP_E_EXCEPTION);
    EXPECT_EQ(e.scode, E_INVALIDARG);
    VariantClear(&result);
    prop->Release();
}

// No fixture runs here, so no library is registered. Any holders a fixture loaded were released in
// its TearDown, so name lookup reports TYPE_E_LIBNOTREGISTERED while a direct vtable call still
// works.
TEST(Unregistered, DispatchFailsWhileTheVtableWorks) {
    IProp* prop = nullptr;
    ASSERT_EQ(CProp::create(&prop), S_OK);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"cFileNames")};
    DISPID id;
    EXPECT_EQ(prop->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(prop->put_outputType(3), S_OK);
    prop->Release();
}
