/*
 * Lists the certificates of one system store, lets the user pick one or several, and returns the
 * pick as a CertSelectionRecord. OnInitDialog fills the row arrays (thumbprint, serial, subject,
 * issuer) in list order, so a list index is also an array index. OnChooseOK copies the selected
 * rows into the selected arrays and looks each certificate up again by its SHA-1 thumbprint.
 * selectDefaultCert runs the dialog modally and copies those arrays into the record. The store is
 * opened again at each step, and a failed open leaves -42 in chooserResult.
 */
#include "signer/dialogs/choose_cert_dialog.h"

#include <cstring>

#include "platform/base/codepage.h"
#include "platform/crypt/store.h"
#include "signer/dialogs/dialog_support.h"
#include "signer/engine/records.h"
#include "signer/engine/utilities.h"
#include "signer/resources/resources.h"

using morvik::ui::ControlKind;
namespace ui = morvik::ui;

namespace veldoran {

namespace {

// Control ids of the template below; kOk, kCancel and kShow are tied to their handlers in the
// constructor.
enum { kPrompt = 5016, kList = 5003, kOk = 5004, kCancel = 5005, kShow = 5006 };

ui::DialogTemplate chooserTemplate() {
    return {"Select Certificate - MORVIK Veldoran", 276, 198, kDialogFont, kDialogFontSize,
            ui::kPopup | ui::kCaption | ui::kSystemMenu | ui::kModalFrame | ui::kSystemModal,
            {
                {kPrompt, ControlKind::staticText, "Choose certificate to sign with", 7, 7, 163, 8, ui::kLeft},
                {kList, ControlKind::listView, "List1", 7, 20, 262, 150,
                 ui::kReportView | ui::kSingleSelection | ui::kShowSelectionAlways | ui::kNoLabelWrap | ui::kBorder |
                     ui::kTabStop},
                {kOk, ControlKind::defaultButton, "OK", 89, 177, 50, 14, ui::kTabStop},
                {kCancel, ControlKind::pushButton, "Cancel", 145, 177, 50, 14, ui::kTabStop},
                {kShow, ControlKind::pushButton, "Show Certificate", 203, 177, 66, 14, ui::kTabStop},
            }};
}

// The stores hold UTF-8 names; the dialog and the records speak the ANSI code page.
std::string ansiName(const std::string& utf8) {
    // Cut to 127 bytes, which always fits the 199-byte kSlot fields the names are copied into.
    std::string text = morvik::base::utf16ToAnsi(morvik::base::utf8ToUtf16(utf8));
    if (text.size() > 127) text.resize(127);
    return text;
}

std::string expiryText(const morvik::crypt::Certificate& cert) {
    std::tm utc{};
    // Empty when the certificate has no readable end date. Otherwise the text is day.month.year
    // without leading zeros: tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900.
    if (!cert.notAfter(utc)) return {};
    return std::to_string(utc.tm_mday) + "." + std::to_string(utc.tm_mon + 1) + "." + std::to_string(utc.tm_year + 1900);
}

}  // namespace

CChooseCertDlg::CChooseCertDlg() : Dialog(chooserTemplate(), &resources()) {
    onCommand(kOk, [this] { OnChooseOK(); });
    onCommand(kCancel, [this] { OnChooseCancel(); });
    onCommand(kShow, [this] { OnShowCertificate(); });
}

// Only the prompt goes through data exchange; the list is filled directly in OnInitDialog.
void CChooseCertDlg::DoDataExchange(ui::DataExchange& dx) { dx.text(kPrompt, promptText); }

std::string CChooseCertDlg::storeName() const {
    // Mode 0x2 gives "AddressBook", 0x102 gives "MY", and 0x4 or 0x8 give "MY".
    return hasOption(selectionMode, 2) && !hasOption(selectionMode, 0x100) ? "AddressBook" : "MY";
}

bool CChooseCertDlg::openStore(morvik::crypt::Store& store) {
    store = morvik::crypt::Store::open(storeName());
    // selectDefaultCert reports this -42 when the dialog does not end with kChosen.
    if (!store.isOpen()) chooserResult = -42;
    return store.isOpen();
}

morvik::crypt::Certificate CChooseCertDlg::findRow(const morvik::crypt::Store& store, int row) const {
    // `row` must be below rowCount; each row holds exactly 20 thumbprint bytes.
    return store.findBySha1(std::string(reinterpret_cast<const char*>(rowThumbprints[row]), 20));
}

bool CChooseCertDlg::OnInitDialog() {
    // The first matching bit wins, tested in the order 2, 4, 8: mode 6 gets string 155, and mode 0
    // gets 158.
    int prompt = hasOption(selectionMode, 2) ? 155 : hasOption(selectionMode, 4) ? 156 : hasOption(selectionMode, 8) ? 157 : 158;
    promptText = loadString(prompt);
    setCaption(dialogCaption(163, selectionMode));
    Dialog::OnInitDialog();

    // Several rows can be selected only in mode 2, the encryption mode.
    setListSingleSelection(kList, !hasOption(selectionMode, 2));
    setListFullRowSelect(kList, true);
    const int widths[] = {100, 100, 100, 80};
    // Four columns with titles from strings 159 to 162, in the order the loop fills them: subject,
    // issuer, expiry, serial.
    for (int c = 0; c < 4; ++c) addListColumn(kList, loadString(159 + c), widths[c]);

    morvik::crypt::Store store;
    if (!openStore(store)) return false;
    for (const morvik::crypt::Certificate& cert : store.certificates()) {
        // At most kMaxRows (50) certificates are listed; the store's remaining certificates are
        // not shown.
        if (rowCount == kMaxRows) break;
        // A skipped certificate takes no row, so rowCount stays equal to the number of list rows.
        if (requirePrivateKey && !cert.hasPrivateKey()) continue;
        int row = rowCount++;
        std::string subject = ansiName(cert.simpleDisplayName(false));
        std::string issuer = ansiName(cert.simpleDisplayName(true));
        std::string serial = hexByteText(cert.serialBytes());
        addListRow(kList, subject);
        copyToField(rowSubjects[row], kSlot, subject);
        setListCell(kList, row, 1, issuer);
        copyToField(rowIssuers[row], kSlot, issuer);
        setListCell(kList, row, 2, expiryText(cert));
        setListCell(kList, row, 3, serial);
        // The serial is kept only when it fits with its terminator. A longer one still shows in
        // the list, but its slot stays empty.
        if (serial.size() < static_cast<size_t>(kSlot)) copyToField(rowSerials[row], kSlot, serial);
        std::string thumbprint = cert.sha1();
        // Filling stops at the first certificate whose thumbprint is not 20 bytes long.
        if (thumbprint.size() != 20) return false;  // the row stays, with a zero thumbprint
        std::memcpy(rowThumbprints[row], thumbprint.data(), 20);
    }
    return true;
}

void CChooseCertDlg::OnChooseOK() {
    std::vector<int> rows = selectedRows(kList);
    morvik::crypt::Store store;
    // With nothing selected, or no store, the dialog stays open.
    if (rows.empty() || !openStore(store)) return;
    int taken = 0;
    for (int row : rows) {
        // Selected rows beyond the first kMaxSelected (10) are ignored.
        if (taken == kMaxSelected) break;
        if (row >= rowCount) continue;
        std::memcpy(selectedThumbprints[taken], rowThumbprints[row], 20);
        std::memcpy(selectedSerials[taken], rowSerials[row], kSlot);
        std::memcpy(selectedSubjects[taken], rowSubjects[row], kSlot);
        std::memcpy(selectedIssuers[taken], rowIssuers[row], kSlot);
        // Empty when the thumbprint is no longer found in the store.
        selectedCertificates[taken] = findRow(store, row);
        ++taken;
    }
    selectedCount = static_cast<int16_t>(taken);
    // selectDefaultCert treats only kChosen (7) as a confirmed choice.
    EndDialog(kChosen);
}

// End code 0 is not kChosen, so with chooserResult still 1 the caller reports -3.
void CChooseCertDlg::OnChooseCancel() { EndDialog(0); }

void CChooseCertDlg::OnShowCertificate() {
    std::vector<int> rows = selectedRows(kList);
    morvik::crypt::Store store;
    if (rows.empty() || !openStore(store)) return;
    for (int row : rows) {
        // Each selected row is exported under its row number as name part. Row 3, for example,
        // becomes "tmp3.cer". The loop stops at the first row out of range or not found.
        if (row >= rowCount) break;
        morvik::crypt::Certificate cert = findRow(store, row);
        if (!cert) break;
        exportCertificateForViewing(base64FromBytes(cert.der()), std::to_string(row));
    }
}

CertSelectionRecord selectDefaultCert(int32_t mode) {
    CertSelectionRecord record;
    // Zeroed so that unused certInfo entries and fields read as empty.
    std::memset(&record, 0, sizeof record);
    try {
        CChooseCertDlg dlg;
        dlg.selectionMode = mode;
        if (dlg.DoModal() == CChooseCertDlg::kChosen) {
            // Here 1 means success, not an error.
            record.error = 1;
            for (int k = 0; k < dlg.selectedCount; ++k) {
                CertInfoRecord& info = record.certInfo[k];
                std::memcpy(info.certHash, dlg.selectedThumbprints[k], 20);
                copyToField(info.serialNumber, dlg.selectedSerials[k]);
                copyToField(info.subject, dlg.selectedSubjects[k]);
                copyToField(info.issuer, dlg.selectedIssuers[k]);
            }
            record.infoCount = dlg.selectedCount;
        } else {
            // chooserResult 1 means the store opened but nothing was confirmed, which becomes -3.
            // A -42 passes through unchanged.
            record.error = static_cast<int16_t>(dlg.chooserResult == 1 ? -3 : dlg.chooserResult);
        }
    } catch (...) {
        // The operation does not throw to its caller: an unexpected failure is code 0.
        std::memset(&record, 0, sizeof record);
    }
    return record;
}

}  // namespace veldoran
