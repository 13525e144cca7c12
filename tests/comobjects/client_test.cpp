// A client of the signing library's COM face that links the platform
// library alone, as the invoice library does.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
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
#include "tools/testtsa/test_tsa.h"
#include "tests/support/test_home.h"
#include "tests/support/xmlsec_sign.h"

// Parses the output of nm for the library's defined dynamic symbols. Every symbol must be in the
// allowed set, and the entry points the later tests reach by dlsym must be present. An empty
// export list would pass the first check, which is why the second loop exists.
TEST(ComClient, TheLibraryExportsOnlyItsEntryPoints) {
    std::string out;
    // The library path is wrapped in single quotes so that a path with spaces reaches nm as one
    // argument. The exit status is compared with 0 and the captured output is printed on failure.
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
        // A defined-symbol line reads "address type name". A line with fewer fields, such as a
        // blank line, leaves name empty and is skipped below.
        fields >> address >> type >> name;
        if (name.empty()) continue;
        exported.insert(name);
        EXPECT_TRUE(allowed.count(name)) << "exported: " << name;
    }
    // Presence is checked separately, since the loop above only refuses extra names and would
    // accept a library that exports nothing.
    for (const char* needed : {"sign", "verify", "FreeString", "getVersion", "selectDefaultCert", "DllGetResource"})
        EXPECT_TRUE(exported.count(needed)) << needed;
}

TEST(ComClient, TypeDescriptionsComeFromTheLibraryFile) {
    // RTLD_NOLOAD yields a handle only for a library already mapped into the process. nullptr here
    // shows the test binary does not link the library, so the type descriptions below must be read
    // from the file itself.
    ASSERT_EQ(dlopen(VELDORAN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);  // not linked
    std::string path = VELDORAN_LIBRARY_PATH;
    // Each byte is widened to one char16_t, which carries the path unchanged only while it is
    // ASCII.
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
        // A failure means an identifier compiled from the header has no type description in the
        // library file. The identifier's text is printed so it can be found.
        EXPECT_EQ(lib->GetTypeInfoOfGuid(*iid, &info), S_OK) << morvik::com::guidToString(*iid);
        // On failure the out pointer stays null, so only a returned description is released.
        if (info) info->Release();
    }
    // Registration is followed by a lookup of LIBID version 1.0. After UnRegisterTypeLib the same
    // lookup must report TYPE_E_LIBNOTREGISTERED, so the test leaves no type library registration
    // behind.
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

// The length comes from SysStringLen, so zero characters inside the text survive the conversion to
// the ANSI code page. A null BSTR gives "", which makes an unset property and an empty one read
// the same here.
std::string bytesOf(BSTR b) { return b ? morvik::base::utf16ToAnsi(std::u16string_view(b, SysStringLen(b))) : ""; }

// Owns one BSTR made from ANSI text; SysFreeString in the destructor ends its life. Callers hand b
// to COM calls without giving it up, so the text must outlive every VARIANT or put that borrows
// it.
struct Bstr {
    BSTR b;
    explicit Bstr(const std::string& ansi) {
        std::u16string w = morvik::base::ansiToUtf16(ansi);
        // An explicit length is used so that zero bytes in the text are kept, as with the 20-byte
        // thumbprints.
        b = SysAllocStringLen(w.data(), static_cast<uint32_t>(w.size()));
    }
    ~Bstr() { SysFreeString(b); }
};

bool libraryLoaded() {
    // RTLD_NOLOAD maps nothing new. When it succeeds it takes a reference, which dlclose gives
    // back, so probing never keeps the library loaded.
    void* h = dlopen(VELDORAN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// Every key under the classes root, with the keys below them.
void collectKeys(morvik::com::Registry& r, const std::string& path, std::vector<std::string>& out) {
    // Walks depth first: each key is pushed before the keys under it. Two walks over the same
    // registry therefore give equal lists only if enumKeys keeps its order, which
    // UnregisteringLeavesNothingAndActivationFails relies on.
    std::vector<std::string> names;
    r.enumKeys(path, names);
    for (const std::string& n : names) {
        out.push_back(path + "\\" + n);
        collectKeys(r, path + "\\" + n, out);
    }
}
std::vector<std::string> classesRoot() {
    std::unique_ptr<morvik::com::Registry> r;
    // If the registry cannot be opened, a failure is recorded and an empty list comes back rather
    // than a crash.
    EXPECT_EQ(morvik::com::Registry::open(r), morvik::com::ERROR_SUCCESS);
    std::vector<std::string> keys;
    if (r) collectKeys(*r, "HKEY_CLASSES_ROOT", keys);
    return keys;
}

// A recipient certificate with its key in "MY".
std::string recipientThumbprint() {
    // Each call makes a fresh root and leaf. The root is never put in a platform store, which is
    // why callers skip the chain check.
    testpki::Authority root = testpki::Authority::root("/CN=Client Root");
    testpki::CertProfile profile;
    profile.subject = "/CN=Client Recipient";
    testpki::Cert leaf = root.issue(profile);
    morvik::crypt::Certificate cert = morvik::crypt::Certificate::fromBytes(leaf.der());
    morvik::crypt::Store::open("MY").addCertificate(cert);
    EXPECT_TRUE(morvik::crypt::Store::open("MY").addPrivateKey(cert, leaf.key().get()));
    // The returned thumbprint is the text that callers put into certHash and compare against the
    // stored entry.
    return leaf.sha1();
}

// SetUp joins the multithreaded apartment and runs the library's registration entry (true
// registers), printing the reason on failure. TearDown asks COM to unload libraries with no live
// objects, so a test can find the library unloaded at its start.
class Activated : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::string why;
        ASSERT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY_PATH, true, &why), S_OK) << why;
    }
    void TearDown() override { CoFreeUnusedLibrariesEx(0, 0); }

    // Resolves the ProgID and requires it to name CLSID_Veldoran before creating an in-process
    // instance. On any failure nullptr comes back, which callers assert against.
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

// The fields of one result, copied out so the result object can be released at once. Zero and
// empty are what a missing result leaves.
struct Outcome {
    SHORT error = 0;
    std::string message, xml;
    SHORT infoCount = 0;
};

