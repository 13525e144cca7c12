/*
 * Builds the HMAC password prompt and the two status windows from in-code templates. CStatusSigDlg
 * shows three fixed status lines. CStatusDlg shows up to kMaxSignatures signatures; a combo box
 * switches between them, and each switch refreshes the signer texts, the four status lines and the
 * time-stamp block. Showing or hiding the time-stamp block resizes the window from the size
 * captured in OnInitDialog and moves the OK and Show Certificate buttons with it. Callers fill the
 * public arrays and counts before DoModal.
 */
#include "signer/dialogs/status_dialogs.h"

#include "platform/base/secure.h"
#include "signer/dialogs/dialog_support.h"
#include "signer/resources/resources.h"

using morvik::ui::ControlKind;
using morvik::ui::DialogTemplate;
using morvik::ui::Rect;
namespace ui = morvik::ui;

namespace veldoran {

namespace {

// The status windows are system-modal; the HMAC prompt below is not.
constexpr uint32_t kStatusWindow = ui::kPopup | ui::kCaption | ui::kSystemMenu | ui::kModalFrame | ui::kSystemModal;

// There are no command handlers, so the standard OK and Cancel ids end this dialog. Edit 5015 is a
// password field, read through DoDataExchange.
DialogTemplate hmacTemplate() {
    return {"MORVIK Veldoran", 186, 57, kDialogFont, kDialogFontSize,
            ui::kPopup | ui::kCaption | ui::kSystemMenu | ui::kModalFrame,
            {
                {-1, ControlKind::staticText, "Enter HMAC Password:", 7, 7, 75, 8, ui::kLeft},
                {5015, ControlKind::edit, "", 7, 18, 172, 14,
                 ui::kPassword | ui::kAutoHScroll | ui::kBorder | ui::kTabStop},
                {ui::kIdOk, ControlKind::defaultButton, "OK", 32, 36, 50, 14, ui::kTabStop},
                {ui::kIdCancel, ControlKind::pushButton, "Cancel", 107, 36, 50, 14, ui::kTabStop},
            }};
}

DialogTemplate statusSigTemplate() {
    return {"Status - MORVIK Veldoran", 276, 115, kDialogFont, kDialogFontSize, kStatusWindow,
            {
                {5004, ControlKind::defaultButton, "OK", 111, 94, 50, 14, ui::kTabStop},
                {5007, ControlKind::staticText, "Static", 51, 23, 218, 8},
                {5008, ControlKind::staticText, "Static", 51, 46, 218, 8},
                {5010, ControlKind::staticText, "Static", 51, 68, 218, 8},
                {5011, ControlKind::icon, "", 17, 15, 20, 20, ui::kCenterImage},
                {5012, ControlKind::icon, "", 17, 36, 20, 20},
                {5014, ControlKind::icon, "", 18, 59, 20, 20},
            }};
}

// The time-stamp controls start hidden; showTimeStampDetails reveals them.
DialogTemplate statusTemplate() {
    const bool hidden = true;
    return {"Status - MORVIK Veldoran", 279, 273, kDialogFont, kDialogFontSize, kStatusWindow,
            {
                {5004, ControlKind::defaultButton, "OK", 75, 252, 50, 14, ui::kTabStop},
                {5006, ControlKind::pushButton, "Show Certificate", 137, 252, 66, 14, ui::kTabStop},
                {5017, ControlKind::comboBox, "", 118, 7, 131, 84, ui::kDropDownList | ui::kVScroll | ui::kTabStop},
                {4022, ControlKind::staticText, "Select Signature for Details:", 24, 9, 88, 8},
                {5018, ControlKind::staticText, "Serial No.:", 22, 27, 34, 8},
                {5020, ControlKind::staticText, "Static", 59, 27, 213, 8},
                {5022, ControlKind::staticText, "Subject:", 22, 41, 27, 8},
                {5024, ControlKind::staticText, "Static", 59, 40, 213, 8},
                {5026, ControlKind::staticText, "Issuer:", 22, 54, 22, 8},
                {5027, ControlKind::staticText, "Static", 59, 54, 213, 8},
                {5011, ControlKind::icon, "", 19, 75, 20, 20},
                {5007, ControlKind::staticText, "Static", 53, 83, 218, 8},
                {5012, ControlKind::icon, "", 19, 95, 20, 20},
                {5008, ControlKind::staticText, "Static", 54, 103, 218, 8},
                {5014, ControlKind::icon, "", 19, 116, 20, 20},
                {5009, ControlKind::staticText, "Static", 53, 123, 218, 8},
                {5013, ControlKind::icon, "", 19, 137, 20, 20},
                {5010, ControlKind::staticText, "Static", 53, 142, 218, 8},
                {4029, ControlKind::staticText, "Timestamp Details:", 103, 163, 60, 8, 0, hidden},
                {4036, ControlKind::staticText, "Digest:", 22, 179, 23, 8, 0, hidden},
                {4037, ControlKind::staticText, "Static", 73, 179, 199, 8, 0, hidden},
                {4034, ControlKind::staticText, "Digest alg:", 22, 192, 34, 8, 0, hidden},
                {4035, ControlKind::staticText, "Static", 73, 192, 199, 8, 0, hidden},
                {4028, ControlKind::staticText, "Creation Time:", 22, 205, 46, 8, 0, hidden},
                {4027, ControlKind::staticText, "Static", 73, 205, 199, 8, 0, hidden},
                {4030, ControlKind::staticText, "Serial Number:", 22, 218, 47, 8, 0, hidden},
                {4031, ControlKind::staticText, "Static", 73, 218, 199, 8, 0, hidden},
                {4032, ControlKind::staticText, "Policy:", 22, 230, 22, 8, 0, hidden},
                {4039, ControlKind::staticText, "Static", 73, 230, 199, 8, 0, hidden},
            }};
}

// Icon and text control of each status line of the verification window.
struct LineControls {
    int icon, text;
    // A member pointer, so one loop can reach the matching StatusLine of any SignatureStatus.
    StatusLine SignatureStatus::*line;
};
// Each table row pairs an icon control with its text control. The order is the order of the lines
// on screen, not the order of the members.
constexpr LineControls kStatusLines[] = {
    {5011, 5007, &SignatureStatus::timeValidity},
    {5012, 5008, &SignatureStatus::chain},
    {5014, 5009, &SignatureStatus::signatureValidity},
    {5013, 5010, &SignatureStatus::revocation},
};

// Every control of the time-stamp block, labels and values alike, shown or hidden together.
constexpr int kTimeStampControls[] = {4029, 4028, 4027, 4030, 4031, 4032, 4039, 4034, 4037, 4036, 4035};

}  // namespace

CHMACDlg::CHMACDlg() : Dialog(hmacTemplate(), &resources()) {}

// The password is cleared from memory when the dialog goes, whatever way it ended.
CHMACDlg::~CHMACDlg() { morvik::base::secureClear(hmacPasswordText); }

bool CHMACDlg::OnInitDialog() {
    setCaption(dialogCaption(164, dialogFlags));
    Dialog::OnInitDialog();
    setFocus(5015);
    // False because focus was set to the password field here; true would let the system move focus
    // to the first control.
    return false;
}

void CHMACDlg::DoDataExchange(ui::DataExchange& dx) { dx.text(5015, hmacPasswordText); }

void CHMACDlg::OnOK() { Dialog::OnOK(); }

CStatusSigDlg::CStatusSigDlg() : Dialog(statusSigTemplate(), &resources()) {
    onCommand(5004, [this] { OnStatusOK(); });
}

void CStatusSigDlg::OnStatusOK() { EndDialog(ui::kIdOk); }

bool CStatusSigDlg::OnInitDialog() {
    setCaption(dialogCaption(165, dialogFlags));
    Dialog::OnInitDialog();
    // lines[0..2] belong to these controls in order: time validity, chain, revocation.
    const int icons[3] = {5011, 5012, 5014}, texts[3] = {5007, 5008, 5010};
    for (int i = 0; i < 3; ++i) {
        setStatusIcon(*this, icons[i], lines[i].icon);
        // Size 26 here, against 32 in the verification window.
        placeStatusIcon(*this, icons[i], texts[i], 26);
        setText(texts[i], lines[i].text);
    }
    return true;
}

CStatusDlg::CStatusDlg() : Dialog(statusTemplate(), &resources()) {
    onCommand(5004, [this] { OnStatusOK(); });
    onCommand(5006, [this] { OnShowCertificate(); });
    onSelectionChange(5017, [this] { OnSignatureChanged(); });
}

void CStatusDlg::OnStatusOK() { EndDialog(ui::kIdOk); }

void CStatusDlg::DoDataExchange(ui::DataExchange& dx) {
    dx.text(5027, issuerText_);
    dx.text(5020, serialText_);
    dx.text(5024, subjectText_);
    dx.comboIndex(5017, selectedSignature);
}

const SignatureStatus* CStatusDlg::selected() const {
    // The combo's selection may be none (-1) when it has no items.
    if (selectedSignature < 0 || selectedSignature >= kMaxSignatures) return nullptr;
    // selectedSignature can reach kMaxSignatures - 1 even when signatureCount is smaller; such
    // entries hold default texts.
    return &signatures[selectedSignature];
}

void CStatusDlg::showSignature(const SignatureStatus& s) {
    // Icons are set before the time-stamp block and texts after it, while the block resizes the
    // window and moves the buttons.
    for (const LineControls& l : kStatusLines) setStatusIcon(*this, l.icon, (s.*l.line).icon);
    showTimeStampDetails(s.isTimeStamp);
    for (const LineControls& l : kStatusLines) setText(l.text, (s.*l.line).text);
}

bool CStatusDlg::OnInitDialog() {
    // Signature 0 is shown first even when signatureCount is 0, and then it holds default values.
    const SignatureStatus& first = signatures[0];
    issuerText_ = first.issuer;
    serialText_ = first.serialNumber;
    subjectText_ = first.subject;
    setCaption(dialogCaption(165, dialogFlags));
    Dialog::OnInitDialog();
    for (const LineControls& l : kStatusLines) setText(l.text, (first.*l.line).text);
    // Captured before showTimeStampDetails resizes the window; every later size is computed from
    // this baseline.
    initialWindow_ = screenToClient(windowRect());
    showTimeStampDetails(first.isTimeStamp);
    for (const LineControls& l : kStatusLines) {
        setStatusIcon(*this, l.icon, (first.*l.line).icon);
        placeStatusIcon(*this, l.icon, l.text, 32);
    }
    // With one signature the combo is hidden and its label becomes a heading moved to x 170, y 15.
    if (signatureCount == 1) {
        Rect label = controlRect(4022);
        moveControl(4022, {170, 15, 170 + label.width(), 15 + label.height()});
        setText(4022, "Signer details:");
        showControl(5017, false);
    } else {
        // No more than kMaxSignatures entries, even if signatureCount is higher.
        int count = signatureCount < kMaxSignatures ? signatureCount : kMaxSignatures;
        for (int i = 1; i <= count; ++i)
            addComboItem(5017, std::to_string(i) + " - " + signatures[i - 1].listLabel);
        setComboSelection(5017, 0);
    }
    return true;
}

void CStatusDlg::showTimeStampDetails(bool show) {
    for (int id : kTimeStampControls) showControl(id, show);
    int height;
    if (show) {
        // No details are filled when no signature is selected; the controls are only shown.
        if (const SignatureStatus* s = selected()) {
            setText(4027, s->tsCreationTime);
            setText(4031, s->tsSerialNumber);
            setText(4039, s->tsPolicy);
            setText(4037, s->tsDigest);
            setText(4035, s->tsDigestAlg);
        }
        // With a window bottom of 400, the window becomes 420 high with the details shown or 310
        // without, and the buttons move to 350 or 240 (70 above the bottom).
        height = initialWindow_.bottom + 20;
    } else {
        height = initialWindow_.bottom - 90;
    }
    setWindowSize(initialWindow_.right, height);
    for (int id : {5004, 5006}) {
        Rect r = controlRect(id);
        moveControl(id, {r.left, height - 70, r.right, height - 70 + r.height()});
    }
}

void CStatusDlg::OnSignatureChanged() {
    // With fewer than two signatures the combo is hidden or empty.
    if (signatureCount < 2) return;
    // Reads the new combo index into selectedSignature before selected() uses it.
    UpdateData(true);
    const SignatureStatus* s = selected();
    if (!s) return;
    issuerText_ = s->issuer;
    serialText_ = s->serialNumber;
    subjectText_ = s->subject;
    showSignature(*s);
    // Writes the new issuer, serial and subject texts back into their controls.
    UpdateData(false);
}

void CStatusDlg::OnShowCertificate() {
    const SignatureStatus* s = selected();
    // Always exported under name part "0", so each viewing writes "tmp0.cer" again.
    if (s && !s->certificate.empty()) exportCertificateForViewing(s->certificate, "0");
}

}  // namespace veldoran
