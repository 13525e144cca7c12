// The main object's bridge: which properties reach which record fields,
// what a CResult receives from an operation's record, the safety options,
// the class object and aggregation. The operations are stand-ins that keep
// the record they were given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/base/codepage.h"
#include "signer/com/xcrypto_sign.h"
#include "signer/engine/records.h"

using namespace veldoran;

// Declared here so the test can call the server's entry points directly, without any registration.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object);
extern "C" HRESULT DllCanUnloadNow();

namespace {

std::u16string str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u"<null>"; }

// Frees its string when the scope ends, so every property setter must keep a copy of its own.
struct Bstr {
    BSTR b;
    explicit Bstr(std::u16string_view s) : b(SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()))) {}
    ~Bstr() { SysFreeString(b); }
};

// What the stand-in operation saw, and what it answers.
struct Seen {
    std::string cFileNames, xmlNodePaths, references, cURIId, cSigId, hmacPassword;
    int32_t outputType = 0;
    int16_t infoCount = -1;
    std::string subjects;  // subject of every entry that is not empty, "|"-separated
    std::string hash0;
    bool anyNull = false;
};
Seen seen;
// Set by each test before it runs the bridge; standIn returns a copy of it.
ResultRecord answer;

ResultRecord standIn(const PropRecord& p) {
    seen = Seen();
    // Notes whether any text field arrived as a null pointer instead of an empty string.
    for (const char* t : {p.cFileNames, p.xmlNodePaths, p.references, p.cURIId, p.cSigId, p.hmacPassword})
        if (!t) seen.anyNull = true;
    auto s = [](const char* t) { return t ? std::string(t) : std::string(); };
    seen.cFileNames = s(p.cFileNames);
    seen.xmlNodePaths = s(p.xmlNodePaths);
    seen.references = s(p.references);
    seen.cURIId = s(p.cURIId);
    seen.cSigId = s(p.cSigId);
    seen.hmacPassword = s(p.hmacPassword);
    seen.outputType = p.outputType;
    seen.infoCount = p.infoCount;
    for (const CertInfoRecord& e : p.certInfo)
        if (e.subject[0]) seen.subjects += std::string(e.subject) + "|";
    // Twenty bytes are read whatever they hold, so zero bytes inside the thumbprint take part in
    // the comparison.
    seen.hash0.assign(reinterpret_cast<const char*>(p.certInfo[0].certHash), 20);
    ResultRecord r = answer;
    // The result gets text from allocateResultText rather than answer's static buffer, so answer
    // can be handed out again on later calls.
    if (answer.xml) r.xml = allocateResultText(answer.xml, static_cast<size_t>(answer.xmlLen));
    return r;
}

// The BSTR is freed as soon as the setter returns.
void putText(IProp* p, HRESULT (STDMETHODCALLTYPE IProp::*put)(BSTR), std::u16string_view text) {
    Bstr b(text);
    (p->*put)(b.b);
}

// A CProp with every property set and three certificate entries.
IProp* fullProp(SHORT infoCount = 3) {
    IProp* p = nullptr;
    EXPECT_EQ(CProp::create(&p), S_OK);
    putText(p, &IProp::put_cFileNames, u"files");
    putText(p, &IProp::put_xmlNodePaths, u"paths");
    putText(p, &IProp::put_references, u"refs");
    putText(p, &IProp::put_cURIId, u"uri");
    putText(p, &IProp::put_cSigId, u"sig");
    putText(p, &IProp::put_hmacPassword, u"secret");
    p->put_outputType(OT_DETACHED);
    p->put_infoCount(infoCount);
    // All ten entries are filled whatever infoCount says. Entry k has subject "S" plus the digit
    // k, and a 20-unit hash starting 'A'+k, ending 'z', with zeros in between.
    for (SHORT k = 0; k < 10; ++k) {
        ICertInfo* c = nullptr;
        CCertInfo* made = nullptr;
        CCertInfo::create(&made);
        c = made;
        std::u16string subject = u"S" + std::u16string(1, static_cast<char16_t>(u'0' + k));
        Bstr b(subject);
        c->put_subject(b.b);
        std::u16string hash(20, u'\0');
        hash[0] = u'A' + k;
        hash[19] = u'z';
        Bstr h(hash);
        c->put_certHash(h.b);
        p->setCertInfo(k, c);
        // The entry stays in use through p afterwards, so setCertInfo has to keep a reference of
        // its own.
        c->Release();
    }
    return p;
}

