// The desktop's colour scheme read from a settings portal on the session bus.
// tests/in_display.sh gives each case a private session bus; a small portal
// of our own answers there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <variant>

#include <dbus/dbus.h>
#include <glib.h>

#include <kiv/console/colour_scheme.hpp>

namespace kiv::console {
namespace {

using Clock = std::chrono::steady_clock;

// Answers ReadOne / Read for org.freedesktop.appearance color-scheme with a
// fixed value (a uint32, or a string to be odd) and emits SettingChanged on
// request.
class FakePortal {
public:
    // Leaves the object not ready if there is no bus or the name is taken, so callers must look at
    // ready() before using it. The thread starts last, once the filter and the fields it reads are
    // in place.
    explicit FakePortal(std::variant<std::uint32_t, std::string> answer) : answer_(std::move(answer)) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection may be closed by its owner, which the destructor does; a shared one
        // must not be.
        bus_ = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        dbus_error_free(&error);
        if (bus_ == nullptr) return;
        // By default libdbus ends the process when a bus connection drops, which would take the
        // whole test run with it.
        dbus_connection_set_exit_on_disconnect(bus_, FALSE);
        dbus_error_init(&error);
        // Without queueing, a name that already has an owner is refused at once instead of being
        // granted later, so owned_ is final from here on.
        owned_ = dbus_bus_request_name(bus_, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
                 DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        dbus_error_free(&error);
        dbus_connection_add_filter(bus_, on_message, this, nullptr);
        thread_ = std::thread([this] {
            // The 50 ms limit makes the loop look at stop_ again even when no message arrives,
            // which bounds the join in the destructor.
            while (!stop_ && dbus_connection_read_write_dispatch(bus_, 50)) {
            }
        });
    }
    // The thread is joined before the connection is closed, so it never dispatches on a closed
    // one. Closing also gives up the bus name, which lets the next case's portal own it. After a
    // failed connect there is neither a thread nor a connection to end.
    ~FakePortal() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_ != nullptr) {
            dbus_connection_close(bus_);
            dbus_connection_unref(bus_);
        }
    }
    bool ready() const { return bus_ != nullptr && owned_; }

    // Runs on the caller's thread while thread_ keeps dispatching. The arguments are two strings
    // and a variant holding a uint32; libdbus takes the address of each value, so strings are
    // passed as the address of the pointer.
    void emit_changed(const char* ns, std::uint32_t value) {
        DBusMessage* signal =
            dbus_message_new_signal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged");
        const char* key = "color-scheme";
        DBusMessageIter args, variant;
        dbus_message_iter_init_append(signal, &args);
        dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &ns);
        dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &key);
        dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "u", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value);
        dbus_message_iter_close_container(&args, &variant);
        std::lock_guard lock(send_lock_);
        dbus_connection_send(bus_, signal, nullptr);
        // Sending only queues the signal; the flush writes it out before the caller starts to wait
        // for its effect.
        dbus_connection_flush(bus_);
        dbus_message_unref(signal);
    }

private:
    // Runs on thread_, inside dispatch. The call's arguments are not read, so every ReadOne gets
    // the same answer; other messages are left to libdbus.
    static DBusHandlerResult on_message(DBusConnection* bus, DBusMessage* message, void* data) {
        auto* self = static_cast<FakePortal*>(data);
        if (!dbus_message_is_method_call(message, "org.freedesktop.portal.Settings", "ReadOne")) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        DBusMessage* reply = dbus_message_new_method_return(message);
        DBusMessageIter args, variant;
        dbus_message_iter_init_append(reply, &args);
        // The variant's signature has to match the value appended to it, hence one branch for each
        // type answer_ can hold.
        if (const auto* number = std::get_if<std::uint32_t>(&self->answer_)) {
            dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "u", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, number);
        } else {
            const char* text = std::get<std::string>(self->answer_).c_str();
            dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "s", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
        }
        dbus_message_iter_close_container(&args, &variant);
        dbus_connection_send(bus, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    std::variant<std::uint32_t, std::string> answer_;
    DBusConnection* bus_ = nullptr;
    bool owned_ = false;
    // Set by the destroying thread and read by thread_, so it has to be atomic.
    std::atomic<bool> stop_{false};
    std::mutex send_lock_;
    std::thread thread_;
};

