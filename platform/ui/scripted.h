// The scripted backend: tests drive dialogs through the same control model
// that the GTK backend shows. A dialog shown with this backend runs its
// OnInitDialog, then the next queued script; a script that leaves the
// dialog open, or no script at all, ends it as the close box would.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"

namespace morvik::ui {

// A test's view of one running dialog: what it shows, and the user's input.
class DialogDriver {
public:
    explicit DialogDriver(Dialog& dialog) : dialog_(dialog) {}
    Dialog& dialog() { return dialog_; }

    std::string caption() const { return dialog_.caption(); }
    // A password edit reads as one '*' per character.
    std::string text(int id) const;
    bool visible(int id) const { return dialog_.isVisible(id); }
    Rect rect(int id) const { return dialog_.controlRect(id); }
    Rect windowRect() const { return dialog_.windowRect(); }
    std::vector<ListColumn> listColumns(int id) const;
    std::vector<std::vector<std::string>> listRows(int id) const;
    bool singleSelection(int id) const;
    std::vector<std::string> comboItems(int id) const;
    int comboSelection(int id) const { return dialog_.comboSelection(id); }
    int icon(int id) const;  // resource id shown, 0 for none
    int focus() const { return dialog_.focus(); }
    bool ended() const { return dialog_.ended(); }
    int endCode() const { return dialog_.endCode(); }
    const std::string& lastError() const { return dialog_.lastError(); }

    // Each returns false when the control cannot take the input.
    bool type(int id, const std::string& text) { return dialog_.userType(id, text); }
    bool selectRows(int id, const std::vector<int>& rows) { return dialog_.userSelectRows(id, rows); }
    bool selectItem(int id, int index) { return dialog_.userSelectCombo(id, index); }
    bool press(int id) { return dialog_.userPress(id); }
    bool pressEnter() { return dialog_.userPress(dialog_.defaultButton()); }
    void close() { dialog_.userClose(); }

private:
    Dialog& dialog_;
};

using Script = std::function<void(DialogDriver&)>;

// Scripts for the next dialogs shown, in order, by any thread.
void queueScript(Script script);
size_t queuedScripts();
void clearScripts();

}  // namespace morvik::ui
