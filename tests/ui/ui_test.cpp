// The dialog model and the scripted backend, on a small dialog of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/base/resources.h"
#include "platform/ui/dialog.h"
#include "platform/ui/scripted.h"

using namespace morvik::ui;

namespace {

// A two-by-two icon in text form, one line per pixel row and one character per pixel. decodeIcon
// maps '.' to 0 and '#' to 0x000000ff.
const char kDot[] =
    "..\n"
    ".#\n";

const morvik::base::ResourceModule& testResources() {
    // Registers kDot as ICON resource 7, with the length excluding the terminating NUL, so setIcon
    // with 7 succeeds and with 8 fails.
    static const morvik::base::Resource kIcons[] = {{"ICON", 7, kDot, sizeof kDot - 1}};
    static const morvik::base::ResourceModule module({kIcons});
    return module;
}

// The test's own control ids; kIdOk and kIdCancel come from the library and serve as the OK and
// Cancel buttons.
enum { kName = 10, kSecret = 11, kList = 12, kCombo = 13, kApply = 14, kHidden = 15, kLabel = 16, kIcon = 17 };

DialogTemplate testTemplate() {
    // Caption, size in dialog units, font, style, then each control's id, kind, text, x, y, width,
    // height and style. The trailing true on the Hidden button leaves it invisible and unpressable
    // to scripts.
    return {"Template caption", 200, 100, "MS Sans Serif", 8, kPopup | kCaption | kModalFrame,
            {
                {kLabel, ControlKind::staticText, "Label", 7, 7, 163, 8, kLeft},
                {kName, ControlKind::edit, "", 7, 18, 100, 14, kBorder | kTabStop},
                {kSecret, ControlKind::edit, "", 7, 34, 100, 14, kPassword | kBorder | kTabStop},
                {kList, ControlKind::listView, "", 7, 50, 150, 30, kReportView | kSingleSelection | kTabStop},
                {kCombo, ControlKind::comboBox, "", 110, 7, 80, 60, kDropDownList | kTabStop},
                {kIcon, ControlKind::icon, "", 170, 20, 20, 20},
                {kIdOk, ControlKind::defaultButton, "OK", 20, 82, 50, 14, kTabStop},
                {kIdCancel, ControlKind::pushButton, "Cancel", 80, 82, 50, 14, kTabStop},
                {kApply, ControlKind::pushButton, "Apply", 140, 82, 50, 14, kTabStop},
                {kHidden, ControlKind::pushButton, "Hidden", 140, 60, 50, 14, kTabStop, true},
            }};
}

class TestDialog : public Dialog {
public:
    TestDialog() : Dialog(testTemplate(), &testResources()) {
        // The count goes up before the throw, so a failing Apply still counts. The dialog catches
        // the exception and reports it through lastError.
        onCommand(kApply, [this] {
            ++applied;
            if (failApply) throw std::runtime_error("cannot apply");
        });
        onCommand(kHidden, [this] { ++applied; });
        // Records the new combo index, so a script's selectItem(kCombo, 2) leaves changedTo at 2.
        onSelectionChange(kCombo, [this] { changedTo = comboSelection(kCombo); });
    }
    std::string name = "initial";
    std::string secret;
    int choice = 1;
    int applied = 0;
    int changedTo = -1;
    bool initialised = false;
    bool failApply = false;

protected:
    bool OnInitDialog() override {
        initialised = true;
        setCaption("Runtime caption");
        addListColumn(kList, "A", 60);
        addListColumn(kList, "B", 40);
        for (int i = 0; i < 3; ++i) setListCell(kList, addListRow(kList, "r" + std::to_string(i)), 1, "x");
        for (const char* item : {"zero", "one", "two"}) addComboItem(kCombo, item);
        // The base call comes after the items exist; the script then sees the combo at index 1,
        // the initial value of choice.
        Dialog::OnInitDialog();
        return true;
    }
    // Binds the fields to controls both ways: the script first sees "initial", and after OK the
    // fields hold what was typed and selected.
    void DoDataExchange(DataExchange& dx) override {
        dx.text(kName, name);
        dx.text(kSecret, secret);
        dx.comboIndex(kCombo, choice);
    }
};

class ScriptedDialogs : public ::testing::Test {
protected:
    // Every test here starts with the scripted backend and an empty queue. TearDown clears both
    // again, so leftovers do not reach the tests that choose backends themselves.
    void SetUp() override {
        setBackend(Backend::scripted);
        clearScripts();
    }
    void TearDown() override {
        clearScripts();
        clearBackendSetting();
    }
};

}  // namespace

