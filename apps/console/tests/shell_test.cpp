// The shell with a real WebKitWebView, the real kiv:// scheme, page bridge and
// dispatcher, serving the fixture page. Runs under tests/in_display.sh: its
// own network namespace, X server and session bus.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <kiv/console/commands.hpp>
#include <kiv/console/shell.hpp>
#include <kiv/console/window.hpp>

#include "fixture_front_end.hpp"
#include "recording_host.hpp"
#include "web_view_page.hpp"

namespace kiv::console {
namespace {

using nlohmann::json;

// Each test gets a fresh Shell with the page already loaded and booted, while the temporary home
// folder and the GTK start-up are shared by the whole suite. Files left under home_ are therefore
// visible to later tests, which is why the download tests clear their folder first.
class ConsoleShell : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/kiv-console-shell-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        use_own_folders(home_);
        // The desktop's Downloads folder, read once by GLib: written before GTK starts.
        std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        // GDK takes the backend choice into account when it opens the display, so this has to come
        // before gtk_init_check.
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    // The context is filled before the Shell is built, because the page may invoke commands as
    // soon as it loads, and each one is answered from context_.
    void SetUp() override {
        context_.lab_link = std::make_shared<SharedLabLink>(link::Local{});
        context_.presenter = std::make_shared<Presenter>();
        context_.data_folder = home_ / "data" / "org.talvekkiv.console";
        // Hides the real environment from the commands, so results do not depend on the machine
        // running the test.
        context_.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        context_.host = &host_;
        shell_ = std::make_unique<Shell>(fixture_front_end(), [this](CommandRequest request) {
            return invoke_handler(context_, std::move(request));
        });
        // Registered before the page loads, so a refusal during loading would be recorded too.
        shell_->on_refused([this](const std::string& uri) { refused_.push_back(uri); });
        gtk_widget_show(GTK_WIDGET(shell_->window()));
        ASSERT_TRUE(load_and_wait(shell_->web_view(), [this] { shell_->load_page(); })) << "the page did not load";
        // The entry script has loaded the second one by import().
        ASSERT_EQ(run(R"(for (let i = 0; i < 2000 && !window.fixtureBooted; i++)
                             await new Promise((done) => setTimeout(done, 10));
                         return await window.fixtureBooted;)"),
                  "fixture app loaded");
    }

    // refused_ is declared after shell_ and would be destroyed before it. Dropping the shell here
    // keeps its callbacks from reaching members that are already gone.
    void TearDown() override { shell_.reset(); }

    // Runs an async function body in the page and gives back its JSON result.
    json run(const std::string& body) { return run_in_page(shell_->web_view(), body); }

