/*
 * Models a dialog built from a template: control positions are converted from dialog units to
 * pixels, each control's state lives in controls_, and DoModal hands the dialog to the scripted or
 * GTK backend that currentBackend picks. beginModal rebuilds that state from the template and runs
 * OnInitDialog, and endModal wipes password text and detaches the view; beginModal and the
 * destructor both call endModal. The user* methods act as input: they check that the target
 * control can take it, then run registered handlers or OnOK/OnCancel through guarded, which keeps
 * a thrown error in lastError_ and passes it to the view. Setters change state and tell the view,
 * if one is attached, through changed or windowChanged.
 */
#include "platform/ui/dialog.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/base/resources.h"
#include "platform/base/secure.h"
#include "platform/ui/backends.h"

namespace morvik::ui {

namespace {

// Windows' MulDiv: rounds half away from zero.
int mulDiv(int value, int numerator, int denominator) {
    // The product is taken in 64 bits so value*numerator cannot overflow int; halving the
    // denominator gives the rounding, e.g. mulDiv(3,1,2) = (3+1)/2 = 2 and mulDiv(-3,1,2) =
    // (-3-1)/2 = -2.
    long long p = static_cast<long long>(value) * numerator;
    long long half = denominator / 2;
    return static_cast<int>(p >= 0 ? (p + half) / denominator : (p - half) / denominator);
}

// Where the model puts a dialog on its screen; the GTK backend lets the
// window system place the real window.
constexpr int kScreenX = 100, kScreenY = 100;

// -1 means no explicit choice, so currentBackend falls back to the environment; atomic so any
// thread may set or read it.
std::atomic<int> backendSetting{-1};

}  // namespace

BaseUnits baseUnits(const std::string& fontName, int pointSize) {
    // The templates' font at 96 dots per inch: 6 by 13 pixels.
    if (fontName == "MS Sans Serif" && pointSize == 8) return {6, 13};
    // Others: the character cell of a proportional font of that size.
    int height = mulDiv(pointSize, 96, 72) + 2;
    return {mulDiv(height, 6, 13), height};
}

// A horizontal dialog unit is a quarter of units.cx and a vertical one an eighth of units.cy; with
// {6,13}, x=10 gives 15 and y=20 gives (260+4)/8 = 33. Right and bottom add the converted size to
// the converted origin, so a control's size does not depend on where it sits.
Rect dialogUnitsToPixels(const BaseUnits& units, int x, int y, int cx, int cy) {
    Rect r;
    r.left = mulDiv(x, units.cx, 4);
    r.top = mulDiv(y, units.cy, 8);
    r.right = r.left + mulDiv(cx, units.cx, 4);
    r.bottom = r.top + mulDiv(cy, units.cy, 8);
    return r;
}

// Each line is one row of pixels and the first line fixes the width; an empty or differently sized
// row, or any character outside the table (a carriage return included), rejects the whole image. A
// final newline is accepted because nothing is left after it, and empty input yields nullptr.
std::shared_ptr<const IconImage> decodeIcon(std::string_view bytes) {
    auto image = std::make_shared<IconImage>();
    while (!bytes.empty()) {
        size_t eol = bytes.find('\n');
        std::string_view line = bytes.substr(0, eol);
        bytes = eol == std::string_view::npos ? std::string_view() : bytes.substr(eol + 1);
        if (image->height == 0) image->width = static_cast<int>(line.size());
        if (line.empty() || static_cast<int>(line.size()) != image->width) return nullptr;
        for (char ch : line) {
            uint32_t colour;
            switch (ch) {
                case '.': colour = 0x00000000; break;
                case '#': colour = 0x000000ff; break;
                case 'w': colour = 0xffffffff; break;
                case 'k': colour = 0x808080ff; break;
                case 'g': colour = 0x20c020ff; break;
                case 'G': colour = 0x107010ff; break;
                case 'r': colour = 0xe02020ff; break;
                case 'R': colour = 0x801010ff; break;
                case 'b': colour = 0x3060e0ff; break;
                case 'B': colour = 0x102080ff; break;
                case 'y': colour = 0xf0d020ff; break;
                default: return nullptr;
            }
            image->rgba.push_back(colour);
        }
        ++image->height;
    }
    if (image->height == 0) return nullptr;
    return image;
}

void DataExchange::text(int id, std::string& value) {
    ControlState* c = dialog_.find(id);
    if (!c) return;
    if (!saving_) {
        dialog_.setText(id, value);
    } else if (c->isPassword()) {
        base::secureClear(value);
        value.assign(c->text);
    } else {
        value = c->text;
    }
}

void DataExchange::comboIndex(int id, int& value) {
    // Saving yields -1 when nothing is selected or the id is unknown; loading goes through
    // setComboSelection, which turns an out-of-range index into -1.
    if (saving_)
        value = dialog_.comboSelection(id);
    else
        dialog_.setComboSelection(id, value);
}

Dialog::Dialog(DialogTemplate dialogTemplate, const base::ResourceModule* resources)
    : template_(std::move(dialogTemplate)), resources_(resources) {
    // Base units come from the template's font once, so every later dialog-unit conversion in
    // beginModal uses the same scale.
    units_ = baseUnits(template_.fontName, template_.fontSize);
}

Dialog::~Dialog() { endModal(); }

int Dialog::DoModal() {
    return currentBackend() == Backend::scripted ? runScripted(*this) : runGtk(*this);
}

void Dialog::beginModal() {
    // Runs first so password text from an earlier run is wiped before controls_ is cleared; it
    // also leaves view_ null, so a failure in OnInitDialog below is only kept in lastError_.
    endModal();
    caption_ = template_.caption;
    controls_.clear();
    for (const ControlTemplate& t : template_.controls) {
        ControlState c;
        c.id = t.id;
        c.kind = t.kind;
        c.style = t.style;
        c.visible = !t.hidden;
        c.rect = dialogUnitsToPixels(units_, t.x, t.y, t.cx, t.cy);
        c.text = t.text;
        controls_.push_back(std::move(c));
    }
    Rect client = dialogUnitsToPixels(units_, 0, 0, template_.cx, template_.cy);
    // The window is the client area plus a border on each side and the caption bar on top, placed
    // at the fixed model screen origin.
    window_ = {kScreenX, kScreenY, kScreenX + client.width() + 2 * kFrameBorder,
               kScreenY + client.height() + kCaptionHeight + 2 * kFrameBorder};
    focus_ = 0;
    ended_ = false;
    endCode_ = 0;
    lastError_.clear();
    bool defaultFocus = false;
    guarded([&] { defaultFocus = OnInitDialog(); });
    // Only when OnInitDialog returned true and set no focus itself does the first visible tab-stop
    // control in template order get focus; if OnInitDialog threw, defaultFocus stays false.
    if (defaultFocus && focus_ == 0) {
        for (const ControlState& c : controls_) {
            if (c.visible && (c.style & kTabStop)) {
                focus_ = c.id;
                break;
            }
        }
    }
}

void Dialog::endModal() {
    // What a password edit held must not outlive the window.
    for (ControlState& c : controls_)
        if (c.isPassword()) base::secureClear(c.text);
    view_ = nullptr;
}

void Dialog::EndDialog(int code) {
    // Only the first call decides the end code; later calls, including from handlers running after
    // the end, are ignored.
    if (ended_) return;
    ended_ = true;
    endCode_ = code;
    if (view_) view_->dialogEnded();
}

bool Dialog::UpdateData(bool saveAndValidate) {
    DataExchange dx(*this, saveAndValidate);
    DoDataExchange(dx);
    // No validation can fail here, so OnOK ends the dialog whenever DoDataExchange returns; a
    // throw instead reaches guarded in userPress and the dialog stays open.
    return true;
}

bool Dialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

void Dialog::OnOK() {
    if (UpdateData(true)) EndDialog(kIdOk);
}

void Dialog::OnCancel() { EndDialog(kIdCancel); }

void Dialog::onCommand(int id, std::function<void()> handler) { commands_[id] = std::move(handler); }

void Dialog::onSelectionChange(int id, std::function<void()> handler) {
    selectionChanges_[id] = std::move(handler);
}

template <class F>
bool Dialog::guarded(F&& f) {
    // A handler's failure is shown to the user and the dialog stays open, as
    // a framework reports an exception that reaches its message loop.
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        lastError_ = e.what();
    } catch (...) {
        lastError_ = "unexpected error";
    }
    if (view_) view_->reportError(lastError_);
    return false;
}

