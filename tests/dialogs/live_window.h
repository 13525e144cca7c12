// Tests of real GTK windows: runs a dialog on its own thread with the GTK
// backend and reads what the live window shows from its widget tree.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"

// What the widgets of a window show (hidden widgets are left out).
struct WindowContents {
    std::string title;
    int clientWidth = 0, clientHeight = 0;
    std::vector<std::string> labels, buttons, comboItems, columns;
    std::vector<std::vector<std::string>> rows;
    int selectedRows = 0;
    int icons = 0;
    bool hasLabel(const std::string& text) const;
};

class LiveWindow {
public:
    LiveWindow();
    ~LiveWindow();
    // Runs the dialog and waits until its window has been drawn; false on timeout.
    bool open(morvik::ui::Dialog& dialog);
    // Waits for the dialog's end and returns its end code.
    int finish();

    WindowContents read();
    // A PNG of the whole screen in <build>/artifacts/<name>.png; its path, or "" on failure.
    std::string screenshot(const std::string& name);
    // On the UI thread: clicks the button with that label, sets the combo's
    // item, types into the n-th entry, selects rows of the list.
    bool click(const std::string& label);
    bool chooseItem(int index);
    bool typeInto(int entry, const std::string& text);
    bool selectRows(const std::vector<int>& rows);
    // A real key press (through the X server) to the focused widget.
    bool pressKey(unsigned keyval);
    // Waits until the client area has that height.
    bool waitForClientHeight(int height);

private:
    bool onUi(const std::function<void(void* window)>& fn);
    std::mutex mutex_;
    std::condition_variable shown_;
    void* window_ = nullptr;
    morvik::ui::Dialog* dialog_ = nullptr;
    std::thread thread_;
    int code_ = -1;
};
