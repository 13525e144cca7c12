// Veldoran11's COM face for C++ clients: the interfaces in their vtable
// order, their identifiers and the ProgIDs. A client compiles against this
// header, links only the platform library (libmorvik_platform.so) and
// reaches the signing library by ProgID:
//
//   CoInitializeEx(nullptr, COINIT_MULTITHREADED);
//   CLSID clsid;
//   CLSIDFromProgID(VELDORAN_PROGID, &clsid);
//   IVeldoran* v = nullptr;
//   CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IVeldoran, (void**)&v);
//
// Every member returns an HRESULT; texts are BSTRs (the caller frees what it
// receives); a new object returned through an out pointer carries one
// reference, owned by the caller.
#ifndef VELDORAN_COM_H
#define VELDORAN_COM_H

#include "platform/com/activation.h"
#include "platform/com/interfaces.h"

// The versioned ProgID, which the header's example passes to CLSIDFromProgID; the u prefix makes
// it a char16_t literal, the same string type the platform's OLE calls take.
#define VELDORAN_PROGID u"MORVIK.Veldoran11.1"
// The same name without the trailing ".1"; under the usual COM registry convention it resolves to
// whichever versioned ProgID the registry marks as current.
#define VELDORAN_PROGID_VERSION_INDEPENDENT u"MORVIK.Veldoran11"

// The type library VELDORANCOMLib, version 1.0.
constexpr GUID LIBID_VELDORANCOMLib = {0x3E200067, 0x6D63, 0x4F12, {0xAD, 0x1D, 0x86, 0xE8, 0x21, 0xAA, 0x34, 0xF2}};

// The one class a client creates; pass it to CoCreateInstance with IID_IVeldoran, as in the
// header's example.
constexpr CLSID CLSID_Veldoran = {0x498B4F2D, 0xC691, 0x4941, {0xB1, 0x21, 0x1C, 0x29, 0x9B, 0x92, 0x0B, 0xD0}};
// The value objects' coclasses: described, neither registered nor creatable.
constexpr CLSID CLSID_Prop = {0xFBE50AE3, 0xBE07, 0x4EBD, {0x94, 0x7A, 0xD5, 0xB6, 0xB5, 0x00, 0xBA, 0xD2}};
// Clients get these objects from IVeldoran instead: CreatePropObject, CreateTSPropObject and
// CreateCertInfoObject make empty ones, and each operation returns an IResult through its out
// pointer.
constexpr CLSID CLSID_TSProp = {0xBADEA466, 0x3C13, 0x477D, {0x99, 0x44, 0x58, 0x5F, 0x18, 0xC7, 0xA6, 0xC7}};
constexpr CLSID CLSID_Result = {0x8E228824, 0xA16C, 0x43D8, {0xBF, 0xA4, 0x5F, 0xDC, 0xF5, 0xE6, 0x16, 0xC0}};
constexpr CLSID CLSID_certInfo = {0xB78C3E5F, 0xD302, 0x4297, {0xB9, 0xE3, 0x1E, 0xEF, 0x36, 0xD9, 0x0E, 0xD9}};
constexpr CLSID CLSID_tsInfo = {0x2D67CAAC, 0xB712, 0x4C12, {0xB9, 0xE3, 0x70, 0xCD, 0x66, 0x65, 0xEC, 0x02}};

