// Modal dialogs as data: a template of controls in dialog units, a control
// model that the dialog's code changes, and a backend (GTK or scripted) that
// shows the model and feeds the user's input back into it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvik::base {
class ResourceModule;
}

namespace morvik::ui {

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const Rect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};

enum class ControlKind { staticText, icon, edit, pushButton, defaultButton, listView, comboBox };

// Control styles the templates use.
enum ControlStyle : uint32_t {
    kLeft = 1u << 0,
    kCenterImage = 1u << 1,
    kPassword = 1u << 2,
    kAutoHScroll = 1u << 3,
    kBorder = 1u << 4,
    kTabStop = 1u << 5,
    kReportView = 1u << 6,
    kSingleSelection = 1u << 7,
    kShowSelectionAlways = 1u << 8,
    kNoLabelWrap = 1u << 9,
    kVScroll = 1u << 10,
    kDropDownList = 1u << 11,
};

// Window styles of a dialog template.
enum DialogStyle : uint32_t {
    kPopup = 1u << 0,
    kCaption = 1u << 1,
    kSystemMenu = 1u << 2,
    kModalFrame = 1u << 3,
    kSystemModal = 1u << 4,  // stays above other windows
};

// Place and size in dialog units.
struct ControlTemplate {
    int id;
    ControlKind kind;
    std::string text;
    int x, y, cx, cy;
    uint32_t style = 0;
    bool hidden = false;
};

struct DialogTemplate {
    std::string caption;
    int cx, cy;  // client size in dialog units
    std::string fontName;
    int fontSize;
    uint32_t style;
    std::vector<ControlTemplate> controls;
};

// End codes.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

// The template font's base units: one horizontal dialog unit is cx/4
// pixels, one vertical unit cy/8 (rounded as Windows' MulDiv rounds).
struct BaseUnits {
    int cx, cy;
};
BaseUnits baseUnits(const std::string& fontName, int pointSize);
Rect dialogUnitsToPixels(const BaseUnits& units, int x, int y, int cx, int cy);

// The frame a dialog window draws around its client area, in pixels.
constexpr int kFrameBorder = 3;
constexpr int kCaptionHeight = 19;

struct ListColumn {
    std::string title;
    int width;
};

// 32x32 (or other) RGBA pixels, decoded from an "ICON" resource.
struct IconImage {
    int width = 0, height = 0;
    std::vector<uint32_t> rgba;  // 0xRRGGBBAA, row by row
};
// The resource holds equal lines of characters, one a pixel; each picks a
// colour of a fixed palette ('.' transparent, '#' black, 'w' white, 'k'
// grey, 'g' green, 'G' dark green, 'r' red, 'R' dark red, 'b' blue, 'B' dark
// blue, 'y' yellow). Null for a malformed resource.
std::shared_ptr<const IconImage> decodeIcon(std::string_view bytes);

// What a control shows; the dialog code changes it through Dialog's
// operations, the backends show it.
struct ControlState {
    int id = 0;
    ControlKind kind = ControlKind::staticText;
    uint32_t style = 0;
    bool visible = true;
    Rect rect;  // client pixels
    std::string text;
    int iconId = 0;
    std::shared_ptr<const IconImage> icon;
    std::vector<ListColumn> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> selected;
    bool fullRowSelect = false;
    std::vector<std::string> items;
    int comboSelection = -1;

    bool isPassword() const { return kind == ControlKind::edit && (style & kPassword); }
    bool isButton() const { return kind == ControlKind::pushButton || kind == ControlKind::defaultButton; }
};

class Dialog;

// A backend's window of one running dialog; told of each change of the model.
class DialogView {
public:
    virtual ~DialogView() = default;
    virtual void controlChanged(int id) = 0;
    virtual void windowChanged() = 0;
    virtual void focusChanged() = 0;
    virtual void dialogEnded() = 0;
    virtual void reportError(const std::string& message) = 0;
};

// Moves values between the dialog's members and its controls.
class DataExchange {
public:
    DataExchange(Dialog& dialog, bool saving) : dialog_(dialog), saving_(saving) {}
    bool saving() const { return saving_; }
    // An edit or static text. A password edit's old value is cleared first.
    void text(int id, std::string& value);
    // The selected item of a combo box (-1: none).
    void comboIndex(int id, int& value);
private:
    Dialog& dialog_;
    bool saving_;
};

