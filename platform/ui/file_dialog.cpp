/*
 * Builds the save-file dialog in one of two forms, chosen on each call by show(). Under the
 * scripted backend it runs the control-model dialog from saveTemplate through DoModal:
 * OnInitDialog fills the name edit and the type combo, and OnOK ends only once a usable name is
 * typed. Otherwise showGtk runs the GTK file chooser on the UI thread. Both paths store the result
 * through completed, so a name without an extension gets the default one. path_ is cleared at the
 * start of every show, so a cancelled run leaves it empty.
 */
#include "platform/ui/file_dialog.h"

#include "platform/ui/gtk_backend.h"

#ifdef MORVIK_WITH_GTK
#include <gtk/gtk.h>
#endif

namespace morvik::ui {

namespace {

// The two labels share id -1 because no code addresses them. The positions are dialog units of the
// 8-point font. The combo's height of 60 is more than one row; the GTK view gives a combo its
// natural height anyway.
DialogTemplate saveTemplate() {
    DialogTemplate t;
    t.caption = "Save As";
    t.cx = 260;
    t.cy = 62;
    t.fontName = "MS Shell Dlg";
    t.fontSize = 8;
    t.style = 0;
    t.controls = {
        {-1, ControlKind::staticText, "File name:", 7, 9, 50, 8},
        {FileSaveDialog::kFileName, ControlKind::edit, "", 60, 7, 193, 12},
        {-1, ControlKind::staticText, "Save as type:", 7, 25, 50, 8},
        {FileSaveDialog::kFileType, ControlKind::comboBox, "", 60, 23, 193, 60},
        {kIdOk, ControlKind::defaultButton, "Save", 149, 41, 50, 14},
        {kIdCancel, ControlKind::pushButton, "Cancel", 203, 41, 50, 14},
    };
    return t;
}

}  // namespace

// Splits the text at each '|' and pairs the pieces as name, pattern. Example: "XML
// (*.xml)|*.xml||" gives the pieces "XML (*.xml)" and "*.xml", then the empty piece at the second
// bar stops the loop, so one filter results. A trailing name with no pattern is dropped by the
// pairing loop, and an empty text gives no filters.
std::vector<FileFilter> parseFileFilter(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t bar = text.find('|', start);
        if (bar == std::string::npos) bar = text.size();
        if (bar == start) break;  // "||" ends the list
        parts.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    std::vector<FileFilter> filters;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) filters.push_back({parts[i], parts[i + 1]});
    return filters;
}

FileSaveDialog::FileSaveDialog(std::string defaultExtension, std::string fileName, const std::string& filter,
                               bool overwritePrompt) :
    Dialog(saveTemplate(), nullptr),
    defaultExtension_(std::move(defaultExtension)),
    fileName_(std::move(fileName)),
    filters_(parseFileFilter(filter)),
    overwritePrompt_(overwritePrompt) {}

// Clearing first keeps a path from an earlier accepted run from surviving a cancel.
int FileSaveDialog::show() {
    path_.clear();
    return currentBackend() == Backend::scripted ? DoModal() : showGtk();
}

// Returns false because it sets the focus to the name edit itself. With no filters, selecting
// index 0 is out of range and leaves the combo with no selection.
bool FileSaveDialog::OnInitDialog() {
    setText(kFileName, fileName_);
    for (const FileFilter& f : filters_) addComboItem(kFileType, f.name);
    setComboSelection(kFileType, 0);
    setFocus(kFileName);
    return false;
}

// A dot counts as an extension only when it comes after the last slash and is not the first
// character after that slash. With the extension "xml": "a/b.txt" stays as it is; "a/.b" becomes
// "a/.b.xml"; "a.b/c" becomes "a.b/c.xml", because its dot belongs to the directory.
std::string FileSaveDialog::completed(std::string name) const {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    if (!hasExtension && !defaultExtension_.empty()) name += "." + defaultExtension_;
    return name;
}

void FileSaveDialog::OnOK() {
    std::string name = text(kFileName);
    if (name.empty() || name.back() == '/') return;  // nothing chosen yet: the dialog stays
    // The path is stored before EndDialog, so it is already set when DoModal returns kIdOk.
    path_ = completed(name);
    EndDialog(kIdOk);
}

#ifdef MORVIK_WITH_GTK
// Returns kIdCancel at once without a display. The chooser is created, run and destroyed inside
// one runOnUiThread call, which blocks this thread until the lambda returns. That keeps the
// lambda's references to code and to this valid for as long as it runs.
int FileSaveDialog::showGtk() {
    if (!gtk::available()) return kIdCancel;
    int code = kIdCancel;
    gtk::runOnUiThread([&] {
        GtkWidget* w = gtk_file_chooser_dialog_new("Save As", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                   GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, overwritePrompt_);
        if (!fileName_.empty()) {
            // A name that contains a slash is handed over as a path to select. A bare name only
            // fills the chooser's name field.
            if (fileName_.find('/') != std::string::npos)
                gtk_file_chooser_set_filename(chooser, fileName_.c_str());
            else
                gtk_file_chooser_set_current_name(chooser, fileName_.c_str());
        }
        for (const FileFilter& f : filters_) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            size_t start = 0;
            // Each ';'-separated piece becomes one pattern. For "*.a;*.b" the pattern "*.a" is
            // added, then "*.b". The <= bound lets the piece after the last semicolon count too.
            while (start <= f.pattern.size()) {  // "*.a;*.b"
                size_t semi = f.pattern.find(';', start);
                if (semi == std::string::npos) semi = f.pattern.size();
                gtk_file_filter_add_pattern(filter, f.pattern.substr(start, semi - start).c_str());
                start = semi + 1;
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
        if (gtk_dialog_run(GTK_DIALOG(w)) == GTK_RESPONSE_ACCEPT) {
            // GTK gives a null filename when no local path was chosen; code then stays kIdCancel.
            if (char* name = gtk_file_chooser_get_filename(chooser)) {
                path_ = completed(name);
                g_free(name);
                code = kIdOk;
            }
        }
        gtk_widget_destroy(w);
    });
    return code;
}
#else
// Built without GTK there is no chooser, so a non-scripted show always cancels.
int FileSaveDialog::showGtk() { return kIdCancel; }
#endif

}  // namespace morvik::ui
