/*
 * Runs the library's signing, verification, encryption, decryption and time-stamp operations
 * behind the COM object CXCryptoSign. Each operation goes through bridge: fillRecord narrows a
 * parameter object (IProp or ITSProp) into a flat PropRecord whose text pointers refer to strings
 * owned by a BridgeTexts, the library function runs on that record, and fillResult copies the
 * ResultRecord into a new CResult. The record and texts live only for that call, and the record
 * and the HMAC password are wiped before they go. CXCryptoSign also creates parameter and
 * certificate objects, returns the default certificate selection and the version text, and keeps
 * its IObjectSafety options in an atomic updated by compare-and-swap.
 */
#include "signer/com/xcrypto_sign.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "platform/base/codepage.h"
#include "signer/com/application.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/engine/decrypt.h"
#include "signer/engine/encrypt.h"
#include "signer/engine/records.h"
#include "signer/engine/sign.h"
#include "signer/engine/verify.h"
#include "signer/timestamp/timestamp.h"

namespace veldoran {

namespace {

// String resource identifier passed to loadString by get_Version.
constexpr int kVersionText = 100;

// A BSTR freed at the end of the scope.
struct Text {
    BSTR b = nullptr;
    ~Text() { SysFreeString(b); }
    // Stops at the first zero character, so a BSTR of length 4 holding "ab\0c" yields "ab"; a null
    // BSTR yields an empty view.
    std::u16string_view untilZero() const {
        if (!b) return {};
        std::u16string_view all(b, SysStringLen(b));
        size_t zero = all.find(u'\0');
        return zero == std::u16string_view::npos ? all : all.substr(0, zero);
    }
    // Keeps embedded zero characters by using the BSTR's stored length; copyCertEntry uses it so
    // the hash is not cut short.
    std::u16string_view whole() const { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }
};

template <class I>
struct Ref {
    // Owns one reference and releases it at scope exit, so early returns in copyCertEntry do not
    // leak the certificate object.
    I* p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
};

// Allocates by length, so zero characters inside the view are kept; the result is null only when
// allocation fails.
BSTR bstrOf(std::u16string_view s) { return SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size())); }

// Narrows a property read through `get` to the ANSI code page (or UTF-8),
// up to its first zero character; unset gives an empty text.
template <class I>
std::string narrowed(I* object, HRESULT (STDMETHODCALLTYPE I::*get)(BSTR*), bool utf8 = false) {
    // The getter's HRESULT is ignored: a failing getter that leaves t.b null gives an empty string
    // rather than an error.
    Text t;
    (object->*get)(&t.b);
    return utf8 ? morvik::base::utf16ToUtf8(t.untilZero()) : morvik::base::utf16ToAnsi(t.untilZero());
}

// Parameter entry k of the object's table into record entry k: thumbprint
// and the three names; error and status stay zero.
template <class I>
void copyCertEntry(I* object, SHORT k, CertInfoRecord& entry) {
    // Zeroing first means an early return leaves an all-zero entry and that error and status stay
    // zero.
    std::memset(&entry, 0, sizeof entry);
    Ref<ICertInfo> cert;
    // A failed or null certInfo lookup is not an error; the entry simply stays empty.
    if (FAILED(object->get_certInfo(k, &cert.p)) || !cert.p) return;
    Text hash;
    cert.p->get_certHash(&hash.b);
    std::string bytes = morvik::base::utf16ToAnsi(hash.whole());
    // Copies at most the field's size and adds no terminator; a shorter hash keeps the zero tail
    // from the memset.
    std::memcpy(entry.certHash, bytes.data(), std::min(bytes.size(), sizeof entry.certHash));
    copyToField(entry.issuer, narrowed(cert.p, &ICertInfo::get_issuer));
    copyToField(entry.serialNumber, narrowed(cert.p, &ICertInfo::get_serialNumber));
    copyToField(entry.subject, narrowed(cert.p, &ICertInfo::get_subject));
}

// The record holds ten entries: a count outside 0..10 is limited to them.
int16_t limitedCount(SHORT count) { return static_cast<int16_t>(std::clamp<int>(count, 0, kPropCertEntries)); }