// Consumes the caller's reference: r is released at the end and must not be used after the call.
// That is why xmlLen is read before calling this.
Outcome outcomeOf(IResult* r) {
    Outcome o;
    r->get_error(&o.error);
    r->get_infoCount(&o.infoCount);
    BSTR b = nullptr;
    r->get_errorMessage(&b);
    o.message = bytesOf(b);
    // Each BSTR from a getter belongs to the caller. It is freed and reset to null before the next
    // get writes into it.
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
    // Both the versioned and the version-independent ProgID must lead to the same class, as create
    // checks.
    for (const char16_t* progId : {VELDORAN_PROGID, VELDORAN_PROGID_VERSION_INDEPENDENT}) {
        IVeldoran* v = create(progId);
        ASSERT_NE(v, nullptr);
        // Activation, not linking, is what brought the library into the process.
        ASSERT_TRUE(libraryLoaded());
        BSTR version = nullptr;
        ASSERT_EQ(v->get_Version(&version), S_OK);
        EXPECT_EQ(bytesOf(version), "Veldoran 1.1.0");
        SysFreeString(version);

        IProp* p = nullptr;
        ASSERT_EQ(v->CreatePropObject(&p), S_OK);
        // The XML: prefix passes the document text itself in cFileNames; tests further down pass a
        // plain path to name a file instead. No certificate entry is set, so the password keys the
        // signature.
        Bstr doc("XML:<doc><p>one</p></doc>"), paths("X;"), password("secret");
        p->put_cFileNames(doc.b);
        p->put_xmlNodePaths(paths.b);
        p->put_hmacPassword(password.b);
        p->put_outputType(OT_ENVELOPED);
        IResult* r = nullptr;
        ASSERT_EQ(v->Sign(p, &r), S_OK);
        LONG signedLength = -1;
        r->get_xmlLen(&signedLength);
        Outcome signedDoc = outcomeOf(r);
        // 1 is the code these tests expect on success. The message is printed when another code
        // comes back.
        ASSERT_EQ(signedDoc.error, 1) << signedDoc.message;
        EXPECT_EQ(signedDoc.infoCount, 1);
        EXPECT_NE(signedDoc.xml.find("SignatureValue"), std::string::npos);
        EXPECT_EQ(signedLength, 0);  // only a raw Decrypt sets it

        // p keeps the password and node paths from the signing call, so Verify checks with the
        // same key. Only the document is replaced.
        Bstr signedText("XML:" + signedDoc.xml);
        p->put_cFileNames(signedText.b);
        ASSERT_EQ(v->Verify(p, &r), S_OK);
        Outcome verified = outcomeOf(r);
        EXPECT_EQ(verified.error, 1) << verified.message;
        EXPECT_EQ(verified.infoCount, 1);

        // A changed signed content fails.
        std::string tampered = signedDoc.xml;
        // The first "one" is rewritten to the same-length "two", so the document stays well formed
        // but its digest no longer matches. Any code other than 1 counts as refused.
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

// xmlsec1's HMAC signatures with an explicit full-length HMACOutputLength
// verify through Verify; a shorter length is refused.
TEST_F(Activated, VerifyTakesXmlsecHmacSignaturesOfFullOutputLength) {
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    testsupport::TempDir dir;
    // The key file holds the same text as the password put on p below, so xmlsec1 and Verify share
    // one HMAC key.
    testsupport::writeFile(dir.file("hmac.key"), "secret");
    struct Case {
        bool sha256;
        int bits;
        int error;
    } cases[] = {{false, 160, 1}, {true, 256, 1}, {true, 128, -59}};
    IProp* p = nullptr;
    ASSERT_EQ(v->CreatePropObject(&p), S_OK);
    Bstr password("secret");
    p->put_hmacPassword(password.b);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits");
        testsupport::SignatureTemplate t;
        t.key = testsupport::SigKey::hmac;
        t.sha256 = c.sha256;
        t.keyInfo = testsupport::SigKeyInfo::none;
        t.hmacOutputBits = c.bits;
        // The signature comes from xmlsec1 itself, so Verify is checked against an outside signer
        // rather than the library's own output.
        const std::string xml = testsupport::xmlsecSign(dir, t.text(), "--hmackey hmac.key");
        ASSERT_FALSE(xml.empty());
        Bstr text("XML:" + xml);
        p->put_cFileNames(text.b);
        IResult* r = nullptr;
        ASSERT_EQ(v->Verify(p, &r), S_OK);
        Outcome o = outcomeOf(r);
        EXPECT_EQ(o.error, c.error) << o.message;
        // Only an accepted signature is tampered with; a refused one has nothing further to show.
        if (c.error != 1) continue;
        std::string changed = xml;
        // "total 10" and "total 11" are both 8 characters, so only the signed content changes and
        // the structure does not.
        changed.replace(changed.find("total 10"), 8, "total 11");
        Bstr changedText("XML:" + changed);
        p->put_cFileNames(changedText.b);
        ASSERT_EQ(v->Verify(p, &r), S_OK);
        EXPECT_EQ(outcomeOf(r).error, -12);
    }
    p->Release();
    v->Release();
}

TEST_F(Activated, EncryptAndRawDecryptKeepEveryByte) {
    const std::string thumbprint = recipientThumbprint();
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    testsupport::TempDir dir;
    // The std::string constructor with a length of 9 keeps the leading and trailing zero bytes
    // that a C-string constructor would cut. The 9 bytes plus 300 'q' give 309 bytes, the length
    // Decrypt must report.
    const std::string bytes = std::string("\0\x01\xff zero\0", 9) + std::string(300, 'q');
    testsupport::writeFile(dir.file("data.bin"), bytes);

    IProp* p = nullptr;
    ASSERT_EQ(v->CreatePropObject(&p), S_OK);
    ICertInfo* recipient = nullptr;
    ASSERT_EQ(v->CreateCertInfoObject(&recipient), S_OK);
    Bstr hash(thumbprint), file(dir.file("data.bin"));
    recipient->put_certHash(hash.b);
    // The certificate entry goes in slot 0 and infoCount is set to 1 beside it, as every
    // encrypting or certificate-signing call in this file does.
    p->setCertInfo(0, recipient);
    recipient->Release();
    p->put_infoCount(1);
    p->put_cFileNames(file.b);
    // The recipient's root is in no platform store, so time and chain checks are skipped.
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
    // No certificate entry is given for decryption. The private key that recipientThumbprint put
    // in "MY" is the one that must open the data.
    back->put_outputType(OT_ENVELOPED | OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK);
    ASSERT_EQ(v->Decrypt(back, &r), S_OK);
    LONG length = 0;
    // xmlLen is read before outcomeOf releases r. Here it must equal 309, the full byte count
    // including the zero bytes.
    r->get_xmlLen(&length);
    Outcome plain = outcomeOf(r);
    ASSERT_EQ(plain.error, 1) << plain.message;
    EXPECT_EQ(length, static_cast<LONG>(bytes.size()));
    // == is used instead of EXPECT_EQ so that a binary mismatch prints only the size, not the
    // bytes.
    EXPECT_TRUE(plain.xml == bytes) << plain.xml.size();
    back->Release();
    p->Release();
    v->Release();
}

namespace {

// Calls a member by name as a script does; arguments in call order.
HRESULT callByName(IDispatch* d, const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    // Resolves the member name first; an unknown name returns that failure without invoking
    // anything.
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    // DISPPARAMS takes arguments last first, so the call-order list is reversed. For
    // setCertInfo(index, object) this puts the object at rgvarg[0].
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    // A property put must carry one named argument, DISPID_PROPERTYPUT, for IDispatch to accept
    // it. Other calls pass no named arguments. The VARIANTs are shallow copies that are never
    // cleared here, so the caller keeps ownership of their strings and objects.
    DISPPARAMS params = {reversed.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                         static_cast<UINT>(reversed.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    // result is initialised before Invoke so the caller can always VariantClear it, even after a
    // failed call.
    if (result) VariantInit(result);
    return d->Invoke(id, GUID_NULL, 0, flags, &params, result, nullptr, nullptr);
}

// Borrows b.b without copying. The VARIANT must not be cleared and must not outlive the Bstr it
// came from.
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
// No AddRef is taken; the VARIANT borrows the caller's reference and must not be cleared.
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
    // Only the first three characters of the name are narrowed into the failure message.
    EXPECT_EQ(callByName(d, name, DISPATCH_PROPERTYGET, {}, &out), S_OK) << std::string(name, name + 3);
    // Anything other than a string or a two- or four-byte integer reads as "?". A failed get
    // leaves out empty, so it also shows as "?" in the comparison.
    std::string value = out.vt == VT_BSTR ? bytesOf(out.bstrVal)
                        : out.vt == VT_I2 ? std::to_string(out.iVal)
                        : out.vt == VT_I4 ? std::to_string(out.lVal)
                                          : "?";
    // The result VARIANT is cleared here, which frees a returned BSTR.
    VariantClear(&out);
    return value;
}

}  // namespace

TEST_F(Activated, AScriptSignsVerifiesEncryptsAndDecryptsByName) {
    const std::string thumbprint = recipientThumbprint();
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    // The same object serves the vtable and the by-name face; from here on it is reached by name
    // only.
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
    // These reads show that Sign leaves its inputs on the prop object as they were put. Numbers
    // read back as decimal digits, so "2" is OT_ENVELOPED as the dispatch face returns it.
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
    // Clearing propV releases the object that CreatePropObject returned. prop must not be used
    // until it is reassigned below.
    VariantClear(&propV);

    // Encrypt for the recipient, then decrypt, all by name.
    ASSERT_EQ(callByName(veldoran, u"CreatePropObject", DISPATCH_METHOD, {}, &propV), S_OK);
    prop = propV.pdispVal;
    VARIANT certV;
    ASSERT_EQ(callByName(veldoran, u"CreateCertInfoObject", DISPATCH_METHOD, {}, &certV), S_OK);
    Bstr hash(thumbprint), plainDoc("XML:<doc><p>open</p><q>secret text</q></doc>");
    EXPECT_EQ(callByName(certV.pdispVal, u"certHash", DISPATCH_PROPERTYPUT, {text(hash)}, nullptr), S_OK);
    // The index goes as a two-byte integer. After callByName reverses the list, it still arrives
    // as the first parameter of setCertInfo.
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I2;
    index.iVal = 0;
    EXPECT_EQ(callByName(prop, u"setCertInfo", DISPATCH_METHOD, {index, object(certV.pdispVal)}, nullptr), S_OK);
    // The script's reference to the certificate object is dropped before the block below reads the
    // stored entry through the vtable.
    VariantClear(&certV);
    {
        IProp* direct = nullptr;
        // The dispatch pointer is queried for IProp, so both faces are seen to reach one stored
        // table.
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
    // The recipient entry counts only once infoCount is 1, as in the vtable encryption test.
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
    // The plaintext of the encrypted element must not appear anywhere in the output.
    EXPECT_EQ(cipher.find("secret text"), std::string::npos);

    Bstr cipherText("XML:" + cipher);
    EXPECT_EQ(callByName(prop, u"cFileNames", DISPATCH_PROPERTYPUT, {text(cipherText)}, nullptr), S_OK);
    // The prop object is reused for decryption with the count reset to 0, so the recipient entry
    // set for Encrypt is no longer counted.
    EXPECT_EQ(callByName(prop, u"infoCount", DISPATCH_PROPERTYPUT, {number(0)}, nullptr), S_OK);
    ASSERT_EQ(callByName(veldoran, u"Decrypt", DISPATCH_METHOD, {object(prop)}, &resultV), S_OK);
    EXPECT_EQ(property(resultV.pdispVal, u"error"), "1") << property(resultV.pdispVal, u"errorMessage");
    EXPECT_NE(property(resultV.pdispVal, u"xml").find("<q>secret text</q>"), std::string::npos);
    VariantClear(&resultV);
    VariantClear(&propV);
    v->Release();
}

namespace {

// The C export `name` of the library that activation loaded, as a C program
// that opens the library itself reaches it.
template <class F>
F exported(const char* name) {
    // RTLD_NOLOAD only finds the library if something, normally a live activation, already mapped
    // it. Otherwise a failure is recorded and nullptr returned. The dlclose gives back only the
    // reference taken here, so the function pointer stays valid while COM keeps the library
    // loaded.
    void* library = dlopen(VELDORAN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr);
    if (!library) return nullptr;
    F f = reinterpret_cast<F>(dlsym(library, name));
    dlclose(library);
    EXPECT_NE(f, nullptr) << name;
    return f;
}

// A certificate of `pem` with the private key of `keyPem`, in "MY"; its thumbprint.
std::string putInMy(const std::string& pem, const std::string& keyPem) {
    using morvik::crypt::Certificate;
    // The certificate is parsed from the PEM text and must be valid before it is stored.
    Certificate cert = Certificate::fromBytes(pem);
    EXPECT_TRUE(cert);
    // The key text is read through a memory BIO with no password callback, so it must be an
    // unencrypted PEM key. Both the BIO and the key are freed when the function returns.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                 BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    EXPECT_TRUE(key);
    morvik::crypt::Store::open("MY").addCertificate(cert);
    EXPECT_TRUE(morvik::crypt::Store::open("MY").addPrivateKey(cert, key.get()));
    // The SHA-1 thumbprint that sign calls copy into certHash.
    return cert.sha1();
}

}  // namespace

// Keys that the signature methods cannot use are refused before anything is
// signed, with a text that names the keys that sign, through both faces.
TEST_F(Activated, KeysThatCannotSignSayWhichKeysSign) {
    // Two keys the signature methods reject are tried: a DSA key with a 256-bit q made by openssl,
    // and an EC key from testpki. Each must be refused with -4 and kCannotSign and no XML, through
    // the C export and then through COM.
    testsupport::TempDir dir;
    // d opens a single quote before the directory. Each use below closes the quote after the file
    // name, so every path reaches the shell as one word.
    const std::string d = "'" + dir.path() + "/";
    std::string out;
    // DSA with a 2048-bit p and a 256-bit q, made by openssl.
    ASSERT_EQ(testsupport::runCommand(
                  "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -pkeyopt "
                  "dsa_paramgen_q_bits:256 -out " + d + "dsa.param' && openssl genpkey -paramfile " + d +
                      "dsa.param' -out " + d + "dsa.key' && openssl req -x509 -new -key " + d +
                      "dsa.key' -subj /CN=Dsa2048 -days 2 -sha256 -out " + d + "dsa.pem'",
                  &out),
              0)
        << out;
    testpki::Authority root = testpki::Authority::root("/CN=Key Kinds Root");
    testpki::CertProfile ec;
    ec.subject = "/CN=Ec Signer";
    ec.keyType = testpki::KeyType::Ec;
    const testpki::Cert ecLeaf = root.issue(ec);
    const struct Signer {
        const char* what;
        std::string thumbprint;
    } signers[] = {
        {"DSA 2048/256", putInMy(testsupport::readFile(dir.file("dsa.pem")), testsupport::readFile(dir.file("dsa.key")))},
        {"EC P-256", putInMy(ecLeaf.pem(), ecLeaf.key().pkcs8Pem())},
    };
    const std::string kCannotSign =
        "The certificate's key cannot sign: signing takes an RSA key, or a DSA key with a 160-bit q";
    const std::string document = "XML:<doc><p>one</p></doc>";
    const int32_t outputType = OT_ENVELOPED | OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK | OT_KEYINFO_CERTIFICATE;
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    auto signC = exported<ResultRecord (*)(PropRecord)>("sign");
    auto freeString = exported<void (*)(char*)>("FreeString");
    ASSERT_TRUE(signC && freeString);
    for (const Signer& s : signers) {
        SCOPED_TRACE(s.what);
        PropRecord p;
        // Zeroing the record makes every field not set below a null pointer or zero, including the
        // remaining certificate slots.
        std::memset(&p, 0, sizeof p);
        p.cFileNames = const_cast<char*>(document.c_str());
        p.xmlNodePaths = const_cast<char*>("X;");
        p.hmacPassword = const_cast<char*>("");
        p.outputType = outputType;
        // certHash is a fixed 20-byte field. Exactly the raw thumbprint bytes are copied, with no
        // terminator.
        std::memcpy(p.certInfo[0].certHash, s.thumbprint.data(), 20);
        p.infoCount = 1;
        ResultRecord r = signC(p);
        EXPECT_EQ(r.error, -4);
        EXPECT_EQ(std::string(r.errorMessage), kCannotSign);
        // The refusal happens before anything is signed, so no XML is returned.
        EXPECT_EQ(r.xml, nullptr);
        freeString(r.xml);

        IProp* prop = nullptr;
        ASSERT_EQ(v->CreatePropObject(&prop), S_OK);
        ICertInfo* signer = nullptr;
        ASSERT_EQ(v->CreateCertInfoObject(&signer), S_OK);
        // The same document, node paths and outputType go through COM, so the two faces are
        // compared on one input.
        Bstr hash(s.thumbprint), doc(document), paths("X;");
        signer->put_certHash(hash.b);
        prop->setCertInfo(0, signer);
        signer->Release();
        prop->put_infoCount(1);
        prop->put_cFileNames(doc.b);
        prop->put_xmlNodePaths(paths.b);
        prop->put_outputType(outputType);
        IResult* result = nullptr;
        ASSERT_EQ(v->Sign(prop, &result), S_OK);
        Outcome o = outcomeOf(result);
        EXPECT_EQ(o.error, -4);
        EXPECT_EQ(o.message, kCannotSign);
        // Through COM a missing XML reads as "", as bytesOf gives for a null BSTR.
        EXPECT_EQ(o.xml, "");
        prop->Release();
    }
    v->Release();
}

// A time-stamp address that is no absolute http or https URL is named as
// such, and nothing is sent.
TEST_F(Activated, ATimeStampAddressThatIsNoAbsoluteUrlIsNamed) {
    // Both addresses lack an http or https scheme. The message must be this text, and the code 0,
    // through both faces.
    const std::string kNotAnAddress = "Time-stamp request failed: the address is not an absolute http or https URL";
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    auto timestampC = exported<ResultRecord (*)(PropRecord)>("timestamp");
    auto freeString = exported<void (*)(char*)>("FreeString");
    ASSERT_TRUE(timestampC && freeString);
    const std::string data = "XML:<invoice>total 10</invoice>";
    for (const std::string address : {"tsa/stamp", "127.0.0.1:8080/tsa"}) {
        SCOPED_TRACE(address);
        PropRecord p;
        std::memset(&p, 0, sizeof p);
        p.cFileNames = const_cast<char*>(data.c_str());
        // The C record carries the TSA address in references; through COM the same address goes in
        // cTSAServer.
        p.references = const_cast<char*>(address.c_str());
        ResultRecord r = timestampC(p);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(std::string(r.errorMessage), kNotAnAddress);
        freeString(r.xml);

        ITSProp* prop = nullptr;
        ASSERT_EQ(v->CreateTSPropObject(&prop), S_OK);
        Bstr file(data), server(address);
        prop->put_cFileToTimestamp(file.b);
        prop->put_cTSAServer(server.b);
        IResult* result = nullptr;
        ASSERT_EQ(v->Timestamp(prop, &result), S_OK);
        Outcome o = outcomeOf(result);
        EXPECT_EQ(o.error, 0);
        EXPECT_EQ(o.message, kNotAnAddress);
        prop->Release();
    }
    v->Release();
}

// A value object made by the library keeps it loaded after the main object is released. Only the
// release of that last object lets CoFreeUnusedLibrariesEx unload it, so libraryLoaded flips from
// true to false.
TEST_F(Activated, TheLibraryUnloadsAfterTheLastRelease) {
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    IProp* p = nullptr;
    ASSERT_EQ(v->CreatePropObject(&p), S_OK);
    v->Release();
    // A delay of 0 asks for an unload at once rather than after a grace period.
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_TRUE(libraryLoaded());  // the value object holds it
    p->Release();
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(libraryLoaded());
}

TEST_F(Activated, UnregisteringLeavesNothingAndActivationFails) {
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    v->Release();
    // The key list after one registration. The CurVer key under the version-independent ProgID
    // shows the ProgID part was written.
    std::vector<std::string> keys = classesRoot();
    EXPECT_NE(std::find(keys.begin(), keys.end(), "HKEY_CLASSES_ROOT\\MORVIK.Veldoran11\\CurVer"), keys.end());
    // Registering again leaves one set of keys.
    ASSERT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY_PATH, true), S_OK);
    // Registering again must give the same keys in the same order, not a second set.
    EXPECT_EQ(classesRoot(), keys);

    ASSERT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY_PATH, false), S_OK);
    // What stays are the containers, empty: CLSID (never removed), TypeLib, Interface.
    const std::set<std::string> containers = {"HKEY_CLASSES_ROOT\\CLSID", "HKEY_CLASSES_ROOT\\TypeLib",
                                              "HKEY_CLASSES_ROOT\\Interface"};
    // Any key other than the three containers is reported. Since collectKeys lists keys below the
    // containers too, an empty report also means the containers are empty.
    for (const std::string& k : classesRoot()) EXPECT_TRUE(containers.count(k)) << "left behind: " << k;
    CLSID clsid;
    // With the ProgID gone, lookup fails with CO_E_CLASSSTRING, and creation by CLSID must fail
    // too.
    EXPECT_EQ(CLSIDFromProgID(VELDORAN_PROGID, &clsid), CO_E_CLASSSTRING);
    IUnknown* none = nullptr;
    EXPECT_NE(CoCreateInstance(CLSID_Veldoran, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&none)),
              S_OK);
    // Nothing registered: still S_OK.
    EXPECT_EQ(morvik::com::callRegistrationEntry(VELDORAN_LIBRARY_PATH, false), S_OK);
}

