// The COM value objects: CProp and CTSProp (parameters), CResult (outcome),
// CCertInfo (one certificate), CTSInfo (one time-stamp). They store what they
// are given and convert table entries to and from COM texts; each holds one
// lock on the library's COM module while it lives.
#pragma once
#include "Veldoran11.h"
#include "VeldoranCOM.h"
#include "signer/com/com_module.h"

namespace veldoran {

// Length of the certificate table in CProp and CTSProp; limitedCount in xcrypto_sign.cpp clamps
// every parameter count to 0..10 before entries are copied, so a count of 25 reads only ten
// entries.
constexpr int kPropCertEntries = 10;
// Length of both CResult tables; fillResult clamps a result's infoCount to 0..20 before copying,
// so the result tables can carry twice as many entries as a parameter table.
constexpr int kResultEntries = 20;

// A BSTR member freed with its object.
class OwnedText {
public:
    // Starts empty (null), so an object whose property was never set frees nothing on destruction.
    OwnedText() = default;
    // SysFreeString ignores a null BSTR, so destroying an unset member does nothing.
    ~OwnedText() { SysFreeString(text_); }
    // Copying is deleted because two copies would free the same BSTR twice.
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    // Lends the stored BSTR without giving up ownership: the caller must not free it, and it stays
    // valid only until the next reset or destruction.
    BSTR get() const { return text_; }
    // Frees the held text first and then takes ownership of the new one; calling it with no
    // argument empties the member.
    void reset(BSTR text = nullptr) {
        SysFreeString(text_);
        text_ = text;
    }
private:
    BSTR text_ = nullptr;
};

// Holds one certificate's texts, an error code, a count and a selection record, exposed through
// ICertInfo and, by way of ICertInfo, through IDispatch for script callers.
class CCertInfo : public morvik::com::ObjectRoot, public morvik::com::DispatchImpl<ICertInfo> {
public:
    CCertInfo();
    // CreateCertInfoObject passes the pointer this returns straight to its caller as an ICertInfo
    // without an extra AddRef, so the reference made here becomes the caller's.
    static HRESULT create(CCertInfo** object);
    // Builders, one reference for the caller.
    static HRESULT fromParameterEntry(const CertInfoRecord& entry, SHORT infoCount, ICertInfo** out);
    // Takes the same entry type as fromParameterEntry, so one record layout serves both parameter
    // and result tables.
    static HRESULT fromResultEntry(const CertInfoRecord& entry, SHORT infoCount, ICertInfo** out);
    // Used by SelectDefaultCert to turn the library's default-certificate selection into a new
    // object.
    static HRESULT fromSelection(const CertSelectionRecord& selection, ICertInfo** out);