ResultRecord cannedResult(int16_t error) {
    ResultRecord r = newResultRecord();
    r.error = error;
    // Error 1 is the success case and carries an empty message; any other code says "it failed".
    copyToField(r.errorMessage, error == 1 ? "" : "it failed");
    r.infoCount = 3;
    for (int k = 0; k < 3; ++k) {
        copyToField(r.certInfo[k].subject, "Signer " + std::to_string(k));
        copyToField(r.tsInfo[k].policy, "1.2." + std::to_string(k));
    }
    // One byte outside ASCII, so reading the result shows how the bytes are widened to UTF-16.
    static const char text[] = "<doc>\xe8</doc>";
    r.xml = const_cast<char*>(text);
    // The byte count, without the string's closing zero.
    r.xmlLen = sizeof text - 1;
    return r;
}

struct ResultView {
    SHORT error = 0, infoCount = 0;
    LONG xmlLen = 0;
    std::u16string xml, message, subjects, policies;
};

ResultView view(IResult* r) {
    ResultView v;
    r->get_error(&v.error);
    r->get_infoCount(&v.infoCount);
    r->get_xmlLen(&v.xmlLen);
    BSTR b = nullptr;
    r->get_xml(&b);
    v.xml = str(b);
    SysFreeString(b);
    r->get_errorMessage(&b);
    v.message = str(b);
    SysFreeString(b);
    // Indexes 0 to 19 are walked and the calls' results are not checked, so getCertInfo and
    // getTSInfo must hand back an object for every one of them. Empty subjects and policies are
    // skipped.
    for (SHORT k = 0; k < 20; ++k) {
        ICertInfo* c = nullptr;
        r->getCertInfo(k, &c);
        c->get_subject(&b);
        if (SysStringLen(b)) v.subjects += str(b) + u"|";
        SysFreeString(b);
        c->Release();
        ITSInfo* t = nullptr;
        r->getTSInfo(k, &t);
        t->get_policy(&b);
        if (SysStringLen(b)) v.policies += str(b) + u"|";
        SysFreeString(b);
        t->Release();
    }
    return v;
}

}  // namespace

// Each row says which text and how many entries the operation received from the same fully set
// CProp. Sign and decrypt pass only the first entry and encrypt passes three, while verify passes
// no entries and empty paths and references.
TEST(Bridge, PropertiesReachTheRecordFieldsEachMethodReads) {
    struct Case {
        const char* what;
        Bridge method;
        const char *files, *paths, *refs, *uri, *sig, *password;
        int16_t infoCount;
        const char* subjects;
    } cases[] = {
        {"sign", Bridge::kSign, "files", "paths", "refs", "uri", "sig", "secret", 3, "S0|"},
        {"verify", Bridge::kVerify, "files", "", "", "uri", "sig", "secret", 0, ""},
        {"encrypt", Bridge::kEncrypt, "files", "paths", "", "uri", "sig", "secret", 3, "S0|S1|S2|"},
        {"decrypt", Bridge::kDecrypt, "files", "", "", "uri", "sig", "secret", 3, "S0|"},
    };
    answer = cannedResult(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IProp* p = fullProp();
        IResult* r = nullptr;
        ASSERT_EQ(runBridge(c.method, p, standIn, &r), S_OK);
        EXPECT_FALSE(seen.anyNull);
        EXPECT_EQ(seen.cFileNames, c.files);
        EXPECT_EQ(seen.xmlNodePaths, c.paths);
        EXPECT_EQ(seen.references, c.refs);
        EXPECT_EQ(seen.cURIId, c.uri);
        EXPECT_EQ(seen.cSigId, c.sig);
        EXPECT_EQ(seen.hmacPassword, c.password);
        EXPECT_EQ(seen.outputType, OT_DETACHED);
        EXPECT_EQ(seen.infoCount, c.infoCount);
        EXPECT_EQ(seen.subjects, c.subjects);
        // Verify passes no entries, so its first hash holds nothing to compare.
        if (c.method != Bridge::kVerify) {
            // The thumbprint keeps its zero bytes.
            std::string hash(20, '\0');
            hash[0] = 'A';
            hash[19] = 'z';
            EXPECT_EQ(seen.hash0, hash);
        }
        r->Release();
        p->Release();
    }
}