// Turns the main loop until `done` or the time is up; a short timer keeps
// the loop waking up so the condition is looked at.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    // The iteration below blocks until some source is ready. Without this tick it could sleep past
    // the deadline, or miss a condition that changes without waking the loop.
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // Asked once more, so a condition met in the very last iteration still counts as success.
    return done();
}

TEST(DesktopColourScheme, FollowsThePortal) {
    // Only the number 1 means dark. The string "dark" has the wrong type, and like a missing
    // portal it falls back to light.
    const struct {
        std::string name;
        std::optional<std::variant<std::uint32_t, std::string>> portal;  // none: no portal on the bus
        Theme first;
    } cases[] = {
        {"dark desktop", std::uint32_t{1}, Theme::dark},
        {"no preference", std::uint32_t{0}, Theme::light},
        {"light preference", std::uint32_t{2}, Theme::light},
        {"odd answer", std::string("dark"), Theme::light},
        {"no portal", std::nullopt, Theme::light},
    };
    for (const auto& c : cases) {
        std::unique_ptr<FakePortal> portal;
        if (c.portal) {
            portal = std::make_unique<FakePortal>(*c.portal);
            ASSERT_TRUE(portal->ready()) << "no session bus; run under tests/in_display.sh";
        }
        // Owned jointly with the callback, which may be kept after this pass of the loop. Each
        // case has its own list, so a late call from an earlier follower cannot reach this one.
        auto seen = std::make_shared<std::vector<Theme>>();
        follow_desktop_colour_scheme([seen](Theme theme) { seen->push_back(theme); });
        ASSERT_TRUE(spin_until([&] { return !seen->empty(); })) << c.name;
        EXPECT_EQ(seen->front(), c.first) << c.name;
        if (!portal) continue;

        // A change elsewhere is not ours; a change of the colour scheme is.
        // The follower subscribes after its first read, so keep telling it.
        const std::size_t before = seen->size();
        const Theme flipped = c.first == Theme::dark ? Theme::light : Theme::dark;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // A signal sent before the subscription exists is lost, so both are repeated about every
        // 100 ms until a report arrives or ten seconds pass.
        while (seen->size() == before && Clock::now() < deadline) {
            // In the dark case the 1 sent here would mean dark while light is expected, so a
            // follower that ignored the namespace could be caught by the check below.
            portal->emit_changed("org.gnome.desktop.interface", 1);
            portal->emit_changed("org.freedesktop.appearance", flipped == Theme::dark ? 1 : 0);
            spin_until([&] { return seen->size() > before; }, std::chrono::milliseconds(100));
        }
        ASSERT_GT(seen->size(), before) << c.name;
        // Repeated signals may bring more than one report, so the number is left open but each
        // must be the flipped theme.
        for (std::size_t i = before; i < seen->size(); ++i) EXPECT_EQ((*seen)[i], flipped) << c.name;
    }
}

// The variables stay unset for the rest of the process, so a test that needs the bus must run
// earlier or in a process of its own.
TEST(DesktopColourScheme, NoSessionBusMeansLight) {
    // Nothing to connect to, and nothing may be launched in its place.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) unsetenv(name);
    auto seen = std::make_shared<std::vector<Theme>>();
    follow_desktop_colour_scheme([seen](Theme theme) { seen->push_back(theme); });
    ASSERT_TRUE(spin_until([&] { return !seen->empty(); }));
    // Compares the whole list, so a second report that arrived by now would fail as well.
    EXPECT_EQ(*seen, std::vector<Theme>{Theme::light});
}

}  // namespace
}  // namespace kiv::console
