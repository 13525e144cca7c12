/*
 * Runs a real GTK dialog on its own thread and lets a test inspect and operate it. open starts the
 * dialog's DoModal on a worker thread and waits up to 10 seconds for the backend's shown observer
 * to report that dialog's window. After that, every read or action goes through onUi, which runs a
 * lambda on the GTK UI thread with the window. read walks the visible widget tree into a
 * WindowContents. finish joins the worker and returns the DoModal code, and the destructor closes
 * a dialog that is still open.
 */
#include "tests/dialogs/live_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>

#include "platform/base/paths.h"
#include "platform/ui/gtk_backend.h"
#include "tests/support/test_home.h"

namespace {

// Depth-first, pre-order search that tests root first and stops at the first match. The cast is
// unchecked, so match must only accept widgets of type T.
template <class T>
T* findWidget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    if (match(root)) return reinterpret_cast<T*>(root);
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    T* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c && !found; c = c->next) found = findWidget<T>(GTK_WIDGET(c->data), match);
    g_list_free(children);
    return found;
}

// Reads one string column from every top-level row; a null cell becomes "". gtk_tree_model_get
// returns a copy, which g_free releases.
std::vector<std::string> modelTexts(GtkTreeModel* model, int column) {
    std::vector<std::string> out;
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* text = nullptr;
        gtk_tree_model_get(model, &it, column, &text, -1);
        out.push_back(text ? text : "");
        g_free(text);
    }
    return out;
}

// Hidden widgets are skipped together with their children. Buttons record only their label and are
// not descended, so button text never lands in labels. Combo boxes are tested apart from buttons,
// and a later combo overwrites an earlier one's items.
void collect(GtkWidget* w, WindowContents& out) {
    if (!gtk_widget_get_visible(w)) return;
    if (GTK_IS_BUTTON(w) && !GTK_IS_COMBO_BOX(w)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(w));
        out.buttons.push_back(label ? label : "");
        return;
    }
    if (GTK_IS_COMBO_BOX(w)) {
        out.comboItems = modelTexts(gtk_combo_box_get_model(GTK_COMBO_BOX(w)), 0);
        return;
    }
    // Rows are rebuilt by reading each column in full and then transposing. The row count comes
    // from the first column, and n > 0 guards cols[0] when the view has no columns.
    if (GTK_IS_TREE_VIEW(w)) {
        GtkTreeView* tv = GTK_TREE_VIEW(w);
        int n = static_cast<int>(gtk_tree_view_get_n_columns(tv));
        for (int i = 0; i < n; ++i) out.columns.push_back(gtk_tree_view_column_get_title(gtk_tree_view_get_column(tv, i)));
        GtkTreeModel* model = gtk_tree_view_get_model(tv);
        std::vector<std::vector<std::string>> cols;
        for (int i = 0; i < n; ++i) cols.push_back(modelTexts(model, i));
        for (size_t r = 0; n > 0 && r < cols[0].size(); ++r) {
            std::vector<std::string> row;
            for (int i = 0; i < n; ++i) row.push_back(cols[i][r]);
            out.rows.push_back(row);
        }
        out.selectedRows = gtk_tree_selection_count_selected_rows(gtk_tree_view_get_selection(tv));
        return;
    }
    // Labels and images fall through to the container step, so a container's children are still
    // visited.
    if (GTK_IS_LABEL(w)) out.labels.push_back(gtk_label_get_text(GTK_LABEL(w)));
    if (GTK_IS_IMAGE(w) && gtk_image_get_storage_type(GTK_IMAGE(w)) == GTK_IMAGE_PIXBUF) ++out.icons;
    if (GTK_IS_CONTAINER(w)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), out);
        g_list_free(children);
    }
}

}  // namespace

bool WindowContents::hasLabel(const std::string& text) const {
    return std::find(labels.begin(), labels.end(), text) != labels.end();
}

LiveWindow::LiveWindow() {
    // The observer fires for any dialog that is shown. Only the dialog passed to open is accepted,
    // so nested or other dialogs do not replace window_.
    morvik::ui::gtk::setShownObserver([this](morvik::ui::Dialog& d, void* window) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (&d != dialog_) return;
        window_ = window;
        shown_.notify_all();
    });
}

LiveWindow::~LiveWindow() {
    if (thread_.joinable()) {
        // A test that failed half-way: close the window so the thread ends.
        onUi([this](void*) { dialog_->userClose(); });
        thread_.join();
    }
    morvik::ui::gtk::setShownObserver(nullptr);
}