// Record texts point into t's strings, so the record is usable only while t lives and its strings
// are unchanged; an empty std::string still yields a pointer to its terminator, i.e. "".
void point(PropRecord& record, BridgeTexts& t) {
    record.cFileNames = &t.cFileNames[0];
    record.xmlNodePaths = &t.xmlNodePaths[0];
    record.references = &t.references[0];
    record.cURIId = &t.cURIId[0];
    record.cSigId = &t.cSigId[0];
    record.hmacPassword = &t.hmacPassword[0];
}

// A record text up to its zero byte, widened one character per byte.
BSTR textToBstr(const char* text) {
    // A null input gives a null BSTR, which get_Version reports as E_OUTOFMEMORY.
    if (!text) return nullptr;
    std::u16string wide = morvik::base::ansiToUtf16(text);
    return bstrOf(wide);
}

// A result's whole text, by its length: a document serialised as UTF-16
// holds zero bytes, and cutting it at the first would lose all but one
// character of it. Each byte becomes one character, as for every result.
BSTR resultText(const ResultRecord& r) {
    if (!r.xml) return nullptr;
    // A positive xmlLen is trusted as the byte count; 0 or a negative value falls back to strlen.
    // For example, xmlLen 6 over "a\0b\0c\0" keeps all six bytes.
    size_t length = r.xmlLen > 0 ? static_cast<size_t>(r.xmlLen) : std::strlen(r.xml);
    return bstrOf(morvik::base::ansiToUtf16(std::string_view(r.xml, length)));
}

template <class P>
HRESULT bridge(Bridge method, P* prop, OperationFunction operation, IResult** out) {
    // The output is cleared before anything can fail, so every error leaves the caller with null.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!prop) return E_POINTER;
    CResult* result = nullptr;
    // Any creation failure is reported as E_OUTOFMEMORY.
    if (FAILED(CResult::create(&result))) return E_OUTOFMEMORY;
    PropRecord record;
    BridgeTexts texts;
    HRESULT hr = fillRecord(method, prop, record, texts);
    if (SUCCEEDED(hr)) {
        ResultRecord r = runStarted(operation, record);
        bool whole = fillResult(method, record.outputType, r, *result);
        // The operation's result buffer is freed with delete[] only after fillResult has converted
        // it into a BSTR.
        delete[] r.xml;
        // Wipes the copied certificate entries and text pointers in the record; the password text
        // itself is wiped by ~BridgeTexts when texts leaves scope.
        OPENSSL_cleanse(&record, sizeof record);
        // QueryInterface adds the caller's reference; the Release below drops the one from create,
        // leaving the caller as sole owner or destroying the object on failure.
        hr = whole ? result->QueryInterface(IID_IResult, reinterpret_cast<void**>(out)) : E_OUTOFMEMORY;
    }
    result->Release();
    return hr;
}

}  // namespace

BridgeTexts::~BridgeTexts() {
    // Only the password is wiped; the other narrowed texts are freed normally.
    if (!hmacPassword.empty()) OPENSSL_cleanse(&hmacPassword[0], hmacPassword.size());
}

HRESULT fillRecord(Bridge method, IProp* prop, PropRecord& record, BridgeTexts& t) {
    // Zeroed before the null check, so even on E_POINTER the caller holds an all-zero record.
    std::memset(&record, 0, sizeof record);
    if (!prop) return E_POINTER;
    LONG outputType = 0;
    // A failing getter leaves outputType at 0, i.e. no options.
    prop->get_outputType(&outputType);
    record.outputType = outputType;
    // UTF-8 file names apply only to Sign and Verify with OT_UTF8_FILE_NAMES; every other text is
    // narrowed to the ANSI code page.
    bool utf8Names = (method == Bridge::kSign || method == Bridge::kVerify) && hasOption(outputType, OT_UTF8_FILE_NAMES);
    t.cFileNames = narrowed(prop, &IProp::get_cFileNames, utf8Names);
    t.cURIId = narrowed(prop, &IProp::get_cURIId);
    t.cSigId = narrowed(prop, &IProp::get_cSigId);
    t.hmacPassword = narrowed(prop, &IProp::get_hmacPassword);
    if (method == Bridge::kSign || method == Bridge::kEncrypt) t.xmlNodePaths = narrowed(prop, &IProp::get_xmlNodePaths);
    if (method == Bridge::kSign) t.references = narrowed(prop, &IProp::get_references);
    if (method != Bridge::kVerify) {
        SHORT count = 0;
        prop->get_infoCount(&count);
        record.infoCount = limitedCount(count);
        // Encrypt copies infoCount entries; Sign and Decrypt copy only entry 0 while still passing
        // the clamped count, so a count of 3 for Sign gives infoCount 3 with one filled entry.
        // Verify skips this and keeps infoCount 0.
        int entries = method == Bridge::kEncrypt ? record.infoCount : 1;
        for (int k = 0; k < entries; ++k) copyCertEntry(prop, static_cast<SHORT>(k), record.certInfo[k]);
    }
    point(record, t);
    return S_OK;
}

