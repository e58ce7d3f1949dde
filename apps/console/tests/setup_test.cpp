/*
 * Checks the pieces that are put in place before the console window is up: which back end a mode
 * starts, the shared task runtime, the portal value that picks a theme, and the routing of GLib
 * messages into the log. The mode test swaps both start functions for recorders, so it sees the
 * arguments without opening a hub or a bridge. The log test points the process's standard output
 * at a temporary file, so redirecting, logging, flushing and restoring have to happen in that
 * order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/post.hpp>
#include <glib.h>

#include <kiv/common/log.hpp>
#include <kiv/console/app.hpp>
#include <kiv/console/colour_scheme.hpp>
#include <kiv/console/glib_log.hpp>
#include <kiv/console/restart.hpp>

namespace kiv::console {
namespace {

TEST(StartMode, StartsTheEmbeddedHubInLocalModeAndTheBridgeInRemoteMode) {
    struct BridgeStart {
        std::string hub;
        SocketAddress bridge;
        std::shared_ptr<SharedLabLink> link;
    };
    const struct {
        Mode mode;
        LabLink link;
        // Two levels of optional tell three outcomes apart: outer empty means the hub must not
        // start, inner empty means it starts without a folder, and a filled inner value is the
        // folder it must be given.
        std::optional<std::optional<std::filesystem::path>> hub_started_with;
        std::optional<SocketAddress> bridge_started_on;
    } cases[] = {
        {LocalMode{"/data/org.talvekkiv.console/hub"}, link::Local{},
         std::optional<std::filesystem::path>("/data/org.talvekkiv.console/hub"), std::nullopt},
        {LocalMode{std::nullopt}, link::Local{}, std::optional<std::filesystem::path>(), std::nullopt},
        {RemoteMode{"10.0.0.5:7400", SocketAddress{false, "127.0.0.1", 7400}}, link::Connecting{"10.0.0.5:7400"},
         std::nullopt, SocketAddress{false, "127.0.0.1", 7400}},
        {RemoteMode{"lab-pc:7500", SocketAddress{true, "::1", 7401}}, link::Connecting{"lab-pc:7500"}, std::nullopt,
         SocketAddress{true, "::1", 7401}},
    };
    for (const auto& c : cases) {
        std::vector<std::optional<std::filesystem::path>> starts;
        std::vector<BridgeStart> bridges;
        AppContext context;
        // The recorders write into locals of this loop pass by reference, and the checks read them
        // right after start_mode returns, so the start functions must be called before it returns.
        context.start_embedded_hub = [&](boost::asio::any_io_executor runtime, std::optional<std::filesystem::path> dir) {
            EXPECT_TRUE(static_cast<bool>(runtime));
            starts.push_back(std::move(dir));
        };
        context.start_bridge = [&](boost::asio::any_io_executor runtime, std::string hub, SocketAddress bridge,
                                   std::shared_ptr<SharedLabLink> link) {
            EXPECT_TRUE(static_cast<bool>(runtime));
            // The bridge's first look at the link finds connecting.
            EXPECT_EQ(link->get(), c.link);
            bridges.push_back({std::move(hub), std::move(bridge), std::move(link)});
        };
        const auto link = start_mode(c.mode, context);
        EXPECT_EQ(link->get(), c.link);
        if (c.hub_started_with) {
            ASSERT_EQ(starts.size(), 1u);
            EXPECT_EQ(starts[0], *c.hub_started_with);
        } else {
            EXPECT_TRUE(starts.empty());
        }
        if (c.bridge_started_on) {
            ASSERT_EQ(bridges.size(), 1u);
            EXPECT_EQ(bridges[0].hub, std::get<RemoteMode>(c.mode).hub);
            // Comparing shared pointers tests identity, so a second link holding an equal state
            // would fail here.
            EXPECT_EQ(bridges[0].bridge, *c.bridge_started_on);
            // The same link the shell registers, so lab_link sees the bridge's states.
            EXPECT_EQ(bridges[0].link, link);
        } else {
            EXPECT_TRUE(bridges.empty());
        }
    }
}

TEST(StartMode, SharedRuntimeRunsTasks) {
    std::promise<std::thread::id> ran;
    boost::asio::post(shared_runtime(), [&] { ran.set_value(std::this_thread::get_id()); });
    auto worker = ran.get_future();
    // The bounded wait turns a runtime that runs nothing into a failed test after ten seconds,
    // where a bare get() would hang.
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(worker.get(), std::this_thread::get_id());
}

TEST(ColourScheme, OnlyOneMeansDark) {
    const struct {
        std::optional<std::uint32_t> value;
        // A missing value and the unlisted 2 both fall back to light.
        Theme theme;
    } cases[] = {{std::nullopt, Theme::light}, {0u, Theme::light}, {1u, Theme::dark}, {2u, Theme::light}};
    for (const auto& c : cases) EXPECT_EQ(theme_from_portal(c.value), c.theme);
}

TEST(LibraryLogs, GoThroughOurSinkAndFilter) {
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    char path[] = "/tmp/kiv-console-log-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // Text still buffered by stdio would otherwise be written after the switch and end up in the
    // captured file.
    std::fflush(stdout);
    const int saved = dup(1);
    ASSERT_EQ(dup2(file, 1), 1);

    kiv::log::init_logging(kiv::log::parse_filter("info,WebKit=debug"));
    forward_library_logs();
    // The line feed must come out as a backslash and an n, so that one message stays one log line.
    g_log("Gtk", G_LOG_LEVEL_WARNING, "%s", "first line\nsecond line");
    g_log("Gtk", G_LOG_LEVEL_CRITICAL, "%s", "critical one");
    // The filter's default level is info, which drops this one, while WebKit has its own debug
    // level and passes below.
    g_log("Gtk", G_LOG_LEVEL_DEBUG, "%s", "not shown");
    g_log("WebKit", G_LOG_LEVEL_DEBUG, "%s", "shown for WebKit");
    g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "%s", "a message");
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "no domain");
    // Lines still queued must reach the file before descriptor 1 is restored, or they would go to
    // the real output and be missing from the comparison.
    flush_log();

    ASSERT_EQ(dup2(saved, 1), 1);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::vector<std::string> lines;
    // Cuts off everything up to the first space, which is the part that changes from run to run.
    // The levels are padded to five characters, so " WARN" and " INFO" keep a leading space and
    // "DEBUG" has none.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
    std::remove(path);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         " WARN Gtk: first line\\nsecond line",
                         " WARN Gtk: critical one",
                         "DEBUG WebKit: shown for WebKit",
                         " INFO GLib-GIO: a message",
                         " INFO glib: no domain",
                     }));
}

}  // namespace
}  // namespace kiv::console
