// Driving the shell's page from a test: turning the GTK main loop until
// something happened, waiting for a load, running script in the page, and
// giving the process folders of its own before GTK starts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace kiv::console {

// Runs the main loop until `done` or the deadline; a short timer keeps the
// loop waking up so the condition is looked at.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    g_source_remove(tick);
    return reached;
}

// HOME and the XDG data, config and cache folders under `root`, so nothing
// of the user running the tests is read or written.
inline void use_own_folders(const std::filesystem::path& root) {
    for (const auto& [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"},
                                    {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"}}) {
        std::filesystem::create_directories(root / sub);
        setenv(name, (root / sub).c_str(), 1);
    }
}

// Calls `start` and waits until the view has finished loading.
inline bool load_and_wait(WebKitWebView* view, const std::function<void()>& start,
                          std::chrono::seconds limit = std::chrono::seconds(20)) {
    bool loaded = false;
    const gulong watch = g_signal_connect(view, "load-changed",
                                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                                              if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                          }),
                                          &loaded);
    start();
    const bool finished = spin_until([&] { return loaded; }, limit);
    g_signal_handler_disconnect(view, watch);
    return finished;
}

// Runs an async function body in the page and gives back its JSON result
// ("no answer" after a failed expectation when it threw or did not settle).
inline nlohmann::json run_in_page(WebKitWebView* view, const std::string& body,
                                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    struct Outcome {
        bool finished = false;
        std::optional<nlohmann::json> value;
        std::string error;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* outcome = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                outcome->error = error ? error->message : "no value";
                if (error) g_error_free(error);
            } else {
                char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                outcome->value = text ? nlohmann::json::parse(text) : nlohmann::json();
                g_free(text);
                g_object_unref(value);
            }
            outcome->finished = true;
        },
        &outcome);
    EXPECT_TRUE(spin_until([&] { return outcome.finished; }, limit)) << "page did not answer: " << body;
    EXPECT_TRUE(outcome.value.has_value()) << outcome.error << " in " << body;
    return outcome.value.value_or(nlohmann::json("no answer"));
}

}  // namespace kiv::console
