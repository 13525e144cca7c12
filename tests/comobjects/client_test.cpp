// A client of the signing library's COM face that links the platform
// library alone, as the invoice library does.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "Veldoran11.h"
#include "VeldoranCOM.h"
#include "platform/base/codepage.h"
#include "platform/com/registry.h"
#include "platform/com/typelib.h"
#include "platform/crypt/store.h"
#include "tools/testpki/testpki.h"
#include "tests/support/test_home.h"

TEST(ComClient, TheLibraryExportsOnlyItsEntryPoints) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand("nm -D --defined-only '" VELDORAN_LIBRARY_PATH "'", &out), 0) << out;
    const std::set<std::string> allowed = {
        "sign", "verify", "encrypt", "decrypt", "timestamp", "verifyTimestamp", "selectDefaultCert", "FreeString",
        "getVersion", "DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer",
        "DllStartup", "DllGetResource"};
    std::istringstream lines(out);
    std::string line;
    std::set<std::string> exported;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) continue;
        exported.insert(name);
        EXPECT_TRUE(allowed.count(name)) << "exported: " << name;
    }
    for (const char* needed : {"sign", "verify", "FreeString", "getVersion", "selectDefaultCert", "DllGetResource"})
        EXPECT_TRUE(exported.count(needed)) << needed;
}

TEST(ComClient, TypeDescriptionsComeFromTheLibraryFile) {
    ASSERT_EQ(dlopen(VELDORAN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);  // not linked
    std::string path = VELDORAN_LIBRARY_PATH;
    std::u16string wide(path.begin(), path.end());
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(wide.c_str(), &lib), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == LIBID_VELDORANCOMLib);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->lcid, 0x409u);
    lib->ReleaseTLibAttr(attr);
    // The identifiers of the header are those of the description.
    for (const IID* iid : {&IID_IVeldoran, &IID_IProp, &IID_ICertInfo, &IID_IResult, &IID_ITSInfo, &IID_ITSProp}) {
        ITypeInfo* info = nullptr;
        EXPECT_EQ(lib->GetTypeInfoOfGuid(*iid, &info), S_OK) << morvik::com::guidToString(*iid);
        if (info) info->Release();
    }
    ASSERT_EQ(RegisterTypeLib(lib, wide.c_str(), u"/"), S_OK);
    lib->Release();
    ITypeLib* again = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_VELDORANCOMLib, 1, 0, 0, &again), S_OK);
    again->Release();
    EXPECT_EQ(UnRegisterTypeLib(LIBID_VELDORANCOMLib, 1, 0, 0, SYS_THIS), S_OK);
    EXPECT_EQ(LoadRegTypeLib(LIBID_VELDORANCOMLib, 1, 0, 0, &again), TYPE_E_LIBNOTREGISTERED);
}

// --- Activation by ProgID, registration --------------------------------------

namespace {

std::string bytesOf(BSTR b) { return b ? morvik::base::utf16ToAnsi(std::u16string_view(b, SysStringLen(b))) : ""; }

struct Bstr {
    BSTR b;
    explicit Bstr(const std::string& ansi) {
        std::u16string w = morvik::base::ansiToUtf16(ansi);
        b = SysAllocStringLen(w.data(), static_cast<uint32_t>(w.size()));
    }
    ~Bstr() { SysFreeString(b); }
};

bool libraryLoaded() {
    void* h = dlopen(VELDORAN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// Every key under the classes root, with the keys below them.
void collectKeys(morvik::com::Registry& r, const std::string& path, std::vector<std::string>& out) {
    std::vector<std::string> names;
    r.enumKeys(path, names);
    for (const std::string& n : names) {
        out.push_back(path + "\\" + n);
        collectKeys(r, path + "\\" + n, out);
    }
}
std::vector<std::string> classesRoot() {
    std::unique_ptr<morvik::com::Registry> r;
    EXPECT_EQ(morvik::com::Registry::open(r), morvik::com::ERROR_SUCCESS);
    std::vector<std::string> keys;
    if (r) collectKeys(*r, "HKEY_CLASSES_ROOT", keys);
    return keys;
}

// A recipient certificate with its key in "MY".
std::string recipientThumbprint() {
    testpki::Authority root = testpki::Authority::root("/CN=Client Root");
    testpki::CertProfile profile;
    profile.subject = "/CN=Client Recipient";
    testpki::Cert leaf = root.issue(profile);
    morvik::crypt::Certificate cert = morvik::crypt::Certificate::fromBytes(leaf.der());
    morvik::crypt::Store::open("MY").addCertificate(cert);
    EXPECT_TRUE(morvik::crypt::Store::open("MY").addPrivateKey(cert, leaf.key().get()));
    return leaf.sha1();
}

class Activated : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::string why;
        ASSERT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY_PATH, true, &why), S_OK) << why;
    }
    void TearDown() override { CoFreeUnusedLibraries(); }

    IVeldoran* create(const char16_t* progId) {
        CLSID clsid;
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
        EXPECT_TRUE(clsid == CLSID_Veldoran);
        IVeldoran* v = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IVeldoran, reinterpret_cast<void**>(&v)),
                  S_OK);
        return v;
    }
};