TEST(DialogUnits, ConvertAsWindowsDoesForTheTemplateFont) {
    BaseUnits units = baseUnits("MS Sans Serif", 8);
    struct Case {
        int x, y, cx, cy;
        Rect pixels;
    } cases[] = {
        {7, 7, 163, 8, {11, 11, 256, 24}},      // 10.5 and 244.5 round up
        {0, 0, 279, 273, {0, 0, 419, 444}},
        {111, 94, 50, 14, {167, 153, 242, 176}},
        {0, 0, 0, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dialogUnitsToPixels(units, c.x, c.y, c.cx, c.cy), c.pixels) << c.x << "," << c.y;
}

TEST(Icons, DecodeThePaletteAndRefuseShortOrUnknownData) {
    auto icon = decodeIcon(kDot);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 2);
    EXPECT_EQ(icon->height, 2);
    EXPECT_EQ(icon->rgba, (std::vector<uint32_t>{0, 0, 0, 0x000000ff}));
    // Refused: empty input, a row shorter than the first, an unknown character, and a lone
    // newline.
    for (const char* bad : {"", "..\n.", "..\n.?", "\n"}) EXPECT_FALSE(decodeIcon(bad)) << bad;
}

TEST_F(ScriptedDialogs, ScriptSeesTheModelAfterInitAndDrivesTheDialog) {
    TestDialog dlg;
    queueScript([](DialogDriver& d) {
        EXPECT_EQ(d.caption(), "Runtime caption");
        EXPECT_EQ(d.text(kName), "initial");
        EXPECT_EQ(d.comboItems(kCombo), (std::vector<std::string>{"zero", "one", "two"}));
        EXPECT_EQ(d.comboSelection(kCombo), 1);
        ASSERT_EQ(d.listRows(kList).size(), 3u);
        EXPECT_EQ(d.listRows(kList)[2], (std::vector<std::string>{"r2", "x"}));
        EXPECT_EQ(d.listColumns(kList)[1].width, 40);
        EXPECT_EQ(d.focus(), kName);  // first tab stop
        EXPECT_FALSE(d.visible(kHidden));
        EXPECT_FALSE(d.press(kHidden));
        EXPECT_FALSE(d.selectRows(kList, {0, 1}));  // single selection
        // Only rows 0 to 2 exist.
        EXPECT_FALSE(d.selectRows(kList, {3}));
        EXPECT_TRUE(d.selectRows(kList, {2}));
        EXPECT_TRUE(d.selectItem(kCombo, 2));
        EXPECT_TRUE(d.type(kName, "typed"));
        EXPECT_TRUE(d.press(kApply));
        EXPECT_FALSE(d.ended());
        // Enter triggers the default OK button, which ends the dialog with kIdOk.
        EXPECT_TRUE(d.pressEnter());
        EXPECT_TRUE(d.ended());
        EXPECT_FALSE(d.press(kApply));  // nothing after the end
    });
    EXPECT_EQ(dlg.DoModal(), kIdOk);
    EXPECT_TRUE(dlg.initialised);
    EXPECT_EQ(dlg.applied, 1);
    EXPECT_EQ(dlg.changedTo, 2);
    EXPECT_EQ(dlg.name, "typed");
    EXPECT_EQ(dlg.choice, 2);
    // The list selection is still readable after the dialog has ended.
    EXPECT_EQ(dlg.selectedRows(kList), std::vector<int>{2});
    // Each DoModal consumes exactly one queued script.
    EXPECT_EQ(queuedScripts(), 0u);
}

// A script that leaves the dialog open, and a dialog with no script left, both end with kIdCancel.
TEST_F(ScriptedDialogs, ScriptsAreTakenInOrderAndADialogWithoutOneIsCancelled) {
    queueScript([](DialogDriver& d) { d.press(kIdOk); });
    queueScript([](DialogDriver& d) { d.press(kIdCancel); });
    queueScript([](DialogDriver&) {});  // leaves it open: closed for it
    TestDialog a, b, c, d;
    EXPECT_EQ(a.DoModal(), kIdOk);
    EXPECT_EQ(b.DoModal(), kIdCancel);
    EXPECT_EQ(c.DoModal(), kIdCancel);
    EXPECT_EQ(d.DoModal(), kIdCancel);
    // Even without a script, the fourth dialog still ran OnInitDialog.
    EXPECT_TRUE(d.initialised);
}