// Passed to CoCreateInstance or QueryInterface to get the main interface; each IID below belongs
// to the struct of the same name further down.
constexpr IID IID_IVeldoran = {0x5C30E7C2, 0x48E4, 0x4D48, {0x90, 0x05, 0x12, 0x84, 0x98, 0xF1, 0xA6, 0xFB}};
constexpr IID IID_IProp = {0xDCA367C8, 0x7734, 0x4DE1, {0x92, 0x00, 0x2B, 0x8D, 0x61, 0x97, 0x51, 0x55}};
constexpr IID IID_ICertInfo = {0x42799EC0, 0xF697, 0x4BE7, {0xB3, 0xCE, 0x82, 0x5C, 0x83, 0x96, 0x99, 0xC6}};
constexpr IID IID_IResult = {0xC47E3CD1, 0xB6BC, 0x41F4, {0x85, 0xA3, 0xCA, 0xE4, 0x3B, 0x76, 0xE1, 0x1B}};
constexpr IID IID_ITSInfo = {0x645D039A, 0xAB69, 0x437C, {0xAE, 0x80, 0x54, 0x8C, 0xC6, 0x98, 0x62, 0x30}};
constexpr IID IID_ITSProp = {0xA1AC5685, 0x88FE, 0x4EA2, {0x8E, 0x1F, 0x0C, 0x76, 0x7D, 0xCC, 0xF3, 0x97}};

