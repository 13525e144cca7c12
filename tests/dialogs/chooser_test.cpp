// The certificate chooser and selectDefaultCert over real stores, driven
// through the scripted backend.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Veldoran11.h"
#include "platform/base/paths.h"
#include "platform/crypt/store.h"
#include "signer/dialogs/choose_cert_dialog.h"
#include "signer/dialogs/dialog_support.h"
#include "signer/engine/utilities.h"
#include "tests/dialogs/scripted_fixture.h"
#include "tests/dialogs/test_certificates.h"
#include "tests/support/test_home.h"

using namespace veldoran;
using morvik::ui::DialogDriver;
using morvik::ui::queueScript;

namespace {

// Control identifiers the scripted driver uses for the prompt text, the certificate list and the
// OK, Cancel and Show Certificate buttons.
enum { kPrompt = 5016, kList = 5003, kOk = 5004, kCancel = 5005, kShow = 5006 };

// Tests on this fixture queue a script with queueScript before opening a dialog. The script then
// inspects and operates that dialog while it is up.
class Chooser : public ScriptedDialogTest {};

// A two-byte serial whose second byte is n, so certificates made with different n below 256 get
// different serials. n is narrowed to char.
std::string serialOf(int n) { return std::string{'\x10', static_cast<char>(n)}; }

// Fills a store with n certificates "Cert <i>"; returns them in store order.
std::vector<morvik::crypt::Certificate> fill(const std::string& store, int n) {
    for (int i = 0; i < n; ++i) addToStore(store, {"Cert " + std::to_string(i), "Issuer", serialOf(i)});
    // Tests index this vector by list row, which relies on the chooser listing certificates in the
    // order Store::certificates returns them.
    return morvik::crypt::Store::open(store).certificates();
}

// Deletes the certificate's file, named by its hex thumbprint plus ".crt", so later lookups by
// thumbprint fail while rows already listed stay put. A failing remove fails the test but still
// returns the path.
std::string removeFromStore(const std::string& store, const morvik::crypt::Certificate& cert) {
    std::string path = morvik::crypt::Store::directoryOf(store) + "/" + cert.thumbprintHex() + ".crt";
    EXPECT_EQ(std::remove(path.c_str()), 0) << path;
    return path;
}

// Wraps a 20-byte thumbprint buffer as a string so it compares with Certificate::sha1(). The
// buffer must hold at least 20 bytes.
std::string hashOf(const unsigned char* bytes) { return std::string(reinterpret_cast<const char*>(bytes), 20); }

}  // namespace

