// The HMAC password prompt and the two status windows.
#pragma once
#include <cstdint>
#include <string>

#include "platform/ui/dialog.h"

namespace veldoran {

// One line of a status window: its text and icon state (0 good, 1 bad,
// anything else not determined).
struct StatusLine {
    std::string text;
    int icon = 2;
};

class CHMACDlg : public morvik::ui::Dialog {
public:
    CHMACDlg();
    ~CHMACDlg() override;
    // The typed password after OK; empty otherwise.
    std::string hmacPasswordText;
    int32_t dialogFlags = 0;

protected:
    bool OnInitDialog() override;
    void DoDataExchange(morvik::ui::DataExchange& dx) override;
    void OnOK() override;
};

// After signing, encryption or decryption: the certificate's time validity,
// chain and revocation.
class CStatusSigDlg : public morvik::ui::Dialog {
public:
    CStatusSigDlg();
    StatusLine lines[3];  // time validity, chain, revocation
    int32_t dialogFlags = 0;
    void OnStatusOK();

protected:
    bool OnInitDialog() override;
};

// What the verification window shows of one signature.
struct SignatureStatus {
    StatusLine timeValidity, chain, signatureValidity, revocation;
    std::string issuer, serialNumber, subject;
    std::string listLabel;    // the signature's Id
    std::string certificate;  // base64 of the signer's DER; empty when none
    bool isTimeStamp = false;
    std::string tsDigest, tsDigestAlg, tsCreationTime, tsSerialNumber, tsPolicy;
};

// After verification: the signer and four status lines of each signature,
// with the time-stamp details of time-stamp signatures.
class CStatusDlg : public morvik::ui::Dialog {
public:
    static constexpr int kMaxSignatures = 20;
    CStatusDlg();
    SignatureStatus signatures[kMaxSignatures];
    int signatureCount = 0;
    int32_t dialogFlags = 0;
    int selectedSignature = 0;  // the combo's selection

    void showTimeStampDetails(bool show);
    void OnSignatureChanged();
    void OnShowCertificate();
    void OnStatusOK();

protected:
    bool OnInitDialog() override;
    void DoDataExchange(morvik::ui::DataExchange& dx) override;

private:
    const SignatureStatus* selected() const;
    void showSignature(const SignatureStatus& s);
    std::string issuerText_, serialText_, subjectText_;
    morvik::ui::Rect initialWindow_;  // client coordinates
};

}  // namespace veldoran
