/*
 * Implements the COM value objects for certificate info, timestamp info, signing and timestamp
 * properties, and results as BSTR holders guarded by a lock per object. Most text properties are
 * cut at their first zero character, while the hash and digest keep every character and are fixed
 * at 20 on put. Objects built from engine records widen the records' narrow fields, and
 * storeCertIdentity narrows an ICertInfo back into a record. Certificate and timestamp tables are
 * copied out under the lock, and the new objects are built after the lock is released.
 */
#include "signer/com/value_objects.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/codepage.h"
#include "signer/engine/records.h"

namespace veldoran {

namespace {

constexpr uint32_t kRawTextLength = 20;  // certHash and digest: one character per byte

BSTR copyUntilZero(BSTR text) {
    if (!text) return nullptr;
    // Stops at the first zero or at the stored length, whichever comes first; for example, the
    // 5-character BSTR "ab\0cd" becomes "ab". A null BSTR stays null.
    uint32_t n = 0;
    uint32_t length = SysStringLen(text);
    while (n < length && text[n]) ++n;
    return SysAllocStringLen(text, n);
}

HRESULT getText(const OwnedText& stored, BSTR* out) {
    if (!out) return E_POINTER;
    *out = copyUntilZero(stored.get());
    // Fails only when something was stored but its copy could not be allocated; an unset text
    // answers S_OK with a null BSTR.
    return stored.get() && !*out ? E_OUTOFMEMORY : S_OK;
}

HRESULT putText(OwnedText& stored, BSTR text) {
    BSTR copy = copyUntilZero(text);
    // On a failed allocation the stored text is left unchanged, and a null input clears it.
    if (text && !copy) return E_OUTOFMEMORY;
    stored.reset(copy);
    return S_OK;
}

// All stored characters, zeros included.
HRESULT getRawText(const OwnedText& stored, BSTR* out) {
    if (!out) return E_POINTER;
    BSTR s = stored.get();
    *out = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
    return s && !*out ? E_OUTOFMEMORY : S_OK;
}

// Exactly 20 characters: a shorter or unset text is completed with zeros,
// never read past its end.
HRESULT putRawText(OwnedText& stored, BSTR text) {
    BSTR copy = SysAllocStringLen(nullptr, kRawTextLength);
    if (!copy) return E_OUTOFMEMORY;
    // SysStringLen of a null BSTR is 0, so an unset text copies nothing, and a 30-character text
    // keeps only its first 20.
    uint32_t n = std::min(SysStringLen(text), kRawTextLength);
    if (n) std::memcpy(copy, text, n * sizeof(OLECHAR));
    stored.reset(copy);
    return S_OK;
}

// A narrow record field (up to its zero, never past its size) widened.
BSTR fieldText(const char* field, size_t size) {
    // strnlen bounds the scan by the field's size, so a field filled to its last byte without a
    // terminator still ends at that size.
    std::u16string wide = morvik::base::ansiToUtf16(std::string_view(field, strnlen(field, size)));
    return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}
template <size_t N>
BSTR fieldText(const char (&field)[N]) {
    // Takes the array size from the field's type, so callers pass the record field alone.
    return fieldText(field, N);
}

// 20 raw bytes as 20 characters.
BSTR rawBytesText(const unsigned char* bytes) {
    // The whole 20-byte span is widened, zeros included, and does not stop at the first zero the
    // way fieldText does.
    std::u16string wide =
        morvik::base::ansiToUtf16(std::string_view(reinterpret_cast<const char*>(bytes), kRawTextLength));
    return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

// Tells an all-zero (unset) hash from a set one.
bool allZero(const unsigned char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (bytes[i]) return false;
    return true;
}

template <class T>
HRESULT getNumber(T value, T* out) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}

// Rejects negatives as well as indexes at or past the table size; for example, with entries 4, the
// indexes -1 and 4 fail and 0 to 3 pass.
bool validIndex(SHORT index, int entries) { return index >= 0 && index < entries; }

}  // namespace

// The objects are registered free-threaded: a client may share one between
// threads, so every member is read and written under the object's own lock.
#define LOCKED std::lock_guard<morvik::com::CriticalSection> guard(criticalSection())

// Each generated getter and setter holds the object's lock for the whole copy, so a reader never
// sees a member half-replaced by a concurrent put.
#define VALUE_TEXT(Class, name, member)                                              \
    HRESULT Class::get_##name(BSTR* pVal) {                                          \
        LOCKED;                                                                      \
        return getText(member, pVal);                                                \
    }                                                                                \
    HRESULT Class::put_##name(BSTR newVal) {                                         \
        LOCKED;                                                                      \
        return putText(member, newVal);                                              \
    }
