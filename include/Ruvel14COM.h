// Ruvel14's COM face for C++ clients: the interfaces in their vtable order,
// their identifiers and the ProgIDs. A client compiles against this header,
// links only the platform library and reaches the component by ProgID.
// Texts are BSTRs (the caller frees what it receives); an object returned
// through an out pointer carries one reference, owned by the caller.
#ifndef RUVEL14_COM_H
#define RUVEL14_COM_H

#include "platform/com/activation.h"
#include "platform/com/interfaces.h"

// Both literals are char16_t strings (the u prefix), matching COM's 16-bit OLECHAR. The versioned
// ProgID names version 1 of the registration.
#define RUVEL14_PROGID u"MORVIK.Ruvel14.1"
// This form carries no version suffix. By COM convention the registry maps it to the current
// versioned ProgID, so a client that uses it follows whichever version is registered.
#define RUVEL14_PROGID_VERSION_INDEPENDENT u"MORVIK.Ruvel14"

// The type library RUVEL14Lib, version 1.0.
constexpr GUID LIBID_RUVEL14Lib = {0x0E3A458D, 0xB3D0, 0x441B, {0xBF, 0x04, 0xE9, 0x4C, 0xF8, 0xA4, 0x03, 0x16}};

// CLSIDs go to CoCreateInstance or are compared inside a class factory. Changing a value breaks
// every client and registration that holds the old one.
constexpr CLSID CLSID_Ruvel14COM = {0x4AFF3699, 0x42DA, 0x4CC5, {0xAA, 0xE9, 0xCF, 0xCB, 0xBE, 0x66, 0x7D, 0x5E}};
// Described in the type library, neither registered nor creatable.
constexpr CLSID CLSID_Ruvel14ResultCOM = {0x625494FC, 0xF9FF, 0x4E69, {0xA1, 0x85, 0xF2, 0xC9, 0x86, 0x9D, 0x04, 0x32}};
// IRuvel14::KreirajLastnostiObjekt also hands out IRuvel14Prop objects, so a client can get one
// without creating this class itself.
constexpr CLSID CLSID_Ruvel14PropCOM = {0x66F6BBB1, 0x5AE8, 0x4118, {0xAB, 0xA5, 0x58, 0x5E, 0xA9, 0x77, 0xF9, 0x3F}};

// These are the interface identifiers for QueryInterface and for CoCreateInstance's riid. Each one
// stands for the vtable layout of the struct with the same suffix below.
constexpr IID IID_IRuvel14 = {0x8FFA8EAC, 0x9E16, 0x427F, {0x88, 0x6F, 0x5F, 0x8B, 0x36, 0x3B, 0xB3, 0x38}};
constexpr IID IID_IRuvel14Result = {0xA2E29944, 0x08D3, 0x4E4B, {0x90, 0x27, 0xCA, 0x10, 0x3A, 0x0F, 0xF3, 0x03}};
constexpr IID IID_IRuvel14Prop = {0x86B9125A, 0x9D4C, 0x4499, {0xA2, 0xF5, 0xCB, 0x9C, 0xB7, 0x6D, 0x45, 0x5A}};