ControlState* Dialog::find(int id) {
    for (ControlState& c : controls_)
        if (c.id == id) return &c;
    return nullptr;
}

// Reuses the non-const lookup; find only reads controls_, so casting away const does not modify
// the object.
const ControlState* Dialog::control(int id) const { return const_cast<Dialog*>(this)->find(id); }

int Dialog::defaultButton() const {
    for (const ControlState& c : controls_)
        if (c.kind == ControlKind::defaultButton) return c.id;
    // With no control of kind defaultButton, the OK id is treated as the default.
    return kIdOk;
}

void Dialog::changed(int id) {
    if (view_) view_->controlChanged(id);
}

void Dialog::windowChanged() {
    if (view_) view_->windowChanged();
}

void Dialog::setCaption(std::string_view caption) {
    caption_ = caption;
    windowChanged();
}

void Dialog::setText(int id, std::string_view text) {
    ControlState* c = find(id);
    if (!c) return;
    if (c->isPassword()) base::secureClear(c->text);
    c->text.assign(text);
    changed(id);
}

std::string Dialog::text(int id) const {
    const ControlState* c = control(id);
    return c ? c->text : std::string();
}

void Dialog::showControl(int id, bool show) {
    ControlState* c = find(id);
    if (!c || c->visible == show) return;
    c->visible = show;
    changed(id);
}

