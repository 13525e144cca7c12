// Real GTK windows on a private Xvfb server: what the live widgets show,
// with a screenshot of each window kept in <build>/artifacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include "Veldoran11.h"
#include "platform/ui/dialog.h"
#include "platform/crypt/store.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/dialogs/dialog_support.h"
#include "signer/dialogs/status_dialogs.h"
#include "tests/dialogs/live_window.h"
#include "tests/dialogs/test_certificates.h"
#include "tests/dialogs/xvfb_display.h"
#include "tests/support/test_home.h"

using namespace veldoran;

namespace {

// Outlives the GTK thread (a static made later, so destroyed earlier): the
// server goes only after GTK has stopped using it.
XvfbDisplay xvfb;

// The Xvfb server is started once for the whole suite. SetUp fails each test if the server did not
// start, and selects the GTK backend, which TearDown resets.
class RealWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() { started = xvfb.start(); }
    void SetUp() override {
        ASSERT_TRUE(started) << "Xvfb did not start (tools/setup.sh installs it)";
        morvik::ui::setBackend(morvik::ui::Backend::gtk);
    }
    void TearDown() override { morvik::ui::clearBackendSetting(); }
    static inline bool started = false;
};

// Uses ImageMagick's identify with %k, the number of distinct colours. More than 8 is taken to
// mean a window was drawn rather than a blank screen. An empty path means import failed in
// screenshot.
void expectScreenshot(const std::string& path) {
    ASSERT_FALSE(path.empty()) << "import failed";
    std::string colours;
    ASSERT_EQ(testsupport::runCommand("identify -format %k '" + path + "'", &colours), 0) << colours;
    EXPECT_GT(std::stoi(colours), 8) << "the screenshot looks empty: " << path;
}

// A signature with four status lines, each a text plus a code, and the issuer, serial text and
// subject shown for it, with the label used in the combo box.
SignatureStatus ordinarySignature() {
    SignatureStatus s;
    s.timeValidity = {"Certificate is time valid", 0};
    s.chain = {"Certificate chain is complete", 0};
    s.signatureValidity = {"Signature is valid", 0};
    s.revocation = {"Certificate revocation status could not be determined", 2};
    s.issuer = "Test CA";
    s.serialNumber = "01 02 03 ";
    s.subject = "Alice Example";
    s.listLabel = "Signature1";
    return s;
}

// Like ordinarySignature, but marked as a time stamp and carrying its digest, algorithm, creation
// time, serial and policy.
SignatureStatus timeStampSignature() {
    SignatureStatus s = ordinarySignature();
    s.signatureValidity = {"Signature is not valid", 1};
    s.subject = "Test TSA";
    s.listLabel = "TimeStampToken";
    s.isTimeStamp = true;
    s.tsDigest = "0a ff 10 ";
    s.tsDigestAlg = "http://www.w3.org/2000/09/xmldsig#sha1";
    s.tsCreationTime = "2007-03-05  10:20:30";
    s.tsSerialNumber = "4711";
    s.tsPolicy = "1.2.3.4";
    return s;
}

}  // namespace

// OT_CAPTION_SUFFIX adds "- MORVIK Veldoran" to the title, and combo items are numbered from 1
// before their labels. The timestamp block is absent until the second entry is chosen.
TEST_F(RealWindows, VerificationStatusWindowShowsSignaturesAndGrowsForATimeStamp) {
    CStatusDlg dlg;
    dlg.dialogFlags = OT_CAPTION_SUFFIX;
    dlg.signatureCount = 2;
    dlg.signatures[0] = ordinarySignature();
    dlg.signatures[1] = timeStampSignature();
    LiveWindow live;
    ASSERT_TRUE(live.open(dlg));

    WindowContents w = live.read();
    expectScreenshot(live.screenshot("status_window"));
    EXPECT_EQ(w.title, "Status- MORVIK Veldoran");
    EXPECT_EQ(w.clientWidth, 422 - 6);
    EXPECT_EQ(w.clientHeight, 357 - 25);
    for (const char* text : {"Select Signature for Details:", "Serial No.:", "Subject:", "Issuer:", "Alice Example",
                             "Test CA", "01 02 03 ", "Certificate is time valid", "Signature is valid",
                             "Certificate revocation status could not be determined"})
        EXPECT_TRUE(w.hasLabel(text)) << text;
    EXPECT_FALSE(w.hasLabel("Timestamp Details:"));
    EXPECT_EQ(w.buttons, (std::vector<std::string>{"OK", "Show Certificate"}));
    EXPECT_EQ(w.comboItems, (std::vector<std::string>{"1 - Signature1", "2 - TimeStampToken"}));
    EXPECT_EQ(w.icons, 4);

    // Choosing the time-stamp entry makes the client area 110 pixels taller. The new size is
    // allocated later, so the test polls for it before reading again.
    ASSERT_TRUE(live.chooseItem(1));
    ASSERT_TRUE(live.waitForClientHeight(357 - 25 + 110));
    w = live.read();
    expectScreenshot(live.screenshot("status_window_timestamp"));
    for (const char* text : {"Timestamp Details:", "Digest:", "0a ff 10 ", "Creation Time:", "2007-03-05  10:20:30",
                             "Serial Number:", "4711", "Policy:", "1.2.3.4", "Test TSA", "Signature is not valid"})
        EXPECT_TRUE(w.hasLabel(text)) << text;

    // OK ends the modal loop. finish joins the DoModal thread and returns its code.
    ASSERT_TRUE(live.click("OK"));
    EXPECT_EQ(live.finish(), morvik::ui::kIdOk);
}