TEST(Bridge, TimeStampPropertiesReachTheirFields) {
    ITSProp* p = nullptr;
    ASSERT_EQ(CTSProp::create(&p), S_OK);
    Bstr data(u"XML:<a/>"), tsp(u"token.xml"), tsa(u"https://127.0.0.1:1/tsa"), sig(u"S1");
    p->put_cFileToTimestamp(data.b);
    p->put_cTSPFile(tsp.b);
    p->put_cTSAServer(tsa.b);
    p->put_cSigId(sig.b);
    p->put_outputType(OT_SKIP_TIME_CHECK);
    p->put_infoCount(1);
    answer = cannedResult(1);
    IResult* r = nullptr;
    // Timestamping moves the file text to cFileNames, the server to references and the signature
    // id to cURIId.
    ASSERT_EQ(runBridge(Bridge::kTimestamp, p, standIn, &r), S_OK);
    EXPECT_EQ(seen.cFileNames, "XML:<a/>");
    EXPECT_EQ(seen.references, "https://127.0.0.1:1/tsa");
    EXPECT_EQ(seen.cURIId, "S1");
    EXPECT_EQ(seen.xmlNodePaths, "");
    EXPECT_EQ(seen.cSigId, "");
    EXPECT_EQ(seen.infoCount, 1);
    r->Release();
    // Verifying a timestamp puts the token file in xmlNodePaths instead, sends no entries, and
    // still passes the output options on.
    ASSERT_EQ(runBridge(Bridge::kVerifyTimestamp, p, standIn, &r), S_OK);
    EXPECT_EQ(seen.cFileNames, "XML:<a/>");
    EXPECT_EQ(seen.xmlNodePaths, "token.xml");
    EXPECT_EQ(seen.references, "");
    EXPECT_EQ(seen.cURIId, "");
    EXPECT_EQ(seen.cSigId, "");
    EXPECT_EQ(seen.infoCount, 0);
    EXPECT_EQ(seen.outputType, OT_SKIP_TIME_CHECK);
    EXPECT_FALSE(seen.anyNull);
    r->Release();
    p->Release();
}

TEST(Bridge, UnsetPropertiesArriveAsEmptyTexts) {
    IProp* p = nullptr;
    ASSERT_EQ(CProp::create(&p), S_OK);
    answer = cannedResult(1);
    for (Bridge m : {Bridge::kSign, Bridge::kVerify, Bridge::kEncrypt, Bridge::kDecrypt}) {
        IResult* r = nullptr;
        ASSERT_EQ(runBridge(m, p, standIn, &r), S_OK);
        EXPECT_FALSE(seen.anyNull);
        // An unset property still reaches the operation as empty text, never as null, and an unset
        // thumbprint as twenty zero bytes.
        EXPECT_EQ(seen.cFileNames + seen.hmacPassword + seen.cSigId, "");
        EXPECT_EQ(seen.hash0, std::string(20, '\0'));
        r->Release();
    }
    p->Release();
}