class Dialog {
public:
    // `resources` is the module the dialog loads its icons from.
    Dialog(DialogTemplate dialogTemplate, const base::ResourceModule* resources);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Shows the dialog with the current backend and blocks until it ends;
    // returns the end code. With no display it ends as cancelled.
    int DoModal();
    void EndDialog(int code);
    // saveAndValidate: controls into members; else members into controls.
    bool UpdateData(bool saveAndValidate = true);

    // The model.
    const DialogTemplate& dialogTemplate() const { return template_; }
    const std::string& caption() const { return caption_; }
    void setCaption(std::string_view caption);
    const ControlState* control(int id) const;
    const std::vector<ControlState>& controls() const { return controls_; }
    bool ended() const { return ended_; }
    int endCode() const { return endCode_; }
    int focus() const { return focus_; }
    int defaultButton() const;
    const std::string& lastError() const { return lastError_; }

    // Control operations; an unknown id is ignored (reads give empty values).
    void setText(int id, std::string_view text);
    std::string text(int id) const;
    void showControl(int id, bool show);
    bool isVisible(int id) const;
    Rect controlRect(int id) const;  // client pixels
    void moveControl(int id, const Rect& rect);
    Rect windowRect() const;  // screen pixels, frame included
    Rect clientRect() const;  // (0, 0, width, height)
    Rect screenToClient(const Rect& rect) const;
    // Resizes the window, frame included, without moving it.
    void setWindowSize(int width, int height);
    void setFocus(int id);

    void setListSingleSelection(int id, bool single);
    void setListFullRowSelect(int id, bool fullRow);
    void addListColumn(int id, std::string_view title, int widthPixels);
    int addListRow(int id, std::string_view firstCell);  // index of the new last row
    void setListCell(int id, int row, int column, std::string_view text);
    int listRowCount(int id) const;
    std::vector<int> selectedRows(int id) const;  // in list order

    int addComboItem(int id, std::string_view text);
    void setComboSelection(int id, int index);  // out of range: no selection
    int comboSelection(int id) const;

    // Shows icon resource `iconId` of the dialog's module; false when missing.
    bool setIcon(int id, int iconId);

    // The user's input, as the backends deliver it. Each returns false when
    // the control cannot take it (unknown, hidden, wrong kind, dialog ended).
    bool userType(int id, std::string_view text);
    bool userSelectRows(int id, const std::vector<int>& rows);
    bool userSelectCombo(int id, int index);
    bool userPress(int id);
    void userClose();  // Escape or the close box

    // Backends: the model is (re)built from the template, then OnInitDialog runs.
    void beginModal();
    void endModal();
    void attachView(DialogView* view) { view_ = view; }

protected:
    // Default: members into controls. True: the framework focuses the first tab stop.
    virtual bool OnInitDialog();
    virtual void DoDataExchange(DataExchange& dx) {}
    virtual void OnOK();
    virtual void OnCancel();

    void onCommand(int id, std::function<void()> handler);
    void onSelectionChange(int id, std::function<void()> handler);

private:
    friend class DataExchange;
    ControlState* find(int id);
    void changed(int id);
    void windowChanged();
    template <class F>
    bool guarded(F&& f);

    DialogTemplate template_;
    const base::ResourceModule* resources_;
    BaseUnits units_{};
    std::string caption_;
    std::vector<ControlState> controls_;
    Rect window_;  // screen
    int focus_ = 0;
    bool ended_ = false;
    int endCode_ = 0;
    std::string lastError_;
    DialogView* view_ = nullptr;
    std::map<int, std::function<void()>> commands_;
    std::map<int, std::function<void()>> selectionChanges_;
};

// Which backend shows dialogs: the process-wide setting when one was made,
// else $MORVIK_UI ("scripted" or "gtk"), else GTK.
enum class Backend { gtk, scripted };
void setBackend(Backend backend);
void clearBackendSetting();
Backend currentBackend();

}  // namespace morvik::ui
