// The desktop application on the teacher computer of tests/two_labs.sh, under
// tests/in_display.sh: the real window, web view and embedded front end, the
// real mode choice and start (the product's embedded hub and bridge), with a
// host that records restarts. Driven through the page's DOM, against lab A's
// kiv-hub --console-tls in the lab namespace. The mode is chosen once per
// process, so each case needs a process (and a network) of its own, as
// ctest runs them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <kiv/console/app.hpp>
#include <kiv/console/commands.hpp>
#include <kiv/console/pins.hpp>
#include <kiv/console/remote.hpp>
#include <kiv/console/shell.hpp>

#include "lab_network.hpp"
#include "recording_host.hpp"
#include "web_view_page.hpp"

namespace kiv::console {

AppContext product_context();

namespace {

using nlohmann::json;
using testing::file_text;
using testing::LabData;
using testing::LabHub;

// The desktop's waits: a lab's hub answers over TLS and the bridge first.
constexpr std::chrono::seconds patience(30);

// Page helpers: a button found by its text, an input typed into as a person
// would (React reads the input event), and waiting for a selector's text.
constexpr std::string_view page_helpers = R"(
    const until = async (find, what) => {
        for (let i = 0; i < 1500; i++) {
            const found = find();
            if (found) return found;
            await new Promise((done) => setTimeout(done, 20));
        }
        throw new Error("not found: " + what);
    };
    const button = (text) => until(() => [...document.querySelectorAll("button")]
        .find((b) => b.textContent.trim() === text && !b.disabled), text);
    const type = async (selector, text) => {
        const input = await until(() => document.querySelector(selector), selector);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
    };
)";

class LabDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        use_own_folders(folders_->path());
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    }

    std::filesystem::path data_folder() const { return folders_->path() / "data" / std::string(app_identifier); }
    std::filesystem::path pins_file() const {
        return folders_->path() / "config" / "talvek-kiv" / std::string(pins_file_name);
    }

    // The setup step as the product runs it, then the page in English.
    void start_app() {
        const EnvLookup env = process_environment();
        const auto folder = app_data_folder(env);
        context_.lab_link = start_mode(choose_mode_now(env, folder), product_context());
        context_.presenter = std::make_shared<Presenter>();
        context_.data_folder = folder;
        context_.env = env;
        context_.host = &host_;
        shell_ = std::make_unique<Shell>(product_front_end(), [this](CommandRequest request) {
            return invoke_handler(context_, std::move(request));
        });
        gtk_widget_show(GTK_WIDGET(shell_->window()));
        load([this] { shell_->load_page(); });
        run(R"(localStorage.setItem("kiv-locale", "en"); return true;)");
        load([this] { webkit_web_view_reload(shell_->web_view()); });
    }

    void load(const std::function<void()>& start) {
        ASSERT_TRUE(load_and_wait(shell_->web_view(), start, patience)) << "the page did not load";
    }

    // Runs an async function body (with the helpers) in the page.
    json run(const std::string& body) {
        return run_in_page(shell_->web_view(), std::string(page_helpers) + body, std::chrono::seconds(60));
    }

    // The web view as drawn now, as a PNG for a person to look at.
    void save_snapshot(const std::filesystem::path& file) {
        struct Outcome {
            bool finished = false;
            cairo_surface_t* surface = nullptr;
            std::string error;
        } outcome;
        webkit_web_view_get_snapshot(
            shell_->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* outcome = static_cast<Outcome*>(data);
                GError* error = nullptr;
                outcome->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (error) {
                    outcome->error = error->message;
                    g_error_free(error);
                }
                outcome->finished = true;
            },
            &outcome);
        ASSERT_TRUE(spin_until([&] { return outcome.finished; }, patience)) << "no snapshot";
        ASSERT_NE(outcome.surface, nullptr) << outcome.error;
        std::filesystem::create_directories(file.parent_path());
        const cairo_status_t written = cairo_surface_write_to_png(outcome.surface, file.c_str());
        cairo_surface_destroy(outcome.surface);
        ASSERT_EQ(written, CAIRO_STATUS_SUCCESS) << file << ": " << cairo_status_to_string(written);
    }

    static inline std::unique_ptr<testing::TempDir> folders_ = std::make_unique<testing::TempDir>();
    RecordingHost host_;
    CommandContext context_;
    std::unique_ptr<Shell> shell_;
};

