/*
 * Runs dialogs on a real display. A single UiThread owns the GTK main loop, and runGtk posts a
 * Session to it. There, startSession calls beginModal and, unless the dialog has already ended,
 * builds a GtkView. The view mirrors the model into widgets and turns widget signals into the
 * Dialog's user* calls. When the model ends, dialogEnded schedules onFinish from the loop;
 * onFinish calls endModal, tears down the window, deletes the view and wakes the caller through
 * Completion. A caller that is already on the UI thread waits in a nested main loop instead of
 * blocking. runOnUiThread uses the same post-and-wait for other GTK work.
 */
#include "platform/ui/gtk_backend.h"

#include "platform/ui/backends.h"
#include "platform/ui/dialog.h"

#ifndef MORVIK_WITH_GTK

namespace morvik::ui {

// Built without GTK: there is never a display.
int runGtk(Dialog&) { return kIdCancel; }

namespace gtk {
// In this build there is no display: available always reports false, and runOnUiThread never calls
// its function.
bool available() { return false; }
bool runOnUiThread(const std::function<void()>&) { return false; }
void setShownObserver(std::function<void(Dialog&, void*)>) {}
}  // namespace gtk

}  // namespace morvik::ui

#else

#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <vector>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/codepage.h"
#include "platform/base/secure.h"

namespace morvik::ui {

namespace {

// Widgets speak UTF-8; the model speaks the process's ANSI code page.
std::string toUtf8(const std::string& ansi) { return base::utf16ToUtf8(base::ansiToUtf16(ansi)); }

// What the user typed may be a password: the intermediate copy is cleared.
std::string toAnsi(const char* utf8) {
    // Null text from GTK is read as empty.
    std::u16string wide = base::utf8ToUtf16(utf8 ? utf8 : "");
    std::string ansi = base::utf16ToAnsi(wide);
    base::secureZero(wide.data(), wide.size() * sizeof(char16_t));
    return ansi;
}

// Returns "DISPLAY=..." or "WAYLAND_DISPLAY=..." for the first of the two that is set and
// non-empty, checking DISPLAY first; an empty result means no display. The variable's name is kept
// in the result, so a failure remembered for one display does not block the other.
std::string displayName() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return std::string(name) + "=" + v;
    return {};
}

// The templates were laid out for a narrow 8-point face: a condensed one fits them.
const char kCss[] =
    ".morvik-dialog, .morvik-dialog * { font-family: Sans; font-stretch: condensed; font-size: 7.5pt; }\n"
    ".morvik-dialog button { padding: 0 4px; min-height: 0; min-width: 0; }\n"
    ".morvik-dialog entry { min-height: 0; padding: 0 3px; }\n";

// The one thread that runs GTK. It lives from the first dialog that finds a
// display until the process ends.
class UiThread {
public:
    // Runs at process exit, when the static in uiThread is destroyed. Only a running thread is
    // sent a quit, posted to its own loop; a failed thread has already returned. The lock is
    // dropped before the join because run takes the same mutex to publish its state.
    ~UiThread() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ == running) {
            GMainLoop* loop = loop_;
            g_idle_add([](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            }, loop);
        }
        lock.unlock();
        if (thread_.joinable()) thread_.join();
    }

    // True only on the thread that runs the loop, and only while the state is running.
    bool onUiThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_ == running && std::this_thread::get_id() == id_;
    }

    // Starts the thread at most once per display. Callers that arrive while it is starting wait on
    // changed_ and check again. A failure for the same display returns false at once; for a
    // different display, the returned thread is joined and a new one is started. The display is
    // read from the environment on every call, before locking.
    bool ensureStarted() {
        std::string display = displayName();
        if (display.empty()) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (state_ == running) return true;
            if (state_ == starting) {
                changed_.wait(lock);
                continue;
            }
            // GTK could not open this display before: do not try again.
            if (state_ == failed && failedFor_ == display) return false;
            // Only a thread that has already published its outcome can be joinable here.
            if (thread_.joinable()) thread_.join();
            state_ = starting;
            thread_ = std::thread([this, display] { run(display); });
        }
    }