// Same as VALUE_TEXT, but every character is kept on get and the text is fixed at 20 characters on
// put.
#define VALUE_RAW_TEXT(Class, name, member)                                          \
    HRESULT Class::get_##name(BSTR* pVal) {                                          \
        LOCKED;                                                                      \
        return getRawText(member, pVal);                                             \
    }                                                                                \
    HRESULT Class::put_##name(BSTR newVal) {                                         \
        LOCKED;                                                                      \
        return putRawText(member, newVal);                                           \
    }
// Numbers are stored as given, with no range check.
#define VALUE_NUMBER(Class, name, member, Type)                                      \
    HRESULT Class::get_##name(Type* pVal) {                                          \
        LOCKED;                                                                      \
        return getNumber(member, pVal);                                              \
    }                                                                                \
    HRESULT Class::put_##name(Type newVal) {                                         \
        LOCKED;                                                                      \
        member = newVal;                                                             \
        return S_OK;                                                                 \
    }

// --- CCertInfo ---------------------------------------------------------------

CCertInfo::CCertInfo() : ObjectRoot(comModule()), DispatchImpl(typeInfoOf(IID_ICertInfo)) {
    // A CCertInfo not built from a selection holds an all-zero selection record.
    std::memset(&selection_, 0, sizeof selection_);
}

HRESULT CCertInfo::create(CCertInfo** object) {
    if (!object) return E_POINTER;
    *object = new (std::nothrow) CCertInfo;
    if (!*object) return E_OUTOFMEMORY;
    (*object)->innerAddRef();
    return S_OK;
}

HRESULT CCertInfo::fromParameterEntry(const CertInfoRecord& entry, SHORT infoCount, ICertInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CCertInfo* c = nullptr;
    // create can fail here only by allocation, because its out pointer is never null.
    if (FAILED(create(&c))) return E_OUTOFMEMORY;
    // Only fields that are set become texts: an all-zero hash, or a field whose first byte is
    // zero, stays null, so its getter answers a null BSTR. The status is converted in every case.
    if (!allZero(entry.certHash, sizeof entry.certHash)) c->certHash_.reset(rawBytesText(entry.certHash));
    if (entry.serialNumber[0]) c->serialNumber_.reset(fieldText(entry.serialNumber));
    if (entry.subject[0]) c->subject_.reset(fieldText(entry.subject));
    if (entry.issuer[0]) c->issuer_.reset(fieldText(entry.issuer));
    c->status_.reset(fieldText(entry.status));
    c->error_ = entry.error;
    c->infoCount_ = infoCount;
    *out = c;
    return S_OK;
}

HRESULT CCertInfo::fromResultEntry(const CertInfoRecord& entry, SHORT infoCount, ICertInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CCertInfo* c = nullptr;
    if (FAILED(create(&c))) return E_OUTOFMEMORY;
    // Unlike fromParameterEntry, every field is converted, so unset fields read as empty strings
    // and the hash always holds its widened 20 bytes.
    c->certHash_.reset(rawBytesText(entry.certHash));
    c->serialNumber_.reset(fieldText(entry.serialNumber));
    c->subject_.reset(fieldText(entry.subject));
    c->issuer_.reset(fieldText(entry.issuer));
    c->status_.reset(fieldText(entry.status));
    c->error_ = entry.error;
    c->infoCount_ = infoCount;
    *out = c;
    return S_OK;
}

HRESULT CCertInfo::fromSelection(const CertSelectionRecord& selection, ICertInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CCertInfo* c = nullptr;
    if (FAILED(create(&c))) return E_OUTOFMEMORY;
    // The whole selection is kept so that loadCert can switch to another entry later; entry 0 is
    // shown first.
    c->selection_ = selection;
    c->infoCount_ = selection.infoCount;
    c->loadCert(0);
    *out = c;
    return S_OK;
}