// The caller's description of the work. cert_Hash is the 20-byte SHA-1
// thumbprint as exactly 20 characters, each byte widened through the ANSI
// code page (not hex), kept whole, zero bytes included.
struct IRuvel14Prop : IDispatch {
    // Each property is a get_/put_ pair in adjacent vtable slots after IDispatch's seven methods,
    // and the trailing number is its dispid as listed in RUVEL14_PROP_PROPERTIES. Reordering or
    // inserting a method breaks compiled clients.
    virtual HRESULT STDMETHODCALLTYPE get_nastavitve(LONG* pVal) = 0;  // 1
    virtual HRESULT STDMETHODCALLTYPE put_nastavitve(LONG newVal) = 0;
    // By the COM rule for in-parameters, a BSTR passed to a put_ method stays the caller's to
    // free.
    virtual HRESULT STDMETHODCALLTYPE get_datoteka(BSTR* pVal) = 0;  // 2
    virtual HRESULT STDMETHODCALLTYPE put_datoteka(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_signingTime(BSTR* pVal) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE put_signingTime(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_x509IssuerName(BSTR* pVal) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE put_x509IssuerName(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_x509SerialNumber(BSTR* pVal) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE put_x509SerialNumber(BSTR newVal) = 0;
    // VARIANT_BOOL takes VARIANT_TRUE (-1) or VARIANT_FALSE (0), not the 1 that a C++ bool
    // converts to.
    virtual HRESULT STDMETHODCALLTYPE get_signaturePolicyImplied(VARIANT_BOOL* pVal) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE put_signaturePolicyImplied(VARIANT_BOOL newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_sigPolicyID_Identifier(BSTR* pVal) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE put_sigPolicyID_Identifier(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_sigPolicyID_SPURI(BSTR* pVal) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE put_sigPolicyID_SPURI(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_sigPolicyID_DocRef(BSTR* pVal) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE put_sigPolicyID_DocRef(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_sigPolicyID_DigestValue(BSTR* pVal) = 0;  // 10
    virtual HRESULT STDMETHODCALLTYPE put_sigPolicyID_DigestValue(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_sigPolicyID_Description(BSTR* pVal) = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE put_sigPolicyID_Description(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cert_SerialNumber(BSTR* pVal) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE put_cert_SerialNumber(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cert_Subject(BSTR* pVal) = 0;  // 13
    virtual HRESULT STDMETHODCALLTYPE put_cert_Subject(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cert_Issuer(BSTR* pVal) = 0;  // 14
    virtual HRESULT STDMETHODCALLTYPE put_cert_Issuer(BSTR newVal) = 0;
    // Build the value with SysAllocStringLen(p, 20) and measure it with SysStringLen. A zero
    // thumbprint byte becomes a 0 character, so wcslen or a NUL-terminated copy would cut the
    // value short: if the eighth byte is zero, the length becomes 7.
    virtual HRESULT STDMETHODCALLTYPE get_cert_Hash(BSTR* pVal) = 0;  // 15
    virtual HRESULT STDMETHODCALLTYPE put_cert_Hash(BSTR newVal) = 0;
};

// What a call did: napaka is the result code, tekstNapake its text.
struct IRuvel14Result : IDispatch {
    // The call's HRESULT and napaka are separate values, so a client reads both.
    virtual HRESULT STDMETHODCALLTYPE get_napaka(SHORT* pVal) = 0;  // 1
    virtual HRESULT STDMETHODCALLTYPE put_napaka(SHORT newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_tekstNapake(BSTR* pVal) = 0;  // 2
    virtual HRESULT STDMETHODCALLTYPE put_tekstNapake(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_xml(BSTR* pVal) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE put_xml(BSTR newVal) = 0;
    // The three leading result properties shift every shared name's dispid by one: signingTime is
    // 3 on IRuvel14Prop but 4 here. Code that resolves dispids must keep the two tables apart.
    virtual HRESULT STDMETHODCALLTYPE get_signingTime(BSTR* pVal) = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE put_signingTime(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_x509IssuerName(BSTR* pVal) = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE put_x509IssuerName(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_x509SerialNumber(BSTR* pVal) = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE put_x509SerialNumber(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_signaturePolicyImplied(VARIANT_BOOL* pVal) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE put_signaturePolicyImplied(VARIANT_BOOL newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_sigPolicyID_Identifier(BSTR* pVal) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE put_sigPolicyID_Identifier(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_sigPolicyID_SPURI(BSTR* pVal) = 0;  // 9
    virtual HRESULT STDMETHODCALLTYPE put_sigPolicyID_SPURI(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_sigPolicyID_DocRef(BSTR* pVal) = 0;  // 10
    virtual HRESULT STDMETHODCALLTYPE put_sigPolicyID_DocRef(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_sigPolicyID_DigestValue(BSTR* pVal) = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE put_sigPolicyID_DigestValue(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_sigPolicyID_Description(BSTR* pVal) = 0;  // 12
    virtual HRESULT STDMETHODCALLTYPE put_sigPolicyID_Description(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cert_SerialNumber(BSTR* pVal) = 0;  // 13
    virtual HRESULT STDMETHODCALLTYPE put_cert_SerialNumber(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cert_Subject(BSTR* pVal) = 0;  // 14
    virtual HRESULT STDMETHODCALLTYPE put_cert_Subject(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cert_Issuer(BSTR* pVal) = 0;  // 15
    virtual HRESULT STDMETHODCALLTYPE put_cert_Issuer(BSTR newVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_cert_Hash(BSTR* pVal) = 0;  // 16
    virtual HRESULT STDMETHODCALLTYPE put_cert_Hash(BSTR newVal) = 0;
    // Only the result interface has cert_Status; IRuvel14Prop has no counterpart.
    virtual HRESULT STDMETHODCALLTYPE get_cert_Status(BSTR* pVal) = 0;  // 17
    virtual HRESULT STDMETHODCALLTYPE put_cert_Status(BSTR newVal) = 0;
};

struct IRuvel14 : IDispatch {
    // By the COM rule for in-parameters, the caller keeps its own reference to pProp.
    virtual HRESULT STDMETHODCALLTYPE Preveri(IRuvel14Prop* pProp, IRuvel14Result** ppResult) = 0;  // 1
    virtual HRESULT STDMETHODCALLTYPE Podpisi(IRuvel14Prop* pProp, IRuvel14Result** ppResult) = 0;  // 2
    // The trailing number is 4, although this is the third method after IDispatch's. A late-bound
    // caller uses the dispid, and a vtable caller uses the slot. A client can fill the returned
    // object through its put_ methods and pass it to Preveri or Podpisi.
    virtual HRESULT STDMETHODCALLTYPE KreirajLastnostiObjekt(IRuvel14Prop** ppProp) = 0;            // 4
};

// The properties in interface order, for code that handles them alike:
// X(type, name, dispid).
#define RUVEL14_PROP_PROPERTIES(X) \
    X(LONG, nastavitve, 1) \
    X(BSTR, datoteka, 2) \
    X(BSTR, signingTime, 3) \
    X(BSTR, x509IssuerName, 4) \
    X(BSTR, x509SerialNumber, 5) \
    X(VARIANT_BOOL, signaturePolicyImplied, 6) \
    X(BSTR, sigPolicyID_Identifier, 7) \
    X(BSTR, sigPolicyID_SPURI, 8) \
    X(BSTR, sigPolicyID_DocRef, 9) \
    X(BSTR, sigPolicyID_DigestValue, 10) \
    X(BSTR, sigPolicyID_Description, 11) \
    X(BSTR, cert_SerialNumber, 12) \
    X(BSTR, cert_Subject, 13) \
    X(BSTR, cert_Issuer, 14) \
    X(BSTR, cert_Hash, 15)

// This list has the same X-macro shape as the prop list. For example, defining X as a case
// returning the name for each id turns it into a dispid-to-name switch running from 1 (napaka) to
// 17 (cert_Status). X also receives the type, so BSTR entries can be picked out and freed with
// SysFreeString.
#define RUVEL14_RESULT_PROPERTIES(X) \
    X(SHORT, napaka, 1) \
    X(BSTR, tekstNapake, 2) \
    X(BSTR, xml, 3) \
    X(BSTR, signingTime, 4) \
    X(BSTR, x509IssuerName, 5) \
    X(BSTR, x509SerialNumber, 6) \
    X(VARIANT_BOOL, signaturePolicyImplied, 7) \
    X(BSTR, sigPolicyID_Identifier, 8) \
    X(BSTR, sigPolicyID_SPURI, 9) \
    X(BSTR, sigPolicyID_DocRef, 10) \
    X(BSTR, sigPolicyID_DigestValue, 11) \
    X(BSTR, sigPolicyID_Description, 12) \
    X(BSTR, cert_SerialNumber, 13) \
    X(BSTR, cert_Subject, 14) \
    X(BSTR, cert_Issuer, 15) \
    X(BSTR, cert_Hash, 16) \
    X(BSTR, cert_Status, 17)

#endif