private:
    // Runs on the new thread. It initialises GTK, installs the condensed CSS for the whole screen,
    // publishes the outcome under the lock, and then serves the loop until the destructor's quit.
    void run(const std::string& display) {
        // The process's locale is not GTK's to change.
        gtk_disable_setlocale();
        // gtk_init_check returns false, rather than exiting, when the display cannot be opened.
        bool ok = gtk_init_check(nullptr, nullptr);
        GMainLoop* loop = nullptr;
        if (ok) {
            loop = g_main_loop_new(nullptr, FALSE);
            GtkCssProvider* css = gtk_css_provider_new();
            gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
            gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            // The screen keeps its own reference to the provider.
            g_object_unref(css);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = ok ? running : failed;
            failedFor_ = display;
            // id_ and loop_ are set before the waiters wake, so onUiThread and the destructor see
            // them as soon as the state is running.
            id_ = std::this_thread::get_id();
            loop_ = loop;
        }
        changed_.notify_all();
        if (!ok) return;
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
    }

    // idle until the first ensureStarted; starting while run initialises; running or failed
    // afterwards.
    enum State { idle, starting, running, failed };
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = idle;
    std::string failedFor_;
    std::thread thread_;
    std::thread::id id_;
    GMainLoop* loop_ = nullptr;
};

// A function-local static: the thread object is created on first use and destroyed at process
// exit.
UiThread& uiThread() {
    static UiThread thread;
    return thread;
}

// Guards observer(), which setShownObserver writes from any thread and onShown reads on the UI
// thread.
std::mutex observerLock;
std::function<void(Dialog&, void*)>& observer() {
    static std::function<void(Dialog&, void*)> fn;
    return fn;
}

// Waits on the calling thread, or runs a nested loop on the UI thread.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Set only when the waiter is on the UI thread; finish then quits this loop instead of
    // signalling cv.
    GMainLoop* nested = nullptr;

    // The nested path takes no mutex because finish and the nested loop both run on the UI thread.
    void finish() {
        // The waiter may return and free this the moment `done` is set.
        GMainLoop* loop = nested;
        if (loop) {
            done = true;
            g_main_loop_quit(loop);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
    }
    // Returns only after finish has set done under the mutex; the predicate absorbs spurious
    // wake-ups.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return done; });
    }
};

// Copies each 0xRRGGBBAA word into the pixbuf's R, G, B and A bytes, stepping rows by the pixbuf's
// stride rather than by width*4. A size of 0 or less, or one equal to the icon's width, keeps the
// native size. Any other size scales to size×size: a 32x32 icon in a 24x40 rectangle gets min 24
// and becomes 24x24. The caller owns the returned reference.
GdkPixbuf* pixbufOf(const IconImage& icon, int size) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < icon.height; ++y)
        for (int x = 0; x < icon.width; ++x) {
            uint32_t c = icon.rgba[static_cast<size_t>(y) * icon.width + x];
            guchar* p = pixels + y * stride + x * 4;
            p[0] = c >> 24, p[1] = (c >> 16) & 0xff, p[2] = (c >> 8) & 0xff, p[3] = c & 0xff;
        }
    if (size <= 0 || size == icon.width) return pb;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, size, size, GDK_INTERP_BILINEAR);
    g_object_unref(pb);
    return scaled;
}

// The real window of one running dialog.
class GtkView : public DialogView {
    // outer is what the layout places and sizes (the scrolled window for a list); inner carries
    // the text, the signals and the focus. columns counts the tree-view columns built so far, and
    // is -1 before the first fill.
    struct Widgets {
        GtkWidget* outer = nullptr;
        GtkWidget* inner = nullptr;
        int columns = -1;
    };

public:
    GtkView(Dialog& dialog, Completion& completion) : dialog_(dialog), completion_(completion) {}