// --- Shared objects, hostile arguments, whole results ------------------------

#include <thread>

#include "Ruvel14COM.h"
#include "platform/com/holders.h"
#include "tests/support/child_run.h"

namespace {

using morvik::com::Ptr;

// DISPID_UNKNOWN stays when the name is not found, with a failure recorded.
DISPID dispIdOf(IDispatch* d, const char16_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
    return id;
}

HRESULT putById(IDispatch* d, DISPID id, VARIANT value) {
    DISPID put = DISPID_PROPERTYPUT;
    // One argument, named DISPID_PROPERTYPUT as a put requires. value is passed by copy, but any
    // string in it is still the caller's to free.
    DISPPARAMS params = {&value, &put, 1, 1};
    return d->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
}

// The text a property reads, "<null>" when unset, "<failed>" when the read fails.
std::u16string getById(IDispatch* d, DISPID id) {
    // The text stays UTF-16, so no code page conversion can hide a torn or altered value.
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT out;
    VariantInit(&out);
    if (d->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr) != S_OK || out.vt != VT_BSTR)
        return u"<failed>";
    // A VT_BSTR with a null pointer is an unset property and reads as "<null>", distinct from the
    // empty text.
    std::u16string text = out.bstrVal ? std::u16string(out.bstrVal, SysStringLen(out.bstrVal)) : u"<null>";
    VariantClear(&out);
    return text;
}

