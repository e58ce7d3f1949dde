#pragma once

// Our small desktop shell over GTK 3 and WebKitGTK: the main window with its
// web view, the kiv:// scheme that serves the embedded front end, the page
// bridge (window.kivShell) and the lock-down of navigation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <kiv/console/colour_scheme.hpp>
#include <kiv/console/download_name.hpp>
#include <kiv/console/commands.hpp>
#include <kiv/console/front_end.hpp>

namespace kiv::console {

inline constexpr std::string_view shell_scheme = "kiv";
inline constexpr std::string_view shell_page_uri = "kiv://localhost/index.html";
// The origins the hub must accept for this shell's page, and the only ones.
inline constexpr std::string_view shell_origins[] = {"kiv://localhost", "http://kiv.localhost", "https://kiv.localhost"};

inline constexpr std::string_view product_name = "Talvek Kiv";
inline constexpr int window_width = 1440, window_height = 900;
inline constexpr int window_min_width = 1280, window_min_height = 600;

// The script injected at document start into kiv://localhost pages.
std::string_view page_bridge_script();

// Whether a navigation to `uri` may happen in the main window.
bool is_shell_page(std::string_view uri);

// Whether `uri` is an object address made by the shell's own page
// ("blob:kiv://localhost/…"); a navigation there is saved as a download.
bool is_shell_blob(std::string_view uri);

// Where downloads go: the desktop's Downloads folder, or "Downloads" made in
// the home folder when the desktop names none or names the home folder itself.
std::string downloads_folder();

// Creates a new, empty file in `folder` named `name`, or "stem (1).ext",
// "stem (2).ext" … when taken, readable by its owner only, and answers its
// path; never opens an existing file. Empty when no name could be made.
std::string reserve_download_path(const std::string& folder, const std::string& name);

class Shell {
public:
    // Handles one command request; answers whether it knew the command.
    using InvokeHandler = std::function<bool(CommandRequest)>;

    // GTK must be initialised. The window is created hidden and centred.
    Shell(const FrontEnd& front_end, InvokeHandler invoke);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return web_view_; }

    void load_page();

    // window.dispatchEvent(new CustomEvent(name, {detail})) in the page.
    void emit_event(std::string_view name, const nlohmann::json& detail);

    // setTheme from the page: a theme, or none to follow the desktop.
    void set_theme(std::optional<Theme> theme);
    // The desktop's colour scheme changed (or was first read).
    void set_desktop_theme(Theme theme);

    // Told of every navigation or new window the shell refused, with its address.
    void on_refused(std::function<void(const std::string& uri)> observer) { refused_ = std::move(observer); }

private:
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

    void apply_theme();

    const FrontEnd& front_end_;
    InvokeHandler invoke_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::function<void(const std::string&)> refused_;
    std::optional<Theme> page_theme_;
    Theme desktop_theme_ = Theme::light;
};

}  // namespace kiv::console
