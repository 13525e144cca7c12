/*
 * Checks the platform's COM base types against what COM clients expect: GUID text forms, BSTR
 * lengths, vtable slot order, VARIANT ownership and conversion, per-thread error info and the text
 * type-library parser. Counted is a stack-held IDispatch whose Release never frees it, so a test
 * can read its reference count before and after the calls it checks. The conversion table runs
 * each case twice, once by value and once through a by-reference variant. Each test clears every
 * VARIANT it fills and frees the BSTRs it allocates, so an ownership slip shows up in the counts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/com/interfaces.h"

namespace {

// Counts its references; answers IUnknown and IDispatch.
struct Counted : IDispatch {
    // Starts at 1 for the stack-held owner. Release only counts down and never frees, so a test
    // can read refs after clearing variants.
    ULONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        // Only IUnknown and IDispatch are answered; the out pointer is nulled for any other id, as
        // COM requires.
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *object = this;
            ++refs;
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 42;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
};

BSTR text(const char16_t* s) { return SysAllocString(s); }
// A null BSTR reads as "<null>", so a missing string and an empty one compare differently.
std::u16string str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u"<null>"; }

}  // namespace

TEST(Guid, TextFormRoundTripsAndRejectsBadForms) {
    const GUID g = {0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
    OLECHAR buffer[39];
    // 38 characters plus the closing zero need 39 units; a buffer of 38 is refused with 0, and
    // nothing partial is claimed.
    ASSERT_EQ(StringFromGUID2(g, buffer, 39), 39);
    EXPECT_EQ(std::u16string(buffer), u"{0123ABCD-4567-89EF-FEDC-BA9876543210}");
    EXPECT_EQ(StringFromGUID2(g, buffer, 38), 0);
    GUID back;
    // Parsing ignores case: lower-case hex digits give the same GUID.
    ASSERT_EQ(CLSIDFromString(u"{0123abcd-4567-89ef-fedc-ba9876543210}", &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(g, back));
    EXPECT_FALSE(IsEqualGUID(g, GUID_NULL));
    // Refused forms: empty text, no braces, a last group one digit short, a wrong separator and a
    // non-hex digit.
    for (const char16_t* bad : {u"", u"0123ABCD-4567-89EF-FEDC-BA9876543210", u"{0123ABCD-4567-89EF-FEDC-BA987654321}",
                                u"{0123ABCD-4567-89EF-FEDCXBA9876543210}", u"{0123ABCD-4567-89EF-FEDC-BA987654321G}"})
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
    // Unlike CLSIDFromString, this form is accepted without braces; the text form written back is
    // upper-case and braced.
    EXPECT_TRUE(morvik::com::guidFromString("0123abcd-4567-89ef-fedc-ba9876543210", &back));
    EXPECT_EQ(morvik::com::guidToString(back), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
}

TEST(Bstr, ByteLengthAndAllocationWithoutSource) {
    // Only the first two characters are copied, but a closing zero is still written after them.
    BSTR s = SysAllocStringLen(u"abc", 2);
    EXPECT_EQ(SysStringLen(s), 2u);
    // The byte length is two bytes per UTF-16 unit: 2 characters give 4.
    EXPECT_EQ(SysStringByteLen(s), 4u);
    EXPECT_EQ(s[2], 0);
    SysFreeString(s);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
}

TEST(Interfaces, SlotsFollowComOrder) {
    // A caller that knows only the slot numbers reaches the right member.
    Counted c;
    // The first pointer-sized word of the object is its vtable pointer.
    void** vtable = *reinterpret_cast<void***>(static_cast<IDispatch*>(&c));
    typedef ULONG (*AddRefSlot)(void*);
    typedef HRESULT (*CountSlot)(void*, UINT*);
    // COM order puts QueryInterface in slot 0, AddRef in 1, Release in 2 and GetTypeInfoCount in
    // 3; AddRef here takes refs from 1 to 2.
    EXPECT_EQ(reinterpret_cast<AddRefSlot>(vtable[1])(&c), 2u);
    UINT n = 0;
    EXPECT_EQ(reinterpret_cast<CountSlot>(vtable[3])(&c, &n), S_OK);
    EXPECT_EQ(n, 42u);
    EXPECT_EQ(sizeof(IDispatch), sizeof(void*));  // one vtable pointer, nothing else
}

TEST(Variant, ClearAndCopyOwnTheirValues) {
    Counted c;
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_DISPATCH;
    a.pdispVal = &c;
    // The variant holds a reference of its own. Counts go 1 to 2 here, 3 after the copy, and back
    // to 1 once both variants are cleared.
    c.AddRef();
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(c.refs, 3u);
    VariantClear(&a);
    VariantClear(&b);
    EXPECT_EQ(c.refs, 1u);
    EXPECT_EQ(a.vt, VT_EMPTY);

    a.vt = VT_BSTR;
    const char16_t withZero[] = {u'x', 0, u'y'};
    // A zero inside the text checks that the copy is a new allocation with the full length of 3.
    a.bstrVal = SysAllocStringLen(withZero, 3);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(SysStringLen(b.bstrVal), 3u);
    VariantClear(&a);
    VariantClear(&b);

    // A by-reference variant owns nothing; VariantCopyInd gives the value.
    BSTR owned = text(u"held");
    // The variant only points at owned; clearing it must leave the string alone, and the test
    // frees it itself.
    a.vt = VT_BYREF | VT_BSTR;
    a.pbstrVal = &owned;
    ASSERT_EQ(VariantCopyInd(&b, &a), S_OK);
    EXPECT_EQ(b.vt, VT_BSTR);
    EXPECT_EQ(str(b.bstrVal), u"held");
    VariantClear(&a);
    VariantClear(&b);
    EXPECT_EQ(str(owned), u"held");
    SysFreeString(owned);
}

// Each row gives source type, source value, target type, expected result and expected value. For
// example, 70000 does not fit in an I2 (at most 32767) and overflows, while -32768 fits.
// VARIANT_TRUE is -1 as a number or text, any nonzero number becomes true, and text may carry
// surrounding spaces. In this implementation an R8 target is DISP_E_BADVARTYPE, while an object
// target is DISP_E_TYPEMISMATCH.
TEST(Variant, ChangeTypeTable) {
    struct Case {
        VARTYPE from;
        LONG number;            // for the integer and bool sources
        const char16_t* text;   // for the text source
        VARTYPE to;
        HRESULT hr;
        LONG wantNumber;
        const char16_t* wantText;
    } cases[] = {
        {VT_I2, -5, nullptr, VT_I4, S_OK, -5, nullptr},
        {VT_I4, 70000, nullptr, VT_I2, DISP_E_OVERFLOW, 0, nullptr},
        {VT_I4, -32768, nullptr, VT_I2, S_OK, -32768, nullptr},
        {VT_I4, 12, nullptr, VT_BSTR, S_OK, 0, u"12"},
        {VT_I2, -7, nullptr, VT_BSTR, S_OK, 0, u"-7"},
        {VT_BOOL, VARIANT_TRUE, nullptr, VT_I4, S_OK, -1, nullptr},
        {VT_BOOL, VARIANT_TRUE, nullptr, VT_BSTR, S_OK, 0, u"-1"},
        {VT_I4, 2, nullptr, VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
        {VT_I4, 0, nullptr, VT_BOOL, S_OK, VARIANT_FALSE, nullptr},
        {VT_BSTR, 0, u" 42 ", VT_I4, S_OK, 42, nullptr},
        {VT_BSTR, 0, u"-3", VT_I2, S_OK, -3, nullptr},
        {VT_BSTR, 0, u"40000", VT_I2, DISP_E_OVERFLOW, 0, nullptr},
        {VT_BSTR, 0, u"4x", VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {VT_BSTR, 0, u"", VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {VT_BSTR, 0, u"True", VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
        {VT_BSTR, 0, u"false", VT_BOOL, S_OK, VARIANT_FALSE, nullptr},
        {VT_BSTR, 0, u"abc", VT_BSTR, S_OK, 0, u"abc"},
        {VT_EMPTY, 0, nullptr, VT_I4, S_OK, 0, nullptr},
        {VT_EMPTY, 0, nullptr, VT_BSTR, S_OK, 0, u""},
        {VT_NULL, 0, nullptr, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {VT_I4, 1, nullptr, VT_DISPATCH, DISP_E_TYPEMISMATCH, 0, nullptr},
        {VT_I4, 1, nullptr, VT_R8, DISP_E_BADVARTYPE, 0, nullptr},
    };
    for (const Case& k : cases) {
        for (bool byRef : {false, true}) {
            SCOPED_TRACE(testing::Message() << "from " << k.from << " to " << k.to << (byRef ? " by reference" : ""));
            VARIANT src, dst;
            VariantInit(&src);
            VariantInit(&dst);
            src.vt = k.from;
            if (k.from == VT_I2) src.iVal = static_cast<SHORT>(k.number);
            else if (k.from == VT_BOOL) src.boolVal = static_cast<VARIANT_BOOL>(k.number);
            else if (k.from == VT_BSTR) src.bstrVal = text(k.text);
            else src.lVal = k.number;
            VARIANT ref;
            VariantInit(&ref);
            if (byRef) {
                // Empty and null variants hold no value to point at, so they run only by value.
                if (k.from == VT_EMPTY || k.from == VT_NULL) continue;
                ref.vt = VT_BYREF | k.from;
                // VARIANT's value members share one address, so pointing at lVal serves the I2,
                // BOOL and BSTR sources as well.
                ref.byref = &src.lVal;
            }
            HRESULT hr = VariantChangeType(&dst, byRef ? &ref : &src, 0, k.to);
            EXPECT_EQ(hr, k.hr);
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(dst.vt, k.to);
                if (k.to == VT_BSTR) EXPECT_EQ(str(dst.bstrVal), k.wantText);
                else if (k.to == VT_I2) EXPECT_EQ(dst.iVal, k.wantNumber);
                else if (k.to == VT_BOOL) EXPECT_EQ(dst.boolVal, k.wantNumber);
                else EXPECT_EQ(dst.lVal, k.wantNumber);
            } else {
                // A failed conversion must leave the target empty, so clearing it afterwards frees
                // nothing.
                EXPECT_EQ(dst.vt, VT_EMPTY);
            }
            VariantClear(&dst);
            VariantClear(&src);
        }
    }
}

TEST(Variant, ChangeTypeInPlaceAndInterfaces) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text(u"17");
    // Converting a variant into itself must free the old text once the number is made.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I2), S_OK);  // the text is freed, not leaked
    EXPECT_EQ(v.vt, VT_I2);
    EXPECT_EQ(v.iVal, 17);

    Counted c;
    v.vt = VT_UNKNOWN;
    v.punkVal = &c;
    c.AddRef();
    VARIANT d;
    VariantInit(&d);
    // The IUnknown is asked for IDispatch. Counts go 1 to 2 at AddRef and 3 in d, and back to 1
    // after both clears.
    ASSERT_EQ(VariantChangeType(&d, &v, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(d.pdispVal, static_cast<IDispatch*>(&c));
    VariantClear(&d);
    VariantClear(&v);
    EXPECT_EQ(c.refs, 1u);
}

TEST(ErrorInfo, BelongsToTheThreadAndIsTakenOnce) {
    // Error info belongs to the thread that posted it.
    morvik::com::reportError(E_FAIL, u"Source", u"went wrong");
    std::thread other([] {
        // A non-null starting value proves that the call nulls the out pointer when there is
        // nothing to take.
        IErrorInfo* none = reinterpret_cast<IErrorInfo*>(1);
        EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
        EXPECT_EQ(none, nullptr);
    });
    other.join();
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    BSTR source = nullptr, description = nullptr;
    info->GetSource(&source);
    info->GetDescription(&description);
    EXPECT_EQ(str(source), u"Source");
    EXPECT_EQ(str(description), u"went wrong");
    SysFreeString(source);
    SysFreeString(description);
    info->Release();
    // Taking the error info clears it, so a second call finds none.
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
}

#include "platform/com/typelib.h"

// The parser accepts comments and a hexadecimal locale, and the first member gets slot 7, right
// after IDispatch's seven slots. IB is used before it is declared and is still resolved to
// VT_DISPATCH with IB's id. A trailing '*' marks a parameter as by-reference. The bad texts lack a
// library line or an "end", use an unknown type, put retval before another parameter, leave a
// quote open, or carry a short GUID.
TEST(TypeLibrary, ParsesSlotsTypesAndRefusesBadText) {
    const std::string good =
        "library {7BFE822C-4D3D-4473-8FC8-900B7CE2F521} 1.0 0x409 Lib \"Lib 1.0\"\n"
        "# a comment\n"
        "interface {4EAE7FDA-924B-459B-8835-3FB6E62407B1} IA dual \"IA Interface\"\n"
        "  propget 1 Other \"property Other\" in I2 n, retval IB value\n"
        "  method 2 Go \"method Go\" none BSTR* text\n"
        "end\n"
        "interface {2035F3EF-2CB9-4D4D-B840-66F7C632209D} IB dual \"IB Interface\"\n"
        "end\n"
        "coclass {9F3E75A0-09BE-47FD-B7CA-2DBAA36BBAF5} A \"A Class\" IA\n";
    morvik::com::LibraryDesc d;
    std::string error;
    ASSERT_TRUE(morvik::com::parseTypeLibrary(good, d, &error)) << error;
    EXPECT_EQ(d.lcid, 0x409u);
    ASSERT_EQ(d.interfaces.size(), 2u);
    const auto& other = d.interfaces[0].members[0];
    EXPECT_EQ(other.slot, 7u);
    EXPECT_EQ(d.interfaces[0].members[1].slot, 8u);
    EXPECT_EQ(other.params[1].vt, VT_DISPATCH);
    EXPECT_TRUE(other.params[1].iid == d.interfaces[1].iid);
    EXPECT_TRUE(d.interfaces[0].members[1].params[0].byRef);
    EXPECT_EQ(d.coclasses[0].help, "A Class");

    const char* bad[] = {
        "interface {4EAE7FDA-924B-459B-8835-3FB6E62407B1} IA dual \"x\"\nend\n",  // no library line
        "library {7BFE822C-4D3D-4473-8FC8-900B7CE2F521} 1.0 0 Lib \"x\"\n"
        "interface {4EAE7FDA-924B-459B-8835-3FB6E62407B1} IA dual \"x\"\n",        // no end
        "library {7BFE822C-4D3D-4473-8FC8-900B7CE2F521} 1.0 0 Lib \"x\"\n"
        "interface {4EAE7FDA-924B-459B-8835-3FB6E62407B1} IA dual \"x\"\n"
        "  method 1 M \"m\" in IZ z\nend\n",                                        // unknown type
        "library {7BFE822C-4D3D-4473-8FC8-900B7CE2F521} 1.0 0 Lib \"x\"\n"
        "interface {4EAE7FDA-924B-459B-8835-3FB6E62407B1} IA dual \"x\"\n"
        "  method 1 M \"m\" retval I2 a, in I2 b\nend\n",                           // retval not last
        "library {7BFE822C-4D3D-4473-8FC8-900B7CE2F521} 1.0 0 Lib \"unterminated\n",
        "library {7BFE822C} 1.0 0 Lib \"x\"\n",
    };
    for (const char* text : bad) EXPECT_FALSE(morvik::com::parseTypeLibrary(text, d, &error)) << text;
}