VALUE_RAW_TEXT(CCertInfo, certHash, certHash_)
VALUE_TEXT(CCertInfo, serialNumber, serialNumber_)
VALUE_TEXT(CCertInfo, subject, subject_)
VALUE_TEXT(CCertInfo, issuer, issuer_)
VALUE_NUMBER(CCertInfo, error, error_, SHORT)
VALUE_TEXT(CCertInfo, status, status_)
VALUE_NUMBER(CCertInfo, infoCount, infoCount_, SHORT)

HRESULT CCertInfo::loadCert(SHORT index) {
    // An out-of-range index answers E_INVALIDARG and leaves the shown certificate unchanged.
    if (!validIndex(index, kPropCertEntries)) return E_INVALIDARG;
    LOCKED;
    const CertInfoRecord& entry = selection_.certInfo[index];
    certHash_.reset(rawBytesText(entry.certHash));
    serialNumber_.reset(fieldText(entry.serialNumber));
    subject_.reset(fieldText(entry.subject));
    issuer_.reset(fieldText(entry.issuer));
    status_.reset(fieldText(entry.status));
    // error_ comes from the selection as a whole, not from the entry's own error field.
    error_ = selection_.error;
    return S_OK;
}

// --- CTSInfo -----------------------------------------------------------------

CTSInfo::CTSInfo() : ObjectRoot(comModule()), DispatchImpl(typeInfoOf(IID_ITSInfo)) {}

HRESULT CTSInfo::fromEntry(const TSInfoRecord& entry, ITSInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CTSInfo* t = new (std::nothrow) CTSInfo;
    if (!t) return E_OUTOFMEMORY;
    // The reference from innerAddRef passes to the caller through *out.
    t->innerAddRef();
    t->policy_.reset(fieldText(entry.policy));
    t->digest_.reset(rawBytesText(entry.digest));
    t->digestAlg_.reset(fieldText(entry.digestAlg));
    t->creationTime_.reset(fieldText(entry.creationTime));
    t->serialNumber_.reset(fieldText(entry.serialNumber));
    t->nonce_.reset(fieldText(entry.nonce));
    *out = t;
    return S_OK;
}

VALUE_TEXT(CTSInfo, policy, policy_)
VALUE_RAW_TEXT(CTSInfo, digest, digest_)
VALUE_TEXT(CTSInfo, digestAlg, digestAlg_)
VALUE_TEXT(CTSInfo, creationTime, creationTime_)
VALUE_TEXT(CTSInfo, serialNumber, serialNumber_)
VALUE_TEXT(CTSInfo, nonce, nonce_)

// --- Storing a certificate identity ------------------------------------------

HRESULT storeCertIdentity(ICertInfo* from, CertInfoRecord& entry) {
    if (!from) return E_POINTER;
    BSTR text = nullptr;
    // The hash is cleared first, so a missing or unreadable hash ends up as zeros.
    std::memset(entry.certHash, 0, sizeof entry.certHash);
    if (SUCCEEDED(from->get_certHash(&text)) && text) {
        // Every character, zeros included; a shorter text leaves zero bytes.
        std::string bytes = morvik::base::utf16ToAnsi(std::u16string_view(text, SysStringLen(text)));
        // At most the field's size is copied; for example, 12 narrowed bytes fill the first 12 and
        // leave the rest zero.
        std::memcpy(entry.certHash, bytes.data(), std::min(bytes.size(), sizeof entry.certHash));
    }
    // SysFreeString ignores null, so this runs whether or not the getter produced a text.
    SysFreeString(text);
    // A table of getter member pointers and target fields lets the three text fields share one
    // loop.
    struct {
        HRESULT (STDMETHODCALLTYPE ICertInfo::*get)(BSTR*);
        char* field;
        size_t size;
    } texts[] = {
        {&ICertInfo::get_serialNumber, entry.serialNumber, sizeof entry.serialNumber},
        {&ICertInfo::get_subject, entry.subject, sizeof entry.subject},
        {&ICertInfo::get_issuer, entry.issuer, sizeof entry.issuer},
    };
    for (const auto& t : texts) {
        text = nullptr;
        std::string narrow;
        // Each text is cut at its first zero before narrowing; a failed getter or a null text
        // leaves narrow empty.
        if (SUCCEEDED((from->*t.get)(&text)) && text) {
            uint32_t n = 0;
            while (n < SysStringLen(text) && text[n]) ++n;
            narrow = morvik::base::utf16ToAnsi(std::u16string_view(text, n));
        }
        copyToField(t.field, t.size, narrow);
        SysFreeString(text);
    }
    // Answers S_OK whenever from is non-null: a failing getter leaves its field empty and does not
    // fail the store.
    return S_OK;
}