// dialog_ and window_ are set before the thread starts, so the observer compares against the right
// dialog. wait_for returns false if no window appears within 10 seconds.
bool LiveWindow::open(morvik::ui::Dialog& dialog) {
    dialog_ = &dialog;
    window_ = nullptr;
    thread_ = std::thread([this, &dialog] { code_ = dialog.DoModal(); });
    std::unique_lock<std::mutex> lock(mutex_);
    return shown_.wait_for(lock, std::chrono::seconds(10), [this] { return window_ != nullptr; });
}

// code_ is written by the worker thread and is read only after the join.
int LiveWindow::finish() {
    if (thread_.joinable()) thread_.join();
    return code_;
}

// window_ is copied under the lock, and the lock is released before the UI call, so the observer,
// which takes the same mutex, is not blocked while fn runs. Returns false when no window has been
// shown yet.
bool LiveWindow::onUi(const std::function<void(void*)>& fn) {
    void* window;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        window = window_;
    }
    if (!window) return false;
    return morvik::ui::gtk::runOnUiThread([&] { fn(window); });
}

// The client is the window's single child. Its sizes are the current allocations, which can lag a
// layout change.
WindowContents LiveWindow::read() {
    WindowContents out;
    onUi([&](void* window) {
        GtkWidget* w = GTK_WIDGET(window);
        out.title = gtk_window_get_title(GTK_WINDOW(w));
        GtkWidget* client = gtk_bin_get_child(GTK_BIN(w));
        out.clientWidth = gtk_widget_get_allocated_width(client);
        out.clientHeight = gtk_widget_get_allocated_height(client);
        collect(client, out);
    });
    return out;
}

// Captures the whole root window of the display with ImageMagick's import. An empty return reports
// failure to expectScreenshot.
std::string LiveWindow::screenshot(const std::string& name) {
    std::string dir = testsupport::binaryDir() + "/artifacts";
    morvik::base::makeDirectories(dir, 0755);
    std::string path = dir + "/" + name + ".png";
    // Let the last change reach the screen first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (testsupport::runCommand("import -window root '" + path + "'") != 0) return "";
    return path;
}

// Clicks the first button in depth-first order whose label equals label exactly. Buttons without a
// label never match.
bool LiveWindow::click(const std::string& label) {
    bool done = false;
    onUi([&](void* window) {
        GtkButton* b = findWidget<GtkButton>(GTK_WIDGET(window), [&](GtkWidget* w) {
            return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
                   label == gtk_button_get_label(GTK_BUTTON(w));
        });
        if (b) gtk_button_clicked(b);
        done = b != nullptr;
    });
    return done;
}

bool LiveWindow::chooseItem(int index) {
    bool done = false;
    onUi([&](void* window) {
        auto* combo = findWidget<GtkComboBox>(GTK_WIDGET(window), [](GtkWidget* w) { return GTK_IS_COMBO_BOX(w); });
        if (combo) gtk_combo_box_set_active(combo, index);
        done = combo != nullptr;
    });
    return done;
}

// entry is a zero-based index among text entries in depth-first order. n advances only for entries
// because && short-circuits, so 0 picks the first entry.
bool LiveWindow::typeInto(int entry, const std::string& text) {
    bool done = false;
    onUi([&](void* window) {
        int n = 0;
        auto* e = findWidget<GtkEntry>(GTK_WIDGET(window), [&](GtkWidget* w) { return GTK_IS_ENTRY(w) && n++ == entry; });
        if (e) gtk_entry_set_text(e, text.c_str());
        done = e != nullptr;
    });
    return done;
}

// The selection is cleared first, so the given rows replace it rather than add to it. Returns
// false only when no tree view exists.
bool LiveWindow::selectRows(const std::vector<int>& rows) {
    bool done = false;
    onUi([&](void* window) {
        auto* tv = findWidget<GtkTreeView>(GTK_WIDGET(window), [](GtkWidget* w) { return GTK_IS_TREE_VIEW(w); });
        if (!tv) return;
        GtkTreeSelection* sel = gtk_tree_view_get_selection(tv);
        gtk_tree_selection_unselect_all(sel);
        for (int r : rows) {
            GtkTreePath* path = gtk_tree_path_new_from_indices(r, -1);
            gtk_tree_selection_select_path(sel, path);
            gtk_tree_path_free(path);
        }
        done = true;
    });
    return done;
}

// Sends the key to the focused widget, or to the window if nothing has focus.
bool LiveWindow::pressKey(unsigned keyval) {
    bool done = false;
    onUi([&](void* window) {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
        done = gtk_test_widget_send_key(focus ? focus : GTK_WIDGET(window), keyval, GdkModifierType(0));
    });
    return done;
}

// Polls up to 100 times with 30 ms sleeps, about 3 seconds plus read time, before giving up.
bool LiveWindow::waitForClientHeight(int height) {
    for (int i = 0; i < 100; ++i) {
        if (read().clientHeight == height) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}
