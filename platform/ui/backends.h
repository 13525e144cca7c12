// The backends' entry points, called by Dialog::DoModal.
#pragma once

namespace morvik::ui {

class Dialog;

int runScripted(Dialog& dialog);
// Shows a real window; ends as cancelled when no display can be opened.
int runGtk(Dialog& dialog);

}  // namespace morvik::ui