// The script sees one asterisk per typed character. Only OK copies the text into secret, and both
// controls are emptied after the end.
TEST_F(ScriptedDialogs, PasswordIsMaskedToTheScriptAndGoneFromTheModelAfterwards) {
    TestDialog ok, cancelled;
    queueScript([](DialogDriver& d) {
        d.type(kSecret, "s3cret");
        EXPECT_EQ(d.text(kSecret), "******");
        d.press(kIdOk);
    });
    queueScript([](DialogDriver& d) {
        d.type(kSecret, "s3cret");
        d.press(kIdCancel);
    });
    ok.DoModal();
    cancelled.DoModal();
    EXPECT_EQ(ok.secret, "s3cret");
    EXPECT_EQ(cancelled.secret, "");
    EXPECT_EQ(ok.text(kSecret), "");
    EXPECT_EQ(cancelled.text(kSecret), "");
}

TEST_F(ScriptedDialogs, AFailingHandlerIsReportedAndTheDialogStaysOpen) {
    TestDialog dlg;
    dlg.failApply = true;
    queueScript([](DialogDriver& d) {
        EXPECT_TRUE(d.press(kApply));
        EXPECT_EQ(d.lastError(), "cannot apply");
        // The dialog stays open after the reported error, so the script can still press OK.
        EXPECT_FALSE(d.ended());
        d.press(kIdOk);
    });
    EXPECT_EQ(dlg.DoModal(), kIdOk);
}

TEST_F(ScriptedDialogs, WindowGeometryIncludesTheFrame) {
    TestDialog dlg;
    queueScript([](DialogDriver& d) {
        Dialog& w = d.dialog();
        // 200x100 dialog units are 300x163 client pixels.
        EXPECT_EQ(w.clientRect(), (Rect{0, 0, 300, 163}));
        // Converting the window rectangle to client coordinates shows the frame border on three
        // sides and the border plus caption on top.
        Rect frame = w.screenToClient(w.windowRect());
        EXPECT_EQ(frame, (Rect{-kFrameBorder, -kFrameBorder - kCaptionHeight, 300 + kFrameBorder, 163 + kFrameBorder}));
        Rect before = w.windowRect();
        // Resizing keeps the top-left corner of the window in place.
        w.setWindowSize(frame.right, frame.bottom - 90);
        EXPECT_EQ(w.windowRect().left, before.left);
        EXPECT_EQ(w.windowRect().top, before.top);
        EXPECT_EQ(w.windowRect().height(), 166 - 90);
        EXPECT_TRUE(w.setIcon(kIcon, 7));
        EXPECT_EQ(d.icon(kIcon), 7);
        // Icon 8 is not among the resources, so the call fails and icon 7 stays shown.
        EXPECT_FALSE(w.setIcon(kIcon, 8));
        EXPECT_EQ(d.icon(kIcon), 7);
    });
    dlg.DoModal();
}

TEST(Backends, ChosenBySettingThenEnvironment) {
    clearBackendSetting();
    // With no setting in force, the test environment's MORVIK_UI selects scripted; once it is
    // unset, gtk is the default, and an explicit setBackend overrides the environment.
    EXPECT_EQ(currentBackend(), Backend::scripted) << "the test support's default";
    unsetenv("MORVIK_UI");
    EXPECT_EQ(currentBackend(), Backend::gtk);
    setenv("MORVIK_UI", "scripted", 1);
    EXPECT_EQ(currentBackend(), Backend::scripted);
    setBackend(Backend::gtk);
    EXPECT_EQ(currentBackend(), Backend::gtk);
    clearBackendSetting();
}

TEST(Backends, GtkWithoutADisplayEndsAsCancelledWithoutShowing) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setBackend(Backend::gtk);
    TestDialog dlg;
    // Without DISPLAY or WAYLAND_DISPLAY the gtk backend returns kIdCancel before OnInitDialog
    // ever runs.
    EXPECT_EQ(dlg.DoModal(), kIdCancel);
    EXPECT_FALSE(dlg.initialised);
    clearBackendSetting();
}