// The certificate tables of CProp and CTSProp: an entry handed out with the
// object's infoCount, and an identity stored from another object, read
// before this object's lock is taken so that no call leaves while it is held.
namespace {

HRESULT getParameterEntry(morvik::com::CriticalSection& lock, const CertInfoRecord* table, const SHORT& infoCount,
                          SHORT index, ICertInfo** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    // The index is checked before the lock is taken; on failure *pVal stays null.
    if (!validIndex(index, kPropCertEntries)) return E_INVALIDARG;
    CertInfoRecord entry;
    SHORT count;
    {
        std::lock_guard<morvik::com::CriticalSection> guard(lock);
        // The entry and count are copied under the lock, and the new CCertInfo is built after the
        // lock is released.
        entry = table[index];
        count = infoCount;
    }
    return CCertInfo::fromParameterEntry(entry, count, pVal);
}

HRESULT setParameterEntry(morvik::com::CriticalSection& lock, CertInfoRecord* table, SHORT index, ICertInfo* newVal) {
    if (!newVal) return E_POINTER;
    if (!validIndex(index, kPropCertEntries)) return E_INVALIDARG;
    CertInfoRecord identity = {};
    HRESULT hr = storeCertIdentity(newVal, identity);
    if (FAILED(hr)) return hr;
    std::lock_guard<morvik::com::CriticalSection> guard(lock);
    CertInfoRecord& entry = table[index];
    // Only the four identity fields are replaced, so the entry's status and error keep their
    // earlier values.
    std::memcpy(entry.certHash, identity.certHash, sizeof entry.certHash);
    std::memcpy(entry.serialNumber, identity.serialNumber, sizeof entry.serialNumber);
    std::memcpy(entry.subject, identity.subject, sizeof entry.subject);
    std::memcpy(entry.issuer, identity.issuer, sizeof entry.issuer);
    return S_OK;
}

}  // namespace

// --- CProp -------------------------------------------------------------------

CProp::CProp() : ObjectRoot(comModule()), DispatchImpl(typeInfoOf(IID_IProp)) {
    // The table starts zeroed, so every entry reads back with null identity texts until one is
    // stored.
    std::memset(certInfo_, 0, sizeof certInfo_);
}

HRESULT CProp::create(IProp** out) { return morvik::com::createObjectAs<CProp>(out); }

VALUE_TEXT(CProp, cFileNames, cFileNames_)
VALUE_TEXT(CProp, cSigId, cSigId_)
VALUE_TEXT(CProp, cURIId, cURIId_)
VALUE_TEXT(CProp, hmacPassword, hmacPassword_)
VALUE_NUMBER(CProp, outputType, outputType_, LONG)
VALUE_TEXT(CProp, xmlNodePaths, xmlNodePaths_)
VALUE_NUMBER(CProp, infoCount, infoCount_, SHORT)
VALUE_TEXT(CProp, references, references_)

HRESULT CProp::get_certInfo(SHORT certInfoNo, ICertInfo** pVal) {
    // infoCount_ is passed by reference so that getParameterEntry reads it under the lock, not
    // here without it.
    return getParameterEntry(criticalSection(), certInfo_, infoCount_, certInfoNo, pVal);
}

// The property setter and setCertInfo take the same path.
HRESULT CProp::put_certInfo(SHORT certInfoNo, ICertInfo* newVal) { return setCertInfo(certInfoNo, newVal); }

HRESULT CProp::setCertInfo(SHORT certInfoNo, ICertInfo* newVal) {
    return setParameterEntry(criticalSection(), certInfo_, certInfoNo, newVal);
}

// --- CTSProp -----------------------------------------------------------------

CTSProp::CTSProp() : ObjectRoot(comModule()), DispatchImpl(typeInfoOf(IID_ITSProp)) {
    std::memset(certInfo_, 0, sizeof certInfo_);
}

HRESULT CTSProp::create(ITSProp** out) { return morvik::com::createObjectAs<CTSProp>(out); }

VALUE_TEXT(CTSProp, cFileToTimestamp, cFileToTimestamp_)
VALUE_TEXT(CTSProp, cTSPFile, cTSPFile_)
VALUE_TEXT(CTSProp, cTSAServer, cTSAServer_)
VALUE_NUMBER(CTSProp, outputType, outputType_, LONG)
VALUE_TEXT(CTSProp, cSigId, cSigId_)
VALUE_NUMBER(CTSProp, infoCount, infoCount_, SHORT)