// Also registers the invoice library and creates one object of each library. TearDown releases the
// invoice object first and the signing object next, then lets Activated ask COM to unload.
class Shared : public Activated {
protected:
    void SetUp() override {
        Activated::SetUp();
        std::string why;
        ASSERT_EQ(morvik::com::callRegistrationEntry(RUVEL14_LIBRARY_PATH, true, &why), S_OK) << why;
        veldoran = create(VELDORAN_PROGID);
        ASSERT_NE(veldoran, nullptr);
        CLSID clsid;
        ASSERT_EQ(CLSIDFromProgID(RUVEL14_PROGID, &clsid), S_OK);
        // The invoice class is found through its own ProgID and created in process like the
        // signing class.
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRuvel14, (void**)ruvel14.out()), S_OK);
    }
    void TearDown() override {
        ruvel14.reset();
        if (veldoran) veldoran->Release();
        Activated::TearDown();
    }
    IVeldoran* veldoran = nullptr;
    Ptr<IRuvel14> ruvel14;
};

}  // namespace

// Value objects are registered free-threaded: threads sharing one object
// read back whole texts that one of them put, and nothing is freed twice.
TEST_F(Shared, ThreadsSharingOneValueObjectReadWholeTexts) {
    Ptr<IProp> prop;
    Ptr<ITSProp> tsProp;
    Ptr<ICertInfo> cert;
    // One object of every value kind is made so that each kind's string properties can be shared
    // between threads.
    ASSERT_EQ(veldoran->CreatePropObject(prop.out()), S_OK);
    ASSERT_EQ(veldoran->CreateTSPropObject(tsProp.out()), S_OK);
    ASSERT_EQ(veldoran->CreateCertInfoObject(cert.out()), S_OK);
    Ptr<IResult> result;
    // Verify on an unfilled prop is called only to obtain a result object and, through
    // getTSInfo(0), a time-stamp info object; the outcome is not examined.
    ASSERT_EQ(veldoran->Verify(prop.p, result.out()), S_OK);
    Ptr<ITSInfo> tsInfo;
    ASSERT_EQ(result->getTSInfo(0, tsInfo.out()), S_OK);
    Ptr<IRuvel14Prop> invoiceProp;
    ASSERT_EQ(ruvel14->KreirajLastnostiObjekt(invoiceProp.out()), S_OK);
    Ptr<IRuvel14Result> invoiceResult;
    // The invoice Preveri result is used only as an object; its HRESULT is not checked, only that
    // a result came back.
    ASSERT_EQ(invoiceProp->put_nastavitve(1), S_OK);
    ruvel14->Preveri(invoiceProp.p, invoiceResult.out());
    ASSERT_NE(invoiceResult.p, nullptr);

    struct Case {
        IDispatch* object;
        const char16_t* property;
    } cases[] = {
        {prop.p, u"cFileNames"},       {prop.p, u"hmacPassword"},   {tsProp.p, u"cTSAServer"},
        {cert.p, u"subject"},          {cert.p, u"certHash"},       {result.p, u"errorMessage"},
        {result.p, u"xml"},            {tsInfo.p, u"policy"},       {tsInfo.p, u"digest"},
        {invoiceProp.p, u"datoteka"},  {invoiceProp.p, u"cert_Hash"}, {invoiceResult.p, u"tekstNapake"},
        {invoiceResult.p, u"xml"},
    };
    constexpr int kThreads = 4;
    // Four threads of 1500 put-then-get rounds give 6000 pairs per property, over each of the 13
    // properties.
    constexpr int kRounds = 1500;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property, c.property + std::char_traits<char16_t>::length(c.property)));
        const DISPID id = dispIdOf(c.object, c.property);
        // Twenty characters each, so the thumbprint texts keep them whole too.
        std::vector<std::u16string> texts;
        // Thread t owns 20 copies of one letter, 'a' to 'd'. Any read that is not exactly one of
        // these four texts counts as torn.
        for (int t = 0; t < kThreads; ++t) texts.push_back(std::u16string(20, static_cast<char16_t>(u'a' + t)));
        std::atomic<int> torn{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread joins the multithreaded apartment before touching the shared objects
                // and leaves it when done.
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                BSTR mine = SysAllocStringLen(texts[t].data(), static_cast<uint32_t>(texts[t].size()));
                for (int i = 0; i < kRounds; ++i) {
                    VARIANT v;
                    VariantInit(&v);
                    v.vt = VT_BSTR;
                    v.bstrVal = mine;
                    // A failed put counts as torn as well.
                    if (putById(c.object, id, v) != S_OK) ++torn;
                    std::u16string back = getById(c.object, id);
                    // Another thread may have written between this thread's put and get, so any of
                    // the four whole texts is accepted, not only the thread's own.
                    if (std::find(texts.begin(), texts.end(), back) == texts.end()) ++torn;
                }
                SysFreeString(mine);
                CoUninitialize();
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(torn.load(), 0);
    }

    // The certificate table, written and read at once.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        // Each thread makes its own certificate object whose subject is 30 copies of one letter
        // starting at 'k'. All threads write it into slot 2 and read the slot back, for 500 rounds
        // each.
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            Ptr<ICertInfo> own;
            veldoran->CreateCertInfoObject(own.out());
            Bstr subject(std::string(30, static_cast<char>('k' + t)));
            own->put_subject(subject.b);
            for (int i = 0; i < kRounds / 3; ++i) {
                prop->setCertInfo(2, own.p);
                Ptr<ICertInfo> back;
                prop->get_certInfo(2, back.out());
                BSTR s = nullptr;
                back->get_subject(&s);
                std::string text = bytesOf(s);
                SysFreeString(s);
                // The size test runs first, so text[0] is never read on an empty string. A subject
                // of mixed letters means two entries were blended.
                if (text.size() != 30 || text.find_first_not_of(text[0]) != std::string::npos) ++wrong;
            }
            CoUninitialize();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A by-reference variant that refers to itself (or a chain back to itself)
