/*
 * Exercises the value objects through their vtables: plain text and number accessors, the fixed
 * twenty-character raw texts, index ranges and null out pointers, and copying between parameter,
 * result and selection records. It also checks that every byte survives the ANSI code page and
 * that live objects hold module locks. Small holders own BSTRs and interface pointers, so one
 * holder can receive get after get. Pointer-to-member tables let a single checker walk every
 * get/put pair of an interface. Objects created as class pointers are put in a Ref or released by
 * hand at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/base/codepage.h"
#include "signer/com/value_objects.h"

using namespace veldoran;

namespace {

// Null prints as "<null>", so an unset text differs from an empty one in comparisons and failure
// output.
std::u16string str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : u"<null>"; }

// A BSTR released at the end of the scope.
struct Text {
    BSTR b = nullptr;
    Text() = default;
    // Built with an explicit length, so zero characters inside the view are kept in the BSTR.
    explicit Text(std::u16string_view s) : b(SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()))) {}
    ~Text() { SysFreeString(b); }
    // Frees the current text before handing out the slot, so the same Text can receive one get
    // after another without leaking.
    BSTR* out() {
        SysFreeString(b);
        b = nullptr;
        return &b;
    }
};

// Releases its interface on destruction. Tests that release by hand set p to null first, so the
// destructor does not release a second time.
template <class I>
struct Ref {
    I* p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
    I** out() { return &p; }
    I* operator->() { return p; }
};

// A named get/put pair held as pointers to members, so one checker can call every text accessor of
// an interface.
template <class I>
struct TextMember {
    const char* name;
    HRESULT (STDMETHODCALLTYPE I::*get)(BSTR*);
    HRESULT (STDMETHODCALLTYPE I::*put)(BSTR);
};
// The numeric counterpart; N is LONG or SHORT in the tables below.
template <class I, class N>
struct NumberMember {
    const char* name;
    HRESULT (STDMETHODCALLTYPE I::*get)(N*);
    HRESULT (STDMETHODCALLTYPE I::*put)(N);
};

// Every member of the plain family: unset at first, a copy up to the first
// zero character, NULL unsets, a null out pointer refused.
template <class I>
void checkTexts(I* object, std::initializer_list<TextMember<I>> members) {
    // Four characters with a zero in third place; the stored copy must end before it, leaving two
    // characters.
    const char16_t withZero[] = {u'a', u'\x0161', 0, u'c'};
    for (const auto& m : members) {
        SCOPED_TRACE(m.name);
        Text t;
        EXPECT_EQ((object->*m.get)(t.out()), S_OK);
        // A fresh object reports every plain text as a null BSTR, not an empty one.
        EXPECT_EQ(t.b, nullptr);
        Text in(std::u16string_view(withZero, 4));
        EXPECT_EQ((object->*m.put)(in.b), S_OK);
        EXPECT_EQ((object->*m.get)(t.out()), S_OK);
        EXPECT_EQ(str(t.b), u"a\x0161");
        EXPECT_NE(t.b, in.b);  // a copy for the caller
        Text empty(u"");
        // An empty text is stored as empty. The following NULL put unsets the member again, so
        // each member ends the loop unset.
        EXPECT_EQ((object->*m.put)(empty.b), S_OK);
        EXPECT_EQ((object->*m.get)(t.out()), S_OK);
        EXPECT_EQ(str(t.b), u"");
        EXPECT_EQ((object->*m.put)(nullptr), S_OK);
        EXPECT_EQ((object->*m.get)(t.out()), S_OK);
        EXPECT_EQ(t.b, nullptr);
        EXPECT_EQ((object->*m.get)(nullptr), E_POINTER);
    }
}

template <class I, class N>
void checkNumbers(I* object, std::initializer_list<NumberMember<I, N>> members) {
    for (const auto& m : members) {
        SCOPED_TRACE(m.name);
        // Starts at 99, so the check below proves the get wrote 0 rather than leaving v alone.
        N v = 99;
        EXPECT_EQ((object->*m.get)(&v), S_OK);
        EXPECT_EQ(v, 0);
        // All three values fit in a SHORT, so the same list serves LONG and SHORT members and
        // covers both ends of the 16-bit range.
        for (N value : {N(-5), N(32767), N(-32768)}) {
            EXPECT_EQ((object->*m.put)(value), S_OK);
            EXPECT_EQ((object->*m.get)(&v), S_OK);
            EXPECT_EQ(v, value);
        }
        EXPECT_EQ((object->*m.get)(nullptr), E_POINTER);
    }
}

// Builds a record on a zeroed base, so every byte not set here is zero. The hash bytes run upward
// from firstByte and wrap in unsigned char: firstByte 250 gives 250 to 255, then 0 to 13.
CertInfoRecord entry(unsigned char firstByte, const char* subject, int16_t error, const char* status) {
    CertInfoRecord e;
    std::memset(&e, 0, sizeof e);
    for (int i = 0; i < 20; ++i) e.certHash[i] = static_cast<unsigned char>(firstByte + i);
    std::strcpy(e.serialNumber, "01 02");
    std::strcpy(e.subject, subject);
    std::strcpy(e.issuer, "Test CA \x8a");  // a byte beyond ASCII
    e.error = error;
    std::strcpy(e.status, status);
    return e;
}

// Converts back through the ANSI code page, so a text made from raw bytes can be compared byte for
// byte.
std::string narrow(BSTR b) { return morvik::base::utf16ToAnsi(std::u16string_view(b, SysStringLen(b))); }

}  // namespace

TEST(ValueObjects, AccessorTables) {
    Ref<IProp> prop;
    ASSERT_EQ(CProp::create(prop.out()), S_OK);
    checkTexts<IProp>(prop.p, {{"cFileNames", &IProp::get_cFileNames, &IProp::put_cFileNames},
                               {"cSigId", &IProp::get_cSigId, &IProp::put_cSigId},
                               {"cURIId", &IProp::get_cURIId, &IProp::put_cURIId},
                               {"hmacPassword", &IProp::get_hmacPassword, &IProp::put_hmacPassword},
                               {"xmlNodePaths", &IProp::get_xmlNodePaths, &IProp::put_xmlNodePaths},
                               {"references", &IProp::get_references, &IProp::put_references}});
    checkNumbers<IProp, LONG>(prop.p, {{"outputType", &IProp::get_outputType, &IProp::put_outputType}});
    checkNumbers<IProp, SHORT>(prop.p, {{"infoCount", &IProp::get_infoCount, &IProp::put_infoCount}});

    Ref<ITSProp> tsProp;
    ASSERT_EQ(CTSProp::create(tsProp.out()), S_OK);
    checkTexts<ITSProp>(tsProp.p, {{"cFileToTimestamp", &ITSProp::get_cFileToTimestamp, &ITSProp::put_cFileToTimestamp},
                                   {"cTSPFile", &ITSProp::get_cTSPFile, &ITSProp::put_cTSPFile},
                                   {"cTSAServer", &ITSProp::get_cTSAServer, &ITSProp::put_cTSAServer},
                                   {"cSigId", &ITSProp::get_cSigId, &ITSProp::put_cSigId}});
    checkNumbers<ITSProp, LONG>(tsProp.p, {{"outputType", &ITSProp::get_outputType, &ITSProp::put_outputType}});
    checkNumbers<ITSProp, SHORT>(tsProp.p, {{"infoCount", &ITSProp::get_infoCount, &ITSProp::put_infoCount}});

    CResult* resultObject = nullptr;
    ASSERT_EQ(CResult::create(&resultObject), S_OK);
    // create hands back the class pointer; putting it in a Ref makes the test release it on exit.
    Ref<IResult> result;
    result.p = resultObject;
    checkTexts<IResult>(result.p, {{"xml", &IResult::get_xml, &IResult::put_xml},
                                   {"errorMessage", &IResult::get_errorMessage, &IResult::put_errorMessage}});
    checkNumbers<IResult, LONG>(result.p, {{"xmlLen", &IResult::get_xmlLen, &IResult::put_xmlLen}});
    checkNumbers<IResult, SHORT>(result.p, {{"error", &IResult::get_error, &IResult::put_error},
                                            {"infoCount", &IResult::get_infoCount, &IResult::put_infoCount}});

    CCertInfo* certObject = nullptr;
    ASSERT_EQ(CCertInfo::create(&certObject), S_OK);
    Ref<ICertInfo> cert;
    cert.p = certObject;
    checkTexts<ICertInfo>(cert.p, {{"serialNumber", &ICertInfo::get_serialNumber, &ICertInfo::put_serialNumber},
                                   {"subject", &ICertInfo::get_subject, &ICertInfo::put_subject},
                                   {"issuer", &ICertInfo::get_issuer, &ICertInfo::put_issuer},
                                   {"status", &ICertInfo::get_status, &ICertInfo::put_status}});
    checkNumbers<ICertInfo, SHORT>(cert.p, {{"error", &ICertInfo::get_error, &ICertInfo::put_error},
                                            {"infoCount", &ICertInfo::get_infoCount, &ICertInfo::put_infoCount}});

    Ref<ITSInfo> ts;
    TSInfoRecord zero;
    std::memset(&zero, 0, sizeof zero);
    ASSERT_EQ(CTSInfo::fromEntry(zero, ts.out()), S_OK);
    for (auto put : {&ITSInfo::put_policy, &ITSInfo::put_digestAlg, &ITSInfo::put_creationTime,
                     &ITSInfo::put_serialNumber, &ITSInfo::put_nonce})
        (ts.p->*put)(nullptr);  // the built object has every text set; start from unset
    checkTexts<ITSInfo>(ts.p, {{"policy", &ITSInfo::get_policy, &ITSInfo::put_policy},
                               {"digestAlg", &ITSInfo::get_digestAlg, &ITSInfo::put_digestAlg},
                               {"creationTime", &ITSInfo::get_creationTime, &ITSInfo::put_creationTime},
                               {"serialNumber", &ITSInfo::get_serialNumber, &ITSInfo::put_serialNumber},
                               {"nonce", &ITSInfo::get_nonce, &ITSInfo::put_nonce}});
}

// certHash and digest keep exactly 20 characters instead of stopping at a zero.
TEST(ValueObjects, RawTwentyCharacterTexts) {
    CCertInfo* certObject = nullptr;
    ASSERT_EQ(CCertInfo::create(&certObject), S_OK);
    Ref<ICertInfo> cert;
    cert.p = certObject;
    Ref<ITSInfo> ts;
    TSInfoRecord zero;
    std::memset(&zero, 0, sizeof zero);
    ASSERT_EQ(CTSInfo::fromEntry(zero, ts.out()), S_OK);
    struct {
        const char* name;
        std::function<HRESULT(BSTR*)> get;
        std::function<HRESULT(BSTR)> put;
    } raw[] = {
        {"certHash", [&](BSTR* b) { return cert->get_certHash(b); }, [&](BSTR b) { return cert->put_certHash(b); }},
        {"digest", [&](BSTR* b) { return ts->get_digest(b); }, [&](BSTR b) { return ts->put_digest(b); }},
    };
    // Holds 26 characters with a zero at index 10, and erasing from 25 leaves 25. The first 20
    // read back are a to j, the zero, then k to s.
    std::u16string twentyFive(u"abcdefghij\0klmnopqrstuvwxy", 26);
    twentyFive.erase(25);
    for (const auto& r : raw) {
        SCOPED_TRACE(r.name);
        Text t;
        Text in(twentyFive);  // zero characters kept, cut to 20
        EXPECT_EQ(r.put(in.b), S_OK);
        EXPECT_EQ(r.get(t.out()), S_OK);
        EXPECT_EQ(str(t.b), twentyFive.substr(0, 20));
        Text shorter(u"ab");  // completed with zeros, never read past its end
        EXPECT_EQ(r.put(shorter.b), S_OK);
        EXPECT_EQ(r.get(t.out()), S_OK);
        EXPECT_EQ(str(t.b), std::u16string(u"ab") + std::u16string(18, u'\0'));
        // Once the field has been written, even NULL reads back as 20 zero characters rather than
        // as an unset text.
        EXPECT_EQ(r.put(nullptr), S_OK);
        EXPECT_EQ(r.get(t.out()), S_OK);
        EXPECT_EQ(str(t.b), std::u16string(20, u'\0'));
        EXPECT_EQ(r.get(nullptr), E_POINTER);
    }
    // Only a raw text that was never written, on a new object, reads back as null.
    Text unset;
    CCertInfo* fresh = nullptr;
    ASSERT_EQ(CCertInfo::create(&fresh), S_OK);
    EXPECT_EQ(fresh->get_certHash(unset.out()), S_OK);
    EXPECT_EQ(unset.b, nullptr);
    fresh->Release();
}

TEST(ValueObjects, IndexRangesAndNullPointers) {
    Ref<IProp> prop;
    Ref<ITSProp> tsProp;
    CResult* result = nullptr;
    CCertInfo* cert = nullptr;
    ASSERT_EQ(CProp::create(prop.out()), S_OK);
    ASSERT_EQ(CTSProp::create(tsProp.out()), S_OK);
    ASSERT_EQ(CResult::create(&result), S_OK);
    ASSERT_EQ(CCertInfo::create(&cert), S_OK);
    // One row per indexed get: the call and the result expected for that index.
    struct Case {
        const char* what;
        std::function<HRESULT(ICertInfo**)> call;
        HRESULT hr;
    } cases[] = {
        {"IProp certInfo 10", [&](ICertInfo** o) { return prop->get_certInfo(10, o); }, E_INVALIDARG},
        {"IProp certInfo -1", [&](ICertInfo** o) { return prop->get_certInfo(-1, o); }, E_INVALIDARG},
        {"IProp certInfo 9", [&](ICertInfo** o) { return prop->get_certInfo(9, o); }, S_OK},
        {"ITSProp certInfo 10", [&](ICertInfo** o) { return tsProp->get_certInfo(10, o); }, E_INVALIDARG},
        {"IResult certInfo 20", [&](ICertInfo** o) { return result->get_certInfo(20, o); }, E_INVALIDARG},
        {"IResult getCertInfo -1", [&](ICertInfo** o) { return result->getCertInfo(-1, o); }, E_INVALIDARG},
        {"IResult getCertInfo 19", [&](ICertInfo** o) { return result->getCertInfo(19, o); }, S_OK},
        {"IResult tsInfo 20", [&](ICertInfo** o) { return result->get_tsInfo(20, reinterpret_cast<ITSInfo**>(o)); },
         E_INVALIDARG},
        {"IResult getTSInfo 19", [&](ICertInfo** o) { return result->getTSInfo(19, reinterpret_cast<ITSInfo**>(o)); },
         S_OK},
    };
    for (const Case& c : cases) {
        // Seeded with a non-null value, so a failing call is seen to reset the out pointer to
        // null.
        ICertInfo* out = reinterpret_cast<ICertInfo*>(1);
        EXPECT_EQ(c.call(&out), c.hr) << c.what;
        if (c.hr == S_OK) {
            ASSERT_NE(out, nullptr) << c.what;
            // A successful get hands out a reference the test must release.
            out->Release();
        } else {
            EXPECT_EQ(out, nullptr) << c.what;
        }
        // A null out pointer gives E_POINTER even for the out-of-range rows, so it wins over the
        // index check.
        EXPECT_EQ(c.call(nullptr), E_POINTER) << c.what;
    }
    // As the rows above show, IProp and ITSProp take indexes 0 to 9 and IResult 0 to 19.
    // setCertInfo refuses the same out-of-range values and a null object.
    EXPECT_EQ(prop->setCertInfo(10, cert), E_INVALIDARG);
    EXPECT_EQ(prop->setCertInfo(-1, cert), E_INVALIDARG);
    EXPECT_EQ(prop->setCertInfo(0, nullptr), E_POINTER);
    EXPECT_EQ(prop->put_certInfo(0, nullptr), E_POINTER);
    EXPECT_EQ(tsProp->setCertInfo(10, cert), E_INVALIDARG);
    EXPECT_EQ(tsProp->put_certInfo(0, nullptr), E_POINTER);
    // loadCert also refuses 10 and -1.
    EXPECT_EQ(cert->loadCert(10), E_INVALIDARG);
    EXPECT_EQ(cert->loadCert(-1), E_INVALIDARG);
    // result and cert were created as class pointers without a Ref, so they are released by hand.
    result->Release();
    cert->Release();
}

TEST(ValueObjects, BuildersAndStoringAnIdentity) {
    Ref<IProp> prop;
    ASSERT_EQ(CProp::create(prop.out()), S_OK);
    CProp* propObject = static_cast<CProp*>(prop.p);
    // A record with an empty subject and, after the memset, a zero thumbprint.
    CertInfoRecord noHash = entry(0, "", 7, "1X0X");
    std::memset(noHash.certHash, 0, 20);
    propObject->certEntries()[0] = noHash;
    // The certificate objects this CProp hands out take their infoCount from it, not from the
    // entry, as the -3 read below shows.
    prop->put_infoCount(-3);

    // A parameter entry leaves an empty field or a zero thumbprint unset.
    Ref<ICertInfo> fromProp;
    ASSERT_EQ(prop->get_certInfo(0, fromProp.out()), S_OK);
    Text t;
    SHORT n = 0;
    fromProp->get_certHash(t.out());
    EXPECT_EQ(t.b, nullptr);
    fromProp->get_subject(t.out());
    EXPECT_EQ(t.b, nullptr);
    fromProp->get_serialNumber(t.out());
    EXPECT_EQ(str(t.b), u"01 02");
    fromProp->get_issuer(t.out());
    EXPECT_EQ(str(t.b), u"Test CA \x0160");  // 0x8A in the default code page
    fromProp->get_status(t.out());
    EXPECT_EQ(str(t.b), u"1X0X");
    fromProp->get_error(&n);
    EXPECT_EQ(n, 7);
    fromProp->get_infoCount(&n);
    EXPECT_EQ(n, -3);

    // A new CProp's entry: every text unset but status (empty), error 0.
    Ref<ICertInfo> empty;
    // Entry 5 was never written: its status reads as empty while the issuer stays unset.
    ASSERT_EQ(prop->get_certInfo(5, empty.out()), S_OK);
    empty->get_status(t.out());
    EXPECT_EQ(str(t.b), u"");
    empty->get_issuer(t.out());
    EXPECT_EQ(t.b, nullptr);

    // A result entry gives every text, an empty one as empty.
    CResult* result = nullptr;
    ASSERT_EQ(CResult::create(&result), S_OK);
    result->certEntries()[3] = noHash;
    result->put_infoCount(4);
    Ref<ICertInfo> fromResult;
    // The same record read from a result gives an empty subject and twenty zero characters for the
    // hash, unlike the parameter entry above.
    ASSERT_EQ(result->getCertInfo(3, fromResult.out()), S_OK);
    fromResult->get_subject(t.out());
    EXPECT_EQ(str(t.b), u"");
    fromResult->get_certHash(t.out());
    EXPECT_EQ(str(t.b), std::u16string(20, u'\0'));
    fromResult->get_infoCount(&n);
    EXPECT_EQ(n, 4);
    // The tables of a CResult are not written through its puts.
    EXPECT_EQ(result->put_certInfo(3, nullptr), S_OK);
    EXPECT_EQ(result->put_tsInfo(3, nullptr), S_OK);
    // Both puts accept NULL with S_OK, and the memcmp proves entry 3 kept every byte.
    EXPECT_EQ(std::memcmp(&result->certEntries()[3], &noHash, sizeof noHash), 0);

    // Storing an identity copies four texts and leaves error and status.
    CertInfoRecord& target = propObject->certEntries()[2];
    // Preset with error 5 and status "1111", so the store below shows which fields it leaves
    // alone.
    target = entry(100, "old", 5, "1111");
    Ref<ICertInfo> identity;
    ASSERT_EQ(result->getCertInfo(3, identity.out()), S_OK);
    Text subject(u"New subject \x0161");
    identity->put_subject(subject.b);
    // The identity comes from result entry 3: serial "01 02", a zero hash, and the new subject,
    // which is converted to a single code-page byte when stored.
    ASSERT_EQ(prop->setCertInfo(2, identity.p), S_OK);
    EXPECT_STREQ(target.subject, "New subject \x9a");
    EXPECT_STREQ(target.serialNumber, "01 02");
    EXPECT_EQ(target.error, 5);
    EXPECT_STREQ(target.status, "1111");
    unsigned char zeros[20] = {};
    // The source's zero thumbprint overwrites the preset hash bytes 100 to 119.
    EXPECT_EQ(std::memcmp(target.certHash, zeros, 20), 0);
    prop->get_infoCount(&n);
    // Storing an identity leaves the CProp's own infoCount at -3.
    EXPECT_EQ(n, -3);
    // An unset thumbprint stores 20 zero bytes; a long text is cut to the field.
    std::u16string longText(400, u'x');
    Text longSubject(longText);
    fromProp->put_subject(longSubject.b);
    ASSERT_EQ(prop->put_certInfo(2, fromProp.p), S_OK);
    // The 400 characters are cut, so the stored subject holds 198 characters before its
    // terminating zero.
    EXPECT_EQ(std::strlen(target.subject), 198u);
    // fromProp's hash is unset, which stores as 20 zero bytes.
    EXPECT_EQ(std::memcmp(target.certHash, zeros, 20), 0);

    // The chooser's result: entry 0, the selection's code; loadCert moves on.
    CertSelectionRecord selection;
    std::memset(&selection, 0, sizeof selection);
    selection.certInfo[0] = entry(1, "First", -4, "1111");
    selection.certInfo[1] = entry(50, "Second", -9, "0000");
    selection.infoCount = 2;
    selection.error = 1;
    Ref<ICertInfo> chosen;
    // fromSelection starts at entry 0 and takes its error from the selection, 1, not from the
    // entry's -4.
    ASSERT_EQ(CCertInfo::fromSelection(selection, chosen.out()), S_OK);
    chosen->get_subject(t.out());
    EXPECT_EQ(str(t.b), u"First");
    chosen->get_error(&n);
    EXPECT_EQ(n, 1);
    chosen->put_infoCount(9);
    // loadCert switches to entry 1 but keeps the error of 1 and the infoCount of 9 set on the
    // object.
    ASSERT_EQ(chosen->loadCert(1), S_OK);
    chosen->get_subject(t.out());
    EXPECT_EQ(str(t.b), u"Second");
    chosen->get_error(&n);
    EXPECT_EQ(n, 1);
    chosen->get_infoCount(&n);
    EXPECT_EQ(n, 9);
    chosen->get_certHash(t.out());
    // Entry 1's hash starts at byte 50, so the first narrowed byte shows which entry is loaded.
    EXPECT_EQ(narrow(t.b)[0], 50);
    result->Release();
}

TEST(ValueObjects, EveryByteValueSurvivesTheAnsiCodePage) {
    CResult* result = nullptr;
    ASSERT_EQ(CResult::create(&result), S_OK);
    Ref<IProp> prop;
    ASSERT_EQ(CProp::create(prop.out()), S_OK);
    // first takes 0, 20, up to 240, giving thirteen blocks of 20 bytes. The last block runs 240 to
    // 259, masked to 240 to 255 and 0 to 3, so every byte value appears.
    for (int first = 0; first < 256; first += 20) {
        CertInfoRecord e = entry(0, "s", 0, "1111");
        for (int i = 0; i < 20; ++i) e.certHash[i] = static_cast<unsigned char>((first + i) & 0xFF);
        TSInfoRecord ts;
        std::memset(&ts, 0, sizeof ts);
        // The time-stamp digest carries the same bytes, so both raw fields are checked on each
        // block.
        std::memcpy(ts.digest, e.certHash, 20);
        result->certEntries()[0] = e;
        result->tsEntries()[0] = ts;
        SCOPED_TRACE(first);

        // Result entry -> certHash -> setCertInfo -> parameter entry -> certHash.
        Ref<ICertInfo> a;
        ASSERT_EQ(result->getCertInfo(0, a.out()), S_OK);
        Text hash;
        a->get_certHash(hash.out());
        // Each byte becomes one character, so the hash text has exactly 20, zero bytes included.
        ASSERT_EQ(SysStringLen(hash.b), 20u);
        EXPECT_EQ(narrow(hash.b), std::string(reinterpret_cast<char*>(e.certHash), 20));
        Ref<ICertInfo> b;
        CCertInfo* fresh = nullptr;
        ASSERT_EQ(CCertInfo::create(&fresh), S_OK);
        b.p = fresh;
        b->put_certHash(hash.b);
        // Storing through setCertInfo must turn each character back into its original byte, which
        // the memcmp checks.
        ASSERT_EQ(prop->setCertInfo(4, b.p), S_OK);
        EXPECT_EQ(std::memcmp(static_cast<CProp*>(prop.p)->certEntries()[4].certHash, e.certHash, 20), 0);
        Ref<ICertInfo> c;
        ASSERT_EQ(prop->get_certInfo(4, c.out()), S_OK);
        Text back;
        c->get_certHash(back.out());
        // Reading the stored entry again gives the same text, closing the round trip.
        EXPECT_EQ(str(back.b), str(hash.b));

        Ref<ITSInfo> t;
        ASSERT_EQ(result->getTSInfo(0, t.out()), S_OK);
        Text digest;
        t->get_digest(digest.out());
        EXPECT_EQ(narrow(digest.b), std::string(reinterpret_cast<char*>(ts.digest), 20));
    }
    result->Release();
}

TEST(ValueObjects, EachLiveObjectLocksTheModule) {
    // The count is compared with its value before, so objects alive elsewhere do not affect the
    // check.
    LONG before = comModule().lockCount();
    Ref<IProp> prop;
    ASSERT_EQ(CProp::create(prop.out()), S_OK);
    Ref<ICertInfo> cert;
    ASSERT_EQ(prop->get_certInfo(0, cert.out()), S_OK);
    // One lock each for the CProp and for the certificate object it handed out.
    EXPECT_EQ(comModule().lockCount(), before + 2);
    // Each answers its own interface, IDispatch and IUnknown, nothing else.
    void* other = nullptr;
    EXPECT_EQ(prop->QueryInterface(IID_ICertInfo, &other), E_NOINTERFACE);
    EXPECT_EQ(prop->QueryInterface(IID_IDispatch, &other), S_OK);
    // The successful query added a reference, released here.
    static_cast<IUnknown*>(other)->Release();
    // Released by hand and nulled, so the Ref destructors do nothing and the count can be checked
    // before the scope ends.
    cert.p->Release();
    cert.p = nullptr;
    prop.p->Release();
    prop.p = nullptr;
    EXPECT_EQ(comModule().lockCount(), before);
}
