#include <kiv/console/app.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtk/gtk.h>

#include <kiv/common/log.hpp>
#include <kiv/console/colour_scheme.hpp>
#include <kiv/console/glib_log.hpp>
#include <kiv/console/restart.hpp>
#include <kiv/console/shell.hpp>
#include <kiv/console/window.hpp>

namespace kiv::console {
namespace {

class RuntimeHost final : public CommandHost {
public:
    explicit RuntimeHost(Restarter& restarter) : restarter_(restarter) {}
    void spawn(std::function<void()> task) override { boost::asio::post(shared_runtime(), std::move(task)); }
    void restart() override { restarter_.request(); }

private:
    Restarter& restarter_;
};

[[noreturn]] void stop_start_up(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

boost::asio::any_io_executor shared_runtime() {
    // Never destroyed: the process ends by _Exit with tasks still running.
    static auto* pool = new boost::asio::thread_pool();
    return pool->get_executor();
}

Mode choose_mode_now(const EnvLookup& env, const std::optional<std::filesystem::path>& data_folder) {
    ModeInputs inputs;
    inputs.remote_hub = env_text(env, "KIV_REMOTE_HUB");
    inputs.data_folder = data_folder;
    inputs.hub_bind = hub_bind_address(env);
    inputs.read_remote_lab = [path = remote_lab_path(data_folder)]() -> std::optional<std::string> {
        if (!path) return std::nullopt;
        return read_small_file(*path);
    };
    return choose_mode(inputs);
}

std::shared_ptr<SharedLabLink> start_mode(const Mode& mode, const AppContext& context) {
    if (const auto* local = std::get_if<LocalMode>(&mode)) {
        auto link = std::make_shared<SharedLabLink>(link::Local{});
        if (context.start_embedded_hub) context.start_embedded_hub(shared_runtime(), local->hub_data);
        return link;
    }
    const auto& remote = std::get<RemoteMode>(mode);
    auto link = std::make_shared<SharedLabLink>(link::Connecting{remote.hub});
    if (context.start_bridge) context.start_bridge(shared_runtime(), remote.hub, remote.bridge, link);
    return link;
}

void run(int argc, char** argv, const AppContext& context) {
    // A reader that went away (a log piped into `head`, a peer that closed)
    // is an error value on that write, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The sink first, so GTK's own early warnings already use our lines.
    kiv::log::init_logging();
    forward_library_logs();

    if (context.front_end == nullptr) stop_start_up("error while running Talvek Kiv: no front end in this build");
    // Placement needs global window positions, which only X11 gives.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) stop_start_up("cannot start Talvek Kiv: GTK could not open the display");

    std::vector<std::string> args(argv, argv + argc);
    Restarter restarter(std::move(args), [] { gtk_main_quit(); });
    RuntimeHost host(restarter);

    const EnvLookup env = process_environment();
    const auto data_folder = app_data_folder(env);
    auto presenter = std::make_shared<Presenter>();
    std::shared_ptr<SharedLabLink> lab_link;
    CommandContext commands;

    // The window exists, hidden, before setup; no page request is handled
    // until the loop runs, so lab_link always finds its state.
    Shell shell(*context.front_end, [&commands](CommandRequest request) {
        return invoke_handler(commands, std::move(request));
    });
    g_signal_connect(shell.window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         flush_log();
                         std::_Exit(0);
                     }),
                     nullptr);
    follow_desktop_colour_scheme([&shell](Theme theme) { shell.set_desktop_theme(theme); });

    // The setup step.
    restore_and_show(shell.window(), window_json_path(data_folder));
    lab_link = start_mode(choose_mode_now(env, data_folder), context);
    commands = CommandContext{lab_link, presenter, data_folder, env, &host};

    shell.load_page();
    gtk_main();
    restarter.after_loop();
    flush_log();
    std::_Exit(0);
}

}  // namespace kiv::console