HRESULT fillRecord(Bridge method, ITSProp* prop, PropRecord& record, BridgeTexts& t) {
    std::memset(&record, 0, sizeof record);
    if (!prop) return E_POINTER;
    LONG outputType = 0;
    prop->get_outputType(&outputType);
    record.outputType = outputType;
    // Both time-stamp methods send the target file through cFileNames.
    t.cFileNames = narrowed(prop, &ITSProp::get_cFileToTimestamp);
    if (method == Bridge::kTimestamp) {
        t.references = narrowed(prop, &ITSProp::get_cTSAServer);
        t.cURIId = narrowed(prop, &ITSProp::get_cSigId);
        SHORT count = 0;
        prop->get_infoCount(&count);
        record.infoCount = limitedCount(count);
        // Only the first certificate entry is read, whatever the count.
        copyCertEntry(prop, 0, record.certInfo[0]);
    } else {
        // VerifyTimestamp carries the TSP file in xmlNodePaths and leaves infoCount at 0.
        t.xmlNodePaths = narrowed(prop, &ITSProp::get_cTSPFile);
    }
    point(record, t);
    return S_OK;
}

bool fillResult(Bridge method, int32_t outputType, const ResultRecord& r, CResult& out) {
    bool whole = true;
    // Error code and message are copied for every method, successful or not.
    out.put_error(r.error);
    {
        std::u16string message = morvik::base::ansiToUtf16(
            std::string_view(r.errorMessage, strnlen(r.errorMessage, sizeof r.errorMessage)));
        Text m{bstrOf(message)};
        out.put_errorMessage(m.b);
    }
    const bool ok = r.error == kSuccess;
    // Clamped to the result tables: 25 becomes 20 and -1 becomes 0.
    const int n = std::clamp<int>(r.infoCount, 0, kResultEntries);
    switch (method) {
    case Bridge::kSign:
    case Bridge::kEncrypt:
    case Bridge::kDecrypt:
    case Bridge::kTimestamp:
        // On failure these methods set no text and no entries, and infoCount becomes 0.
        if (ok) {
            out.setXml(resultText(r));
            // Reports a loss only when the library returned text but CResult ended up holding
            // none.
            whole = !r.xml || out.holdsXml();
            // Raw plaintext also tells its length.
            if (method == Bridge::kDecrypt && hasOption(outputType, OT_ENVELOPED) && r.xml && r.xmlLen >= 0)
                out.put_xmlLen(r.xmlLen);
            // Only entry 0 is copied, and infoCount is 1 regardless of r.infoCount.
            out.certEntries()[0] = r.certInfo[0];
            if (method == Bridge::kTimestamp) out.tsEntries()[0] = r.tsInfo[0];
        }
        out.put_infoCount(ok ? 1 : 0);
        break;
    case Bridge::kVerify:
        // Verify copies the certificate table even when the operation failed, so per-certificate
        // errors reach the caller.
        std::copy(r.certInfo, r.certInfo + n, out.certEntries());
        out.put_infoCount(static_cast<SHORT>(n));
        break;
    case Bridge::kVerifyTimestamp:
        // VerifyTimestamp stores text and both tables whether or not the operation succeeded.
        out.setXml(resultText(r));
        whole = !r.xml || out.holdsXml();
        std::copy(r.certInfo, r.certInfo + n, out.certEntries());
        std::copy(r.tsInfo, r.tsInfo + n, out.tsEntries());
        out.put_infoCount(static_cast<SHORT>(n));
        break;
    }
    return whole;
}

// The two overloads give bridge one instance per parameter interface.
HRESULT runBridge(Bridge method, IProp* prop, OperationFunction operation, IResult** out) {
    return bridge(method, prop, operation, out);
}
HRESULT runBridge(Bridge method, ITSProp* prop, OperationFunction operation, IResult** out) {
    return bridge(method, prop, operation, out);
}

// --- CXCryptoSign --------------------------------------------------------------