    static inline std::filesystem::path home_;
    RecordingHost host_;
    CommandContext context_;
    std::unique_ptr<Shell> shell_;
    std::vector<std::string> refused_;
};

// What kivShell.invoke settled with: {"ok":…, "value":…}.
std::string settle(const std::string& call) {
    // The call is pasted in as source text, so it must be a single expression. Catching the
    // rejection lets a test compare a failed call by value, where an uncaught one would end the
    // script.
    return "try { return {ok: true, value: await " + call + "}; } catch (failure) { return {ok: false, value: failure}; }";
}

TEST_F(ConsoleShell, InvokeAnswersEveryCallOnce) {
    // Command names match exactly, with no case folding or trimming. A well-formed present_start
    // gets as far as "unavailable", while the misspelt mode "fullscreen" is stopped at the
    // argument check. An address without a port is reported with 7400 added. JSON.stringify leaves
    // out a function member, so {f: () => 1} arrives as an empty object and succeeds, but it
    // throws on a BigInt, and that error comes back as text.
    const struct {
        std::string call;
        bool ok;
        json value;
    } cases[] = {
        {R"(kivShell.invoke("lab_link"))", true, json{{"state", "local"}}},
        {R"(kivShell.invoke("lab_link", {}))", true, json{{"state", "local"}}},
        {R"(kivShell.invoke("present_stop"))", true, nullptr},
        {R"(kivShell.invoke("present_start", {token: "t", targets: [], mode: "window"}))", false, "unavailable"},
        {R"(kivShell.invoke("present_start", {token: "t", targets: ["a"], mode: "full_screen"}))", false,
         "unavailable"},
        {R"(kivShell.invoke("present_start", {token: "t", targets: [], mode: "fullscreen"}))", false,
         wrong_argument_text("present_start", "mode", "\"full_screen\" or \"window\"")},
        {R"(kivShell.invoke("probe_lab", {}))", false, missing_argument_text("probe_lab", "address")},
        {R"(kivShell.invoke("probe_lab", {address: "localhost"}))", false,
         json{{"code", "this_computer"}, {"detail", "localhost:7400"}}},
        {R"(kivShell.invoke("connect_lab", {address: "lab pc", fingerprint: "f"}))", false,
         json{{"code", "bad_address"}, {"detail", "lab pc"}}},
        {R"(kivShell.invoke("lab_link", null))", false, args_not_object_text("lab_link")},
        {R"(kivShell.invoke("lab_link", [1]))", false, args_not_object_text("lab_link")},
        {R"(kivShell.invoke("Lab_link"))", false, std::string(no_such_command)},
        {R"(kivShell.invoke("lab_link "))", false, std::string(no_such_command)},
        {R"(kivShell.invoke(42))", false, std::string(no_such_command)},
        {R"(kivShell.invoke("lab_link", {f: () => 1}))", true, json{{"state", "local"}}},
        {R"(kivShell.invoke("lab_link", {n: 1n}))", false, "TypeError: JSON.stringify cannot serialize BigInt."},
    };
    for (const auto& c : cases) {
        // Comparing the whole object checks both which way the promise settled and what it
        // carried.
        const json settled = run(settle(c.call));
        EXPECT_EQ(settled, (json{{"ok", c.ok}, {"value", c.value}})) << c.call;
    }
    // A function cannot cross to the app: the call still settles, as a failure.
    EXPECT_EQ(host_.restarts, 0);
}

TEST_F(ConsoleShell, LabLinkKeepsItsMemberOrder) {
    context_.lab_link->set(link::OtherLab{"10.0.0.5:7400", "f1", "f2"});
    // The page turns the answer into text because nlohmann::json sorts object keys, so comparing
    // parsed values could not notice a changed order.
    EXPECT_EQ(run(R"(return JSON.stringify(await kivShell.invoke("lab_link"));)"),
              R"({"state":"other_lab","hub":"10.0.0.5:7400","fingerprint":"f1","expected":"f2"})");
}

TEST_F(ConsoleShell, ServesThePolicyWithThePageOnly) {
    const json page = run(R"(
        const answer = await fetch("/index.html");
        return [answer.status, answer.headers.get("content-type"), answer.headers.get("content-security-policy")];)");
    EXPECT_EQ(page, (json{200, "text/html", content_policy(fixture_front_end())}));
    // headers.get gives null for an absent header, so the nullptr below asserts that the script is
    // served without a policy.
    const json script = run(R"(
        const answer = await fetch("/assets/App-fixture.js");
        return [answer.headers.get("content-type"), answer.headers.get("content-security-policy"),
                (await answer.text()).includes("fixture app loaded")];)");
    EXPECT_EQ(script, (json{"text/javascript", nullptr, true}));
    // A path that matches no file is answered with the page itself, and the query string does not
    // get in the way.
    const json fallback = run(R"(return (await (await fetch("/no/such/file?x=1")).text()).includes("fixture page");)");
    EXPECT_EQ(fallback, true);
}

TEST_F(ConsoleShell, PolicyRefusesOtherPortsAndPlainHttp) {
    // Violation events arrive after the calls that caused them, so the script waits up to five
    // seconds (500 rounds of 10 ms) for both. Their order is not fixed, and sorting puts the
    // "http" entry ahead of the "ws" one for the comparison.
    const json seen = run(R"(
        const seen = [];
        document.addEventListener("securitypolicyviolation",
            (event) => seen.push([event.blockedURI, event.effectiveDirective]));
        try { new WebSocket("ws://127.0.0.1:7401/"); } catch (error) {}
        try { await fetch("http://127.0.0.1:7401/health"); } catch (error) {}
        for (let i = 0; i < 500 && seen.length < 2; i++) await new Promise((done) => setTimeout(done, 10));
        return seen.sort();)");
    EXPECT_EQ(seen, (json::array({json{"http://127.0.0.1:7401/health", "connect-src"},
                                  json{"ws://127.0.0.1:7401/", "connect-src"}})));
}

// Accepts one connection on 127.0.0.1:7400 and keeps the Origin header of
// its HTTP request.
class OriginRecorder {
public:
    // The thread starts last, and only when both bind and listen succeeded, so record() always has
    // a listening socket. SO_REUSEADDR lets the port be taken again while connections of an
    // earlier run are still winding down.
    OriginRecorder() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(7400);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 4) == 0;
        if (bound_) thread_ = std::thread([this] { record(); });
    }
    ~OriginRecorder() {
        // record() uses listener_, so the thread must have ended before the descriptor is closed.
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    bool bound() const { return bound_; }
    // Blocks until the request has been read or a wait has run out. Joining first is also what
    // makes reading origin_ safe from the calling thread, and a second call skips the join and
    // returns the same value.
    std::optional<std::string> origin() {
        if (thread_.joinable()) thread_.join();
        return origin_;
    }

private:
    void record() {
        pollfd wanted{listener_, POLLIN, 0};
        // Every wait in this function is limited to 20 seconds, so the joins above return even if
        // nobody connects or the peer goes quiet.
        if (poll(&wanted, 1, 20000) <= 0) return;
        const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string request;
        char buffer[2048];
        // A request may arrive in several pieces, so reading goes on until the blank line that
        // ends the headers.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{peer, POLLIN, 0};
            if (poll(&readable, 1, 20000) <= 0) break;
            const ssize_t got = read(peer, buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // No handshake is answered. The page's socket fails, but the request headers are all this
        // test needs.
        close(peer);
        // Header names are matched without regard to case in a lowered copy. Its length is
        // unchanged, so positions found there also fit the original text, from which the value is
        // taken with its case intact.
        std::string lower = request;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("\r\norigin:");
        if (at == std::string::npos) return;
        // The searched text "\r\norigin:" is nine characters long, so at + 9 is the first
        // character after the colon. Spaces are skipped from there, and the value runs up to the
        // next "\r\n".
        const auto begin = request.find_first_not_of(' ', at + 9);
        origin_ = request.substr(begin, request.find("\r\n", begin) - begin);
    }

    int listener_ = -1;
    bool bound_ = false;
    std::thread thread_;
    std::optional<std::string> origin_;
};

TEST_F(ConsoleShell, PageConnectsWithTheShellOrigin) {
    OriginRecorder recorder;
    ASSERT_TRUE(recorder.bound()) << "port 7400 is taken; run under tests/in_display.sh";
    // Returns without waiting for the socket to open, since the recorder does not complete the
    // handshake.
    run(R"(window.probe = new WebSocket("ws://127.0.0.1:7400/console"); return true;)");
    std::optional<std::string> origin;
    // recorder.origin() blocks, so it runs on its own thread and leaves this one free to turn the
    // main loop.
    std::thread wait([&] { origin = recorder.origin(); });
    // The page's network work needs the main loop turning while we wait.
    bool done = false;
    std::thread joiner([&] {
        wait.join();
        done = true;
    });
    spin_until([&] { return done; });
    // The joiner ends after it has joined the waiting thread, so origin is completely written when
    // it is compared below.
    joiner.join();
    EXPECT_EQ(origin, std::string(shell_origins[0]));
}

TEST_F(ConsoleShell, NavigationAwayAndNewWindowsAreRefused) {
    // The last case asks for the shell's own address. It is refused because it wants a new window,
    // not because of where it points.
    const struct {
        std::string script;
        std::string refused;
    } cases[] = {
        {R"(location.href = "http://127.0.0.1:8080/elsewhere";)", "http://127.0.0.1:8080/elsewhere"},
        {R"(const a = document.createElement("a"); a.href = "https://example.invalid/"; document.body.append(a);
            a.click();)",
         "https://example.invalid/"},
        {R"(location.assign("kiv://other/index.html");)", "kiv://other/index.html"},
        {R"(window.opened = window.open("kiv://localhost/index.html");)", "kiv://localhost/index.html"},
    };
    // A value on window is lost when the document is replaced, so finding it again at the end
    // shows that none of the attempts navigated or reloaded the page.
    run("window.marker = 'still here'; return true;");
    for (const auto& c : cases) {
        // Forgets refusals of the previous case, so that the wait below can only be satisfied by
        // this one.
        refused_.clear();
        run(c.script + " return true;");
        EXPECT_TRUE(spin_until([&] { return !refused_.empty(); })) << c.script;
        if (!refused_.empty()) EXPECT_EQ(refused_.front(), c.refused);
    }
    // window.open gives null when no window was made, which is what the third value checks.
    EXPECT_EQ(run("return [window.marker, location.href, window.opened === null];"),
              (json{"still here", "kiv://localhost/index.html", true}));
}

// The files in a folder, by name, with their bytes.
std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

// The log lines written to standard output while it lives.
class CapturedLog {
public:
    CapturedLog() : file_(std::filesystem::temp_directory_path() / ("kiv-shell-log-" + std::to_string(::getpid()))) {
        // Sends out what was buffered earlier, so that it goes to the real output and does not
        // count as captured.
        std::fflush(stdout);
        saved_ = ::dup(1);
        // O_TRUNC empties the file, so an instance starts from nothing even if the name was used
        // before.
        const int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, 1);
        ::close(out);
    }
    // What was captured still reaches the real output, test failures included.
    ~CapturedLog() {
        // Text still in the stdio buffer belongs to the capture, so it is pushed into the file
        // before descriptor 1 is put back.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        // Read after the restore and before the file is removed, then written once to the real
        // output.
        const auto captured = text();
        std::fwrite(captured.data(), 1, captured.size(), stdout);
        std::filesystem::remove(file_);
    }
    std::string text() const {
        // Opens the file anew on each call, so a caller that polls sees lines added since the last
        // look.
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t count(const std::string& line) const {
        const auto all = text();
        std::size_t n = 0;
        // Counts occurrences of a piece of text, not whole lines. The search resumes one character
        // further on, so overlapping matches count too: "aa" is found twice in "aaa".
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
        return n;
    }

private:
    std::filesystem::path file_;
    int saved_ = -1;
};

std::filesystem::perms permissions_of(const std::filesystem::path& path) {
    // symlink_status looks at the entry itself, so a link would be reported as a link and not as
    // its target.
    return std::filesystem::symlink_status(path).permissions();
}

TEST_F(ConsoleShell, ThePagesOwnFilesAreSavedInDownloads) {
    const auto downloads = home_ / "home" / "Downloads";
    // The counts below are totals for the folder, so it must start without files from another
    // test.
    std::filesystem::remove_all(downloads);
    // A BOM, Khmer and a line feed: the bytes must arrive exactly.
    const std::string bytes = "\xEF\xBB\xBFtime,who\n2026-11-07T15:19:03.342Z,\xE1\x9E\x80 (admin)";
    run(R"js(window.save = (name, type = "text/csv;charset=utf-8") => {
             const blob = new Blob(["\uFEFFtime,who\n2026-11-07T15:19:03.342Z,\u1780 (admin)"], {type});
             const a = document.createElement("a");
             a.href = URL.createObjectURL(blob);
             if (name !== null) a.download = name;
             document.body.append(a);
             a.click();
             a.remove();
           };
           window.marker = "still here";
           return true;)js");
    // Waits for an exact number of files, each with the full content. The number alone would not
    // do, since a file can be in the folder before its content has been written.
    const auto saved = [&](std::size_t count) {
        return spin_until([&] {
            const auto now = files_in(downloads);
            if (now.size() != count) return false;
            for (const auto& [name, content] : now) if (content != bytes) return false;
            return true;
        });
    };

    run(R"(save("lab-audit-2026-11-07.csv"); return true;)");
    ASSERT_TRUE(saved(1)) << "the first export did not land";
    run(R"(save("lab-audit-2026-11-07.csv"); return true;)");
    ASSERT_TRUE(saved(2)) << "the second export did not land";
    // The second export has the same name, so it must get a number and leave the first one alone.
    EXPECT_EQ(files_in(downloads).count("lab-audit-2026-11-07 (1).csv"), 1u);

    // A name that climbs out still lands in Downloads, and nothing beside it.
    run(R"(save("../../escape.csv"); return true;)");
    ASSERT_TRUE(saved(3)) << "the climbing name did not land";
    EXPECT_FALSE(std::filesystem::exists(home_ / "home" / "escape.csv"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "escape.csv"));

    // No control character and no leading dot reach the disk; a Khmer name
    // arrives byte for byte.
    run(R"(save("a\u0001b.csv"); return true;)");
    ASSERT_TRUE(saved(4)) << "the name with a control character did not land";
    run(R"(save(".bashrc"); return true;)");
    ASSERT_TRUE(saved(5)) << "the hidden name of a .csv file did not land";
    for (const auto& [name, content] : files_in(downloads)) {
        EXPECT_NE(name.front(), '.') << name;
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            << name;
    }
    run(R"(save("របាយការណ៍.csv"); return true;)");
    ASSERT_TRUE(saved(6)) << "the Khmer name did not land";
    // The key is spelt out in UTF-8 bytes, so a name that was normalised or escaped on the way
    // would not be found.
    EXPECT_EQ(files_in(downloads).count("\xE1\x9E\x9A\xE1\x9E\x94\xE1\x9E\xB6\xE1\x9E\x99\xE1\x9E\x80\xE1\x9E\xB6\xE1\x9E\x9A\xE1\x9E\x8E\xE1\x9F\x8D.csv"), 1u);

    // Every saved file is its owner's own once WebKit has finished it.
    const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    for (const auto& [name, content] : files_in(downloads)) {
        // Polled, because the content can be complete a little before the permissions are narrowed
        // to owner read and write.
        EXPECT_TRUE(spin_until([&] { return permissions_of(downloads / name) == owner_only; })) << name;
    }

    // What is not a .csv file is refused with a warning, whatever its name
    // (WebKit gives a text/csv blob the .csv suffix itself), and so is a
    // plain navigation to the page's blob, which has no name; the page stays.
    const std::vector<std::string> refused_saves = {
        R"(save("x.sh", "application/x-sh"))", R"(save(".bashrc", "text/plain"))", R"(save("..", "text/plain"))",
        R"(save("notes.txt", "text/plain"))", R"(location.href = URL.createObjectURL(new Blob(["a,b"])))",
    };
    for (const auto& attempt : refused_saves) {
        SCOPED_TRACE(attempt);
        // A new capture for each attempt, so the count of one below means one warning for this
        // attempt.
        CapturedLog log;
        run(attempt + "; return true;");
        EXPECT_TRUE(spin_until([&] { return log.count("WARN kiv_console_lib: download not saved") == 1; }))
            << log.text();
        EXPECT_NE(log.text().find("download not saved reason=only .csv files are saved name="), std::string::npos);
        // Six is the number of saves that landed above: two exports, the climbing name, the
        // control character, the hidden name and the Khmer name. A refused one must not leave an
        // empty file behind either.
        EXPECT_EQ(files_in(downloads).size(), 6u);
        EXPECT_EQ(files_in(home_ / "home").size(), 0u);
    }
    EXPECT_EQ(run("return [window.marker, location.href];"), (json{"still here", "kiv://localhost/index.html"}));

    // Another kind of address is still refused and saves nothing.
    refused_.clear();
    // A data: address goes to the refusal callback like any other foreign navigation, even though
    // its type is text/csv.
    run(R"(location.href = "data:text/csv,a,b"; return true;)");
    EXPECT_TRUE(spin_until([&] { return !refused_.empty(); }));
    EXPECT_EQ(files_in(downloads).size(), 6u);
    EXPECT_EQ(run("return window.marker;"), "still here");
}

// A desktop whose Downloads folder is the home folder itself: files go to a
// "Downloads" folder made inside it, never beside the user's own files.
TEST_F(ConsoleShell, TheHomeFolderIsNeverTheDownloadsFolder) {
    const auto home = home_ / "home";
    const auto made = home / "Downloads";
    // Removed first, so that the folder found at the end, and its permissions, come from this
    // test's own download.
    std::filesystem::remove_all(made);
    // Both spellings of the home folder, with and without the closing slash, must be recognised as
    // the same place.
    for (const std::string setting : {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "XDG_DOWNLOAD_DIR=\"$HOME\"\n"}) {
        SCOPED_TRACE(setting);
        std::ofstream(home_ / "config" / "user-dirs.dirs") << setting;
        // GLib keeps the special folders it has read, so the new file has no effect until this
        // call. The temporary stream above is closed at the end of its statement, so the text is
        // on disk by now.
        g_reload_user_special_dirs_cache();
        EXPECT_EQ(downloads_folder(), made.string());
    }
    // Runs with the second setting still in force, so a real download takes the same path that
    // downloads_folder() just reported.
    run(R"js(const a = document.createElement("a");
             a.href = URL.createObjectURL(new Blob(["a,b"], {type: "text/csv"}));
             a.download = "lab-audit.csv";
             document.body.append(a);
             a.click();
             a.remove();
             return true;)js");
    EXPECT_TRUE(spin_until([&] { return files_in(made).count("lab-audit.csv") == 1; }));
    // Downloads is a folder and is not counted, so zero means that no file was put beside it.
    EXPECT_EQ(files_in(home).size(), 0u);
    EXPECT_EQ(permissions_of(made), std::filesystem::perms::owner_all);
    // As the suite found it.
    std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    // The folders are shared by the suite, and later tests in the same process would otherwise
    // still see the home folder as the setting.
    g_reload_user_special_dirs_cache();
}

TEST(ShellDownloads, NamesStayInTheFolderAndNeverOverwrite) {
    // What follows the last slash becomes the name. When that is empty, "." or "..", the name is
    // "download", so "dir/" gives "download" and "a/b/../c.csv" gives "c.csv".
    const struct {
        std::string suggested;
        std::string name;
    } names[] = {
        {"lab-audit-2026-11-07.csv", "lab-audit-2026-11-07.csv"}, {"../x.csv", "x.csv"}, {"a/b/../c.csv", "c.csv"},
        {"", "download"}, {".", "download"}, {"..", "download"}, {"dir/", "download"}, {"/etc/passwd", "passwd"},
    };
    for (const auto& c : names) EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;

    // Control characters and leading dots go; only the page's .csv files are saved.
    const struct {
        // Cleaning comes first and the .csv test looks at the result. "...csv" loses its three
        // dots, becomes "csv" and is not saved, while ". .csv" loses one dot, as the space ends
        // the run, and " .csv" is saved. DEL and U+0085 count as control characters, and a byte
        // that is not UTF-8 turns into U+FFFD. The suffix must be lower case and last. Literals
        // such as "a\x01" "b.csv" are split because b would be read as another hex digit.
        std::string suggested;
        std::string name;
        bool saved;
    } cleaned[] = {
        {"lab-audit-2026-11-07.csv", "lab-audit-2026-11-07.csv", true},
        {".bashrc", "bashrc", false},
        {"..", "download", false},
        {"a\x01" "b.csv", "ab.csv", true},
        {"x.sh", "x.sh", false},
        {"../../etc/x.csv", "x.csv", true},
        {"", "download", false},
        {"\xE1\x9E\x9A\xE1\x9E\x94\xE1\x9E\xB6\xE1\x9E\x99\xE1\x9E\x80\xE1\x9E\xB6\xE1\x9E\x9A\xE1\x9E\x8E\xE1\x9F\x8D.csv", "\xE1\x9E\x9A\xE1\x9E\x94\xE1\x9E\xB6\xE1\x9E\x99\xE1\x9E\x80\xE1\x9E\xB6\xE1\x9E\x9A\xE1\x9E\x8E\xE1\x9F\x8D.csv", true},
        {".\xE1\x9E\x9A\xE1\x9E\x94\xE1\x9E\xB6\xE1\x9E\x99\xE1\x9E\x80\xE1\x9E\xB6\xE1\x9E\x9A\xE1\x9E\x8E\xE1\x9F\x8D.csv", "\xE1\x9E\x9A\xE1\x9E\x94\xE1\x9E\xB6\xE1\x9E\x99\xE1\x9E\x80\xE1\x9E\xB6\xE1\x9E\x9A\xE1\x9E\x8E\xE1\x9F\x8D.csv", true},
        {"...csv", "csv", false},
        {".csv", "csv", false},
        {"\t\r\nname.csv", "name.csv", true},
        {"a\x7f\xc2\x85" "b.csv", "ab.csv", true},
        {"bad\xff.csv", "bad\xef\xbf\xbd.csv", true},
        {". .csv", " .csv", true},
        {"report.CSV", "report.CSV", false},
        {"report.csv.sh", "report.csv.sh", false},
        {std::string("report.csv\x00.sh", 14), "report.csv.sh", false},
        {std::string("\x00\x00", 2), "download", false},
    };
    for (const auto& c : cleaned) {
        // With the NUL removed, "report.csv\0.sh" becomes "report.csv.sh", whose real ending
        // decides. The table gives its length, 14, because a plain literal would stop at the NUL.
        const auto name = download_file_name(c.suggested);
        // PrintToString escapes control characters and stray bytes, so a failing case can be read
        // in the output.
        EXPECT_EQ(name, c.name) << testing::PrintToString(c.suggested);
        EXPECT_EQ(is_saved_download(name), c.saved) << testing::PrintToString(c.suggested);
    }

    char pattern[] = "/tmp/kiv-downloads-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    std::ofstream(folder / "report.csv") << "kept";
    // report.csv is taken, so the number goes before the extension. Nothing is written between the
    // two calls, yet the second gets (2): reserving a name already occupies it.
    EXPECT_EQ(reserve_download_path(folder, "report.csv"), (folder / "report (1).csv").string());
    EXPECT_EQ(reserve_download_path(folder, "report.csv"), (folder / "report (2).csv").string());
    EXPECT_EQ(reserve_download_path(folder, ".hidden"), (folder / ".hidden").string());
    // A leading dot does not start an extension, so the number goes at the end of the name.
    EXPECT_EQ(reserve_download_path(folder, ".hidden"), (folder / ".hidden (1)").string());
    EXPECT_EQ(reserve_download_path(folder, "archive.tar.gz"), (folder / "archive.tar.gz").string());
    // Only the last extension is split off, which puts the number between ".tar" and ".gz".
    EXPECT_EQ(reserve_download_path(folder, "archive.tar.gz"), (folder / "archive.tar (1).gz").string());
    // A link named like the file is not followed.
    std::filesystem::create_symlink(folder / "report.csv", folder / "link.csv");
    EXPECT_EQ(reserve_download_path(folder, "link.csv"), (folder / "link (1).csv").string());
    // An empty string is the failure result, here because the folder does not exist.
    EXPECT_EQ(reserve_download_path(folder / "missing", "x.csv"), "");
    std::ifstream kept(folder / "report.csv");
    // Neither the numbered reservations nor the link that points at this file may have changed its
    // content.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    std::filesystem::remove_all(folder);
}

TEST_F(ConsoleShell, TitleAndThemeReachTheWindow) {
    // A setter that succeeds resolves with null, and the title must be on the window by then,
    // since the next line reads it without waiting.
    EXPECT_EQ(run(settle(R"(kivShell.setTitle("Lab 3 · ថ្នាក់"))")), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_STREQ(gtk_window_get_title(shell_->window()), "Lab 3 · ថ្នាក់");

    // Reads the GTK setting that the whole process shares, which is also what the page's media
    // query is expected to follow.
    const auto dark_now = [&] {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark == TRUE;
    };
    // Waits up to ten seconds for the query to match window.wantDark, so that has to be set before
    // the call. It returns the real state either way, and a theme that does not arrive fails the
    // comparison instead of hanging.
    const auto page_dark = [&] {
        // The media query follows the setting on the page's next style pass.
        return run(R"js(for (let i = 0; i < 1000; i++) {
                          if (matchMedia("(prefers-color-scheme: dark)").matches === window.wantDark) break;
                          await new Promise((done) => setTimeout(done, 10));
                      }
                      return matchMedia("(prefers-color-scheme: dark)").matches;)js");
    };
    run("window.wantDark = true; return true;");
    EXPECT_EQ(run(settle(R"(kivShell.setTheme("dark"))"))["ok"], true);
    EXPECT_TRUE(dark_now());
    EXPECT_EQ(page_dark(), true);

    run("window.wantDark = false; return true;");
    EXPECT_EQ(run(settle(R"(kivShell.setTheme("light"))"))["ok"], true);
    EXPECT_FALSE(dark_now());
    EXPECT_EQ(page_dark(), false);

    // null follows the desktop, now and when it changes.
    shell_->set_desktop_theme(Theme::dark);
    EXPECT_FALSE(dark_now()) << "the page's choice wins over the desktop";
    EXPECT_EQ(run(settle("kivShell.setTheme(null)"))["ok"], true);
    // The desktop theme was set to dark while the page's choice was light. It must have been
    // remembered, because nothing sends it again after null.
    EXPECT_TRUE(dark_now());
    shell_->set_desktop_theme(Theme::light);
    EXPECT_FALSE(dark_now());

    // An unknown theme name must reject the call instead of being ignored.
    EXPECT_EQ(run(settle(R"(kivShell.setTheme("blue"))"))["ok"], false);
}

TEST_F(ConsoleShell, EventsFromTheShellReachThePage) {
    // The listener is in place before the event is sent, as an event without a listener is lost.
    run(R"(window.got = [];
           window.addEventListener("kiv://test-event", (event) => window.got.push(event.detail));
           return true;)");
    // U+2028, a closing script tag and quotes are characters that can break text placed inside a
    // script, so the detail must come through them unchanged.
    shell_->emit_event("kiv://test-event", json{{"text", "\u2028</script>\"quoted\""}, {"n", 1}});
    // Polls for up to five seconds and returns the whole list, so an event delivered twice before
    // the poll ends also fails. The members may come in any order, because JSON objects compare by
    // key.
    EXPECT_EQ(run(R"(for (let i = 0; i < 500 && window.got.length === 0; i++)
                         await new Promise((done) => setTimeout(done, 10));
                     return window.got;)"),
              (json::array({json{{"n", 1}, {"text", "\u2028</script>\"quoted\""}}})));
}

TEST(ShellPage, OnlyTheShellsOwnOriginCounts) {
    const struct {
        std::string uri;
        bool shell;
    } cases[] = {
        {"kiv://localhost/index.html", true}, {"kiv://localhost", true},          {"kiv://localhost/", true},
        {"kiv://localhostx/", false},         {"kiv://localhost.evil/", false},   {"kiv://localhost:80/", false},
        {"http://localhost/", false},         {"KIV://localhost/", false},        {"kiv://other/index.html", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_shell_page(c.uri), c.shell) << c.uri;

    const struct {
        std::string uri;
        bool blob;
    } blobs[] = {
        {"blob:kiv://localhost/5f0c", true},        {"blob:kiv://localhost.evil/5f0c", false},
        {"blob:kiv://localhostx/5f0c", false},      {"blob:http://localhost/5f0c", false},
        {"blob:null/5f0c", false},                  {"data:text/csv,a", false},
        {"kiv://localhost/index.html", false},      {"BLOB:kiv://localhost/5f0c", false},
    };
    // The part after "blob:" has to pass the same origin test, so "blob:null/5f0c" fails, and so
    // does the shell's own page address without the prefix.
    for (const auto& c : blobs) EXPECT_EQ(is_shell_blob(c.uri), c.blob) << c.uri;
}

}  // namespace
}  // namespace kiv::console