    HRESULT STDMETHODCALLTYPE get_certHash(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_certHash(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_serialNumber(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_serialNumber(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_subject(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_subject(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_issuer(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_issuer(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_error(SHORT* pVal) override;
    HRESULT STDMETHODCALLTYPE put_error(SHORT newVal) override;
    HRESULT STDMETHODCALLTYPE get_status(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_status(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE loadCert(SHORT index) override;
    HRESULT STDMETHODCALLTYPE get_infoCount(SHORT* pVal) override;
    HRESULT STDMETHODCALLTYPE put_infoCount(SHORT newVal) override;

    MORVIK_COM_INTERFACES(CCertInfo, MORVIK_COM_ENTRY(CCertInfo, ICertInfo),
                          MORVIK_COM_ENTRY_VIA(CCertInfo, IDispatch, ICertInfo))
private:
    // Each text belongs to the object and is freed with it; setting one replaces and frees the old
    // text.
    OwnedText certHash_, serialNumber_, subject_, issuer_, status_;
    SHORT error_ = 0;
    SHORT infoCount_ = 0;
    CertSelectionRecord selection_;
};

// Holds the six texts of one time-stamp, built from a table entry by fromEntry and exposed through
// ITSInfo and IDispatch.
class CTSInfo : public morvik::com::ObjectRoot, public morvik::com::DispatchImpl<ITSInfo> {
public:
    CTSInfo();
    static HRESULT fromEntry(const TSInfoRecord& entry, ITSInfo** out);

    HRESULT STDMETHODCALLTYPE get_policy(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_policy(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_digest(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_digest(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_digestAlg(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_digestAlg(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_creationTime(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_creationTime(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_serialNumber(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_serialNumber(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_nonce(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_nonce(BSTR newVal) override;

    MORVIK_COM_INTERFACES(CTSInfo, MORVIK_COM_ENTRY(CTSInfo, ITSInfo), MORVIK_COM_ENTRY_VIA(CTSInfo, IDispatch, ITSInfo))
private:
    // Freed with the object; none of them is read by the bridge, which works on the result's table
    // entries instead.
    OwnedText policy_, digest_, digestAlg_, creationTime_, serialNumber_, nonce_;
};

// Parameters for Sign, Verify, Encrypt and Decrypt. fillRecord reads them only through the IProp
// getters: every method reads outputType, file names, URI id, signature id and HMAC password; node
// paths are read only for Sign and Encrypt, references only for Sign, and the certificate table is
// skipped by Verify.
class CProp : public morvik::com::ObjectRoot, public morvik::com::DispatchImpl<IProp> {
public:
    CProp();
    static HRESULT create(IProp** out);
    // The certificate table, for the operation bridge.
    CertInfoRecord* certEntries() { return certInfo_; }

    HRESULT STDMETHODCALLTYPE get_cFileNames(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_cFileNames(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_cSigId(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_cSigId(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_cURIId(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_cURIId(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_hmacPassword(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_hmacPassword(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_outputType(LONG* pVal) override;
    HRESULT STDMETHODCALLTYPE put_outputType(LONG newVal) override;
    HRESULT STDMETHODCALLTYPE get_xmlNodePaths(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_xmlNodePaths(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_infoCount(SHORT* pVal) override;
    HRESULT STDMETHODCALLTYPE put_infoCount(SHORT newVal) override;
    // copyCertEntry calls this with indexes 0..infoCount-1 and treats a failure or a null object
    // as an empty entry, so a slot left unset is not an error.
    HRESULT STDMETHODCALLTYPE get_certInfo(SHORT certInfoNo, ICertInfo** pVal) override;
    HRESULT STDMETHODCALLTYPE put_certInfo(SHORT certInfoNo, ICertInfo* newVal) override;
    HRESULT STDMETHODCALLTYPE get_references(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_references(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE setCertInfo(SHORT certInfoNo, ICertInfo* newVal) override;

    MORVIK_COM_INTERFACES(CProp, MORVIK_COM_ENTRY(CProp, IProp), MORVIK_COM_ENTRY_VIA(CProp, IDispatch, IProp))
private:
    // The HMAC password stays here as a BSTR; the bridge's narrowed copy of it is wiped by
    // ~BridgeTexts after the operation.
    OwnedText cFileNames_, xmlNodePaths_, cSigId_, cURIId_, hmacPassword_, references_;
    LONG outputType_ = 0;
    SHORT infoCount_ = 0;
    // Ten entries; Encrypt reads up to infoCount of them, while Sign and Decrypt read only entry
    // 0.
    CertInfoRecord certInfo_[kPropCertEntries];
};

// Parameters for Timestamp and VerifyTimestamp. fillRecord reuses PropRecord fields for them: the
// file to time-stamp goes into cFileNames, the TSA server into references, the signature id into
// cURIId and the TSP file into xmlNodePaths.
class CTSProp : public morvik::com::ObjectRoot, public morvik::com::DispatchImpl<ITSProp> {
public:
    CTSProp();
    static HRESULT create(ITSProp** out);
    // Lends the table directly; writes through the pointer bypass put_certInfo.
    CertInfoRecord* certEntries() { return certInfo_; }

    HRESULT STDMETHODCALLTYPE get_cFileToTimestamp(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_cFileToTimestamp(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_cTSPFile(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_cTSPFile(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_cTSAServer(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_cTSAServer(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_outputType(LONG* pVal) override;
    HRESULT STDMETHODCALLTYPE put_outputType(LONG newVal) override;
    HRESULT STDMETHODCALLTYPE get_cSigId(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_cSigId(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_infoCount(SHORT* pVal) override;
    HRESULT STDMETHODCALLTYPE put_infoCount(SHORT newVal) override;
    HRESULT STDMETHODCALLTYPE get_certInfo(SHORT certInfoNo, ICertInfo** pVal) override;
    HRESULT STDMETHODCALLTYPE put_certInfo(SHORT certInfoNo, ICertInfo* newVal) override;
    HRESULT STDMETHODCALLTYPE setCertInfo(SHORT certInfoNo, ICertInfo* newVal) override;

    MORVIK_COM_INTERFACES(CTSProp, MORVIK_COM_ENTRY(CTSProp, ITSProp), MORVIK_COM_ENTRY_VIA(CTSProp, IDispatch, ITSProp))
private:
    OwnedText cFileToTimestamp_, cTSPFile_, cTSAServer_, cSigId_;
    LONG outputType_ = 0;
    SHORT infoCount_ = 0;
    CertInfoRecord certInfo_[kPropCertEntries];
};

// Outcome of one operation, filled by fillResult from the library's ResultRecord and handed to the
// caller as IResult.
class CResult : public morvik::com::ObjectRoot, public morvik::com::DispatchImpl<IResult> {
public:
    CResult();
    // bridge creates one per call and releases this reference after QueryInterface, so when the
    // query fails the object is destroyed.
    static HRESULT create(CResult** out);
    // The tables, written only by the operation bridge.
    CertInfoRecord* certEntries() { return certInfo_; }
    // Time-stamp table; only Timestamp (entry 0) and VerifyTimestamp (n entries) write it.
    TSInfoRecord* tsEntries() { return tsInfo_; }
    // The result text as the bridge made it, zero characters included
    // (raw decrypted bytes may hold them); the object takes it over.
    void setXml(BSTR text);
    // fillResult asks this right after setXml: a false answer when the ResultRecord had text makes
    // bridge return E_OUTOFMEMORY instead of the object.
    bool holdsXml();

    HRESULT STDMETHODCALLTYPE get_xml(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_xml(BSTR newVal) override;
    // The length is set by fillResult only for Decrypt with OT_ENVELOPED, where the raw plaintext
    // may contain zero characters.
    HRESULT STDMETHODCALLTYPE get_xmlLen(LONG* pVal) override;
    HRESULT STDMETHODCALLTYPE put_xmlLen(LONG newVal) override;
    HRESULT STDMETHODCALLTYPE get_error(SHORT* pVal) override;
    HRESULT STDMETHODCALLTYPE put_error(SHORT newVal) override;
    HRESULT STDMETHODCALLTYPE get_errorMessage(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE put_errorMessage(BSTR newVal) override;
    HRESULT STDMETHODCALLTYPE get_infoCount(SHORT* pVal) override;
    HRESULT STDMETHODCALLTYPE put_infoCount(SHORT newVal) override;
    HRESULT STDMETHODCALLTYPE get_certInfo(SHORT certInfoNo, ICertInfo** pVal) override;
    HRESULT STDMETHODCALLTYPE put_certInfo(SHORT certInfoNo, ICertInfo* newVal) override;
    HRESULT STDMETHODCALLTYPE getCertInfo(SHORT certInfoNo, ICertInfo** pVal) override;
    HRESULT STDMETHODCALLTYPE get_tsInfo(SHORT tsInfoNo, ITSInfo** pVal) override;
    HRESULT STDMETHODCALLTYPE put_tsInfo(SHORT tsInfoNo, ITSInfo* newVal) override;
    HRESULT STDMETHODCALLTYPE getTSInfo(SHORT tsInfoNo, ITSInfo** pVal) override;

    MORVIK_COM_INTERFACES(CResult, MORVIK_COM_ENTRY(CResult, IResult), MORVIK_COM_ENTRY_VIA(CResult, IDispatch, IResult))
private:
    // Both texts are freed with the object; setXml hands xml_ a text that may hold zero
    // characters.
    OwnedText xml_, errorMessage_;
    SHORT error_ = 0;
    SHORT infoCount_ = 0;
    // Stays 0 unless the Decrypt enveloped path stores the plaintext length.
    LONG xmlLen_ = 0;
    // Sized to kResultEntries, so Verify can report up to 20 certificates though parameter tables
    // hold ten.
    CertInfoRecord certInfo_[kResultEntries];
    TSInfoRecord tsInfo_[kResultEntries];
};

// Copies a certificate object's identity (certHash, serialNumber, subject,
// issuer) into a table entry, read only through ICertInfo; error and status
// of the entry stay.
HRESULT storeCertIdentity(ICertInfo* from, CertInfoRecord& entry);

}  // namespace veldoran