CXCryptoSign::CXCryptoSign() : ObjectRoot(comModule()), DispatchImpl(typeInfoOf(IID_IVeldoran)) {}

// Forwards outer, so the object can be created inside an aggregating object.
HRESULT CXCryptoSign::create(IUnknown* outer, REFIID riid, void** object) {
    return morvik::com::createObject<CXCryptoSign>(outer, riid, object);
}

HRESULT CXCryptoSign::get_Version(BSTR* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = textToBstr(loadString(kVersionText).c_str());
    return *pVal ? S_OK : E_OUTOFMEMORY;
}

// Each method pairs a Bridge kind, which selects what fillRecord and fillResult copy, with the
// library function that does the work.
HRESULT CXCryptoSign::Sign(IProp* p, IResult** r) { return runBridge(Bridge::kSign, p, &veldoran::sign, r); }
HRESULT CXCryptoSign::Verify(IProp* p, IResult** r) { return runBridge(Bridge::kVerify, p, &veldoran::verify, r); }
HRESULT CXCryptoSign::Encrypt(IProp* p, IResult** r) { return runBridge(Bridge::kEncrypt, p, &veldoran::encrypt, r); }
HRESULT CXCryptoSign::Decrypt(IProp* p, IResult** r) { return runBridge(Bridge::kDecrypt, p, &veldoran::decrypt, r); }
HRESULT CXCryptoSign::Timestamp(ITSProp* p, IResult** r) {
    return runBridge(Bridge::kTimestamp, p, &veldoran::timestamp, r);
}
HRESULT CXCryptoSign::VerifyTimestamp(ITSProp* p, IResult** r) {
    return runBridge(Bridge::kVerifyTimestamp, p, &veldoran::verifyTimestamp, r);
}

HRESULT CXCryptoSign::SelectDefaultCert(INT type, ICertInfo** ppCertInfo) {
    if (!ppCertInfo) return E_POINTER;
    *ppCertInfo = nullptr;
    // When the LibraryCall guard tests false, no selection is attempted and E_UNEXPECTED is
    // returned.
    LibraryCall call;
    if (!call) return E_UNEXPECTED;
    CertSelectionRecord selection = veldoran::selectDefaultCert(type);
    return CCertInfo::fromSelection(selection, ppCertInfo);
}

HRESULT CXCryptoSign::CreatePropObject(IProp** ppProp) { return CProp::create(ppProp); }
HRESULT CXCryptoSign::CreateTSPropObject(ITSProp** ppTSProp) { return CTSProp::create(ppTSProp); }

HRESULT CXCryptoSign::CreateCertInfoObject(ICertInfo** ppCertInfo) {
    if (!ppCertInfo) return E_POINTER;
    *ppCertInfo = nullptr;
    CCertInfo* c = nullptr;
    HRESULT hr = CCertInfo::create(&c);
    if (FAILED(hr)) return hr;
    *ppCertInfo = c;
    return S_OK;
}

// The only option bits this object accepts and reports as supported.
constexpr DWORD kSafetyOptions = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;

HRESULT CXCryptoSign::GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) {
    if (!supported || !enabled) return E_POINTER;
    IUnknown* probe = nullptr;
    // Options are reported only for interfaces the object answers; the probe reference is dropped
    // at once and an unknown riid zeroes both outputs and returns the query's error.
    HRESULT hr = innerQueryInterface(riid, reinterpret_cast<void**>(&probe));
    if (FAILED(hr)) {
        *supported = 0;
        *enabled = 0;
        return hr;
    }
    probe->Release();
    *supported = kSafetyOptions;
    *enabled = safety_.load();
    return S_OK;
}

HRESULT CXCryptoSign::SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) {
    IUnknown* probe = nullptr;
    if (FAILED(innerQueryInterface(riid, reinterpret_cast<void**>(&probe)))) return E_NOINTERFACE;
    probe->Release();
    // Bits outside the two supported flags are rejected before anything changes.
    if (mask & ~kSafetyOptions) return E_FAIL;
    DWORD current = safety_.load();
    // Only masked bits change: with current UNTRUSTED_CALLER, mask UNTRUSTED_DATA and enabled
    // UNTRUSTED_DATA, the result holds both flags. A failed exchange reloads current, so a
    // concurrent change is merged rather than lost.
    while (!safety_.compare_exchange_weak(current, (current & ~mask) | (enabled & mask))) {
    }
    return S_OK;
}

}  // namespace veldoran