// is refused as a bad variable type, promptly; one level of reference is a
// value as any other.
TEST_F(Shared, ASelfReferringArgumentIsRefusedNotFollowedForEver) {
    Ptr<IProp> prop;
    ASSERT_EQ(veldoran->CreatePropObject(prop.out()), S_OK);
    IDispatch* d = prop.p;
    const DISPID names = dispIdOf(d, u"cFileNames");
    const DISPID type = dispIdOf(d, u"outputType");
    for (DISPID id : {names, type}) {
        // Each call runs in a child process with a limit of 10. A loop without end or a crash
        // shows as a child that did not exit, instead of hanging the test run.
        testsupport::ChildOutcome o = testsupport::runInChild(
            [&] {
                VARIANT self;
                // self points at itself; a and b point at each other, a two-step cycle.
                self.vt = VT_BYREF | VT_VARIANT;
                self.pvarVal = &self;
                VARIANT a, b;
                a.vt = b.vt = VT_BYREF | VT_VARIANT;
                a.pvarVal = &b;
                b.pvarVal = &a;
                VARIANT copy;
                VariantInit(&copy);
                // Four HRESULTs, space-separated: the self and cycle puts, then the platform's own
                // VariantChangeType and VariantCopyInd on the same cycles. All four must be
                // DISP_E_BADVARTYPE.
                return std::to_string(putById(d, id, self)) + " " + std::to_string(putById(d, id, a)) + " " +
                       std::to_string(VariantChangeType(&copy, &self, 0, VT_BSTR)) + " " +
                       std::to_string(VariantCopyInd(&copy, &a));
            },
            10);
        ASSERT_TRUE(o.exited) << o.describe();
        const std::string bad = std::to_string(DISP_E_BADVARTYPE);
        EXPECT_EQ(o.report, bad + " " + bad + " " + bad + " " + bad);
    }
    // One level, and a chain of two, reach the member.
    Bstr doc("XML:<a/>");
    VARIANT plain = text(doc);
    VARIANT one, two;
    // one points at the plain text and two points at one. Both must deliver "XML:<a/>" to the
    // property.
    one.vt = two.vt = VT_BYREF | VT_VARIANT;
    one.pvarVal = &plain;
    two.pvarVal = &one;
    for (VARIANT* v : {&one, &two}) {
        EXPECT_EQ(putById(d, names, *v), S_OK);
        EXPECT_EQ(property(d, u"cFileNames"), "XML:<a/>");
    }
}

// A NULL text put by name unsets the property, as a put through the vtable does.
TEST_F(Shared, ANullTextPutByNameUnsetsTheProperty) {
    Ptr<IProp> prop;
    Ptr<ICertInfo> cert;
    Ptr<IRuvel14Prop> invoiceProp;
    ASSERT_EQ(veldoran->CreatePropObject(prop.out()), S_OK);
    ASSERT_EQ(veldoran->CreateCertInfoObject(cert.out()), S_OK);
    ASSERT_EQ(ruvel14->KreirajLastnostiObjekt(invoiceProp.out()), S_OK);
    struct Case {
        IDispatch* object;
        const char16_t* property;
    } cases[] = {{prop.p, u"cSigId"}, {prop.p, u"hmacPassword"}, {cert.p, u"issuer"}, {invoiceProp.p, u"datoteka"}};
    Bstr some("something");
    for (const Case& c : cases) {
        const DISPID id = dispIdOf(c.object, c.property);
        ASSERT_EQ(putById(c.object, id, text(some)), S_OK);
        ASSERT_EQ(getById(c.object, id), u"something");
        VARIANT none;
        VariantInit(&none);
        none.vt = VT_BSTR;
        none.bstrVal = nullptr;
        EXPECT_EQ(putById(c.object, id, none), S_OK);
        // "<null>" is what getById returns for an unset string property. An empty string or a
        // failed read would show differently.
        EXPECT_EQ(getById(c.object, id), u"<null>") << std::string(c.property, c.property + 4);
    }
    // The vtable agrees.
    ASSERT_EQ(prop->put_cSigId(some.b), S_OK);
    ASSERT_EQ(prop->put_cSigId(nullptr), S_OK);
    // back starts as a non-null value, so only an explicit null written by get_cSigId passes the
    // check.
    BSTR back = reinterpret_cast<BSTR>(1);
    ASSERT_EQ(prop->get_cSigId(&back), S_OK);
    EXPECT_EQ(back, nullptr);
}

namespace {

// Puts a zero byte after each byte, so "ab" becomes "a\0b\0"; this is UTF-16LE only for ASCII
// input.
std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}
// The ASCII characters of a UTF-16LE text.
std::string asciiOf(const std::string& wide) {
    // Reads two bytes at a time and keeps the low byte when the high one is zero and the low one
    // is not. "a\0\xff\xfe" gives "a": the byte-order mark pair fails the high-zero test. A
    // trailing odd byte is ignored.
    std::string out;
    for (size_t i = 0; i + 1 < wide.size(); i += 2)
        if (!wide[i + 1] && wide[i]) out += wide[i];
    return out;
}

}  // namespace