HRESULT CTSProp::get_certInfo(SHORT certInfoNo, ICertInfo** pVal) {
    return getParameterEntry(criticalSection(), certInfo_, infoCount_, certInfoNo, pVal);
}

HRESULT CTSProp::put_certInfo(SHORT certInfoNo, ICertInfo* newVal) { return setCertInfo(certInfoNo, newVal); }

HRESULT CTSProp::setCertInfo(SHORT certInfoNo, ICertInfo* newVal) {
    return setParameterEntry(criticalSection(), certInfo_, certInfoNo, newVal);
}

// --- CResult -----------------------------------------------------------------

CResult::CResult() : ObjectRoot(comModule()), DispatchImpl(typeInfoOf(IID_IResult)) {
    // Both tables start zeroed; because fromResultEntry converts every field, unset entries read
    // as empty texts.
    std::memset(certInfo_, 0, sizeof certInfo_);
    std::memset(tsInfo_, 0, sizeof tsInfo_);
}

HRESULT CResult::create(CResult** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) CResult;
    if (!*out) return E_OUTOFMEMORY;
    (*out)->innerAddRef();
    return S_OK;
}

// The whole stored text: a raw decrypted result may hold zero characters;
// a client's own put still stores its text only up to the first one.
HRESULT CResult::get_xml(BSTR* pVal) {
    LOCKED;
    return getRawText(xml_, pVal);
}
HRESULT CResult::put_xml(BSTR newVal) {
    LOCKED;
    return putText(xml_, newVal);
}
// Takes over text itself, with no copy and no cut at a zero, so a raw result keeps its zero
// characters.
void CResult::setXml(BSTR text) {
    LOCKED;
    xml_.reset(text);
}
// Tells whether any xml is stored without copying it.
bool CResult::holdsXml() {
    LOCKED;
    return xml_.get() != nullptr;
}
// xmlLen is a separate stored number; nothing here derives it from xml_ or keeps the two in step.
VALUE_NUMBER(CResult, xmlLen, xmlLen_, LONG)
VALUE_NUMBER(CResult, error, error_, SHORT)
VALUE_TEXT(CResult, errorMessage, errorMessage_)
VALUE_NUMBER(CResult, infoCount, infoCount_, SHORT)

HRESULT CResult::get_certInfo(SHORT certInfoNo, ICertInfo** pVal) { return getCertInfo(certInfoNo, pVal); }

HRESULT CResult::getCertInfo(SHORT certInfoNo, ICertInfo** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    // Result tables are bounded by kResultEntries, not by the parameter table size.
    if (!validIndex(certInfoNo, kResultEntries)) return E_INVALIDARG;
    CertInfoRecord entry;
    SHORT count;
    {
        LOCKED;
        entry = certInfo_[certInfoNo];
        count = infoCount_;
    }
    // The new CCertInfo is built after the lock is released, from the copied entry.
    return CCertInfo::fromResultEntry(entry, count, pVal);
}

// The tables are written only by the operations.
HRESULT CResult::put_certInfo(SHORT certInfoNo, ICertInfo*) {
    // Only the index is checked: a valid index answers S_OK and nothing is stored.
    return validIndex(certInfoNo, kResultEntries) ? S_OK : E_INVALIDARG;
}

HRESULT CResult::get_tsInfo(SHORT tsInfoNo, ITSInfo** pVal) { return getTSInfo(tsInfoNo, pVal); }

HRESULT CResult::getTSInfo(SHORT tsInfoNo, ITSInfo** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    if (!validIndex(tsInfoNo, kResultEntries)) return E_INVALIDARG;
    TSInfoRecord entry;
    {
        LOCKED;
        // As in getCertInfo, the entry is copied under the lock and the ITSInfo is built after the
        // lock is released.
        entry = tsInfo_[tsInfoNo];
    }
    return CTSInfo::fromEntry(entry, pVal);
}

HRESULT CResult::put_tsInfo(SHORT tsInfoNo, ITSInfo*) {
    // Like put_certInfo, only the index is checked and nothing is stored.
    return validIndex(tsInfoNo, kResultEntries) ? S_OK : E_INVALIDARG;
}

}  // namespace veldoran