bool Dialog::isVisible(int id) const {
    const ControlState* c = control(id);
    return c && c->visible;
}

Rect Dialog::controlRect(int id) const {
    const ControlState* c = control(id);
    return c ? c->rect : Rect{};
}

void Dialog::moveControl(int id, const Rect& rect) {
    ControlState* c = find(id);
    if (!c) return;
    c->rect = rect;
    changed(id);
}

Rect Dialog::windowRect() const { return window_; }

Rect Dialog::clientRect() const {
    // Reverses the frame layout of beginModal, so a window grown by setWindowSize grows the client
    // area by the same amount.
    return {0, 0, window_.width() - 2 * kFrameBorder, window_.height() - kCaptionHeight - 2 * kFrameBorder};
}

Rect Dialog::screenToClient(const Rect& r) const {
    // The client origin sits inside the left border and below the top border and the caption, so a
    // screen rect at that point maps to (0,0).
    int dx = window_.left + kFrameBorder, dy = window_.top + kFrameBorder + kCaptionHeight;
    return {r.left - dx, r.top - dy, r.right - dx, r.bottom - dy};
}

void Dialog::setWindowSize(int width, int height) {
    window_.right = window_.left + width;
    window_.bottom = window_.top + height;
    windowChanged();
}

void Dialog::setFocus(int id) {
    // An unknown id clears focus to 0 rather than keeping the old focus.
    focus_ = find(id) ? id : 0;
    if (view_) view_->focusChanged();
}

void Dialog::setListSingleSelection(int id, bool single) {
    ControlState* c = find(id);
    if (!c) return;
    // Switching to single selection leaves any existing multi-row selection as it is.
    if (single)
        c->style |= kSingleSelection;
    else
        c->style &= ~kSingleSelection;
    changed(id);
}

void Dialog::setListFullRowSelect(int id, bool fullRow) {
    // Unlike the other setters this does not notify the view.
    if (ControlState* c = find(id)) c->fullRowSelect = fullRow;
}

void Dialog::addListColumn(int id, std::string_view title, int widthPixels) {
    ControlState* c = find(id);
    if (!c) return;
    c->columns.push_back({std::string(title), widthPixels});
    // Existing rows are padded to the new column count so every row keeps one cell per column.
    for (auto& row : c->rows) row.resize(c->columns.size());
    changed(id);
}

int Dialog::addListRow(int id, std::string_view firstCell) {
    ControlState* c = find(id);
    if (!c) return -1;
    // A row always has at least one cell, even before any column exists; selected grows alongside
    // so both vectors stay indexed by row.
    std::vector<std::string> row(c->columns.empty() ? 1 : c->columns.size());
    row[0] = firstCell;
    c->rows.push_back(std::move(row));
    c->selected.push_back(false);
    changed(id);
    return static_cast<int>(c->rows.size()) - 1;
}

void Dialog::setListCell(int id, int row, int column, std::string_view text) {
    ControlState* c = find(id);
    if (!c || row < 0 || row >= static_cast<int>(c->rows.size()) || column < 0) return;
    auto& cells = c->rows[row];
    // A column past the row's end grows only that row, not the others or the column list.
    if (column >= static_cast<int>(cells.size())) cells.resize(column + 1);
    cells[column] = text;
    changed(id);
}