    // Runs on the UI thread after beginModal. Creating one Widgets entry per control, in model
    // order, keeps widgets_ index-parallel to controls(). The state is then applied, the window
    // sized and the window signals connected. Focus is set only once the window is shown.
    void build() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* w = GTK_WINDOW(window_);
        gtk_style_context_add_class(gtk_widget_get_style_context(window_), "morvik-dialog");
        gtk_window_set_resizable(w, FALSE);
        gtk_window_set_modal(w, TRUE);
        gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
        gtk_window_set_position(w, GTK_WIN_POS_CENTER);
        if (dialog_.dialogTemplate().style & kSystemModal) gtk_window_set_keep_above(w, TRUE);
        layout_ = gtk_layout_new(nullptr, nullptr);
        gtk_container_add(GTK_CONTAINER(window_), layout_);
        for (const ControlState& c : dialog_.controls()) create(c);
        for (size_t i = 0; i < widgets_.size(); ++i) apply(dialog_.controls()[i], widgets_[i]);
        windowChanged();
        g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
        // Connected after the default handler, so the first-draw hook fires once the window has
        // actually painted.
        g_signal_connect_after(window_, "draw", G_CALLBACK(onDraw), this);
        gtk_widget_show(layout_);
        gtk_widget_show(window_);
        focusChanged();
    }

    // The pending idle sources are removed first because they point at this view, which is deleted
    // right after. syncing_ stays set, so the signals emitted while clearing and destroying the
    // widgets never reach the dialog.
    void destroy() {
        if (finishSource_) g_source_remove(finishSource_);
        if (shownSource_) g_source_remove(shownSource_);
        syncing_ = true;
        // GTK's entry buffer wipes its memory when its text is replaced.
        const std::vector<ControlState>& controls = dialog_.controls();
        for (size_t i = 0; i < widgets_.size() && i < controls.size(); ++i)
            if (controls[i].isPassword()) gtk_entry_set_text(GTK_ENTRY(widgets_[i].inner), "");
        gtk_widget_destroy(window_);
    }

    void controlChanged(int id) override {
        // Several controls may share an id (-1 for fixed texts).
        const std::vector<ControlState>& controls = dialog_.controls();
        for (size_t i = 0; i < widgets_.size() && i < controls.size(); ++i)
            if (controls[i].id == id) apply(controls[i], widgets_[i]);
    }

    // syncing_ is held around every widget update; the signal handlers that check it return early,
    // so GTK's change signals for programmatic updates are not fed back as user input.
    void apply(const ControlState& control, Widgets& w) {
        const ControlState* c = &control;
        syncing_ = true;
        gtk_layout_move(GTK_LAYOUT(layout_), w.outer, c->rect.left, c->rect.top);
        gtk_widget_set_size_request(w.outer, c->rect.width(),
                                    c->kind == ControlKind::comboBox ? -1 : c->rect.height());
        gtk_widget_set_visible(w.outer, c->visible);
        switch (c->kind) {
            case ControlKind::staticText:
                gtk_label_set_text(GTK_LABEL(w.inner), toUtf8(c->text).c_str());
                break;
            case ControlKind::pushButton:
            case ControlKind::defaultButton:
                gtk_button_set_label(GTK_BUTTON(w.inner), toUtf8(c->text).c_str());
                break;
            case ControlKind::edit:
                // Only the dialog's own code sets an edit's text (never a password edit's but to clear it).
                if (!c->isPassword() || c->text.empty()) gtk_entry_set_text(GTK_ENTRY(w.inner), toUtf8(c->text).c_str());
                break;
            case ControlKind::icon:
                if (c->icon) {
                    // Scaled to the shorter side of the rectangle, so the icon stays square.
                    GdkPixbuf* pb = pixbufOf(*c->icon, std::min(c->rect.width(), c->rect.height()));
                    gtk_image_set_from_pixbuf(GTK_IMAGE(w.inner), pb);
                    g_object_unref(pb);
                } else {
                    gtk_image_clear(GTK_IMAGE(w.inner));
                }
                break;
            case ControlKind::listView:
                fillList(*c, w);
                break;
            case ControlKind::comboBox:
                fillCombo(*c, w);
                break;
        }
        syncing_ = false;
    }

    // Sizes the layout to the model's client rectangle, at least 1x1, and resizes the window to
    // match.
    void windowChanged() override {
        gtk_window_set_title(GTK_WINDOW(window_), toUtf8(dialog_.caption()).c_str());
        Rect client = dialog_.clientRect();
        int cw = std::max(1, client.width()), ch = std::max(1, client.height());
        gtk_widget_set_size_request(layout_, cw, ch);
        gtk_layout_set_size(GTK_LAYOUT(layout_), cw, ch);
        gtk_window_resize(GTK_WINDOW(window_), cw, ch);
    }

    // A focus of 0 matches no widget, so the window's focus is cleared. When several controls
    // share the focused id, the first one wins.
    void focusChanged() override {
        const std::vector<ControlState>& controls = dialog_.controls();
        for (size_t i = 0; i < widgets_.size() && i < controls.size(); ++i)
            if (dialog_.focus() != 0 && controls[i].id == dialog_.focus()) {
                gtk_widget_grab_focus(widgets_[i].inner);
                return;
            }
        gtk_window_set_focus(GTK_WINDOW(window_), nullptr);
    }

    void dialogEnded() override {
        // Not from inside the handler that ended it: from the loop.
        if (!finishSource_) finishSource_ = g_idle_add(onFinish, this);
    }

    // g_utf8_make_valid keeps invalid bytes away from GTK, and passing the text through "%s" stops
    // a '%' in the message from being read as a format. Nothing waits for the box: it destroys
    // itself on any response while the dialog keeps running.
    void reportError(const std::string& message) override {
        gchar* text = g_utf8_make_valid(message.c_str(), -1);
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_OK, "%s", text);
        g_free(text);
        g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(box);
    }