// Each store holds one certificate named after that store, so the listed row shows which store a
// mode opened. For example, 2 lists AddressBook with multiple selection, 0x102 keeps the encrypt
// prompt but lists MY, and 0x800001 and 0x800002 add the caption suffix.
TEST_F(Chooser, ModeChoosesPromptStoreSelectionAndCaption) {
    addToStore("MY", {"In MY"});
    addToStore("AddressBook", {"In AddressBook"});
    struct Case {
        int32_t mode;
        const char* prompt;
        const char* listed;
        bool single;
        const char* caption;
    } cases[] = {
        {1, "Choose certificate to sign with", "In MY", true, "Select Certificate"},
        {0, "Choose certificate to sign with", "In MY", true, "Select Certificate"},
        {2, "Choose certificate(s) to encrypt with", "In AddressBook", false, "Select Certificate"},
        {0x102, "Choose certificate(s) to encrypt with", "In MY", false, "Select Certificate"},
        {0x800002, "Choose certificate(s) to encrypt with", "In AddressBook", false, "Select Certificate- MORVIK Veldoran"},
        {6, "Choose certificate(s) to encrypt with", "In AddressBook", false, "Select Certificate"},
        {4, "Choose certificate to decrypt with", "In MY", true, "Select Certificate"},
        {0x104, "Choose certificate to decrypt with", "In MY", true, "Select Certificate"},
        {8, "Choose certificate to use for SSL", "In MY", true, "Select Certificate"},
        {0x800001, "Choose certificate to sign with", "In MY", true, "Select Certificate- MORVIK Veldoran"},
    };
    for (const Case& c : cases) {
        CChooseCertDlg dlg;
        dlg.selectionMode = c.mode;
        // The script runs while the dialog is up. It also checks the four fixed column titles and
        // widths, and that focus starts on the list.
        queueScript([&](DialogDriver& d) {
            EXPECT_EQ(d.text(kPrompt), c.prompt);
            EXPECT_EQ(d.caption(), c.caption);
            EXPECT_EQ(d.singleSelection(kList), c.single);
            ASSERT_EQ(d.listRows(kList).size(), 1u);
            EXPECT_EQ(d.listRows(kList)[0][0], c.listed);
            std::vector<morvik::ui::ListColumn> columns = d.listColumns(kList);
            ASSERT_EQ(columns.size(), 4u);
            const char* titles[] = {"Issued to", "Issued by", "Expiration Date", "Serial No"};
            const int widths[] = {100, 100, 100, 80};
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(columns[i].title, titles[i]);
                EXPECT_EQ(columns[i].width, widths[i]);
            }
            EXPECT_EQ(d.focus(), kList);
        });
        // The script presses no button, so DoModal must not report kChosen. The mode is streamed
        // to identify the failing case.
        EXPECT_NE(dlg.DoModal(), CChooseCertDlg::kChosen) << c.mode;
    }
}

TEST_F(Chooser, RowsShowNamesExpiryInUtcAndSerialText) {
    // Far east of UTC: a local-time conversion would move these to the next day.
    const char* oldTz = std::getenv("TZ");
    std::string savedTz = oldTz ? oldTz : "";
    // Worked case: the first certificate expires at 23:30 UTC on 31.12.2010. At UTC+14 that is
    // 13:30 on 1.1.2011, so an expected 31.12.2010 shows the date is taken in UTC.
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    // Each serial byte becomes three characters ("7f "). So 66 bytes make 198 characters and are
    // kept in rowSerials, while 67 bytes make 201 and leave that slot empty, although the list row
    // still shows them.
    std::string longSerial(67, '\x7f'), longestKept(66, '\x7f');
    addToStore("MY", {"\xC5\xBDiga \xC4\x8C" "ebulj", "Root CA", std::string("\xff\x0a", 2), "20101231233000Z"});
    addToStore("MY", {"Long serial", "Root CA", longSerial, "20050305000000Z"});
    addToStore("MY", {"Kept serial", "Root CA", longestKept, "20500101000000Z"});
    std::vector<morvik::crypt::Certificate> order = morvik::crypt::Store::open("MY").certificates();
    CChooseCertDlg dlg;
    queueScript([&](DialogDriver& d) {
        auto rows = d.listRows(kList);
        ASSERT_EQ(rows.size(), 3u);
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::string& subject = rows[i][0];
            SCOPED_TRACE(subject);
            EXPECT_EQ(rows[i][1], "Root CA");
            // The row arrays hold the same data as the visible rows, indexed by row in store
            // order.
            EXPECT_EQ(hashOf(dlg.rowThumbprints[i]), order[i].sha1());
            EXPECT_EQ(std::string(dlg.rowSubjects[i]), subject);
            EXPECT_EQ(std::string(dlg.rowIssuers[i]), "Root CA");
            if (subject == "\x8Eiga \xC8" "ebulj") {  // Windows-1250
                EXPECT_EQ(rows[i][2], "31.12.2010");
                // A positive serial keeps the zero byte of its encoding.
                EXPECT_EQ(rows[i][3], "00 ff 0a ");
                EXPECT_EQ(std::string(dlg.rowSerials[i]), "00 ff 0a ");
            } else if (subject == "Long serial") {
                // Dates are written as day.month.year without leading zeros.
                EXPECT_EQ(rows[i][2], "5.3.2005");
                EXPECT_EQ(rows[i][3], hexByteText(longSerial));
                EXPECT_EQ(std::string(dlg.rowSerials[i]), "");  // 201 characters do not fit the slot
            } else {
                EXPECT_EQ(subject, "Kept serial");
                EXPECT_EQ(rows[i][2], "1.1.2050");
                EXPECT_EQ(std::string(dlg.rowSerials[i]), hexByteText(longestKept));
            }
        }
    });
    // An ASSERT failing inside the script only leaves the lambda, so DoModal returns and TZ is
    // still restored below.
    dlg.DoModal();
    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Sixty certificates are stored, but the list stops at 50, taking the first 50 in store order.
