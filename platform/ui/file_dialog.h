// The save-file dialog (the common file dialog in save mode). With GTK it is
// the GTK file chooser; with the scripted backend it is a small dialog of
// the control model (a file-name edit, a file-type combo box, Save and
// Cancel) that tests drive like any other. Paths are file-system bytes.
#pragma once
#include <string>
#include <vector>

#include "platform/ui/dialog.h"

namespace morvik::ui {

struct FileFilter {
    std::string name;     // "XML files (*.xml)"
    std::string pattern;  // "*.xml"
};

// A filter text of the common dialogs: "name|pattern|name|pattern||".
std::vector<FileFilter> parseFileFilter(const std::string& text);

class FileSaveDialog : public Dialog {
public:
    static constexpr int kFileName = 1152;
    static constexpr int kFileType = 1136;

    // `defaultExtension` (without the dot) is added to a name that has none.
    FileSaveDialog(std::string defaultExtension, std::string fileName, const std::string& filter,
                   bool overwritePrompt);
    // kIdOk with a chosen path, kIdCancel when the user cancels (or there is no display).
    int show();
    const std::string& path() const { return path_; }
    bool overwritePrompt() const { return overwritePrompt_; }

protected:
    bool OnInitDialog() override;
    void OnOK() override;

private:
    std::string completed(std::string name) const;
    int showGtk();

    std::string defaultExtension_;
    std::string fileName_;
    std::vector<FileFilter> filters_;
    bool overwritePrompt_;
    std::string path_;
};

}  // namespace morvik::ui
