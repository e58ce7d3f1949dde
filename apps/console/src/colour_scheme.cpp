/*
 * Follows the desktop's light or dark preference through the settings portal on the D-Bus session
 * bus. A detached thread reads the current value once, then blocks in the bus's dispatch loop,
 * where a filter picks out changes of that one setting. Both routes turn the value into a theme
 * and post it to the main loop, so the callback never runs on the bus thread. Without a usable bus
 * or an answer the theme is light.
 */
#include <kiv/console/colour_scheme.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include <dbus/dbus.h>
#include <kiv/console/main_loop.hpp>

namespace kiv::console {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";
// Applies to each call, so trying both read methods can take about two seconds; this is spent on
// the watching thread, not the main loop.
constexpr int read_timeout_ms = 1000;

// Unwraps variants (Read wraps twice, ReadOne once) down to a uint32.
std::optional<std::uint32_t> read_uint_in_variants(DBusMessageIter* iter) {
    // The caller's iterator itself moves inward. For a Read reply holding variant(variant(uint32
    // 1)), two rounds unwrap and the third returns 1. The limit allows at most three wrappers;
    // deeper nesting or another type gives none.
    for (int depth = 0; depth < 4; ++depth) {
        const int type = dbus_message_iter_get_arg_type(iter);
        if (type == DBUS_TYPE_UINT32) {
            dbus_uint32_t value = 0;
            dbus_message_iter_get_basic(iter, &value);
            return value;
        }
        if (type != DBUS_TYPE_VARIANT) return std::nullopt;
        DBusMessageIter inner;
        dbus_message_iter_recurse(iter, &inner);
        *iter = inner;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> call_read(DBusConnection* bus, const char* method) {
    DBusMessage* call = dbus_message_new_method_call(portal_name, portal_path, settings_interface, method);
    if (call == nullptr) return std::nullopt;
    const char* ns = appearance;
    const char* key = color_scheme_key;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    // A null reply covers both an error and a timeout, so the error's text is released unread.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, read_timeout_ms, &error);
    dbus_message_unref(call);
    dbus_error_free(&error);
    if (reply == nullptr) return std::nullopt;
    std::optional<std::uint32_t> value;
    DBusMessageIter iter;
    if (dbus_message_iter_init(reply, &iter)) value = read_uint_in_variants(&iter);
    dbus_message_unref(reply);
    return value;
}

struct Follower {
    std::function<void(Theme)> on_change;
};

void post_theme(const std::shared_ptr<Follower>& follower, Theme theme) {
    // The lambda holds its own share of the follower, which stays alive until the main loop has
    // run it.
    post_to_main_loop([follower, theme] { follower->on_change(theme); });
}

// Expects namespace, key and value in that order. Other messages are passed on as not yet handled;
// a malformed or unrelated SettingChanged is consumed without posting a theme.
DBusHandlerResult on_signal(DBusConnection*, DBusMessage* message, void* data) {
    auto* follower = static_cast<std::shared_ptr<Follower>*>(data);
    if (!dbus_message_is_signal(message, settings_interface, "SettingChanged")) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    DBusMessageIter iter;
    const char* ns = nullptr;
    const char* key = nullptr;
    if (!dbus_message_iter_init(message, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    dbus_message_iter_get_basic(&iter, &ns);
    if (!dbus_message_iter_next(&iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    dbus_message_iter_get_basic(&iter, &key);
    // The match rule filters on the namespace only, so other appearance settings arrive here too
    // and are dropped by their key.
    if (std::strcmp(ns, appearance) != 0 || std::strcmp(key, color_scheme_key) != 0) return DBUS_HANDLER_RESULT_HANDLED;
    if (!dbus_message_iter_next(&iter)) return DBUS_HANDLER_RESULT_HANDLED;
    post_theme(*follower, theme_from_portal(read_uint_in_variants(&iter)));
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Without an address libdbus would try to launch a bus of its own.
bool session_bus_known() {
    // An address that is set but empty counts as absent; then a "bus" entry in the runtime folder
    // decides, such as /run/user/1000/bus.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

void watch_portal(std::shared_ptr<Follower> follower) {
    if (!session_bus_known()) {
        post_theme(follower, Theme::light);
        return;
    }
    DBusError error;
    dbus_error_init(&error);
    // A private connection: libdbus's shared one may belong to a library.
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    if (bus == nullptr) {
        post_theme(follower, Theme::light);
        return;
    }
    // libdbus turns this on for bus connections, and the whole program would exit when the session
    // bus goes away.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    auto value = call_read(bus, "ReadOne");
    // Portals without ReadOne answer with an error, and the older Read is tried instead.
    if (!value) value = call_read(bus, "Read");
    post_theme(follower, theme_from_portal(value));

    dbus_error_init(&error);
    dbus_bus_add_match(bus,
                       "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged',"
                       "arg0='org.freedesktop.appearance'",
                       &error);
    dbus_error_free(&error);
    // The filter takes a raw pointer, so a heap copy of the shared pointer goes with it; libdbus
    // calls the deleter when it drops the filter.
    auto* held = new std::shared_ptr<Follower>(follower);
    dbus_connection_add_filter(bus, on_signal, held, [](void* data) {
        delete static_cast<std::shared_ptr<Follower>*>(data);
    });
    // Waits without a time limit and dispatches to on_signal; it returns false once the connection
    // is lost, which ends the thread.
    while (dbus_connection_read_write_dispatch(bus, -1)) {
    }
    // A private connection must be closed explicitly before its last reference is dropped.
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
}

}  // namespace

// Only 1 gives dark; 0, 2, unknown values and no value at all give light.
Theme theme_from_portal(std::optional<std::uint32_t> color_scheme) {
    return color_scheme == 1u ? Theme::dark : Theme::light;
}

// Returns at once. The callback may run at any later time on the main loop, so whatever it refers
// to must last as long as that loop.
void follow_desktop_colour_scheme(std::function<void(Theme)> on_change) {
    auto follower = std::make_shared<Follower>(Follower{std::move(on_change)});
    // Lives as long as the session bus; the process ends without joining it.
    std::thread(watch_portal, std::move(follower)).detach();
}

}  // namespace kiv::console
