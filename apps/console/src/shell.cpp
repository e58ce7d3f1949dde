/*
 * Runs the app's window, a GTK window around a WebKit view, and controls what its page can reach.
 * The page's files come from the embedded front end through a custom URI scheme. An injected
 * script gives the page window.kivShell, whose calls travel as JSON text to on_script_message()
 * and are answered through a PageReply. Navigation stays within the shell's origin, except that
 * the page's own blobs become downloads under a reserved file name. The front end pointer is
 * shared by the whole process, so the front end must outlive its requests.
 */
#include <kiv/console/shell.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <kiv/common/log.hpp>
#include <kiv/console/main_loop.hpp>

namespace kiv::console {
namespace {

// The script does nothing when the message handler is missing or window.kivShell already exists.
// post() turns a JSON.stringify failure, such as a cyclic argument, into an {ok: false} answer, so
// settle() rejects it just like a failure reported by the app. setTheme() maps undefined to null
// because JSON.stringify would drop the member. The property is defined without writable or
// configurable, so page code cannot replace it.
constexpr std::string_view bridge_script = R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.kivShell;
  if (!port || window.kivShell) return;
  // Messages and answers travel as JSON text: it keeps the members' order and
  // never hands the app anything but plain data.
  const post = (message) => {
    try {
      return Promise.resolve(port.postMessage(JSON.stringify(message))).then((text) => JSON.parse(text));
    } catch (error) {
      return Promise.resolve({ ok: false, error: String(error) });
    }
  };
  const settle = (answer) =>
    answer && answer.ok === true ? answer.value : Promise.reject(answer ? answer.error : "no answer");
  const shell = Object.freeze({
    invoke(command, args = {}) {
      return post({ kind: "invoke", command, args }).then(settle);
    },
    setTitle(text) {
      return post({ kind: "title", text }).then(settle);
    },
    setTheme(theme) {
      return post({ kind: "theme", theme: theme === undefined ? null : theme }).then(settle);
    },
  });
  Object.defineProperty(window, "kivShell", { value: shell, enumerable: true });
})();
)js";

const kiv::log::Logger& shell_logger() {
    static const kiv::log::Logger logger{"kiv_console_lib"};
    return logger;
}

// Read on each request, because the scheme callback is registered without user data.
const FrontEnd* served_front_end = nullptr;

