// The password prompt and the status windows, driven through the scripted backend.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "Veldoran11.h"
#include "signer/dialogs/dialog_support.h"
#include "signer/dialogs/status_dialogs.h"
#include "tests/dialogs/scripted_fixture.h"

using namespace veldoran;
using morvik::ui::DialogDriver;
using morvik::ui::queueScript;
using morvik::ui::Rect;

namespace {

// The base fixture switches to the scripted backend and fails the test on tear-down if any queued
// script was left unused, so each script queued here must be consumed by a dialog that runs.
class StatusDialogs : public ScriptedDialogTest {};

// The queued script runs while the dialog is open and copies its caption into the local through
// the reference capture; the caption is returned once DoModal comes back.
std::string captionOf(morvik::ui::Dialog& dlg) {
    std::string caption;
    queueScript([&](DialogDriver& d) { caption = d.caption(); });
    dlg.DoModal();
    return caption;
}

// Builds signature n with texts that carry n, so tests can tell signatures apart. Icon states are
// fixed at 0, 1 and 2 for time, chain and revocation, while signature validity takes n % 3, e.g. n
// = 2 gives 2. The serial keeps a trailing space, e.g. "02 ", which expectShows compares as is.
// Time-stamp fields are filled only when timeStamp is true.
SignatureStatus signature(int n, bool timeStamp = false) {
    SignatureStatus s;
    std::string k = std::to_string(n);
    s.timeValidity = {"time " + k, 0};
    s.chain = {"chain " + k, 1};
    s.signatureValidity = {"valid " + k, n % 3};
    s.revocation = {"revoked " + k, 2};
    s.issuer = "Issuer " + k;
    s.serialNumber = "0" + k + " ";
    s.subject = "Subject " + k;
    s.listLabel = "sig" + k;
    s.isTimeStamp = timeStamp;
    if (timeStamp) {
        s.tsDigest = "digest " + k;
        s.tsDigestAlg = "alg " + k;
        s.tsCreationTime = "2007-03-05  10:20:30";
        s.tsSerialNumber = "ts serial " + k;
        s.tsPolicy = "policy " + k;
    }
    return s;
}

// The controls of the time-stamp section: the tests expect every one hidden unless the chosen
// signature is a time stamp.
const int kTimeStampControls[] = {4029, 4028, 4027, 4030, 4031, 4032, 4039, 4034, 4037, 4036, 4035};

// The signature texts shown in the signer and status lines.
void expectShows(const DialogDriver& d, const SignatureStatus& s) {
    EXPECT_EQ(d.text(5027), s.issuer);
    EXPECT_EQ(d.text(5020), s.serialNumber);
    EXPECT_EQ(d.text(5024), s.subject);
    EXPECT_EQ(d.text(5007), s.timeValidity.text);
    EXPECT_EQ(d.text(5008), s.chain.text);
    EXPECT_EQ(d.text(5009), s.signatureValidity.text);
    EXPECT_EQ(d.text(5010), s.revocation.text);
    // Maps a stored icon state to the resource the driver reports: 0 tick, 1 cross, 2 question;
    // signature() only produces these three states.
    const int tick = 5021, cross = 5019, question = 5023;
    const int byState[] = {tick, cross, question};
    EXPECT_EQ(d.icon(5011), byState[s.timeValidity.icon]);
    EXPECT_EQ(d.icon(5012), byState[s.chain.icon]);
    // The icon controls do not follow the text order: 5014 carries signature validity and 5013
    // revocation.
    EXPECT_EQ(d.icon(5014), byState[s.signatureValidity.icon]);
    EXPECT_EQ(d.icon(5013), byState[s.revocation.icon]);
}

}  // namespace