private:
    // Each signal gets a Binding as its user data, carrying the view and the control id. std::list
    // keeps each Binding's address fixed as more are added.
    struct Binding {
        GtkView* view;
        int id;
    };

    gpointer bind(int id) {
        bindings_.push_back({this, id});
        return &bindings_.back();
    }

    // Appends exactly one Widgets for every control, including kinds that get no signal, which
    // keeps the pairing with controls() by index. A default button also becomes the window's
    // default widget.
    void create(const ControlState& c) {
        Widgets w;
        switch (c.kind) {
            case ControlKind::staticText: {
                GtkWidget* label = gtk_label_new("");
                gtk_label_set_xalign(GTK_LABEL(label), 0);
                gtk_label_set_yalign(GTK_LABEL(label), 0);
                // Not cut at its rectangle: our fonts are a little wider than the template's.
                w.outer = w.inner = label;
                break;
            }
            case ControlKind::icon:
                w.outer = w.inner = gtk_image_new();
                break;
            case ControlKind::edit:
                w.outer = w.inner = gtk_entry_new();
                gtk_entry_set_visibility(GTK_ENTRY(w.inner), !c.isPassword());
                gtk_entry_set_has_frame(GTK_ENTRY(w.inner), (c.style & kBorder) != 0);
                g_signal_connect(w.inner, "changed", G_CALLBACK(onEntryChanged), bind(c.id));
                break;
            case ControlKind::pushButton:
            case ControlKind::defaultButton:
                w.outer = w.inner = gtk_button_new_with_label("");
                g_signal_connect(w.inner, "clicked", G_CALLBACK(onClicked), bind(c.id));
                if (c.kind == ControlKind::defaultButton) {
                    gtk_widget_set_can_default(w.inner, TRUE);
                    gtk_window_set_default(GTK_WINDOW(window_), w.inner);
                }
                break;
            case ControlKind::listView: {
                // A list sits in a scrolled window, so outer, not the tree view, takes the
                // control's rectangle.
                w.outer = gtk_scrolled_window_new(nullptr, nullptr);
                gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(w.outer), GTK_SHADOW_IN);
                gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(w.outer), GTK_POLICY_AUTOMATIC,
                                               GTK_POLICY_AUTOMATIC);
                w.inner = gtk_tree_view_new();
                gtk_container_add(GTK_CONTAINER(w.outer), w.inner);
                GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w.inner));
                g_signal_connect(sel, "changed", G_CALLBACK(onRowsChanged), bind(c.id));
                break;
            }
            case ControlKind::comboBox:
                w.outer = w.inner = gtk_combo_box_text_new();
                g_signal_connect(w.inner, "changed", G_CALLBACK(onComboChanged), bind(c.id));
                break;
        }
        gtk_widget_show(w.inner);
        gtk_layout_put(GTK_LAYOUT(layout_), w.outer, c.rect.left, c.rect.top);
        widgets_.push_back(w);
    }

    // Rebuilds the columns and the store only when the column count changes. A list with no
    // columns still gets one column, with its headers hidden. The rows are rewritten from the
    // model on every call and the model's selection is applied again. Cells beyond n are ignored
    // and missing cells stay empty: with 2 columns, a row {"a"} shows "a" and an empty second
    // cell.
    void fillList(const ControlState& c, Widgets& w) {
        GtkTreeView* tv = GTK_TREE_VIEW(w.inner);
        int n = std::max<int>(1, static_cast<int>(c.columns.size()));
        if (w.columns != n) {
            while (GtkTreeViewColumn* col = gtk_tree_view_get_column(tv, 0)) gtk_tree_view_remove_column(tv, col);
            std::vector<GType> types(n, G_TYPE_STRING);
            GtkListStore* store = gtk_list_store_newv(n, types.data());
            gtk_tree_view_set_model(tv, GTK_TREE_MODEL(store));
            // The tree view keeps its own reference to the store.
            g_object_unref(store);
            for (int i = 0; i < n; ++i) {
                GtkCellRenderer* r = gtk_cell_renderer_text_new();
                g_object_set(r, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
                GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes("", r, "text", i, nullptr);
                gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
                gtk_tree_view_column_set_resizable(col, TRUE);
                gtk_tree_view_append_column(tv, col);
            }
            w.columns = n;
        }
        gtk_tree_view_set_headers_visible(tv, !c.columns.empty());
        for (size_t i = 0; i < c.columns.size(); ++i) {
            GtkTreeViewColumn* col = gtk_tree_view_get_column(tv, static_cast<int>(i));
            gtk_tree_view_column_set_title(col, toUtf8(c.columns[i].title).c_str());
            gtk_tree_view_column_set_fixed_width(col, std::max(1, c.columns[i].width));
        }
        GtkTreeSelection* sel = gtk_tree_view_get_selection(tv);
        // Always GTK's multiple mode: its single mode selects the first row
        // as soon as the list has the focus. One row at most is kept in onRowsChanged.
        gtk_tree_selection_set_mode(sel, GTK_SELECTION_MULTIPLE);
        GtkListStore* store = GTK_LIST_STORE(gtk_tree_view_get_model(tv));
        gtk_list_store_clear(store);
        for (size_t r = 0; r < c.rows.size(); ++r) {
            GtkTreeIter it;
            gtk_list_store_append(store, &it);
            for (int i = 0; i < n && i < static_cast<int>(c.rows[r].size()); ++i)
                gtk_list_store_set(store, &it, i, toUtf8(c.rows[r][i]).c_str(), -1);
            if (r < c.selected.size() && c.selected[r]) gtk_tree_selection_select_iter(sel, &it);
        }
    }

    // Refilled from scratch every time; a comboSelection of -1 leaves no item active.
    void fillCombo(const ControlState& c, Widgets& w) {
        GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(w.inner);
        gtk_combo_box_text_remove_all(combo);
        for (const std::string& item : c.items) gtk_combo_box_text_append_text(combo, toUtf8(item).c_str());
        gtk_combo_box_set_active(GTK_COMBO_BOX(combo), c.comboSelection);
    }

    // Every press goes to userPress, which turns down a hidden control or an ended dialog.
    static void onClicked(GtkButton*, gpointer data) {
        auto* b = static_cast<Binding*>(data);
        b->view->dialog_.userPress(b->id);
    }
    // The converted copy may hold a password, so it is wiped once the model has taken it.
    static void onEntryChanged(GtkEditable* e, gpointer data) {
        auto* b = static_cast<Binding*>(data);
        if (b->view->syncing_) return;
        std::string text = toAnsi(gtk_entry_get_text(GTK_ENTRY(e)));
        b->view->dialog_.userType(b->id, text);
        base::secureClear(text);
    }
    // gtk_combo_box_get_active gives -1 when no item is active, which matches the model's "none".
    static void onComboChanged(GtkComboBox* combo, gpointer data) {
        auto* b = static_cast<Binding*>(data);
        if (!b->view->syncing_) b->view->dialog_.userSelectCombo(b->id, gtk_combo_box_get_active(combo));
    }
    // Collects the selected row indices in ascending order. For a kSingleSelection list with more
    // than one row selected, only the cursor's row is kept, or the lowest selected row when there
    // is no cursor. The widget is then refilled from the model so that GTK drops the other rows.
    // Example: rows 2 and 5 selected with the cursor on 5 gives userSelectRows {5}.
    static void onRowsChanged(GtkTreeSelection* sel, gpointer data) {
        auto* b = static_cast<Binding*>(data);
        if (b->view->syncing_) return;
        std::vector<int> rows;
        GList* paths = gtk_tree_selection_get_selected_rows(sel, nullptr);
        for (GList* p = paths; p; p = p->next)
            rows.push_back(gtk_tree_path_get_indices(static_cast<GtkTreePath*>(p->data))[0]);
        g_list_free_full(paths, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
        std::sort(rows.begin(), rows.end());
        const ControlState* c = b->view->dialog_.control(b->id);
        bool trimmed = c && (c->style & kSingleSelection) && rows.size() > 1;
        if (trimmed) {
            GtkTreePath* cursor = nullptr;
            gtk_tree_view_get_cursor(gtk_tree_selection_get_tree_view(sel), &cursor, nullptr);
            int row = cursor ? gtk_tree_path_get_indices(cursor)[0] : rows.front();
            if (cursor) gtk_tree_path_free(cursor);
            rows = {row};
        }
        b->view->dialog_.userSelectRows(b->id, rows);
        if (trimmed) b->view->controlChanged(b->id);
    }
    // Returning TRUE stops GTK from destroying the window. Closing goes through the model's
    // userClose, and the window is removed only through onFinish once the dialog ends.
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkView*>(data)->dialog_.userClose();
        return TRUE;
    }
    // Escape closes the dialog as the close box does. Enter on a focused button is left to GTK, so
    // that button activates; anywhere else it presses the model's default button.
    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* view = static_cast<GtkView*>(data);
        if (event->keyval == GDK_KEY_Escape) {
            view->dialog_.userClose();
            return TRUE;
        }
        if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(view->window_));
            if (focus && GTK_IS_BUTTON(focus)) return FALSE;
            view->dialog_.userPress(view->dialog_.defaultButton());
            return TRUE;
        }
        return FALSE;
    }
    // Draw runs many times. drawn_ makes the shown hook fire once, from idle after the first paint
    // rather than during drawing.
    static gboolean onDraw(GtkWidget*, cairo_t*, gpointer data) {
        auto* view = static_cast<GtkView*>(data);
        if (!view->drawn_) {
            view->drawn_ = true;
            view->shownSource_ = g_idle_add(onShown, view);
        }
        return FALSE;
    }
    // The observer is copied under the lock and called without it, so it may call setShownObserver
    // itself without deadlocking.
    static gboolean onShown(gpointer data) {
        auto* view = static_cast<GtkView*>(data);
        view->shownSource_ = 0;
        std::function<void(Dialog&, void*)> fn;
        {
            std::lock_guard<std::mutex> lock(observerLock);
            fn = observer();
        }
        if (fn) fn(view->dialog_, view->window_);
        return G_SOURCE_REMOVE;
    }
    // Order matters. endModal runs first, destroy runs while the view still exists, then the view
    // is deleted, and finish comes last. finish lets runGtk return, which ends the Session that
    // holds the Completion. The reference is taken first because the view is gone by the time it
    // is used.
    static gboolean onFinish(gpointer data) {
        auto* view = static_cast<GtkView*>(data);
        view->finishSource_ = 0;
        Completion& completion = view->completion_;
        view->dialog_.endModal();
        view->destroy();
        delete view;
        completion.finish();
        return G_SOURCE_REMOVE;
    }

    Dialog& dialog_;
    Completion& completion_;
    GtkWidget* window_ = nullptr;
    GtkWidget* layout_ = nullptr;
    std::vector<Widgets> widgets_;  // parallel to the dialog's controls
    std::list<Binding> bindings_;
    bool syncing_ = false;
    bool drawn_ = false;
    guint finishSource_ = 0;
    guint shownSource_ = 0;
};