TEST_F(LabDesktop, ConnectToAnotherLabFromTheSignInScreen) {
    LabData a_data;
    LabHub a(a_data, "203.0.113.10", testing::Serve::tls, false);
    const auto a_lab = a_data.pinned_form();
    start_app();
    ASSERT_EQ(context_.lab_link->get(), LabLink(link::Local{}));

    const json compared = run(R"(
        (await button("Connect to Another Lab…")).click();
        await type(".connect-lab input", "203.0.113.10");
        (await button("Next")).click();
        const card = await until(() => document.querySelector("[data-testid=lab-fingerprint]"), "the fingerprint");
        return [...card.children].map((line) => line.textContent);)");
    const auto groups = a_lab.fingerprint;
    EXPECT_EQ(compared, (json{groups.substr(0, 19), groups.substr(20)}));

    const json restarting = run(R"(
        (await button("They Match, Connect")).click();
        return (await until(() => document.querySelector(".connect-lab [role=status]"), "restarting")).textContent;)");
    EXPECT_EQ(restarting, "Restarting to connect…");
    ASSERT_TRUE(spin_until([&] { return host_.restarts == 1; }, patience));
    // The call stays unanswered, so the page still says it is restarting
    // (a call settled with nothing showed an error here).
    const json after = run(R"(
        await new Promise((done) => setTimeout(done, 300));
        const shown = document.querySelector(".connect-lab [role=status], .connect-lab [role=alert]");
        return shown ? shown.textContent : null;)");
    EXPECT_EQ(after, "Restarting to connect…");
    EXPECT_EQ(file_text(pins_file()), write_pins(Pins{{{a_lab.digest, {a_lab.ca_pem, "203.0.113.10:7400"}}}}));
    EXPECT_EQ(file_text(data_folder() / "remote-lab.json"), R"({"hub":"203.0.113.10:7400"})");
}

TEST_F(LabDesktop, StartsBridgedToTheLabAndGoesBackToItsOwn) {
    LabData a_data;
    LabHub a(a_data, "203.0.113.10", testing::Serve::tls, false);
    const auto a_lab = a_data.pinned_form();
    ASSERT_TRUE(save_pins(Pins{{{a_lab.digest, {a_lab.ca_pem, "203.0.113.10:7400"}}}}, pins_file()));
    std::filesystem::create_directories(data_folder());
    security::testing::write_file(data_folder() / "remote-lab.json", remote_lab_text("203.0.113.10:7400"));

    start_app();
    ASSERT_TRUE(spin_until([&] { return std::holds_alternative<link::Connected>(context_.lab_link->get()); },
                           patience));
    const std::string link_line = R"(
        return (await until(() => document.querySelector(".link-line"), "the link line")).textContent;)";
    EXPECT_EQ(run(link_line), "Lab at 203.0.113.10:7400");
    // The picture of the sign-in screen in remote mode; the line is read on
    // both sides of the shot, so the picture shows it.
    save_snapshot(std::filesystem::path(KIV_CONSOLE_SHOTS) / "lab_desktop_bridged.png");
    EXPECT_EQ(run(link_line), "Lab at 203.0.113.10:7400");
    // The page reached lab A through the bridge: its welcome named the lab.
    const json shown = run(R"(
        return (await until(() => document.querySelector(".fingerprint .mono"), "the lab's fingerprint")).textContent;)");
    EXPECT_EQ(shown, a_lab.fingerprint);

    run(R"(
        (await button("Use This Computer's Lab…")).click();
        (await button("Restart")).click();
        return true;)");
    ASSERT_TRUE(spin_until([&] { return host_.restarts == 1; }, patience));
    EXPECT_FALSE(std::filesystem::exists(data_folder() / "remote-lab.json"));
    // The pin stays for a later return.
    EXPECT_TRUE(std::filesystem::exists(pins_file()));
}

}  // namespace
}  // namespace kiv::console

// The embedded hub and the bridge run on threads that are never stopped, as
// in the product, which ends with _Exit; so does this program.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(status);
}