int Dialog::listRowCount(int id) const {
    const ControlState* c = control(id);
    return c ? static_cast<int>(c->rows.size()) : 0;
}

std::vector<int> Dialog::selectedRows(int id) const {
    std::vector<int> rows;
    if (const ControlState* c = control(id))
        for (size_t i = 0; i < c->selected.size(); ++i)
            if (c->selected[i]) rows.push_back(static_cast<int>(i));
    return rows;
}

int Dialog::addComboItem(int id, std::string_view text) {
    ControlState* c = find(id);
    if (!c) return -1;
    c->items.emplace_back(text);
    changed(id);
    return static_cast<int>(c->items.size()) - 1;
}

void Dialog::setComboSelection(int id, int index) {
    ControlState* c = find(id);
    if (!c) return;
    c->comboSelection = index >= 0 && index < static_cast<int>(c->items.size()) ? index : -1;
    changed(id);
}

int Dialog::comboSelection(int id) const {
    const ControlState* c = control(id);
    return c ? c->comboSelection : -1;
}

bool Dialog::setIcon(int id, int iconId) {
    ControlState* c = find(id);
    // The icon is looked up and decoded before the control is checked; on any failure the control
    // keeps its previous icon.
    const base::Resource* r = resources_ ? resources_->find("ICON", iconId) : nullptr;
    std::shared_ptr<const IconImage> image = r ? decodeIcon(r->bytes()) : nullptr;
    if (!c || !image) return false;
    c->iconId = iconId;
    c->icon = std::move(image);
    changed(id);
    return true;
}

bool Dialog::userType(int id, std::string_view text) {
    ControlState* c = find(id);
    // Unlike setText, typing does not notify the view or run a handler.
    if (ended_ || !c || c->kind != ControlKind::edit || !c->visible) return false;
    if (c->isPassword()) base::secureClear(c->text);
    c->text.assign(text);
    return true;
}

bool Dialog::userSelectRows(int id, const std::vector<int>& rows) {
    ControlState* c = find(id);
    if (ended_ || !c || c->kind != ControlKind::listView || !c->visible) return false;
    if ((c->style & kSingleSelection) && rows.size() > 1) return false;
    // Every index is checked before anything changes, so a bad list leaves the old selection
    // intact; an empty list clears the selection, and the handler runs even if nothing changed.
    for (int r : rows)
        if (r < 0 || r >= static_cast<int>(c->rows.size())) return false;
    c->selected.assign(c->rows.size(), false);
    for (int r : rows) c->selected[r] = true;
    if (auto h = selectionChanges_.find(id); h != selectionChanges_.end()) guarded(h->second);
    return true;
}

bool Dialog::userSelectCombo(int id, int index) {
    ControlState* c = find(id);
    if (ended_ || !c || c->kind != ControlKind::comboBox || !c->visible) return false;
    if (index < 0 || index >= static_cast<int>(c->items.size())) return false;
    c->comboSelection = index;
    if (auto h = selectionChanges_.find(id); h != selectionChanges_.end()) guarded(h->second);
    return true;
}

bool Dialog::userPress(int id) {
    ControlState* c = find(id);
    if (ended_ || !c || !c->isButton() || !c->visible) return false;
    // A registered command handler takes precedence over the built-in OK and Cancel behaviour; a
    // press with no handler still returns true and leaves the dialog open.
    if (auto h = commands_.find(id); h != commands_.end())
        guarded(h->second);
    else if (id == kIdOk)
        guarded([this] { OnOK(); });
    else if (id == kIdCancel)
        guarded([this] { OnCancel(); });
    return true;
}

void Dialog::userClose() {
    // Closing the window behaves like Cancel, through OnCancel so overrides apply, and does
    // nothing once the dialog has ended.
    if (!ended_) guarded([this] { OnCancel(); });
}

void setBackend(Backend backend) { backendSetting = static_cast<int>(backend); }

void clearBackendSetting() { backendSetting = -1; }

Backend currentBackend() {
    // An explicit setBackend wins; otherwise MORVIK_UI set exactly to "scripted" selects the
    // scripted backend, and anything else, or no variable, selects GTK.
    int setting = backendSetting;
    if (setting >= 0) return static_cast<Backend>(setting);
    const char* env = std::getenv("MORVIK_UI");
    if (env && std::strcmp(env, "scripted") == 0) return Backend::scripted;
    return Backend::gtk;
}

}  // namespace morvik::ui