// The entry takes UTF-8 text, and the dialog keeps the password in the ANSI code page. Only Enter
// returns it; Escape ends with kIdCancel and an empty password.
TEST_F(RealWindows, PasswordTypedIntoTheRealEntryIsReturnedOnlyOnEnter) {
    struct Case {
        unsigned key;
        int end;
        const char* password;  // in the ANSI code page: "\u017e" is 0x9E
    } cases[] = {{GDK_KEY_Return, morvik::ui::kIdOk, "secret \x9E"}, {GDK_KEY_Escape, morvik::ui::kIdCancel, ""}};
    // Each case builds a fresh dialog and LiveWindow, because finish has ended the previous one.
    for (const Case& c : cases) {
        CHMACDlg dlg;
        LiveWindow live;
        ASSERT_TRUE(live.open(dlg));
        WindowContents w = live.read();
        expectScreenshot(live.screenshot("hmac_window"));
        EXPECT_EQ(w.title, "HMAC");
        EXPECT_TRUE(w.hasLabel("Enter HMAC Password:"));
        EXPECT_EQ(w.buttons, (std::vector<std::string>{"OK", "Cancel"}));
        ASSERT_TRUE(live.typeInto(0, "secret \xC5\xBE"));
        ASSERT_TRUE(live.pressKey(c.key));
        EXPECT_EQ(live.finish(), c.end);
        EXPECT_EQ(dlg.hmacPasswordText, c.password);
    }
}

// The first column matches simpleDisplayName() and the second matches simpleDisplayName(true), row
// by row in store order.
TEST_F(RealWindows, ChooserListsTheStoresCertificatesAndReturnsTheSelectedRow) {
    addToStore("MY", {"\xC5\xBDiga \xC4\x8C" "ebulj", "Test CA", std::string("\x01\xab", 2), "20101231233000Z"});
    addToStore("MY", {"Alice Example", "Test CA", std::string("\x02", 1), "20300615120000Z"});
    addToStore("MY", {"Bob Example", "Other CA", std::string("\x03", 1), "20290101000000Z"});
    std::vector<morvik::crypt::Certificate> order = morvik::crypt::Store::open("MY").certificates();
    CChooseCertDlg dlg;
    LiveWindow live;
    ASSERT_TRUE(live.open(dlg));
    WindowContents w = live.read();
    expectScreenshot(live.screenshot("chooser_window"));
    EXPECT_EQ(w.title, "Select Certificate");
    EXPECT_TRUE(w.hasLabel("Choose certificate to sign with"));
    EXPECT_EQ(w.columns, (std::vector<std::string>{"Issued to", "Issued by", "Expiration Date", "Serial No"}));
    EXPECT_EQ(w.buttons, (std::vector<std::string>{"OK", "Cancel", "Show Certificate"}));
    ASSERT_EQ(w.rows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The live rows are UTF-8 again: the store's names survive the ANSI model.
        EXPECT_EQ(w.rows[i][0], order[i].simpleDisplayName());
        EXPECT_EQ(w.rows[i][1], order[i].simpleDisplayName(true));
    }
    // Serial 01 ab keeps its two bytes. Its first byte has the top bit clear, so no zero byte is
    // prepended, unlike ff 0a in chooser_test.
    std::vector<std::string> zigaRow = {"\xC5\xBDiga \xC4\x8C" "ebulj", "Test CA", "31.12.2010", "01 ab "};
    EXPECT_NE(std::find(w.rows.begin(), w.rows.end(), zigaRow), w.rows.end());

    // Selecting row 2 in the real tree view and clicking OK returns kChosen with that row's
    // certificate and thumbprint.
    ASSERT_TRUE(live.selectRows({2}));
    EXPECT_EQ(live.read().selectedRows, 1);
    ASSERT_TRUE(live.click("OK"));
    EXPECT_EQ(live.finish(), CChooseCertDlg::kChosen);
    ASSERT_EQ(dlg.selectedCount, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dlg.selectedThumbprints[0]), 20), order[2].sha1());
    EXPECT_TRUE(dlg.selectedCertificates[0] == order[2]);
}

TEST_F(RealWindows, ADialogOpenedFromAHandlerRunsOnTheUiThreadAndEnds) {
    // The inner dialog's DoModal runs inside the outer window's handler, on
    // the UI thread; a timer closes it once it is up (closed any earlier, it
    // would be opened afresh and never end).
    int innerEnd = -1;
    CHMACDlg inner;
    // The export hook acts as the button handler. Show Certificate calls it on the UI thread, and
    // it runs a nested modal dialog there.
    CertificateExport previous = setCertificateExport([&](const std::string&, const std::string&) {
        // The timer is armed before DoModal and fires inside the nested loop. G_SOURCE_REMOVE
        // makes it fire only once.
        g_timeout_add(300, [](gpointer data) -> gboolean {
            static_cast<CHMACDlg*>(data)->userClose();
            return G_SOURCE_REMOVE;
        }, &inner);
        innerEnd = inner.DoModal();
    });
    CStatusDlg outer;
    outer.signatureCount = 1;
    outer.signatures[0] = ordinarySignature();
    outer.signatures[0].certificate = "MIIB";
    LiveWindow live;
    ASSERT_TRUE(live.open(outer));
    ASSERT_TRUE(live.click("Show Certificate"));
    // This is checked right after click, so the handler, nested dialog included, must have
    // finished before click returns.
    EXPECT_EQ(innerEnd, morvik::ui::kIdCancel);
    EXPECT_EQ(live.read().title, "Status");  // the outer window still answers
    ASSERT_TRUE(live.click("OK"));
    EXPECT_EQ(live.finish(), morvik::ui::kIdOk);
    setCertificateExport(previous);
}