// With the option, sign and verify receive UTF-8; encrypt and decrypt, or sign without the option,
// get the ANSI code page, where "ж" turns into "?".
TEST(Bridge, Utf8FileNamesOnlyForSignAndVerify) {
    // "č" is in the ANSI code page (1250), "ж" is not.
    const std::u16string name = u"ra\u010dun \u0436.xml";
    const std::string utf8 = "ra\xc4\x8dun \xd0\xb6.xml";
    const std::string ansi = "ra\xe8un ?.xml";
    answer = cannedResult(1);
    struct Case {
        Bridge method;
        int32_t options;
        std::string expected;
    } cases[] = {
        {Bridge::kSign, OT_UTF8_FILE_NAMES, utf8},    {Bridge::kVerify, OT_UTF8_FILE_NAMES, utf8},
        {Bridge::kEncrypt, OT_UTF8_FILE_NAMES, ansi}, {Bridge::kDecrypt, OT_UTF8_FILE_NAMES, ansi},
        {Bridge::kSign, 0, ansi},
    };
    for (const Case& c : cases) {
        IProp* p = nullptr;
        ASSERT_EQ(CProp::create(&p), S_OK);
        putText(p, &IProp::put_cFileNames, name);
        p->put_outputType(c.options);
        IResult* r = nullptr;
        ASSERT_EQ(runBridge(c.method, p, standIn, &r), S_OK);
        EXPECT_EQ(seen.cFileNames, c.expected) << static_cast<int>(c.method);
        r->Release();
        p->Release();
    }
}

TEST(Bridge, InfoCountIsLimitedToTheTenEntries) {
    answer = cannedResult(1);
    for (SHORT count : {SHORT(12), SHORT(-3), SHORT(10)}) {
        IProp* p = fullProp(count);
        IResult* r = nullptr;
        ASSERT_EQ(runBridge(Bridge::kEncrypt, p, standIn, &r), S_OK);
        // The count is clamped to 0 to 10: 12 and 10 give 10, -3 gives 0 and no entries.
        EXPECT_EQ(seen.infoCount, count < 0 ? 0 : 10);
        EXPECT_EQ(seen.subjects, count < 0 ? "" : "S0|S1|S2|S3|S4|S5|S6|S7|S8|S9|");
        r->Release();
        p->Release();
    }
}

