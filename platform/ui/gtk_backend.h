// The GTK backend's thread. GTK runs on one UI thread owned by this layer:
// a dialog shown from any other thread is built and run there while the
// calling thread waits for its end.
#pragma once
#include <functional>

namespace morvik::ui {

class Dialog;

namespace gtk {

// True when GTK is built in and a display could be opened (starts the UI thread).
bool available();

// Runs fn on the UI thread and waits for it; false when there is none.
bool runOnUiThread(const std::function<void()>& fn);

// Called on the UI thread once a dialog's window has been drawn for the
// first time, with the GtkWindow* (for tests that look at real windows).
void setShownObserver(std::function<void(Dialog&, void* gtkWindow)> observer);

}  // namespace gtk
}  // namespace morvik::ui