// A document in UTF-16 holds zero bytes: signed or encrypted through COM it
// reaches the client whole, byte for byte what the C export gives.
TEST_F(Shared, AUtf16DocumentComesBackWholeThroughCom) {
    const std::string thumbprint = recipientThumbprint();
    testsupport::TempDir dir;
    // The ff fe byte-order mark is followed by UTF-16LE text, so every ASCII character is followed
    // by a zero byte.
    const std::string doc = "\xff\xfe" + utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
                                                 "<doc><p>one</p><q>secret text</q></doc>");
    const std::string file = dir.file("wide.xml");
    testsupport::writeFile(file, doc);

    // The C export's signed bytes.
    void* h = dlopen(VELDORAN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto signExport = reinterpret_cast<ResultRecord (*)(PropRecord)>(dlsym(h, "sign"));
    auto freeString = reinterpret_cast<void (*)(char*)>(dlsym(h, "FreeString"));
    ASSERT_TRUE(signExport && freeString);
    PropRecord record;
    std::memset(&record, 0, sizeof record);
    std::string names = file, paths = "X;", password = "secret", empty;
    record.cFileNames = &names[0];
    record.xmlNodePaths = &paths[0];
    record.hmacPassword = &password[0];
    // These three point at an empty string rather than staying null from the memset.
    record.references = record.cURIId = record.cSigId = &empty[0];
    record.outputType = OT_ENVELOPED;
    ResultRecord exported = signExport(record);
    ASSERT_EQ(exported.error, 1) << exported.errorMessage;
    // The signed bytes may hold zero bytes, so the length comes from xmlLen rather than from a
    // terminator.
    const std::string expected(exported.xml, static_cast<size_t>(exported.xmlLen));
    freeString(exported.xml);
    // The dlclose gives back only the NOLOAD reference. The signing object created in SetUp keeps
    // the library mapped.
    dlclose(h);
    // Signing adds a signature, so the result must be longer than the input document.
    ASSERT_GT(expected.size(), doc.size());

    Ptr<IProp> prop;
    ASSERT_EQ(veldoran->CreatePropObject(prop.out()), S_OK);
    Bstr fileName(file), pathText("X;"), secret("secret");
    prop->put_cFileNames(fileName.b);
    prop->put_xmlNodePaths(pathText.b);
    prop->put_hmacPassword(secret.b);
    prop->put_outputType(OT_ENVELOPED);
    IResult* r = nullptr;
    ASSERT_EQ(veldoran->Sign(prop.p, &r), S_OK);
    Outcome signedDoc = outcomeOf(r);
    ASSERT_EQ(signedDoc.error, 1) << signedDoc.message;
    // Comparing with == prints only the sizes on a mismatch rather than binary text.
    EXPECT_TRUE(signedDoc.xml == expected) << signedDoc.xml.size() << " of " << expected.size();
    // By name too, and the bytes verify.
    VARIANT resultV;
    ASSERT_EQ(callByName(veldoran, u"Sign", DISPATCH_METHOD, {object(prop.p)}, &resultV), S_OK);
    // The dispatch face must return the same bytes, read through property's ANSI conversion.
    EXPECT_TRUE(property(resultV.pdispVal, u"xml") == expected);
    VariantClear(&resultV);
    // Verification reads the signed bytes back from a file.
    testsupport::writeFile(dir.file("signed.xml"), signedDoc.xml);
    Bstr signedName(dir.file("signed.xml"));
    prop->put_cFileNames(signedName.b);
    ASSERT_EQ(veldoran->Verify(prop.p, &r), S_OK);
    Outcome verified = outcomeOf(r);
    EXPECT_EQ(verified.error, 1) << verified.message;

    // An element of it encrypted for the recipient.
    Ptr<IProp> forRecipient;
    ASSERT_EQ(veldoran->CreatePropObject(forRecipient.out()), S_OK);
    Ptr<ICertInfo> recipient;
    ASSERT_EQ(veldoran->CreateCertInfoObject(recipient.out()), S_OK);
    Bstr hash(thumbprint), element("1;X;");
    recipient->put_certHash(hash.b);
    forRecipient->setCertInfo(0, recipient.p);
    forRecipient->put_infoCount(1);
    forRecipient->put_cFileNames(fileName.b);
    forRecipient->put_xmlNodePaths(element.b);
    forRecipient->put_outputType(OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK | OT_KEYINFO_ISSUER_SERIAL);
    ASSERT_EQ(veldoran->Encrypt(forRecipient.p, &r), S_OK);
    Outcome encrypted = outcomeOf(r);
    ASSERT_EQ(encrypted.error, 1) << encrypted.message;
    // The encrypted document is wide too, so only its ASCII characters are searched.
    const std::string readable = asciiOf(encrypted.xml);
    EXPECT_NE(readable.find("EncryptedData"), std::string::npos) << encrypted.xml.size();
    EXPECT_NE(readable.find("<p>one</p>"), std::string::npos);
    EXPECT_EQ(readable.find("secret text"), std::string::npos);
    // The last six readable characters show the output runs to the document's end and is not cut
    // at a zero byte.
    EXPECT_EQ(readable.substr(readable.size() - 6), "</doc>");
}

// Registered through a link (the library's SONAME, as an install lays it),
// the class records the link, not the file it points to today.
TEST_F(Activated, RegistrationRecordsTheNameItWasGivenLinksKept) {
    CoFreeUnusedLibrariesEx(0, 0);
    // The library must be unloaded first, so the activation below has to load it again through the
    // recorded name.
    ASSERT_FALSE(libraryLoaded());
    testsupport::TempDir dir;
    // The link takes the SONAME-style name and points at the built library.
    const std::string link = dir.file("libVeldoran11.so.1");
    ASSERT_EQ(symlink(VELDORAN_LIBRARY_PATH, link.c_str()), 0);
    std::string why;
    ASSERT_EQ(morvik::com::callRegistrationEntry(link, true, &why), S_OK) << why;
    std::unique_ptr<morvik::com::Registry> reg;
    ASSERT_EQ(morvik::com::Registry::open(reg), morvik::com::ERROR_SUCCESS);
    std::string recorded;
    ASSERT_EQ(reg->getString("HKCR\\CLSID\\" + morvik::com::guidToString(CLSID_Veldoran) + "\\InprocServer32", "",
                             recorded),
              morvik::com::ERROR_SUCCESS);
    // The class's InprocServer32 default value must hold the link path as given, not the target it
    // resolves to.
    EXPECT_EQ(recorded, link);
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    v->Release();
}

// A cut or foreign library file fails registration and activation with an
// error, never with a signal inside the loader.
TEST_F(Activated, ACutOrForeignLibraryFailsToLoad) {
    CoFreeUnusedLibrariesEx(0, 0);
    const std::string whole = testsupport::readFile(VELDORAN_LIBRARY_PATH);
    // The library must be larger than 100000 bytes so that each cut below falls inside it and
    // makes a different shortened file.
    ASSERT_GT(whole.size(), 100000u);
    std::string otherMachine = whole;
    // XOR with 0x40 flips one bit, so the byte differs from the original whatever machine the
    // library was built for.
    otherMachine[18] = static_cast<char>(otherMachine[18] ^ 0x40);  // e_machine
    std::string otherClass = whole;
    // In ELF the class byte is 1 for 32-bit and 2 for 64-bit, so this swaps it to the other class.
    otherClass[4] = otherClass[4] == 2 ? 1 : 2;  // EI_CLASS
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"the first 4096 bytes", whole.substr(0, 4096)},
        {"the ELF header alone", whole.substr(0, 64)},
        {"all but its last kilobyte", whole.substr(0, whole.size() - 1024)},
        {"half of it", whole.substr(0, whole.size() / 2)},
        {"another machine", otherMachine},
        {"another class", otherClass},
        {"no ELF file", std::string(8192, 'x')},
    };
    testsupport::TempDir dir;
    const std::string key = "HKCR\\CLSID\\" + morvik::com::guidToString(CLSID_Veldoran) + "\\InprocServer32";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file("libcut.so");
        testsupport::writeFile(file, c.bytes);
        // Each case runs in a child with a limit of 30, so a signal raised while loading shows as
        // a child that did not exit.
        testsupport::ChildOutcome o = testsupport::runInChild(
            [&] {
                std::string why;
                HRESULT registering = morvik::com::callRegistrationEntry(file, true, &why);
                std::unique_ptr<morvik::com::Registry> reg;
                morvik::com::Registry::open(reg);
                // Registration of the damaged file is expected to fail, so the class's
                // InprocServer32 value is written by hand to make activation try to load that same
                // file.
                reg->setValue(key, "", morvik::com::RegValue::string(file));
                IUnknown* none = nullptr;
                HRESULT activating = CoCreateInstance(CLSID_Veldoran, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                                      reinterpret_cast<void**>(&none));
                ITypeLib* lib = nullptr;
                std::u16string wide(file.begin(), file.end());
                HRESULT typeLib = LoadTypeLib(wide.c_str(), &lib);
                // The three HRESULTs joined with spaces, then "|" and the registration reason. The
                // check below splits the report at the "|".
                return std::to_string(registering) + " " + std::to_string(activating) + " " +
                       std::to_string(typeLib) + "|" + why;
            },
            30);
        ASSERT_TRUE(o.exited) << o.describe();
        const std::string inDll = std::to_string(CO_E_ERRORINDLL);
        EXPECT_EQ(o.report.substr(0, o.report.find('|')),
                  inDll + " " + inDll + " " + std::to_string(TYPE_E_CANTLOADLIBRARY));
        // The registration reason must name the file as not a whole shared object.
        EXPECT_NE(o.report.find("not a whole shared object"), std::string::npos) << o.report;
    }
}

// --- One sign call through the C export and through COM -----------------------

