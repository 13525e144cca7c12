// The certificate chooser, and the select-certificate operation that runs it on its own.
#pragma once
#include <cstdint>
#include <string>

#include "Veldoran11.h"
#include "platform/crypt/certificate.h"
#include "platform/crypt/store.h"
#include "platform/ui/dialog.h"

namespace veldoran {

class CChooseCertDlg : public morvik::ui::Dialog {
public:
    static constexpr int kMaxRows = 50;
    static constexpr int kMaxSelected = 10;
    static constexpr int kSlot = 199;
    // End code of a confirmed choice.
    static constexpr int kChosen = 7;

    CChooseCertDlg();

    // 2 encryption (several may be chosen), 4 decryption, 8 client
    // certificate, anything else signing; 0x100 with 2: "MY" in place of
    // "AddressBook"; 0x800000: caption suffix.
    int32_t selectionMode = 1;
    bool requirePrivateKey = false;
    // 1, or -42 when the store could not be opened.
    int32_t chooserResult = 1;

    // The listed rows, in list order.
    int rowCount = 0;
    unsigned char rowThumbprints[kMaxRows][20] = {};
    char rowSerials[kMaxRows][kSlot] = {};
    char rowSubjects[kMaxRows][kSlot] = {};
    char rowIssuers[kMaxRows][kSlot] = {};

    // The choice, after OK.
    int16_t selectedCount = 0;
    unsigned char selectedThumbprints[kMaxSelected][20] = {};
    char selectedSerials[kMaxSelected][kSlot] = {};
    char selectedSubjects[kMaxSelected][kSlot] = {};
    char selectedIssuers[kMaxSelected][kSlot] = {};
    morvik::crypt::Certificate selectedCertificates[kMaxSelected];  // empty when not found

    std::string promptText;

    void OnChooseOK();
    void OnChooseCancel();
    void OnShowCertificate();

protected:
    bool OnInitDialog() override;
    void DoDataExchange(morvik::ui::DataExchange& dx) override;

private:
    std::string storeName() const;
    // The store, opened again for each step; -42 in chooserResult when it cannot be.
    bool openStore(morvik::crypt::Store& store);
    morvik::crypt::Certificate findRow(const morvik::crypt::Store& store, int row) const;
};

// Runs the chooser with `mode` as its selection mode: error 1 with the
// chosen certificates, -3 when the user chose none, -42 when the store
// could not be opened.
CertSelectionRecord selectDefaultCert(int32_t mode);

}  // namespace veldoran