struct Outcome {
    SHORT error = 0;
    std::string message, xml;
    SHORT infoCount = 0;
};

Outcome outcomeOf(IResult* r) {
    Outcome o;
    r->get_error(&o.error);
    r->get_infoCount(&o.infoCount);
    BSTR b = nullptr;
    r->get_errorMessage(&b);
    o.message = bytesOf(b);
    SysFreeString(b);
    b = nullptr;
    r->get_xml(&b);
    o.xml = bytesOf(b);
    SysFreeString(b);
    r->Release();
    return o;
}

}  // namespace

TEST_F(Activated, SignVerifyEncryptDecryptThroughTheVtable) {
    for (const char16_t* progId : {VELDORAN_PROGID, VELDORAN_PROGID_VERSION_INDEPENDENT}) {
        IVeldoran* v = create(progId);
        ASSERT_NE(v, nullptr);
        ASSERT_TRUE(libraryLoaded());
        BSTR version = nullptr;
        ASSERT_EQ(v->get_Version(&version), S_OK);
        EXPECT_EQ(bytesOf(version), "Veldoran 1.1.0");
        SysFreeString(version);

        IProp* p = nullptr;
        ASSERT_EQ(v->CreatePropObject(&p), S_OK);
        Bstr doc("XML:<doc><p>one</p></doc>"), paths("X;"), password("secret");
        p->put_cFileNames(doc.b);
        p->put_xmlNodePaths(paths.b);
        p->put_hmacPassword(password.b);
        p->put_outputType(OT_ENVELOPED);
        IResult* r = nullptr;
        ASSERT_EQ(v->Sign(p, &r), S_OK);
        Outcome signedDoc = outcomeOf(r);
        ASSERT_EQ(signedDoc.error, 1) << signedDoc.message;
        EXPECT_EQ(signedDoc.infoCount, 1);
        EXPECT_NE(signedDoc.xml.find("SignatureValue"), std::string::npos);

        Bstr signedText("XML:" + signedDoc.xml);
        p->put_cFileNames(signedText.b);
        ASSERT_EQ(v->Verify(p, &r), S_OK);
        Outcome verified = outcomeOf(r);
        EXPECT_EQ(verified.error, 1) << verified.message;
        EXPECT_EQ(verified.infoCount, 1);

        // A changed signed content fails.
        std::string tampered = signedDoc.xml;
        tampered.replace(tampered.find("one"), 3, "two");
        Bstr tamperedText("XML:" + tampered);
        p->put_cFileNames(tamperedText.b);
        ASSERT_EQ(v->Verify(p, &r), S_OK);
        Outcome refused = outcomeOf(r);
        EXPECT_NE(refused.error, 1);
        p->Release();
        v->Release();
    }
}

TEST_F(Activated, EncryptAndRawDecryptKeepEveryByte) {
    const std::string thumbprint = recipientThumbprint();
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    testsupport::TempDir dir;
    const std::string bytes = std::string("\0\x01\xff zero\0", 9) + std::string(300, 'q');
    testsupport::writeFile(dir.file("data.bin"), bytes);

    IProp* p = nullptr;
    ASSERT_EQ(v->CreatePropObject(&p), S_OK);
    ICertInfo* recipient = nullptr;
    ASSERT_EQ(v->CreateCertInfoObject(&recipient), S_OK);
    Bstr hash(thumbprint), file(dir.file("data.bin"));
    recipient->put_certHash(hash.b);
    p->setCertInfo(0, recipient);
    recipient->Release();
    p->put_infoCount(1);
    p->put_cFileNames(file.b);
    p->put_outputType(OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK | OT_KEYINFO_ISSUER_SERIAL);
    IResult* r = nullptr;
    ASSERT_EQ(v->Encrypt(p, &r), S_OK);
    Outcome encrypted = outcomeOf(r);
    ASSERT_EQ(encrypted.error, 1) << encrypted.message;
    EXPECT_NE(encrypted.xml.find("EncryptedData"), std::string::npos);

    IProp* back = nullptr;
    ASSERT_EQ(v->CreatePropObject(&back), S_OK);
    Bstr cipher("XML:" + encrypted.xml);
    back->put_cFileNames(cipher.b);
    back->put_outputType(OT_ENVELOPED | OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK);
    ASSERT_EQ(v->Decrypt(back, &r), S_OK);
    LONG length = 0;
    r->get_xmlLen(&length);
    Outcome plain = outcomeOf(r);
    ASSERT_EQ(plain.error, 1) << plain.message;
    EXPECT_EQ(length, static_cast<LONG>(bytes.size()));
    EXPECT_TRUE(plain.xml == bytes) << plain.xml.size();
    back->Release();
    p->Release();
    v->Release();
}