namespace {

// One set of sign inputs, shared by the C and COM paths. An empty thumbprint leaves the
// certificate table unset.
struct SignInputs {
    std::string files, paths;
    int32_t outputType = 0;
    std::string password;    // empty: the certificate below signs
    std::string thumbprint;  // 20 bytes
};

Outcome signThroughC(const SignInputs& in) {
    auto signC = exported<ResultRecord (*)(PropRecord)>("sign");
    auto freeString = exported<void (*)(char*)>("FreeString");
    Outcome o;
    // Without both exports a default Outcome with error 0 comes back, which the callers' checks
    // for 1 reject.
    if (!signC || !freeString) return o;
    PropRecord p;
    std::memset(&p, 0, sizeof p);
    p.cFileNames = const_cast<char*>(in.files.c_str());
    p.xmlNodePaths = const_cast<char*>(in.paths.c_str());
    p.hmacPassword = const_cast<char*>(in.password.c_str());
    p.outputType = in.outputType;
    if (!in.thumbprint.empty()) {
        std::memcpy(p.certInfo[0].certHash, in.thumbprint.data(), 20);
        p.infoCount = 1;
    }
    ResultRecord r = signC(p);
    o.error = r.error;
    o.message = r.errorMessage;
    // A null xml becomes "". Otherwise xmlLen bytes are copied before FreeString releases the
    // library's buffer.
    o.xml = r.xml ? std::string(r.xml, static_cast<size_t>(r.xmlLen)) : "";
    o.infoCount = r.infoCount;
    freeString(r.xml);
    return o;
}

// The texts in the ANSI code page, as a COM client's wide strings hold them.
Outcome signThroughCom(IVeldoran* v, const SignInputs& in) {
    IProp* prop = nullptr;
    EXPECT_EQ(v->CreatePropObject(&prop), S_OK);
    if (!prop) return {};
    // hash is built even when the thumbprint is empty, but it is only put inside the branch below.
    Bstr files(in.files), paths(in.paths), password(in.password), hash(in.thumbprint);
    prop->put_cFileNames(files.b);
    prop->put_xmlNodePaths(paths.b);
    prop->put_hmacPassword(password.b);
    prop->put_outputType(in.outputType);
    if (!in.thumbprint.empty()) {
        ICertInfo* signer = nullptr;
        EXPECT_EQ(v->CreateCertInfoObject(&signer), S_OK);
        // The thumbprint reaches the COM object as wide text converted from the ANSI code page.
        signer->put_certHash(hash.b);
        prop->setCertInfo(0, signer);
        signer->Release();
        prop->put_infoCount(1);
    }
    IResult* result = nullptr;
    EXPECT_EQ(v->Sign(prop, &result), S_OK);
    prop->Release();
    // The caller gets a default Outcome when Sign returned no result object.
    return result ? outcomeOf(result) : Outcome{};
}

// No password is put, so only certificate signatures can verify through this helper.
Outcome verifyThroughCom(IVeldoran* v, const std::string& document, int32_t outputType) {
    IProp* prop = nullptr;
    EXPECT_EQ(v->CreatePropObject(&prop), S_OK);
    if (!prop) return {};
    Bstr text(document);
    prop->put_cFileNames(text.b);
    prop->put_outputType(outputType);
    IResult* result = nullptr;
    EXPECT_EQ(v->Verify(prop, &result), S_OK);
    prop->Release();
    return result ? outcomeOf(result) : Outcome{};
}

// A signer with its key in "MY" under a root the judge is given.
class CertificateSigner : public Activated {
protected:
    // root is already built by its member initialiser when SetUp runs. The leaf is issued under
    // it, stored with its key in "MY", and the root is written as PEM for xmlsec1's --trusted-pem.
    void SetUp() override {
        Activated::SetUp();
        testpki::CertProfile profile;
        profile.subject = "/CN=Both Faces Signer";
        leaf = root.issue(profile);
        thumbprint = putInMy(leaf.pem(), leaf.key().pkcs8Pem());
        root.cert().write(dir.file("root.pem"));
    }
    // 0 when xmlsec1 verifies `xml` against the root; its output otherwise.
    int judge(const std::string& xml, const std::string& options, std::string* output) {
        // Each call overwrites the same signed.xml; xmlsec1's exit status is returned and its
        // output is stored in output.
        testsupport::writeFile(dir.file("signed.xml"), xml);
        return testsupport::runCommand("xmlsec1 --verify --trusted-pem '" + dir.file("root.pem") + "' " + options +
                                           " '" + dir.file("signed.xml") + "'",
                                       output);
    }

    // The root is given to xmlsec1 but to no platform store, so the library's own time and chain
    // checks are skipped.
    static constexpr int32_t kNoChecks = OT_SKIP_TIME_CHECK | OT_SKIP_CHAIN_CHECK;
    testsupport::TempDir dir;
    testpki::Authority root = testpki::Authority::root("/CN=Both Faces Root");
    testpki::Cert leaf;
    std::string thumbprint;
};

}  // namespace

// Words with more than one form bit sign with a certificate by the first of
// enveloping, enveloped, detached, through both faces; the other bits of the
// word change nothing of that.
TEST_F(CertificateSigner, CombinedFormBitsSignByTheFirstForm) {
    testsupport::writeFile(dir.file("doc.xml"), "<doc><p>one</p><q>two</q></doc>");
    // The first three words contain enveloped and detached bits, and form holds the enveloped
    // form. The last two contain the enveloping bit, and form holds the enveloping form.
    // Revocation and SHA-256 bits are added to show they leave the form alone.
    const struct Case {
        int32_t outputType;
        const char* form;  // what the signed document holds
    } cases[] = {
        {OT_ENVELOPED | OT_DETACHED, "<p Id=\"data1\">one\n<ds:Signature"},
        {OT_ENVELOPED | OT_DETACHED | OT_CHECK_REVOCATION, "<p Id=\"data1\">one\n<ds:Signature"},
        {OT_ENVELOPED | OT_DETACHED | OT_SHA256, "<p Id=\"data1\">one\n<ds:Signature"},
        {OT_ENVELOPING | OT_ENVELOPED, "<ds:Object><doc Id=\"data1\">"},
        {OT_ENVELOPING | OT_ENVELOPED | OT_DETACHED, "<ds:Object><doc Id=\"data1\">"},
    };
    // xmlsec1 is told to treat Id on p and doc as an ID, so the data1 references in both forms
    // resolve.
    const std::string options = "--id-attr:Id p --id-attr:Id doc";
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    for (const Case& c : cases) {
        SignInputs in{dir.file("doc.xml"), "0;X;", c.outputType | kNoChecks | OT_KEYINFO_CERTIFICATE, "", thumbprint};
        for (bool com : {false, true}) {
            SCOPED_TRACE(std::to_string(c.outputType) + (com ? " through COM" : " through C"));
            Outcome o = com ? signThroughCom(v, in) : signThroughC(in);
            ASSERT_EQ(o.error, 1) << o.message;
            EXPECT_NE(o.xml.find(c.form), std::string::npos) << o.xml;
            std::string out;
            // Each signed output must pass both xmlsec1 against the root and the library's own
            // Verify.
            EXPECT_EQ(judge(o.xml, options, &out), 0) << out << o.xml;
            Outcome ours = verifyThroughCom(v, "XML:" + o.xml, kNoChecks);
            EXPECT_EQ(ours.error, 1) << ours.message;
        }
    }
    v->Release();
}