// Serves one embedded file. An unknown path and an asset that cannot be decompressed give the page
// the same not-found error.
void serve_front_end_file(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = served_front_end ? resolve_asset(*served_front_end, path ? path : "/") : nullptr;
    auto plain = asset ? decompress_asset(*asset) : std::nullopt;
    if (!plain) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file in the app");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(plain->size());
    // g_bytes_new copies the data, so the decompressed buffer may go away when this function
    // returns. The stream and the response hold their own references, which is why the local ones
    // are dropped right after each handover.
    GBytes* bytes = g_bytes_new(plain->data(), plain->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // The content policy is attached to HTML responses because the document's own response sets
    // the policy for what it loads.
    if (is_html(*asset)) {
        const std::string policy = content_policy(*served_front_end);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void register_scheme(const FrontEnd& front_end) {
    // Set before the early return, so a later Shell can bring another front end although the
    // scheme is registered with the default context only once.
    served_front_end = &front_end;
    static bool registered = false;
    if (registered) return;
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    const std::string scheme(shell_scheme);
    // Module scripts and fonts are fetched in CORS mode; without these the
    // page stays blank and nothing is logged.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_front_end_file, nullptr, nullptr);
}

// One reply to the page, answered on the main thread exactly once.
class PageReply {
public:
    // The signal handler merely borrows both objects. Taking references keeps them usable for an
    // answer that arrives after on_script_message() has returned.
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PageReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    // A copy would release the same references a second time.
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    // The shim resolves with {ok, value|error} and rejects on the page's side,
    // so the failure value reaches the page exactly as it is.
    void send(const CommandAnswer& answer) {
        // exchange returns the previous value, so the first answer wins and later ones are
        // dropped. A command that is answered twice therefore still gives the page one reply.
        if (answered_.exchange(true)) return;
        nlohmann::ordered_json envelope{{"ok", answer.ok}};
        // The page receives, for example, {"ok":true,"value":3} or {"ok":false,"error":"..."},
        // which settle() in the injected script unwraps.
        envelope[answer.ok ? "value" : "error"] = answer.value;
        const std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

// JSC values live on the main thread: every answer is queued there, holding
// the reply until it is sent.
AnswerFn answer_on_main(std::shared_ptr<PageReply> reply) {
    // Each queued closure copies the shared pointer, so the reply stays alive even if the handler
    // drops its AnswerFn straight after calling it.
    return [reply = std::move(reply)](CommandAnswer answer) {
        post_to_main_loop([reply, answer = std::move(answer)] { reply->send(answer); });
    };
}

CommandAnswer shell_failure(std::string text) { return {false, std::move(text)}; }

// Chooses where a download goes. Returning TRUE tells WebKit that the decision was made here, also
// when the download was cancelled.
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
    const std::string name = download_file_name(suggested ? suggested : "");
    if (!is_saved_download(name)) {
        shell_logger().warn("download not saved", {{"reason", "only .csv files are saved"}, {"name", name}});
        webkit_download_cancel(download);
        return TRUE;
    }
    const std::string path = reserve_download_path(downloads_folder(), name);
    if (path.empty()) {
        shell_logger().warn("download not saved", {{"reason", "no free file name in the Downloads folder"}});
        webkit_download_cancel(download);
        return TRUE;
    }
    // The destination is set as a URI, so characters such as spaces are escaped: "a b.csv" ends in
    // "a%20b.csv". If the conversion fails, the reserved file is removed again.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) {
        ::unlink(path.c_str());
        webkit_download_cancel(download);
        return TRUE;
    }
    // The empty file only holds the name; the download replaces it.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

// WebKit writes the file anew; it stays its owner's own.
void on_download_finished(WebKitDownload* download, gpointer) {
    // WebKitGTK also emits "finished" after "failed". on_download_failed() has removed the file by
    // then, so this chmod finds nothing to change.
    if (const gchar* destination = webkit_download_get_destination(download)) {
        if (gchar* path = g_filename_from_uri(destination, nullptr, nullptr)) {
            ::chmod(path, 0600);
            g_free(path);
        }
    }
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
    shell_logger().warn("download failed", {{"reason", error != nullptr ? error->message : "unknown"}});
    // Leave no empty or partial file behind under the reserved name.
    if (const gchar* destination = webkit_download_get_destination(download)) {
        if (gchar* path = g_filename_from_uri(destination, nullptr, nullptr)) {
            ::unlink(path);
            g_free(path);
        }
    }
}

}  // namespace

std::string_view page_bridge_script() { return bridge_script; }

// The prefix ends in a slash, so a longer host name that merely begins with localhost does not
// match. substr clamps its length, so a URI shorter than the prefix simply compares unequal.
bool is_shell_blob(std::string_view uri) {
    constexpr std::string_view prefix = "blob:kiv://localhost/";
    return uri.substr(0, prefix.size()) == prefix;
}

// Returns the user's download folder, or "Downloads" under the home directory when none is set or
// when it is the home directory itself, which is how XDG user directories mark a folder as
// disabled.
std::string downloads_folder() {
    const std::string home = g_get_home_dir();
    const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string folder = special != nullptr ? special : "";
    std::error_code ignored;
    // equivalent() sees through symbolic links but needs existing paths and gives false on an
    // error. The comparison of normalised text then still matches spellings such as "/home/./u"
    // and "/home/u".
    if (folder.empty() || std::filesystem::equivalent(folder, home, ignored) ||
        std::filesystem::path(folder).lexically_normal() == std::filesystem::path(home).lexically_normal()) {
        folder = (std::filesystem::path(home) / "Downloads").string();
    }
    // The result is not checked here; if the folder is missing, the open in
    // reserve_download_path() fails and yields an empty path.
    g_mkdir_with_parents(folder.c_str(), 0700);
    return folder;
}

std::string reserve_download_path(const std::string& folder, const std::string& name) {
    const auto dot = name.find_last_of('.');
    const bool has_extension = dot != std::string::npos && dot > 0;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : "";
    for (int n = 0; n < 1000; ++n) {
        const std::string candidate = n == 0 ? name : stem + " (" + std::to_string(n) + ")" + extension;
        const std::string path = folder + "/" + candidate;
        // O_CREAT with O_EXCL tests and creates in one step, so two downloads cannot claim the
        // same name. An existing symbolic link also counts as taken.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Other errors, such as a missing folder or no permission, would most likely recur for
        // every number, so the search ends.
        if (errno != EEXIST) return {};
    }
    return {};
}

bool is_shell_page(std::string_view uri) {
    constexpr std::string_view origin = "kiv://localhost";
    if (uri.substr(0, origin.size()) != origin) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/';
}

// Builds the window in order: the scheme first, then the content manager with script and message
// handler, and only then the view that uses them. The page is not loaded until load_page(), and
// the window itself is not shown here.
Shell::Shell(const FrontEnd& front_end, InvokeHandler invoke) : front_end_(front_end), invoke_(std::move(invoke)) {
    register_scheme(front_end_);

    content_ = webkit_user_content_manager_new();
    const char* allow[] = {"kiv://localhost/*", nullptr};
    const std::string source(bridge_script);
    // Injected at document start, so window.kivShell exists before the page's own scripts run, and
    // only in the top frame of pages matching the allow list.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "kivShell", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::kivShell", G_CALLBACK(on_script_message), this);

    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                             "user-content-manager", content_, nullptr));
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
    // The default context is shared, so downloads of other views arrive here as well;
    // on_download_started() filters them out.
    g_signal_connect(webkit_web_context_get_default(), "download-started", G_CALLBACK(on_download_started), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    const std::string title(product_name);
    gtk_window_set_title(window_, title.c_str());
    gtk_window_set_default_size(window_, window_width, window_height);
    GdkGeometry limits{};
    limits.min_width = window_min_width;
    limits.min_height = window_min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    // The container takes over the view's floating reference, which is why the destructor does not
    // release web_view_ itself.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    gtk_widget_show(GTK_WIDGET(web_view_));
    // Our own reference keeps the window pointer valid after gtk_widget_destroy, until the
    // destructor releases it.
    g_object_ref_sink(window_);
}

// Handlers are disconnected first because they carry this as their data, and the default context
// outlives the Shell. The view goes before the window is destroyed, since that may destroy the
// view too.
Shell::~Shell() {
    g_signal_handlers_disconnect_by_data(webkit_web_context_get_default(), this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(web_view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    g_object_unref(content_);
}

void Shell::load_page() {
    const std::string uri(shell_page_uri);
    webkit_web_view_load_uri(web_view_, uri.c_str());
}

// Raises a DOM event in the page by building a script from JSON text, which is also valid
// JavaScript. The name "tick" with detail {"n":1} gives new CustomEvent("tick", {detail:
// {"n":1}}). dump() quotes and escapes the name, which must be valid UTF-8 or the call throws. No
// callback is passed, so a script error goes unreported.
void Shell::emit_event(std::string_view name, const nlohmann::json& detail) {
    const nlohmann::json event_name = std::string(name);
    const std::string script = "window.dispatchEvent(new CustomEvent(" + event_name.dump() + ", {detail: " +
                               detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "}));";
    webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void Shell::set_theme(std::optional<Theme> theme) {
    page_theme_ = theme;
    apply_theme();
}

// The desktop theme is stored even while the page has chosen its own, so it applies as soon as
// set_theme() is called with nullopt.
void Shell::set_desktop_theme(Theme theme) {
    desktop_theme_ = theme;
    apply_theme();
}

void Shell::apply_theme() {
    const bool dark = page_theme_.value_or(desktop_theme_) == Theme::dark;
    // WebKit's prefers-color-scheme follows this setting.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// Handles one message from the page. Each path returns TRUE, because the reply is sent here or
// later through the PageReply. The view's current address is checked first, so only the shell's
// own page can reach a command.
gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* self = static_cast<Shell*>(data);
    auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
    const char* uri = webkit_web_view_get_uri(self->web_view_);
    if (uri == nullptr || !is_shell_page(uri)) {
        page->send(shell_failure("this page may not call the app"));
        return TRUE;
    }
    nlohmann::json message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        // With exceptions off, malformed text gives a discarded value. That is not an object, so
        // it ends in the same refusal as a message that was not a string.
        message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        g_free(text);
    }
    const auto kind = message.is_object() ? message.find("kind") : message.end();
    if (!message.is_object() || kind == message.end() || !kind->is_string()) {
        page->send(shell_failure("the app does not understand this message"));
        return TRUE;
    }
    if (*kind == "invoke") {
        const auto command = message.find("command");
        if (command == message.end() || !command->is_string()) {
            page->send(shell_failure(std::string(no_such_command)));
            return TRUE;
        }
        // An args of undefined never arrives: the shim puts {} in its place.
        nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json(nullptr);
        AnswerFn answer = answer_on_main(page);
        // The handler returns false for an unknown command and may otherwise answer later, after
        // this function has returned.
        const bool handled = self->invoke_(CommandRequest{command->get<std::string>(), std::move(args), answer});
        if (!handled) page->send(shell_failure(std::string(no_such_command)));
        return TRUE;
    }
    if (*kind == "title") {
        const auto text = message.find("text");
        if (text == message.end() || !text->is_string()) {
            page->send(shell_failure("the title must be a string"));
            return TRUE;
        }
        gtk_window_set_title(self->window_, text->get_ref<const std::string&>().c_str());
        page->send({true, nullptr});
        return TRUE;
    }
    if (*kind == "theme") {
        const auto theme = message.find("theme");
        // A missing theme counts as null and hands the choice back to the desktop.
        if (theme == message.end() || theme->is_null()) {
            self->set_theme(std::nullopt);
        } else if (*theme == "light") {
            self->set_theme(Theme::light);
        } else if (*theme == "dark") {
            self->set_theme(Theme::dark);
        } else {
            page->send(shell_failure("the theme must be \"light\", \"dark\" or null"));
            return TRUE;
        }
        page->send({true, nullptr});
        return TRUE;
    }
    page->send(shell_failure("the app does not understand this message"));
    return TRUE;
}

// Decides each navigation. Requests for a new window are refused even for the shell's own pages,
// and so is a request without an address. Returning TRUE stops WebKit from applying its default.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // Other decision types, such as responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_shell_page(uri)) {
        webkit_policy_decision_use(decision);
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_shell_blob(uri)) {
        // The page's own file (a download link of its blob): saved, never shown.
        // WebKit does not tell whether the link had `download`, so every such
        // navigation becomes a download and the page stays.
        webkit_policy_decision_download(decision);
    } else {
        shell_logger().debug("navigation refused");
        webkit_policy_decision_ignore(decision);
        // The callback is optional and receives an empty string when the address is unknown.
        if (self->refused_) self->refused_(uri != nullptr ? uri : "");
    }
    return TRUE;
}

void Shell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (webkit_download_get_web_view(download) != self->web_view_) return;
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// A null result tells WebKit to open no window. The requested address goes to the same callback
// that on_decide_policy() uses for refused navigations.
GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    shell_logger().debug("new window refused");
    if (self->refused_) self->refused_(uri != nullptr ? uri : "");
    return nullptr;
}

}  // namespace kiv::console
