/*
 * Runs a dialog under test with no window. Queued scripts play the user's part through a
 * DialogDriver, one script per dialog, taken first in, first out. Each access to the queue holds
 * queueLock. The driver's reads give an empty or zero value when a control id is missing.
 */
#include "platform/ui/scripted.h"

#include <deque>
#include <mutex>

#include "platform/ui/backends.h"

namespace morvik::ui {

namespace {
std::mutex queueLock;
// A function-local static, so the deque exists on first use from any thread.
std::deque<Script>& queue() {
    static std::deque<Script> scripts;
    return scripts;
}
}  // namespace

void queueScript(Script script) {
    std::lock_guard<std::mutex> lock(queueLock);
    queue().push_back(std::move(script));
}

size_t queuedScripts() {
    std::lock_guard<std::mutex> lock(queueLock);
    return queue().size();
}

void clearScripts() {
    std::lock_guard<std::mutex> lock(queueLock);
    queue().clear();
}

int runScripted(Dialog& dialog) {
    dialog.beginModal();
    // A dialog already ended by beginModal takes no script, so the queued script waits for the
    // next dialog.
    if (!dialog.ended()) {
        Script script;
        {
            std::lock_guard<std::mutex> lock(queueLock);
            if (!queue().empty()) {
                script = std::move(queue().front());
                queue().pop_front();
            }
        }
        DialogDriver driver(dialog);
        if (script) script(driver);
        // Nobody left to answer: the dialog closes as the close box closes it.
        if (!dialog.ended()) dialog.userClose();
        // If userClose leaves the dialog open, it still ends, with kIdCancel.
        if (!dialog.ended()) dialog.EndDialog(kIdCancel);
    }
    dialog.endModal();
    return dialog.endCode();
}

std::string DialogDriver::text(int id) const {
    const ControlState* c = dialog_.control(id);
    if (!c) return {};
    return c->isPassword() ? std::string(c->text.size(), '*') : c->text;
}

std::vector<ListColumn> DialogDriver::listColumns(int id) const {
    const ControlState* c = dialog_.control(id);
    return c ? c->columns : std::vector<ListColumn>{};
}

std::vector<std::vector<std::string>> DialogDriver::listRows(int id) const {
    const ControlState* c = dialog_.control(id);
    return c ? c->rows : std::vector<std::vector<std::string>>{};
}

bool DialogDriver::singleSelection(int id) const {
    const ControlState* c = dialog_.control(id);
    return c && (c->style & kSingleSelection);
}

std::vector<std::string> DialogDriver::comboItems(int id) const {
    const ControlState* c = dialog_.control(id);
    return c ? c->items : std::vector<std::string>{};
}

int DialogDriver::icon(int id) const {
    const ControlState* c = dialog_.control(id);
    return c ? c->iconId : 0;
}

}  // namespace morvik::ui