namespace {

// Calls a member by name as a script does; arguments in call order.
HRESULT callByName(IDispatch* d, const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {reversed.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                         static_cast<UINT>(reversed.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    if (result) VariantInit(result);
    return d->Invoke(id, GUID_NULL, 0, flags, &params, result, nullptr, nullptr);
}

VARIANT text(const Bstr& b) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = b.b;
    return v;
}
VARIANT number(LONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}
VARIANT object(IDispatch* d) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = d;
    return v;
}

// Reads a property; texts come back through the ANSI code page, numbers as digits.
std::string property(IDispatch* d, const char16_t* name) {
    VARIANT out;
    EXPECT_EQ(callByName(d, name, DISPATCH_PROPERTYGET, {}, &out), S_OK) << std::string(name, name + 3);
    std::string value = out.vt == VT_BSTR ? bytesOf(out.bstrVal)
                        : out.vt == VT_I2 ? std::to_string(out.iVal)
                        : out.vt == VT_I4 ? std::to_string(out.lVal)
                                          : "?";
    VariantClear(&out);
    return value;
}

}  // namespace

TEST_F(Activated, AScriptSignsVerifiesEncryptsAndDecryptsByName) {
    const std::string thumbprint = recipientThumbprint();
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    IDispatch* veldoran = v;
    VARIANT propV;
    ASSERT_EQ(callByName(veldoran, u"CreatePropObject", DISPATCH_METHOD, {}, &propV), S_OK);
    ASSERT_EQ(propV.vt, VT_DISPATCH);
    IDispatch* prop = propV.pdispVal;

    Bstr doc("XML:<doc><p>one</p></doc>"), paths("X;"), password("secret");
    EXPECT_EQ(callByName(prop, u"cFileNames", DISPATCH_PROPERTYPUT, {text(doc)}, nullptr), S_OK);
    EXPECT_EQ(callByName(prop, u"xmlNodePaths", DISPATCH_PROPERTYPUT, {text(paths)}, nullptr), S_OK);
    EXPECT_EQ(callByName(prop, u"hmacPassword", DISPATCH_PROPERTYPUT, {text(password)}, nullptr), S_OK);
    EXPECT_EQ(callByName(prop, u"outputType", DISPATCH_PROPERTYPUT, {number(OT_ENVELOPED)}, nullptr), S_OK);
    VARIANT resultV;
    ASSERT_EQ(callByName(veldoran, u"Sign", DISPATCH_METHOD, {object(prop)}, &resultV), S_OK);
    ASSERT_EQ(resultV.vt, VT_DISPATCH);
    EXPECT_EQ(property(prop, u"cFileNames"), "XML:<doc><p>one</p></doc>");
    EXPECT_EQ(property(prop, u"hmacPassword"), "secret");
    EXPECT_EQ(property(prop, u"outputType"), "2");
    ASSERT_EQ(property(resultV.pdispVal, u"error"), "1") << property(resultV.pdispVal, u"errorMessage");
    const std::string signedXml = property(resultV.pdispVal, u"xml");
    VariantClear(&resultV);

    Bstr signedText("XML:" + signedXml);
    EXPECT_EQ(callByName(prop, u"cFileNames", DISPATCH_PROPERTYPUT, {text(signedText)}, nullptr), S_OK);
    ASSERT_EQ(callByName(veldoran, u"Verify", DISPATCH_METHOD, {object(prop)}, &resultV), S_OK);
    EXPECT_EQ(property(resultV.pdispVal, u"error"), "1") << property(resultV.pdispVal, u"errorMessage");
    EXPECT_EQ(property(resultV.pdispVal, u"infoCount"), "1");
    VariantClear(&resultV);
    VariantClear(&propV);

    // Encrypt for the recipient, then decrypt, all by name.
    ASSERT_EQ(callByName(veldoran, u"CreatePropObject", DISPATCH_METHOD, {}, &propV), S_OK);
    prop = propV.pdispVal;
    VARIANT certV;
    ASSERT_EQ(callByName(veldoran, u"CreateCertInfoObject", DISPATCH_METHOD, {}, &certV), S_OK);
    Bstr hash(thumbprint), plainDoc("XML:<doc><p>open</p><q>secret text</q></doc>");
    EXPECT_EQ(callByName(certV.pdispVal, u"certHash", DISPATCH_PROPERTYPUT, {text(hash)}, nullptr), S_OK);
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I2;
    index.iVal = 0;
    EXPECT_EQ(callByName(prop, u"setCertInfo", DISPATCH_METHOD, {index, object(certV.pdispVal)}, nullptr), S_OK);
    VariantClear(&certV);
    {
        IProp* direct = nullptr;
        ASSERT_EQ(prop->QueryInterface(IID_IProp, reinterpret_cast<void**>(&direct)), S_OK);
        ICertInfo* stored = nullptr;
        ASSERT_EQ(direct->get_certInfo(0, &stored), S_OK);
        BSTR h = nullptr;
        stored->get_certHash(&h);
        EXPECT_EQ(bytesOf(h), thumbprint);
        SysFreeString(h);
        stored->Release();
        direct->Release();
    }
    EXPECT_EQ(callByName(prop, u"infoCount", DISPATCH_PROPERTYPUT, {number(1)}, nullptr), S_OK);
    EXPECT_EQ(callByName(prop, u"cFileNames", DISPATCH_PROPERTYPUT, {text(plainDoc)}, nullptr), S_OK);
    Bstr element("1;X;");
    EXPECT_EQ(callByName(prop, u"xmlNodePaths", DISPATCH_PROPERTYPUT, {text(element)}, nullptr), S_OK);
    EXPECT_EQ(callByName(prop, u"outputType", DISPATCH_PROPERTYPUT,
                         {number(OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK | OT_KEYINFO_ISSUER_SERIAL)}, nullptr),
              S_OK);
    ASSERT_EQ(callByName(veldoran, u"Encrypt", DISPATCH_METHOD, {object(prop)}, &resultV), S_OK);
    ASSERT_EQ(property(resultV.pdispVal, u"error"), "1") << property(resultV.pdispVal, u"errorMessage");
    const std::string cipher = property(resultV.pdispVal, u"xml");
    VariantClear(&resultV);
    EXPECT_EQ(cipher.find("secret text"), std::string::npos);

    Bstr cipherText("XML:" + cipher);
    EXPECT_EQ(callByName(prop, u"cFileNames", DISPATCH_PROPERTYPUT, {text(cipherText)}, nullptr), S_OK);
    EXPECT_EQ(callByName(prop, u"infoCount", DISPATCH_PROPERTYPUT, {number(0)}, nullptr), S_OK);
    ASSERT_EQ(callByName(veldoran, u"Decrypt", DISPATCH_METHOD, {object(prop)}, &resultV), S_OK);
    EXPECT_EQ(property(resultV.pdispVal, u"error"), "1") << property(resultV.pdispVal, u"errorMessage");
    EXPECT_NE(property(resultV.pdispVal, u"xml").find("<q>secret text</q>"), std::string::npos);
    VariantClear(&resultV);
    VariantClear(&propV);
    v->Release();
}