// Lives on runGtk's stack; the UI thread uses it until its completion finishes.
struct Session {
    Dialog* dialog;
    Completion completion;
};

// On the UI thread: initialise the dialog, then show its window.
gboolean startSession(gpointer data) {
    auto* s = static_cast<Session*>(data);
    s->dialog->beginModal();
    // A dialog that ends during OnInitDialog never gets a window and is finished right here.
    if (s->dialog->ended()) {
        s->dialog->endModal();
        s->completion.finish();
        return G_SOURCE_REMOVE;
    }
    auto* view = new GtkView(*s->dialog, s->completion);
    view->build();
    s->dialog->attachView(view);
    return G_SOURCE_REMOVE;
}

}  // namespace

// Blocks until the dialog ends and returns its end code, or kIdCancel when no display can be
// reached. From any other thread it posts startSession and waits on the condition variable. On the
// UI thread it runs a nested loop that finish quits, so the events of the dialog underneath keep
// being served.
int runGtk(Dialog& dialog) {
    UiThread& ui = uiThread();
    Session session{&dialog, {}};
    if (ui.onUiThread()) {
        // A dialog opened by another dialog's handler.
        session.completion.nested = g_main_loop_new(nullptr, FALSE);
        g_idle_add(startSession, &session);
        g_main_loop_run(session.completion.nested);
        g_main_loop_unref(session.completion.nested);
        return dialog.endCode();
    }
    if (!ui.ensureStarted()) return kIdCancel;
    g_idle_add(startSession, &session);
    session.completion.wait();
    return dialog.endCode();
}

namespace gtk {

// Starts the UI thread if needed, so asking about availability may open the display.
bool available() { return uiThread().ensureStarted(); }

// Runs fn synchronously on the UI thread: directly when already there, otherwise by posting it and
// waiting. Waiting lets fn use the caller's locals, and Call itself lives on this stack. Returns
// false, without running fn, when there is no display.
bool runOnUiThread(const std::function<void()>& fn) {
    UiThread& ui = uiThread();
    if (ui.onUiThread()) {
        fn();
        return true;
    }
    if (!ui.ensureStarted()) return false;
    struct Call {
        const std::function<void()>* fn;
        Completion completion;
    } call{&fn, {}};
    g_idle_add([](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->fn)();
        c->completion.finish();
        return G_SOURCE_REMOVE;
    }, &call);
    call.completion.wait();
    return true;
}

// Replaces the hook for every later dialog; an empty function turns it off.
void setShownObserver(std::function<void(Dialog&, void*)> observer_) {
    std::lock_guard<std::mutex> lock(observerLock);
    observer() = std::move(observer_);
}

}  // namespace gtk
}  // namespace morvik::ui

#endif