// A failed sign, encrypt, decrypt or timestamp drops the text and the entries. Verify keeps its
// three entries either way but no text, while a failed timestamp verification keeps text, entries
// and policies.
TEST(Bridge, TheResultReceivesWhatEachMethodHandsOn) {
    struct Case {
        const char* what;
        Bridge method;
        int16_t error;
        bool xml;
        SHORT infoCount;
        const char16_t* subjects;
        const char16_t* policies;
    } cases[] = {
        {"sign ok", Bridge::kSign, 1, true, 1, u"Signer 0|", u""},
        {"sign failed", Bridge::kSign, -5, false, 0, u"", u""},
        {"encrypt ok", Bridge::kEncrypt, 1, true, 1, u"Signer 0|", u""},
        {"decrypt failed", Bridge::kDecrypt, -5, false, 0, u"", u""},
        {"timestamp ok", Bridge::kTimestamp, 1, true, 1, u"Signer 0|", u"1.2.0|"},
        {"timestamp failed", Bridge::kTimestamp, -5, false, 0, u"", u""},
        {"verify ok", Bridge::kVerify, 1, false, 3, u"Signer 0|Signer 1|Signer 2|", u""},
        {"verify failed", Bridge::kVerify, -5, false, 3, u"Signer 0|Signer 1|Signer 2|", u""},
        {"verify timestamp failed", Bridge::kVerifyTimestamp, -5, true, 3, u"Signer 0|Signer 1|Signer 2|",
         u"1.2.0|1.2.1|1.2.2|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer = cannedResult(c.error);
        IResult* r = nullptr;
        if (c.method == Bridge::kTimestamp || c.method == Bridge::kVerifyTimestamp) {
            ITSProp* p = nullptr;
            ASSERT_EQ(CTSProp::create(&p), S_OK);
            ASSERT_EQ(runBridge(c.method, p, standIn, &r), S_OK);
            p->Release();
        } else {
            IProp* p = fullProp();
            ASSERT_EQ(runBridge(c.method, p, standIn, &r), S_OK);
            p->Release();
        }
        ResultView v = view(r);
        EXPECT_EQ(v.error, c.error);
        EXPECT_EQ(v.message, c.error == 1 ? u"" : u"it failed");
        // The byte 0xe8 reaches the client as U+010D, widened through the ANSI code page.
        EXPECT_EQ(v.xml, c.xml ? u"<doc>\u010d</doc>" : u"<null>");
        // For these records the result reports length 0, though each record's xmlLen is non-zero.
        EXPECT_EQ(v.xmlLen, 0);
        EXPECT_EQ(v.infoCount, c.infoCount);
        EXPECT_EQ(v.subjects, c.subjects);
        EXPECT_EQ(v.policies, c.policies);
        r->Release();
    }
}

TEST(Bridge, RawDecryptedBytesReachTheClientWhole) {
    ResultRecord r = newResultRecord();
    // Zeros, 0x01 and 0xff check that every byte comes across, one character per byte.
    static const char bytes[] = "\0\x01\xff zero\0tail";
    r.xml = const_cast<char*>(bytes);
    r.xmlLen = sizeof bytes - 1;
    answer = r;
    IProp* p = nullptr;
    ASSERT_EQ(CProp::create(&p), S_OK);
    p->put_outputType(OT_ENVELOPED);
    IResult* out = nullptr;
    ASSERT_EQ(runBridge(Bridge::kDecrypt, p, standIn, &out), S_OK);
    BSTR xml = nullptr;
    out->get_xml(&xml);
    ASSERT_EQ(SysStringLen(xml), sizeof bytes - 1);
    // Narrowing the text back through the code page must give the original bytes exactly.
    EXPECT_EQ(morvik::base::utf16ToAnsi(str(xml)), std::string(bytes, sizeof bytes - 1));
    LONG length = 0;
    out->get_xmlLen(&length);
    EXPECT_EQ(length, static_cast<LONG>(sizeof bytes - 1));
    SysFreeString(xml);
    out->Release();
    p->Release();
}

TEST(Bridge, NullParametersAreRefused) {
    CXCryptoSign* v = nullptr;
    IVeldoran* veldoran = nullptr;
    ASSERT_EQ(CXCryptoSign::create(nullptr, IID_IVeldoran, reinterpret_cast<void**>(&veldoran)), S_OK);
    (void)v;
    IResult* r = reinterpret_cast<IResult*>(1);
    // The out pointer starts as a non-null sentinel, so the check proves a refused call still
    // nulls it.
    EXPECT_EQ(veldoran->Sign(nullptr, &r), E_POINTER);
    EXPECT_EQ(r, nullptr);
    IProp* p = nullptr;
    ASSERT_EQ(veldoran->CreatePropObject(&p), S_OK);
    EXPECT_EQ(veldoran->Verify(p, nullptr), E_POINTER);
    EXPECT_EQ(veldoran->get_Version(nullptr), E_POINTER);
    BSTR version = nullptr;
    ASSERT_EQ(veldoran->get_Version(&version), S_OK);
    // The version text comes back whole, and a null out pointer is refused with E_POINTER.
    EXPECT_EQ(str(version), u"Veldoran 1.1.0");
    SysFreeString(version);
    p->Release();
    veldoran->Release();
}

TEST(ObjectSafety, AnswersAndCodes) {
    IObjectSafety* s = nullptr;
    ASSERT_EQ(CXCryptoSign::create(nullptr, IID_IObjectSafety, reinterpret_cast<void**>(&s)), S_OK);
    DWORD supported = 9, enabled = 9;
    EXPECT_EQ(s->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled), E_POINTER);
    // An interface the object does not offer gives E_NOINTERFACE and zeroes both outputs.
    EXPECT_EQ(s->GetInterfaceSafetyOptions(IID_IProp, &supported, &enabled), E_NOINTERFACE);
    EXPECT_EQ(supported, 0u);
    EXPECT_EQ(enabled, 0u);
    ASSERT_EQ(s->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    // Two option bits are offered (3), and none is enabled at first.
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 0u);
    // Bit 4 lies outside the offered 3, so the call fails.
    EXPECT_EQ(s->SetInterfaceSafetyOptions(IID_IDispatch, 4, 4), E_FAIL);
    EXPECT_EQ(s->SetInterfaceSafetyOptions(IID_IProp, 3, 3), E_NOINTERFACE);
    EXPECT_EQ(s->SetInterfaceSafetyOptions(IID_IVeldoran, 3, 1), S_OK);
    ASSERT_EQ(s->GetInterfaceSafetyOptions(IID_IVeldoran, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 1u);
    // With option 1 already enabled, setting mask 2 to 2 changes only bit 2, so the enabled
    // options become 3.
    EXPECT_EQ(s->SetInterfaceSafetyOptions(IID_IVeldoran, 2, 2), S_OK);
    s->GetInterfaceSafetyOptions(IID_IVeldoran, &supported, &enabled);
    EXPECT_EQ(enabled, 3u);
    s->Release();
}

namespace {

// An outer object that aggregates the main object and hands out its IVeldoran.
struct Outer : IUnknown {
    // The outer object lives on the stack: Release only counts, and every interface but IUnknown
    // is passed on to the aggregated inner object.
    std::atomic<ULONG> refs{1};
    IUnknown* inner = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return inner->QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

}  // namespace

TEST(ClassObject, OnlyTheMainClassAggregationAndUnloading) {
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    void* object = reinterpret_cast<void*>(1);
    // A null out pointer is refused before any lookup.
    EXPECT_EQ(DllGetClassObject(CLSID_Veldoran, IID_IClassFactory, nullptr), E_POINTER);
    // Only the main class has a factory; each value class is refused, and the out pointer is
    // nulled.
    for (const CLSID* value : {&CLSID_Prop, &CLSID_TSProp, &CLSID_Result, &CLSID_certInfo, &CLSID_tsInfo}) {
        EXPECT_EQ(DllGetClassObject(*value, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(object, nullptr);
    }
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_Veldoran, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IClassFactory* again = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_Veldoran, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
    // Both calls return the module's one cached factory.
    EXPECT_EQ(again, factory);  // cached
    again->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the factory is referenced

    Outer outer;
    // Aggregation is allowed only when IUnknown is asked for, so IVeldoran with an outer object is
    // refused.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IVeldoran, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVeldoran, nullptr), E_POINTER);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
    IVeldoran* v = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IVeldoran, reinterpret_cast<void**>(&v)), S_OK);
    // The interface obtained through the outer object adds to the outer object's count, which goes
    // from 1 to 2.
    EXPECT_EQ(outer.refs.load(), 2u);  // the aggregated interface counts on the outer object
    IUnknown* identity = nullptr;
    ASSERT_EQ(v->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    // Asking the aggregated interface for IUnknown gives the outer object, so the pair shows one
    // identity.
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    v->Release();
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    outer.inner->Release();
    // After both references are gone the lock alone keeps the module from unloading.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // locked
    // The factory is still the module's; LockServer needs a reference only to call it.
    ASSERT_EQ(DllGetClassObject(CLSID_Veldoran, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    factory->LockServer(FALSE);
    IVeldoran* plain = nullptr;
    // Once the lock is released, a plain object is made and released, leaving only the value
    // object it created.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IVeldoran, reinterpret_cast<void**>(&plain)), S_OK);
    factory->Release();
    IProp* p = nullptr;
    plain->CreatePropObject(&p);
    plain->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a value object is alive
    p->Release();
    // With the value object gone nothing holds the module, so it may unload.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// --- saveToFile ----------------------------------------------------------------

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ui/file_dialog.h"
#include "platform/ui/scripted.h"
#include "tests/support/test_home.h"

namespace {

// A document as it reaches a client: one character per serialised byte.
std::u16string crossed(const std::string& bytes) { return morvik::base::ansiToUtf16(bytes); }

struct Saving : ::testing::Test {
    void SetUp() override {
        // The scripted back end runs queued scripts in place of real dialogs, so saving needs no
        // display.
        morvik::ui::setBackend(morvik::ui::Backend::scripted);
        morvik::ui::clearScripts();
        ASSERT_EQ(CXCryptoSign::create(nullptr, IID_IVeldoran, reinterpret_cast<void**>(&v)), S_OK);
    }
    void TearDown() override {
        v->Release();
        morvik::ui::clearScripts();
        morvik::ui::clearBackendSetting();
    }
    // Saves `text` with the user typing `typed` (empty: cancels); what the
    // dialog's name field first showed goes to `preset`.
    HRESULT save(std::u16string_view suggested, std::u16string_view text, const std::string& typed,
                 std::string* preset = nullptr) {
        // The script waits in the queue until saveToFile opens its dialog; it records what the
        // name field showed and then types or cancels.
        morvik::ui::queueScript([typed, preset](morvik::ui::DialogDriver& d) {
            if (preset) *preset = d.text(morvik::ui::FileSaveDialog::kFileName);
            if (typed.empty()) {
                d.press(morvik::ui::kIdCancel);
                return;
            }
            d.type(morvik::ui::FileSaveDialog::kFileName, typed);
            d.press(morvik::ui::kIdOk);
        });
        Bstr name(suggested), value(text);
        return v->saveToFile(name.b, value.b);
    }
    IVeldoran* v = nullptr;
    testsupport::TempDir dir;
};

}  // namespace

// Text that arrives one character per byte is written back as those same bytes, whatever encoding
// it declares, zeros included. A client's own characters outside the code page, like "ж", are
// written as UTF-8.
TEST_F(Saving, WritesBackExactlyTheSerialisedBytes) {
    struct Case {
        const char* what;
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {"UTF-8 as the Part spells it", crossed("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xc4\x8d</a>"),
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xc4\x8d</a>"},
        {"utf-8 in single quotes", crossed("<?xml version='1.0' encoding='utf-8'?><a>\xc4\x8d\xe2\x82\xac</a>"),
         "<?xml version='1.0' encoding='utf-8'?><a>\xc4\x8d\xe2\x82\xac</a>"},
        {"ISO-8859-2", crossed("<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><a>\xe8</a>"),
         "<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><a>\xe8</a>"},
        {"no declaration", crossed("<a>\xc4\x8d</a>"), "<a>\xc4\x8d</a>"},
        {"raw bytes with zeros", crossed(std::string("\0\x01\xff", 3)), std::string("\0\x01\xff", 3)},
        {"a client's own text outside the code page", u"<a>\u0436</a>", "<a>\xd0\xb6</a>"},
        {"UTF-16 with its byte-order mark", crossed(std::string("\xff\xfe<\0a\0>\0\x0d\x01<\0/\0a\0>\0", 16)),
         std::string("\xff\xfe<\0a\0>\0\x0d\x01<\0/\0a\0>\0", 16)},
        // A client's own characters, inside the code page: UTF-8 where the
        // text declares it or declares nothing, the code page where it
        // names that.
        {"a client's own text, no declaration", u"<a>\u010d</a>", "<a>\xc4\x8d</a>"},
        {"a client's own text declaring UTF-8", u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\u010d</a>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xc4\x8d</a>"},
        {"a client's own text declaring windows-1250",
         u"<?xml version=\"1.0\" encoding=\"windows-1250\"?><a>\u010d</a>",
         "<?xml version=\"1.0\" encoding=\"windows-1250\"?><a>\xe8</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = dir.file("out.xml");
        ASSERT_EQ(save(u"", c.text, file), S_OK);
        EXPECT_EQ(testsupport::readFile(file), c.bytes);
    }
}

TEST_F(Saving, TheDialogIsPresetCompletesTheNameAndCancelWritesNothing) {
    std::string preset;
    // The suggested name appears in the field as UTF-8, and a typed name without an extension gets
    // ".xml" added.
    ASSERT_EQ(save(u"ra\u010dun.xml", u"<a/>", dir.file("signed"), &preset), S_OK);
    EXPECT_EQ(preset, "ra\xc4\x8dun.xml");
    EXPECT_EQ(testsupport::readFile(dir.file("signed.xml")), "<a/>");

    // Cancelled: S_FALSE, nothing written, the earlier file untouched.
    ASSERT_EQ(save(u"", u"<b/>", "", nullptr), S_FALSE);
    // The script queue is empty, so the cancel script really ran.
    EXPECT_EQ(morvik::ui::queuedScripts(), 0u);
    EXPECT_EQ(testsupport::readFile(dir.file("signed.xml")), "<a/>");
    // No temporary file is left behind after a cancel.
    EXPECT_NE(access(dir.file("signed.xml.tmp").c_str(), F_OK), 0);

    // Real windows and no display: no dialog, and the same S_FALSE.
    morvik::ui::setBackend(morvik::ui::Backend::gtk);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    Bstr name(u"signed.xml"), value(u"<d/>");
    // With real windows and no display no dialog can open, so nothing is saved and the call gives
    // S_FALSE, like a cancel.
    EXPECT_EQ(v->saveToFile(name.b, value.b), S_FALSE);
    morvik::ui::setBackend(morvik::ui::Backend::scripted);
    EXPECT_EQ(testsupport::readFile(dir.file("signed.xml")), "<a/>");

    // A place that cannot be written fails the call, and leaves nothing.
    EXPECT_TRUE(FAILED(save(u"", u"<c/>", dir.file("missing/dir/out.xml"))));
}

// Only a regular file is replaced: a device, FIFO or folder chosen in the
// dialog fails the call and stays as it was; a link is written through.
TEST_F(Saving, WritesOverRegularFilesOnlyAndThroughLinks) {
    // Making a character device usually needs privileges, so the message shows errno when mknod is
    // refused.
    ASSERT_EQ(mknod(dir.file("null.xml").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    ASSERT_EQ(mkfifo(dir.file("pipe.xml").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("folder.xml").c_str(), 0700), 0);
    struct Case {
        const char* name;
        mode_t kind;
    } cases[] = {{"null.xml", S_IFCHR}, {"pipe.xml", S_IFIFO}, {"folder.xml", S_IFDIR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(FAILED(save(u"", u"<a/>", dir.file(c.name))));
        struct stat st;
        ASSERT_EQ(lstat(dir.file(c.name).c_str(), &st), 0);
        // The special file must keep its kind after the failed save, not turn into a regular file.
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    }
    std::string listing;
    // The listing shows that no temporary or other file was left beside the three special ones.
    testsupport::runCommand("ls -A '" + dir.path() + "'", &listing);
    EXPECT_EQ(listing, "folder.xml\nnull.xml\npipe.xml\n");

    testsupport::writeFile(dir.file("real.xml"), "<old/>");
    // A relative link target, so writing through the link must land in real.xml in the same
    // directory.
    ASSERT_EQ(symlink("real.xml", dir.file("link.xml").c_str()), 0);
    ASSERT_EQ(save(u"", u"<new/>", dir.file("link.xml")), S_OK);
    struct stat st;
    ASSERT_EQ(lstat(dir.file("link.xml").c_str(), &st), 0);
    // The link itself stays a link; only its target's content changes.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testsupport::readFile(dir.file("real.xml")), "<new/>");
}