// A template of another tool holds an empty X509Certificate for the signer:
// it is filled with the signer's certificate, with the KeyInfo bit or
// without it, and no second one is added; both judges accept.
TEST_F(CertificateSigner, ATemplatesEmptyCertificateIsFilled) {
    // A complete signature skeleton over the element with Id d, whose DigestValue, SignatureValue
    // and X509Certificate are all empty. It is signed with OT_SIGN_TEMPLATE and no node paths.
    const std::string templ =
        "XML:<doc><data Id=\"d\">total 10</data><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
        "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
        "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
        "<ds:Reference URI=\"#d\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
        "<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/>"
        "<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo></ds:Signature></doc>";
    std::string certificate = leaf.pem();
    // Drops the BEGIN line and the END line, then trailing newlines, leaving the base64 body with
    // its inner line breaks.
    certificate = certificate.substr(certificate.find('\n') + 1);
    certificate = certificate.substr(0, certificate.find("-----END"));
    while (!certificate.empty() && certificate.back() == '\n') certificate.pop_back();
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    for (int32_t bits : {0, OT_KEYINFO_CERTIFICATE}) {
        SignInputs in{templ, "", OT_SIGN_TEMPLATE | kNoChecks | bits, "", thumbprint};
        for (bool com : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (com ? " through COM" : " through C"));
            Outcome o = com ? signThroughCom(v, in) : signThroughC(in);
            ASSERT_EQ(o.error, 1) << o.message;
            const size_t at = o.xml.find("<ds:X509Certificate>");
            ASSERT_NE(at, std::string::npos) << o.xml;
            // "<ds:X509Certificate>" is 20 characters, so the body must begin right after the
            // opening tag.
            EXPECT_EQ(o.xml.substr(at + 20, certificate.size()), certificate) << o.xml;
            // The search starts one past the first element. The closing tag begins "</", so only a
            // second X509Certificate element would match.
            EXPECT_EQ(o.xml.find("<ds:X509Certificate", at + 1), std::string::npos) << o.xml;
            std::string out;
            EXPECT_EQ(judge(o.xml, "--id-attr:Id data", &out), 0) << out << o.xml;
            Outcome ours = verifyThroughCom(v, "XML:" + o.xml, kNoChecks);
            EXPECT_EQ(ours.error, 1) << ours.message;
        }
    }
    v->Release();
}

// File names outside ASCII: in the ANSI code page, or in UTF-8 with
// OT_UTF8_FILE_NAMES, through every C export; through COM, Sign and Verify
// take the caller's wide text either way.
TEST_F(Activated, FileNamesInUtf8WithTheBitThroughBothFaces) {
    testsupport::TempDir dir;
    const std::string name = dir.file("račun.xml"), signedName = dir.file("račun podpisan.xml");
    const std::string ansi = morvik::base::utf16ToAnsi(morvik::base::utf8ToUtf16(name));
    const std::string signedAnsi = morvik::base::utf16ToAnsi(morvik::base::utf8ToUtf16(signedName));
    // A letter the ANSI code page cannot hold converts to '?'. In that case there is no ANSI name
    // to test, so the test is skipped.
    if (ansi.find('?') != std::string::npos) GTEST_SKIP() << "the ANSI code page has no letter c with caron";
    testsupport::writeFile(name, "<doc><p>one</p></doc>");
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    auto verifyC = exported<ResultRecord (*)(PropRecord)>("verify");
    auto freeString = exported<void (*)(char*)>("FreeString");
    ASSERT_TRUE(verifyC && freeString);
    {
        // The signed file is made once, through C with the bit and the UTF-8 name.
        Outcome made = signThroughC({name, "X;", OT_ENVELOPED | OT_UTF8_FILE_NAMES, "secret", ""});
        ASSERT_EQ(made.error, 1) << made.message;
        testsupport::writeFile(signedName, made.xml);
    }
    const struct Row {
        bool com;
        int32_t bit;
        bool utf8Text;  // C: the name in UTF-8, else in the ANSI code page
        int error;
    } rows[] = {
        {false, 0, false, 1},
        {false, OT_UTF8_FILE_NAMES, true, 1},
        {false, OT_UTF8_FILE_NAMES, false, -7},
        {false, 0, true, -7},
        {true, 0, false, 1},
        {true, OT_UTF8_FILE_NAMES, false, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.com ? "COM" : "C") + (r.bit ? " with the bit" : " without the bit") +
                     (r.utf8Text ? ", UTF-8 text" : ", ANSI text"));
        SignInputs in{r.utf8Text ? name : ansi, "X;", OT_ENVELOPED | r.bit, "secret", ""};
        Outcome s = r.com ? signThroughCom(v, in) : signThroughC(in);
        EXPECT_EQ(s.error, r.error) << s.message;
        // XML comes back exactly when the code is 1.
        EXPECT_EQ(s.xml.empty(), r.error != 1);

        // Verification uses the signed file's name in the same encoding as the row's sign call.
        const std::string document = r.utf8Text ? signedName : signedAnsi;
        Outcome checked;
        if (r.com) {
            IProp* prop = nullptr;
            ASSERT_EQ(v->CreatePropObject(&prop), S_OK);
            Bstr text(document), password("secret");
            prop->put_cFileNames(text.b);
            prop->put_hmacPassword(password.b);
            // Only the bit is set, so a row is judged by the name encoding alone.
            prop->put_outputType(r.bit);
            IResult* result = nullptr;
            ASSERT_EQ(v->Verify(prop, &result), S_OK);
            prop->Release();
            checked = outcomeOf(result);
        } else {
            PropRecord p;
            std::memset(&p, 0, sizeof p);
            p.cFileNames = const_cast<char*>(document.c_str());
            p.hmacPassword = const_cast<char*>("secret");
            p.outputType = r.bit;
            ResultRecord result = verifyC(p);
            checked.error = result.error;
            checked.message = result.errorMessage;
            freeString(result.xml);
        }
        EXPECT_EQ(checked.error, r.error) << checked.message;
    }
    v->Release();
}

// A token is handed out as it was signed, whatever a later check finds:
// through C with the failure's code, through COM only with success; either
// way xmlsec1 verifies it alone.
TEST_F(Activated, TimeStampTokensVerifyAloneThroughBothFaces) {
    testpki::Authority root = testpki::Authority::root("/CN=Stamp Root");
    testpki::Authority intermediate = root.intermediate("/CN=Stamp Intermediate");
    // The root goes in "ROOT" and the intermediate in "CA", so the library can build the TSA's
    // chain.
    morvik::crypt::Store::open("ROOT").addCertificate(morvik::crypt::Certificate::fromBytes(root.cert().der()));
    morvik::crypt::Store::open("CA").addCertificate(morvik::crypt::Certificate::fromBytes(intermediate.cert().der()));
    testtsa::TestTsa tsa(intermediate, 600);
    testsupport::TempDir dir;
    // --insecure has xmlsec1 check the token's signature without judging its certificates, so the
    // token is judged on its own. Id on ds:Object lets the references resolve.
    const std::string judge = "xmlsec1 --verify --insecure --id-attr:Id http://www.w3.org/2000/09/xmldsig#:Object '" +
                              dir.file("token.xml") + "'";
    auto timestampC = exported<ResultRecord (*)(PropRecord)>("timestamp");
    auto freeString = exported<void (*)(char*)>("FreeString");
    ASSERT_TRUE(timestampC && freeString);
    IVeldoran* v = create(VELDORAN_PROGID);
    ASSERT_NE(v, nullptr);
    const std::string data = "XML:<invoice>total 10</invoice>";
    const struct Case {
        const char* path;
        int error;
    } cases[] = {{"/granted", 1}, {"/other-nonce", -58}, {"/rejected-signed", -44}, {"/zone-time", -62}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string address = tsa.url(c.path);
        PropRecord p;
        std::memset(&p, 0, sizeof p);
        p.cFileNames = const_cast<char*>(data.c_str());
        p.references = const_cast<char*>(address.c_str());
        ResultRecord r = timestampC(p);
        EXPECT_EQ(r.error, c.error) << r.errorMessage;
        // Through C a token comes back even when a later check fails, and that token must still
        // verify under xmlsec1.
        ASSERT_NE(r.xml, nullptr);
        testsupport::writeFile(dir.file("token.xml"), std::string(r.xml, static_cast<size_t>(r.xmlLen)));
        freeString(r.xml);
        std::string out;
        EXPECT_EQ(testsupport::runCommand(judge, &out), 0) << out;

        ITSProp* prop = nullptr;
        ASSERT_EQ(v->CreateTSPropObject(&prop), S_OK);
        Bstr file(data), server(address);
        prop->put_cFileToTimestamp(file.b);
        prop->put_cTSAServer(server.b);
        IResult* result = nullptr;
        ASSERT_EQ(v->Timestamp(prop, &result), S_OK);
        prop->Release();
        Outcome o = outcomeOf(result);
        EXPECT_EQ(o.error, c.error) << o.message;
        // Through COM a token comes back only on success, so xmlsec1 judges it only when the code
        // is 1.
        EXPECT_EQ(o.xml.empty(), c.error != 1);
        if (c.error != 1) continue;
        testsupport::writeFile(dir.file("token.xml"), o.xml);
        EXPECT_EQ(testsupport::runCommand(judge, &out), 0) << out;
    }
    v->Release();
}