// One certificate. certHash is the 20-byte SHA-1 thumbprint as exactly 20
// characters, each byte widened through the ANSI code page (not hex).
struct ICertInfo : IDispatch {
    // A C++ client calls by vtable slot, so the order of members in each struct must match the
    // server's; inserting or moving a member shifts every later slot. Each property's get_ is
    // immediately followed by its put_, and the pair shares the one dispid noted beside the get_.
    virtual HRESULT STDMETHODCALLTYPE get_certHash(BSTR* pVal) = 0;        // dispid 1
    virtual HRESULT STDMETHODCALLTYPE put_certHash(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_serialNumber(BSTR* pVal) = 0;    // 2
    virtual HRESULT STDMETHODCALLTYPE put_serialNumber(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_subject(BSTR* pVal) = 0;         // 3
    virtual HRESULT STDMETHODCALLTYPE put_subject(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_issuer(BSTR* pVal) = 0;          // 4
    virtual HRESULT STDMETHODCALLTYPE put_issuer(BSTR newVal) = 0;
    // A number, not a BSTR, so there is nothing to free.
    virtual HRESULT STDMETHODCALLTYPE get_error(SHORT* pVal) = 0;          // 5
    virtual HRESULT STDMETHODCALLTYPE put_error(SHORT newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_status(BSTR* pVal) = 0;          // 6
    virtual HRESULT STDMETHODCALLTYPE put_status(BSTR newVal) = 0;
    // A method with its own dispid: it takes only an index and returns no value except the
    // HRESULT.
    virtual HRESULT STDMETHODCALLTYPE loadCert(SHORT index) = 0;           // 7
    // A SHORT, so the largest count it can hold is 32767.
    virtual HRESULT STDMETHODCALLTYPE get_infoCount(SHORT* pVal) = 0;      // 8
    virtual HRESULT STDMETHODCALLTYPE put_infoCount(SHORT newVal) = 0;
};

// One time-stamp; digest is 20 bytes carried like certHash.
struct ITSInfo : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_policy(BSTR* pVal) = 0;          // 1
    virtual HRESULT STDMETHODCALLTYPE put_policy(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_digest(BSTR* pVal) = 0;          // 2
    virtual HRESULT STDMETHODCALLTYPE put_digest(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_digestAlg(BSTR* pVal) = 0;       // 3
    virtual HRESULT STDMETHODCALLTYPE put_digestAlg(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_creationTime(BSTR* pVal) = 0;    // 4
    virtual HRESULT STDMETHODCALLTYPE put_creationTime(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_serialNumber(BSTR* pVal) = 0;    // 5
    virtual HRESULT STDMETHODCALLTYPE put_serialNumber(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_nonce(BSTR* pVal) = 0;           // 6
    virtual HRESULT STDMETHODCALLTYPE put_nonce(BSTR newVal) = 0;
};

// The parameters of sign, verify, encrypt and decrypt.
struct IProp : IDispatch {
    // The dispids listed in this struct start at 4. A late-bound client calling through
    // IDispatch::Invoke uses these numbers, while a C++ client uses the slot order.
    virtual HRESULT STDMETHODCALLTYPE get_cFileNames(BSTR* pVal) = 0;      // 4
    virtual HRESULT STDMETHODCALLTYPE put_cFileNames(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cSigId(BSTR* pVal) = 0;          // 5
    virtual HRESULT STDMETHODCALLTYPE put_cSigId(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cURIId(BSTR* pVal) = 0;          // 6
    virtual HRESULT STDMETHODCALLTYPE put_cURIId(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_hmacPassword(BSTR* pVal) = 0;    // 7
    virtual HRESULT STDMETHODCALLTYPE put_hmacPassword(BSTR newVal) = 0;
    // A LONG, unlike the SHORT counts and codes in these structs.
    virtual HRESULT STDMETHODCALLTYPE get_outputType(LONG* pVal) = 0;      // 8
    virtual HRESULT STDMETHODCALLTYPE put_outputType(LONG newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_xmlNodePaths(BSTR* pVal) = 0;    // 9
    virtual HRESULT STDMETHODCALLTYPE put_xmlNodePaths(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_infoCount(SHORT* pVal) = 0;      // 10
    virtual HRESULT STDMETHODCALLTYPE put_infoCount(SHORT newVal) = 0;
    // An indexed property: the SHORT picks the entry. The ICertInfo returned carries one reference
    // that the caller must Release.
    virtual HRESULT STDMETHODCALLTYPE get_certInfo(SHORT certInfoNo, ICertInfo** pVal) = 0;   // 11
    virtual HRESULT STDMETHODCALLTYPE put_certInfo(SHORT certInfoNo, ICertInfo* newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_references(BSTR* pVal) = 0;      // 12
    virtual HRESULT STDMETHODCALLTYPE put_references(BSTR newVal) = 0;
    // Takes the same arguments as put_certInfo but has a dispid of its own, so late-bound clients
    // can call it as a method.
    virtual HRESULT STDMETHODCALLTYPE setCertInfo(SHORT certInfoNo, ICertInfo* newVal) = 0;   // 13
};

// The parameters of timestamp and verify-timestamp.
struct ITSProp : IDispatch {
    // The dispids here start at 1. Like IProp, this struct has outputType, cSigId, infoCount and
    // certInfo, but in a different order, with different numbers.
    virtual HRESULT STDMETHODCALLTYPE get_cFileToTimestamp(BSTR* pVal) = 0;  // 1
    virtual HRESULT STDMETHODCALLTYPE put_cFileToTimestamp(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cTSPFile(BSTR* pVal) = 0;          // 2
    virtual HRESULT STDMETHODCALLTYPE put_cTSPFile(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cTSAServer(BSTR* pVal) = 0;        // 3
    virtual HRESULT STDMETHODCALLTYPE put_cTSAServer(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_outputType(LONG* pVal) = 0;        // 4
    virtual HRESULT STDMETHODCALLTYPE put_outputType(LONG newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cSigId(BSTR* pVal) = 0;            // 5
    virtual HRESULT STDMETHODCALLTYPE put_cSigId(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_infoCount(SHORT* pVal) = 0;        // 6
    virtual HRESULT STDMETHODCALLTYPE put_infoCount(SHORT newVal) = 0;
    // Same pattern as IProp: an indexed get_/put_ pair, then setCertInfo with a separate dispid.
    virtual HRESULT STDMETHODCALLTYPE get_certInfo(SHORT certInfoNo, ICertInfo** pVal) = 0;   // 7
    virtual HRESULT STDMETHODCALLTYPE put_certInfo(SHORT certInfoNo, ICertInfo* newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE setCertInfo(SHORT certInfoNo, ICertInfo* newVal) = 0;   // 8
};

// The outcome of an operation.
struct IResult : IDispatch {
    // The document comes back as a BSTR that the caller frees. Its length is also reported
    // separately as the LONG xmlLen.
    virtual HRESULT STDMETHODCALLTYPE get_xml(BSTR* pVal) = 0;             // 1
    virtual HRESULT STDMETHODCALLTYPE put_xml(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_xmlLen(LONG* pVal) = 0;          // 2
    virtual HRESULT STDMETHODCALLTYPE put_xmlLen(LONG newVal) = 0;
    // A SHORT status code for the operation, separate from the HRESULT the call itself returns.
    virtual HRESULT STDMETHODCALLTYPE get_error(SHORT* pVal) = 0;          // 3
    virtual HRESULT STDMETHODCALLTYPE put_error(SHORT newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_errorMessage(BSTR* pVal) = 0;    // 4
    virtual HRESULT STDMETHODCALLTYPE put_errorMessage(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_infoCount(SHORT* pVal) = 0;      // 5
    virtual HRESULT STDMETHODCALLTYPE put_infoCount(SHORT newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_certInfo(SHORT certInfoNo, ICertInfo** pVal) = 0;   // 6
    virtual HRESULT STDMETHODCALLTYPE put_certInfo(SHORT certInfoNo, ICertInfo* newVal) = 0;
    // Returns the same type as get_certInfo under another dispid, so clients that cannot use
    // indexed properties can call it as a method.
    virtual HRESULT STDMETHODCALLTYPE getCertInfo(SHORT certInfoNo, ICertInfo** pVal) = 0;    // 7
    // Time-stamps are read through ITSInfo; the get_/put_/get method trio mirrors the one for
    // certificates.
    virtual HRESULT STDMETHODCALLTYPE get_tsInfo(SHORT tsInfoNo, ITSInfo** pVal) = 0;         // 8
    virtual HRESULT STDMETHODCALLTYPE put_tsInfo(SHORT tsInfoNo, ITSInfo* newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE getTSInfo(SHORT tsInfoNo, ITSInfo** pVal) = 0;          // 9
};

// The creatable object: the six operations, the chooser, the version.
struct IVeldoran : IDispatch {
    // Returns a BSTR the caller frees.
    virtual HRESULT STDMETHODCALLTYPE get_Version(BSTR* pVal) = 0;                             // 1
    // Sign, Verify, Encrypt and Decrypt all take an IProp and hand back a new IResult holding one
    // reference.
    virtual HRESULT STDMETHODCALLTYPE Sign(IProp* pProp, IResult** ppResult) = 0;              // 2
    virtual HRESULT STDMETHODCALLTYPE Verify(IProp* pProp, IResult** ppResult) = 0;            // 3
    // The meaning of the INT type argument is not described in this header; the chosen certificate
    // comes back as a new ICertInfo.
    virtual HRESULT STDMETHODCALLTYPE SelectDefaultCert(INT type, ICertInfo** ppCertInfo) = 0; // 4
    // Makes an empty IProp for the caller to fill in before passing it to an operation.
    virtual HRESULT STDMETHODCALLTYPE CreatePropObject(IProp** ppProp) = 0;                    // 5
    virtual HRESULT STDMETHODCALLTYPE Encrypt(IProp* pProp, IResult** ppResult) = 0;           // 6
    virtual HRESULT STDMETHODCALLTYPE Decrypt(IProp* pProp, IResult** ppResult) = 0;           // 7
    virtual HRESULT STDMETHODCALLTYPE CreateCertInfoObject(ICertInfo** ppCertInfo) = 0;        // 8
    // The time-stamp operations take an ITSProp, not an IProp, and likewise return an IResult.
    virtual HRESULT STDMETHODCALLTYPE Timestamp(ITSProp* pTSProp, IResult** ppResult) = 0;     // 9
    virtual HRESULT STDMETHODCALLTYPE VerifyTimestamp(ITSProp* pTSProp, IResult** ppResult) = 0;  // 10
    // Makes an empty ITSProp for Timestamp or VerifyTimestamp.
    virtual HRESULT STDMETHODCALLTYPE CreateTSPropObject(ITSProp** ppTSProp) = 0;              // 11
    // S_OK once the file is written; S_FALSE when nothing was written (the
    // user cancelled, or no dialog could be shown: no display); a failing
    // HRESULT when the file cannot be written.
    virtual HRESULT STDMETHODCALLTYPE saveToFile(BSTR filename, BSTR newVal) = 0;              // 12
};

#endif  // VELDORAN_COM_H
