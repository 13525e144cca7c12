// CXCryptoSign: the library's one creatable COM class. Each operation method
// is a bridge: the parameter object's properties into a PropRecord, the
// operation, its ResultRecord into a new CResult.
#pragma once
#include <string>

#include "Veldoran11.h"
#include "VeldoranCOM.h"
#include "signer/com/com_module.h"
#include "signer/com/value_objects.h"

namespace veldoran {

enum class Bridge { kSign, kVerify, kEncrypt, kDecrypt, kTimestamp, kVerifyTimestamp };

typedef ResultRecord (*OperationFunction)(const PropRecord& prop);

// The texts a filled PropRecord points into; the password is cleared when
// they go.
struct BridgeTexts {
    std::string cFileNames, xmlNodePaths, references, cURIId, cSigId, hmacPassword;
    BridgeTexts() = default;
    BridgeTexts(const BridgeTexts&) = delete;
    BridgeTexts& operator=(const BridgeTexts&) = delete;
    ~BridgeTexts();
};

// Fills `record` (zeroed first) from a parameter object, as `method` reads
// it: IProp for sign, verify, encrypt and decrypt, ITSProp for the two
// time-stamp methods. E_POINTER for a null object.
HRESULT fillRecord(Bridge method, IProp* prop, PropRecord& record, BridgeTexts& texts);
HRESULT fillRecord(Bridge method, ITSProp* prop, PropRecord& record, BridgeTexts& texts);
// Writes what `method` hands on of an operation's record into `out`;
// `outputType` is the one the operation ran with.
// False when the result text could not be made: no result is better than a
// success without its document.
bool fillResult(Bridge method, int32_t outputType, const ResultRecord& record, CResult& out);
// The whole bridge with the given operation; the record's text is released.
HRESULT runBridge(Bridge method, IProp* prop, OperationFunction operation, IResult** out);
HRESULT runBridge(Bridge method, ITSProp* prop, OperationFunction operation, IResult** out);

// The bytes saveToFile writes for a text.
std::string bytesToSave(BSTR text);

class CXCryptoSign : public morvik::com::ObjectRoot,
                     public morvik::com::DispatchImpl<IVeldoran>,
                     public IObjectSafety {
public:
    CXCryptoSign();
    // The object map's creator: plain, or aggregated into `outer`.
    static HRESULT create(IUnknown* outer, REFIID riid, void** object);

    HRESULT STDMETHODCALLTYPE get_Version(BSTR* pVal) override;
    HRESULT STDMETHODCALLTYPE Sign(IProp* pProp, IResult** ppResult) override;
    HRESULT STDMETHODCALLTYPE Verify(IProp* pProp, IResult** ppResult) override;
    HRESULT STDMETHODCALLTYPE SelectDefaultCert(INT type, ICertInfo** ppCertInfo) override;
    HRESULT STDMETHODCALLTYPE CreatePropObject(IProp** ppProp) override;
    HRESULT STDMETHODCALLTYPE Encrypt(IProp* pProp, IResult** ppResult) override;
    HRESULT STDMETHODCALLTYPE Decrypt(IProp* pProp, IResult** ppResult) override;
    HRESULT STDMETHODCALLTYPE CreateCertInfoObject(ICertInfo** ppCertInfo) override;
    HRESULT STDMETHODCALLTYPE Timestamp(ITSProp* pTSProp, IResult** ppResult) override;
    HRESULT STDMETHODCALLTYPE VerifyTimestamp(ITSProp* pTSProp, IResult** ppResult) override;
    HRESULT STDMETHODCALLTYPE CreateTSPropObject(ITSProp** ppTSProp) override;
    HRESULT STDMETHODCALLTYPE saveToFile(BSTR filename, BSTR newVal) override;

    HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID riid, DWORD* supported, DWORD* enabled) override;
    HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID riid, DWORD mask, DWORD enabled) override;

    MORVIK_COM_INTERFACES(CXCryptoSign, MORVIK_COM_ENTRY(CXCryptoSign, IVeldoran),
                          MORVIK_COM_ENTRY_VIA(CXCryptoSign, IDispatch, IVeldoran),
                          MORVIK_COM_ENTRY(CXCryptoSign, IObjectSafety))
private:
    std::atomic<DWORD> safety_{0};
};

}  // namespace veldoran