TEST_F(Activated, TheLibraryUnloadsAfterTheLastRelease) {
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    IProp* p = nullptr;
    ASSERT_EQ(v->CreatePropObject(&p), S_OK);
    v->Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(libraryLoaded());  // the value object holds it
    p->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(libraryLoaded());
}

TEST_F(Activated, UnregisteringLeavesNothingAndActivationFails) {
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    v->Release();
    std::vector<std::string> keys = classesRoot();
    EXPECT_NE(std::find(keys.begin(), keys.end(), "HKEY_CLASSES_ROOT\\MORVIK.Veldoran11\\CurVer"), keys.end());
    // Registering again leaves one set of keys.
    ASSERT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY_PATH, true), S_OK);
    EXPECT_EQ(classesRoot(), keys);

    ASSERT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY_PATH, false), S_OK);
    // What stays are the containers, empty: CLSID (never removed), TypeLib, Interface.
    const std::set<std::string> containers = {"HKEY_CLASSES_ROOT\\CLSID", "HKEY_CLASSES_ROOT\\TypeLib",
                                              "HKEY_CLASSES_ROOT\\Interface"};
    for (const std::string& k : classesRoot()) EXPECT_TRUE(containers.count(k)) << "left behind: " << k;
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(VELDORAN_PROGID, &clsid), CO_E_CLASSSTRING);
    IUnknown* none = nullptr;
    EXPECT_NE(CoCreateInstance(CLSID_Veldoran, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&none)),
              S_OK);
    // Nothing registered: still S_OK.
    EXPECT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY_PATH, false), S_OK);
}