// rowCount and the last row slot, index 49, match that cut.
TEST_F(Chooser, SixtyCertificatesListFiftyRowsInStoreOrder) {
    std::vector<morvik::crypt::Certificate> order = fill("MY", 60);
    CChooseCertDlg dlg;
    queueScript([&](DialogDriver& d) {
        auto rows = d.listRows(kList);
        ASSERT_EQ(rows.size(), 50u);
        for (int i = 0; i < 50; ++i) EXPECT_EQ(rows[i][0], order[i].simpleDisplayName()) << i;
    });
    dlg.DoModal();
    EXPECT_EQ(dlg.rowCount, 50);
    EXPECT_EQ(hashOf(dlg.rowThumbprints[49]), order[49].sha1());
}

// The twelve selected rows are taken in list order, so row 13, picked first, sorts last. They are
// then cut to ten, which drops rows 11 and 13. Row 1 is never selected.
TEST_F(Chooser, TwelveSelectedRowsReturnTheFirstTenInListOrder) {
    std::vector<morvik::crypt::Certificate> order = fill("AddressBook", 14);
    CChooseCertDlg dlg;
    dlg.selectionMode = 2 | OT_CAPTION_SUFFIX;
    std::vector<int> chosen = {13, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    queueScript([&](DialogDriver& d) {
        ASSERT_EQ(d.listRows(kList).size(), 14u);
        // Row 3's certificate is removed after listing but before OK. Its text and thumbprint
        // still come back from the row data, but its selectedCertificates entry is empty.
        removeFromStore("AddressBook", order[3]);
        ASSERT_TRUE(d.selectRows(kList, chosen));
        d.press(kOk);
    });
    ASSERT_EQ(dlg.DoModal(), CChooseCertDlg::kChosen);
    ASSERT_EQ(dlg.selectedCount, 10);
    const int expected[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (int k = 0; k < 10; ++k) {
        const morvik::crypt::Certificate& cert = order[expected[k]];
        EXPECT_EQ(hashOf(dlg.selectedThumbprints[k]), cert.sha1()) << k;
        EXPECT_EQ(std::string(dlg.selectedSubjects[k]), cert.simpleDisplayName()) << k;
        EXPECT_EQ(std::string(dlg.selectedSerials[k]), hexByteText(cert.serialBytes())) << k;
        EXPECT_EQ(std::string(dlg.selectedIssuers[k]), "Issuer");
        if (expected[k] == 3)
            EXPECT_FALSE(dlg.selectedCertificates[k]) << "removed from the store before OK";
        else
            EXPECT_TRUE(dlg.selectedCertificates[k] == cert) << k;
    }
}

TEST_F(Chooser, SelectDefaultCertReturnsTheChoiceOrWhyThereIsNone) {
    std::vector<morvik::crypt::Certificate> order = fill("MY", 3);
    queueScript([](DialogDriver& d) {
        // Mode 1 uses single selection, so selecting two rows is refused. Selecting one row and
        // pressing Enter chooses it, and error is then 1 with one info record.
        EXPECT_FALSE(d.selectRows(kList, {0, 1}));  // mode 1: single selection
        d.selectRows(kList, {1});
        d.pressEnter();
    });
    CertSelectionRecord chosen = veldoran::selectDefaultCert(1);
    EXPECT_EQ(chosen.error, 1);
    ASSERT_EQ(chosen.infoCount, 1);
    EXPECT_EQ(hashOf(chosen.certInfo[0].certHash), order[1].sha1());
    EXPECT_STREQ(chosen.certInfo[0].subject, order[1].simpleDisplayName().c_str());
    EXPECT_STREQ(chosen.certInfo[0].issuer, "Issuer");
    EXPECT_STREQ(chosen.certInfo[0].serialNumber, hexByteText(order[1].serialBytes()).c_str());
    EXPECT_EQ(chosen.certInfo[0].error, 0);
    // A chosen certificate gets error 0 and an empty status in its own info record.
    EXPECT_STREQ(chosen.certInfo[0].status, "");

    struct Case {
        morvik::ui::Script script;
        int16_t error;
    } cases[] = {
        {[](DialogDriver& d) { d.press(kCancel); }, -3},
        {[](DialogDriver& d) { d.close(); }, -3},
        {[](DialogDriver& d) {
             d.press(kOk);  // nothing selected: stays open
             EXPECT_FALSE(d.ended());
             d.press(kCancel);
         },
         -3},
    };
    // Each way out without a choice must give error -3 and no info records.
    for (const Case& c : cases) {
        queueScript(c.script);
        CertSelectionRecord none = veldoran::selectDefaultCert(0x800001);
        EXPECT_EQ(none.error, c.error);
        EXPECT_EQ(none.infoCount, 0);
        // The byte comparison needs the whole record, padding included, to be zero apart from
        // error. So nothing half-filled or left over from the earlier call may remain.
        CertSelectionRecord zero;
        std::memset(&zero, 0, sizeof zero);
        zero.error = c.error;
        EXPECT_EQ(std::memcmp(&none, &zero, sizeof zero), 0);
    }
    // The C export runs the same operation.
    queueScript([](DialogDriver& d) { d.press(kCancel); });
    EXPECT_EQ(::selectDefaultCert(1).error, -3);
}

// With an empty store, Enter and Show Certificate do nothing and leave the dialog open. Cancel
// ends it with code 0, which selectDefaultCert reports as -3.
TEST_F(Chooser, EmptyStoreListsNothingAndOkDoesNothing) {
    queueScript([](DialogDriver& d) {
        EXPECT_TRUE(d.listRows(kList).empty());
        d.pressEnter();
        EXPECT_FALSE(d.ended());
        d.press(kShow);
        d.press(kCancel);
        EXPECT_EQ(d.endCode(), 0);
    });
    EXPECT_EQ(veldoran::selectDefaultCert(2).error, -3);
}

// A plain file at userRoot()/stores keeps the store from opening. The list is empty and focus is
// on no control (0). The failure shows as chooserResult -42, not in the DoModal code, and as error
// -42 from selectDefaultCert even after Cancel.
TEST_F(Chooser, UnopenableStoreGivesMinus42) {
    // A file where the stores' directory should be.
    testsupport::writeFile(morvik::base::userRoot() + "/stores", "not a directory");
    CChooseCertDlg dlg;
    queueScript([](DialogDriver& d) {
        EXPECT_TRUE(d.listRows(kList).empty());
        EXPECT_EQ(d.focus(), 0);
        d.press(kCancel);
    });
    EXPECT_EQ(dlg.DoModal(), 0);
    EXPECT_EQ(dlg.chooserResult, -42);
    queueScript([](DialogDriver& d) { d.press(kCancel); });
    CertSelectionRecord r = veldoran::selectDefaultCert(1);
    EXPECT_EQ(r.error, -42);
    EXPECT_EQ(r.infoCount, 0);
}

// The store directory is swapped for a file after the rows are listed, so the lookup at OK fails.
// The dialog stays open, and -42 is still reported once the user cancels.
TEST_F(Chooser, StoreLostAfterListingGivesMinus42AndTheDialogStaysOpen) {
    fill("MY", 2);
    std::string stores = morvik::base::userRoot() + "/stores";
    queueScript([&](DialogDriver& d) {
        d.selectRows(kList, {0});
        ASSERT_EQ(testsupport::runCommand("rm -rf '" + stores + "' && touch '" + stores + "'"), 0);
        d.press(kOk);
        EXPECT_FALSE(d.ended());
        d.press(kCancel);
    });
    CertSelectionRecord r = veldoran::selectDefaultCert(1);
    EXPECT_EQ(r.error, -42);
}

// With requirePrivateKey, only "With key" is listed. "Without key" has no key, and "Readable key"
// is dropped once its key file gets mode 0644. selectDefaultCert lists all three.
TEST_F(Chooser, PrivateKeyFilterListsOnlyCertificatesWithAUsableKey) {
    addToStore("MY", {"With key"}, true);
    addToStore("MY", {"Without key"});
    // The returned certificate is kept so its key file can be found by thumbprint.
    morvik::crypt::Certificate unprotected = addToStore("MY", {"Readable key"}, true);
    std::string keyFile = morvik::crypt::Store::directoryOf("MY") + "/" + unprotected.thumbprintHex() + ".key";
    ASSERT_EQ(testsupport::runCommand("chmod 0644 '" + keyFile + "'"), 0);
    CChooseCertDlg dlg;
    dlg.requirePrivateKey = true;
    queueScript([](DialogDriver& d) {
        auto rows = d.listRows(kList);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], "With key");
    });
    dlg.DoModal();
    // selectDefaultCert never filters.
    queueScript([](DialogDriver& d) { EXPECT_EQ(d.listRows(kList).size(), 3u); });
    veldoran::selectDefaultCert(1);
}