TEST_F(StatusDialogs, CaptionsComeFromTheStringTableWithTheSuffixAppendedDirectly) {
    struct Case {
        std::function<std::unique_ptr<morvik::ui::Dialog>(int32_t)> make;
        const char* plain;
    } cases[] = {
        {[](int32_t f) { auto d = std::make_unique<CHMACDlg>(); d->dialogFlags = f; return d; }, "HMAC"},
        {[](int32_t f) { auto d = std::make_unique<CStatusSigDlg>(); d->dialogFlags = f; return d; }, "Status"},
        {[](int32_t f) { auto d = std::make_unique<CStatusDlg>(); d->dialogFlags = f; d->signatureCount = 1; return d; },
         "Status"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(captionOf(*c.make(0)), c.plain);
        // The suffix is appended with no space, e.g. "HMAC" becomes "HMAC- MORVIK Veldoran".
        EXPECT_EQ(captionOf(*c.make(OT_CAPTION_SUFFIX)), std::string(c.plain) + "- MORVIK Veldoran");
        // Only that bit counts.
        EXPECT_EQ(captionOf(*c.make(OT_SHOW_STATUS | OT_CHECK_REVOCATION)), c.plain);
    }
}

TEST_F(StatusDialogs, PasswordIsReturnedOnlyWhenConfirmed) {
    struct Case {
        std::function<void(DialogDriver&)> finish;
        const char* expected;
    } cases[] = {
        {[](DialogDriver& d) { d.press(morvik::ui::kIdOk); }, "pa55 word"},
        {[](DialogDriver& d) { d.pressEnter(); }, "pa55 word"},
        {[](DialogDriver& d) { d.press(morvik::ui::kIdCancel); }, ""},
        {[](DialogDriver& d) { d.close(); }, ""},
    };
    for (const Case& c : cases) {
        CHMACDlg dlg;
        queueScript([&](DialogDriver& d) {
            EXPECT_EQ(d.focus(), 5015);
            EXPECT_TRUE(d.type(5015, "pa55 word"));
            c.finish(d);
        });
        dlg.DoModal();
        // OK and Enter copy the typed text out; Cancel and closing the window leave
        // hmacPasswordText empty.
        EXPECT_EQ(dlg.hmacPasswordText, c.expected);
        EXPECT_EQ(dlg.text(5015), "");  // nothing left in the closed window's model
    }
}

TEST_F(StatusDialogs, SigningStatusShowsThreeLinesWithPlacedIcons) {
    CStatusSigDlg dlg;
    dlg.lines[0] = {"Certificate is time valid", 0};
    dlg.lines[1] = {"Certificate chain is not complete", 1};
    // State 7 is neither tick nor cross; the script below expects the question icon 5023 for it.
    dlg.lines[2] = {"Certificate revocation status could not be determined", 7};
    int end = 0;
    queueScript([&](DialogDriver& d) {
        // Each entry pairs an icon control with its text control and the icon resource expected;
        // the third line uses text 5010 with icon 5014.
        struct Line {
            int icon, text, shown;
            const char* words;
        } lines[] = {{5011, 5007, 5021, "Certificate is time valid"},
                     {5012, 5008, 5019, "Certificate chain is not complete"},
                     {5014, 5010, 5023, "Certificate revocation status could not be determined"}};
        for (const Line& l : lines) {
            EXPECT_EQ(d.text(l.text), l.words);
            EXPECT_EQ(d.icon(l.icon), l.shown);
            // Each icon is a 26-pixel square at x 30 whose top is 10 pixels above its text's top:
            // a text at top 100 gives {30, 90, 56, 116}.
            int top = d.rect(l.text).top - 10;
            EXPECT_EQ(d.rect(l.icon), (Rect{30, top, 56, top + 26}));
        }
        d.pressEnter();
        // The end code is read inside the script, after Enter has ended the dialog with OK.
        end = d.endCode();
    });
    dlg.DoModal();
    EXPECT_EQ(end, morvik::ui::kIdOk);
}

TEST_F(StatusDialogs, OneSignatureShowsSignerDetailsAndNoCombo) {
    CStatusDlg dlg;
    dlg.signatureCount = 1;
    dlg.signatures[0] = signature(1);
    queueScript([&](DialogDriver& d) {
        EXPECT_EQ(d.text(4022), "Signer details:");
        Rect label = d.rect(4022);
        EXPECT_EQ(label.left, 170);
        EXPECT_EQ(label.top, 15);
        // At 1.5 pixels per horizontal dialog unit.
        EXPECT_EQ(label.width(), 132);  // 88 dialog units, kept
        // With one signature the combo stays hidden and empty, and selecting in it fails.
        EXPECT_FALSE(d.visible(5017));
        EXPECT_TRUE(d.comboItems(5017).empty());
        expectShows(d, dlg.signatures[0]);
        // Here the icons are 32-pixel squares 10 above their text, unlike the 26-pixel placement
        // of the signing status.
        for (int icon : {5011, 5012, 5014, 5013}) EXPECT_EQ(d.rect(icon).width(), 32);
        EXPECT_EQ(d.rect(5011), (Rect{30, d.rect(5007).top - 10, 62, d.rect(5007).top + 22}));
        for (int id : kTimeStampControls) EXPECT_FALSE(d.visible(id)) << id;
        EXPECT_FALSE(d.selectItem(5017, 0));
    });
    dlg.DoModal();
}

TEST_F(StatusDialogs, TwelveSignaturesAreListedInOrderAndChoosingOneShowsIt) {
    CStatusDlg dlg;
    dlg.signatureCount = 12;
    for (int i = 0; i < 12; ++i) dlg.signatures[i] = signature(i + 1);
    queueScript([&](DialogDriver& d) {
        std::vector<std::string> items = d.comboItems(5017);
        ASSERT_EQ(items.size(), 12u);
        // Items are numbered from 1 and end with the list label: index 9 reads "10 - sig10".
        for (int i = 0; i < 12; ++i) EXPECT_EQ(items[i], std::to_string(i + 1) + " - sig" + std::to_string(i + 1));
        EXPECT_EQ(d.comboSelection(5017), 0);
        EXPECT_EQ(d.text(4022), "Select Signature for Details:");
        expectShows(d, dlg.signatures[0]);
        // Choosing index 9 must redraw every text and icon for that signature, and the choice is
        // still in selectedSignature after the dialog closes.
        ASSERT_TRUE(d.selectItem(5017, 9));
        expectShows(d, dlg.signatures[9]);
        EXPECT_EQ(d.comboSelection(5017), 9);
    });
    dlg.DoModal();
    EXPECT_EQ(dlg.selectedSignature, 9);
}

TEST_F(StatusDialogs, TimeStampSignatureShowsItsDetailsInATallerWindow) {
    CStatusDlg dlg;
    dlg.signatureCount = 2;
    dlg.signatures[0] = signature(1);
    dlg.signatures[1] = signature(2, true);
    queueScript([&](DialogDriver& d) {
        // The template's 279x273 units are 419x444 client pixels; the frame
        // adds 3 on each side and the caption 19.
        Rect ordinary = d.windowRect();
        // Without a time stamp the window is 90 pixels shorter than the template height, 357 in
        // all, and OK (5004) and the certificate button (5006) sit 70 above that, at 287.
        EXPECT_EQ(ordinary.width(), 422);
        EXPECT_EQ(ordinary.height(), 447 - 90);
        Rect ok = d.rect(5004), show = d.rect(5006);
        EXPECT_EQ(ok.top, 357 - 70);
        EXPECT_EQ(show.top, 357 - 70);

        // Index 1 is the time stamp: its controls appear, the window grows 110 pixels downward
        // with its top-left corner fixed, and both buttons move down the same 110 with their left
        // edge and height unchanged.
        ASSERT_TRUE(d.selectItem(5017, 1));
        for (int id : kTimeStampControls) EXPECT_TRUE(d.visible(id)) << id;
        EXPECT_EQ(d.text(4037), "digest 2");
        EXPECT_EQ(d.text(4035), "alg 2");
        EXPECT_EQ(d.text(4027), "2007-03-05  10:20:30");
        EXPECT_EQ(d.text(4031), "ts serial 2");
        EXPECT_EQ(d.text(4039), "policy 2");
        Rect tall = d.windowRect();
        EXPECT_EQ(tall.height(), ordinary.height() + 110);
        EXPECT_EQ(tall.left, ordinary.left);
        EXPECT_EQ(tall.top, ordinary.top);
        EXPECT_EQ(d.rect(5004).top, ok.top + 110);
        EXPECT_EQ(d.rect(5006).top, show.top + 110);
        EXPECT_EQ(d.rect(5004).left, ok.left);
        EXPECT_EQ(d.rect(5006).height(), show.height());

        // Going back to an ordinary signature must hide the section and restore the exact earlier
        // window and button rectangles.
        ASSERT_TRUE(d.selectItem(5017, 0));
        for (int id : kTimeStampControls) EXPECT_FALSE(d.visible(id)) << id;
        EXPECT_EQ(d.windowRect(), ordinary);
        EXPECT_EQ(d.rect(5004), ok);
    });
    dlg.DoModal();
}

TEST_F(StatusDialogs, ShowCertificateExportsTheSelectedSignersCertificateAsTmp0) {
    std::vector<std::pair<std::string, std::string>> exported;
    // Replaces the export hook with one that records each call; the previous hook is kept for
    // restoring at the end.
    CertificateExport previous = setCertificateExport(
        [&](const std::string& b64, const std::string& name) { exported.emplace_back(b64, name); });
    CStatusDlg dlg;
    dlg.signatureCount = 3;
    dlg.signatures[0] = signature(1);
    dlg.signatures[1] = signature(2);
    dlg.signatures[1].certificate = "MIIB";
    queueScript([&](DialogDriver& d) {
        d.press(5006);  // signature 1 has no certificate
        // After choosing index 1 the press exports its certificate: exactly one call, with the
        // base64 text and the name "0", is expected below.
        d.selectItem(5017, 1);
        d.press(5006);
        // The certificate button leaves the dialog open; 5004 then ends it.
        EXPECT_FALSE(d.ended());
        d.press(5004);
    });
    dlg.DoModal();
    EXPECT_EQ(exported, (std::vector<std::pair<std::string, std::string>>{{"MIIB", "0"}}));

    // An export that fails is reported; the window stays open.
    setCertificateExport([](const std::string&, const std::string&) { throw std::runtime_error("disk full"); });
    CStatusDlg failing;
    failing.signatureCount = 1;
    failing.signatures[0].certificate = "MIIB";
    queueScript([&](DialogDriver& d) {
        d.press(5006);
        // The exception's text is reported through the driver and the dialog is not ended.
        EXPECT_EQ(d.lastError(), "disk full");
        EXPECT_FALSE(d.ended());
    });
    failing.DoModal();
    // Only EXPECT checks precede this, so it runs even when one fails and later tests get the
    // earlier hook back.
    setCertificateExport(previous);
}
