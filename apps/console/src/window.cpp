/*
 * Puts the console window back where it was last closed and records where it is when it closes
 * again. restore_and_show realizes and measures the window, applies the stored placement if some
 * monitor fits it, otherwise maximizes a window too large for its monitor, and then shows it. Two
 * signal handlers share one heap Watch from then on: configure events refresh the record in
 * WindowPlace under its lock, and the delete event writes that record out. Records hold physical
 * pixels while GTK calls take logical ones, so values are multiplied by the scale on the way in
 * and divided on the way out.
 */
#include <kiv/console/window.hpp>

#include <vector>

#include <kiv/console/mode.hpp>

namespace kiv::console {
namespace {

struct Measured {
    std::int64_t scale = 1;
    std::int64_t inner_width = 0, inner_height = 0;
    FrameSize frame;
};

// Inner size and frame of the window now, in physical pixels; the frame is 0
// when the window manager has not framed the window yet.
Measured measure(GtkWindow* window) {
    Measured out;
    out.scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    out.inner_width = std::int64_t{width} * out.scale;
    out.inner_height = std::int64_t{height} * out.scale;
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window))) {
        GdkRectangle outer{};
        gdk_window_get_frame_extents(surface, &outer);
        // The extents cover content and frame together, so the difference is the frame alone: an
        // outer width of 810 at scale 2 is 1620, less an inner 1600 leaves 20. Extents smaller
        // than the content count as no frame.
        out.frame.width = std::max<std::int64_t>(0, std::int64_t{outer.width} * out.scale - out.inner_width);
        out.frame.height = std::max<std::int64_t>(0, std::int64_t{outer.height} * out.scale - out.inner_height);
    }
    return out;
}

std::vector<Monitor> monitors_of(GdkDisplay* display) {
    std::vector<Monitor> out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor == nullptr) continue;
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        // The monitor's own scale applies here, not the window's: at scale 2 an area 1920 wide
        // starting at x 1920 becomes 3840 wide starting at 3840.
        const std::int64_t scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        out.push_back({area.x * scale, area.y * scale, area.width * scale, area.height * scale});
    }
    return out;
}

bool is_maximized(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

// Owned by the delete-event connection, which frees it; the configure handler only borrows it.
struct Watch {
    GtkWindow* window;
    std::filesystem::path window_json;
    std::shared_ptr<WindowPlace> place;
};

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    // A maximized or minimized window gives no placement, so the record keeps the last normal one,
    // which is what a later start must go back to.
    if (auto now = current_placement(GTK_WINDOW(widget))) {
        std::lock_guard lock(watch->place->window_place_lock);
        watch->place->record = *now;
    }
    return FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    save_placement(GTK_WINDOW(widget), *watch->place, watch->window_json);
    return FALSE;  // the close goes on
}

void apply(GtkWindow* window, const Placement& saved, std::int64_t scale) {
    // The division drops any remainder (1601 at scale 2 gives 800), and the floor of 1 is there
    // because GTK wants a positive size.
    gtk_window_resize(window, static_cast<int>(std::max<std::int64_t>(1, saved.width / scale)),
                      static_cast<int>(std::max<std::int64_t>(1, saved.height / scale)));
    gtk_window_move(window, static_cast<int>(saved.x / scale), static_cast<int>(saved.y / scale));
    // Maximizing comes last, so that the size and position set above are what the window returns
    // to when it is unmaximized.
    if (saved.maximized) gtk_window_maximize(window);
}

}  // namespace

std::optional<Placement> current_placement(GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (surface == nullptr) return std::nullopt;
    const auto state = gdk_window_get_state(surface);
    if (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED)) return std::nullopt;
    const std::int64_t scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    const std::int64_t px = x * scale, py = y * scale, pw = width * scale, ph = height * scale;
    // Checked in 64 bits before the narrowing casts below. A negative position is valid, as on a
    // monitor left of the primary one.
    if (px < INT32_MIN || px > INT32_MAX || py < INT32_MIN || py > INT32_MAX || pw < 0 || ph < 0 || pw > UINT32_MAX ||
        ph > UINT32_MAX) {
        return std::nullopt;
    }
    return Placement{static_cast<std::int32_t>(px), static_cast<std::int32_t>(py), static_cast<std::uint32_t>(pw),
                     static_cast<std::uint32_t>(ph), false};
}

void restore_and_show(GtkWindow* window, const std::optional<std::filesystem::path>& window_json) {
    // Realizing creates the GdkWindow without showing it; measuring and the monitor lookup below
    // depend on it.
    gtk_widget_realize(GTK_WIDGET(window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    const Measured measured = measure(window);

    std::optional<Placement> saved;
    if (window_json) {
        if (auto text = read_small_file(*window_json)) saved = parse_placement(*text);
    }
    std::optional<Placement> restored;
    if (saved) {
        const auto monitors = monitors_of(display);
        if (fitting_monitor(*saved, measured.frame, monitors)) {
            apply(window, *saved, measured.scale);
            restored = saved;
        }
    }
    if (!restored) {
        GdkMonitor* monitor = nullptr;
        if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window))) {
            monitor = gdk_display_get_monitor_at_window(display, surface);
        }
        if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
        if (monitor != nullptr) {
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            const std::int64_t scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
            const Monitor on{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
            if (needs_maximize(measured.inner_width + measured.frame.width,
                               measured.inner_height + measured.frame.height, on)) {
                gtk_window_maximize(window);
            }
        }
    }

    gtk_widget_show(GTK_WIDGET(window));
    // Without a file there is nothing to record, so no handler is connected.
    if (!window_json) return;

    auto place = std::make_shared<WindowPlace>();
    if (auto now = current_placement(window)) {
        place->record = *now;
    } else {
        place->record = restored;
    }
    auto* watch = new Watch{window, *window_json, std::move(place)};
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), watch);
    // The closure's destroy notice deletes the Watch. Only one of the two connections may carry
    // it, or the Watch would be deleted twice.
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), watch,
                          [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags{});
}

void save_placement(GtkWindow* window, WindowPlace& place, const std::filesystem::path& window_json) {
    std::optional<Placement> record;
    {
        // The record is copied under the lock, so the lock is not held during the file write.
        std::lock_guard lock(place.window_place_lock);
        record = place.record;
    }
    if (!record) return;
    // Records taken by current_placement say false here, so the state is read again at closing.
    record->maximized = is_maximized(window);
    // The window is closing: a failed write keeps the old placement.
    (void)write_placement(window_json, *record);
}

}  // namespace kiv::console