// Show Certificate passes each selected row's certificate to the export hook as base64 DER, named
// by the row index. The clicks give: nothing selected exports nothing; rows 3 and 5 export "3" and
// "5"; then rows 0 to 2 export only "0", because row 1's failed lookup stops that click. That
// makes three exports in all.
TEST_F(Chooser, ShowCertificateExportsEachSelectedRowUnderItsIndex) {
    std::vector<morvik::crypt::Certificate> order = fill("AddressBook", 7);
    std::vector<std::pair<std::string, std::string>> exported;
    // The hook is swapped in for this test, and the previous one is put back after the dialog
    // ends.
    CertificateExport previous = setCertificateExport(
        [&](const std::string& b64, const std::string& name) { exported.emplace_back(b64, name); });
    queueScript([&](DialogDriver& d) {
        d.press(kShow);  // nothing selected
        d.selectRows(kList, {3, 5});
        d.press(kShow);
        EXPECT_FALSE(d.ended());
        // A lookup that fails ends that click's exports.
        removeFromStore("AddressBook", order[1]);
        d.selectRows(kList, {0, 1, 2});
        d.press(kShow);
        d.press(kCancel);
    });
    veldoran::selectDefaultCert(2);
    setCertificateExport(previous);
    ASSERT_EQ(exported.size(), 3u);
    EXPECT_EQ(exported[0].second, "3");
    EXPECT_EQ(bytesFromBase64(exported[0].first), order[3].der());
    EXPECT_NE(exported[0].first.find('\n'), std::string::npos) << "lines of 76 characters";
    EXPECT_EQ(exported[1].second, "5");
    EXPECT_EQ(bytesFromBase64(exported[1].first), order[5].der());
    EXPECT_EQ(exported[2].second, "0");
}

// No fixture here. The GTK backend is chosen and both display variables are removed, so no window
// can open, and selectDefaultCert reports -3 with no info. The backend setting is cleared right
// after the call so later tests get the default again.
TEST(ChooserWithoutDisplay, EndsAsCancelled) {
    morvik::ui::setBackend(morvik::ui::Backend::gtk);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    addToStore("MY", {"Alice Example"});
    CertSelectionRecord r = veldoran::selectDefaultCert(1);
    morvik::ui::clearBackendSetting();
    EXPECT_EQ(r.error, -3);
    EXPECT_EQ(r.infoCount, 0);
}
