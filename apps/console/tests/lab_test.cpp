// A teacher computer and a lab computer: this program runs in the teacher
// namespace that tests/two_labs.sh made; real kiv-hub processes run in the
// lab namespace beside it (203.0.113.10, .11 and .12). The commands go
// through the shell's dispatcher with a host that records restarts; the
// bridge runs here, with python3-websockets consoles in front of it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bridge_fixtures.hpp"
#include "lab_network.hpp"
#include "recording_host.hpp"
#include "kiv/bridge/probe_hub.hpp"
#include "kiv/common/log.hpp"
#include "kiv/console/bridge_task.hpp"
#include "kiv/console/commands.hpp"
#include "kiv/console/mode.hpp"
#include "kiv/console/pins.hpp"
#include "kiv/console/remote.hpp"
#include "kiv/console/restart.hpp"
#include "kiv/security/fingerprint.hpp"
#include "kiv/security/pem.hpp"

namespace kiv::console {
namespace {

namespace asio = boost::asio;
using bridge::testing::CapturedStdout;
using bridge::testing::eventually;
using bridge::testing::Runtime;
using bridge::testing::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::file_text;
using testing::in_lab;
using testing::LabData;
using testing::LabHub;
using testing::Program;
using testing::reachable;
using testing::Serve;

// The teacher computer's side: its folders, environment and shell commands.
class Teacher {
public:
    // The context keeps a bare pointer to host_, a member of this same object, so a Teacher must
    // stay where it was built: a copy's context would still point at the first one's host. The
    // link starts as Local, as on a computer that has not connected to another lab.
    Teacher() {
        context_.lab_link = std::make_shared<SharedLabLink>(link::Local{});
        context_.presenter = std::make_shared<Presenter>();
        // This is the same place that env() leads to through XDG_DATA_HOME, but the commands take
        // it from the context. After set_data_folder the two differ.
        context_.data_folder = home_ / "data" / std::string(app_identifier);
        context_.env = env();
        context_.host = &host_;
    }
    // The lookup owns a copy of the root path, so it can be handed to a coroutine and used there
    // without reaching back into this object. Names other than these three count as unset; the
    // real environment of the test process is not consulted.
    EnvLookup env() const {
        return [root = home_.path()](const char* name) -> std::optional<std::string> {
            const std::string_view wanted(name);
            if (wanted == "HOME") return root.string();
            if (wanted == "XDG_CONFIG_HOME") return (root / "config").string();
            if (wanted == "XDG_DATA_HOME") return (root / "data").string();
            return std::nullopt;
        };
    }
    // The pins lie under the config folder, so set_data_folder does not move them. remote_lab_file
    // does follow it, which lets a test break the second write while the first still works.
    std::filesystem::path pins_file() const { return home_ / "config" / "talvek-kiv" / "console-pins.json"; }
    std::filesystem::path remote_lab_file() const { return *context_.data_folder / "remote-lab.json"; }
    void set_data_folder(std::filesystem::path folder) { context_.data_folder = std::move(folder); }
    int restarts() const { return host_.restarts; }

    // The command's answer; none when it restarted instead (checked for a
    // while after the restart, so a late answer is seen too).
    std::optional<CommandAnswer> call(const std::string& name, json args) {
        // Shared with the callback, which holds its own reference: an answer that comes after
        // call() has returned still finds a live mutex and queue.
        auto state = std::make_shared<Waiter>();
        // The host's count grows over the whole life of the Teacher, so a restart is recognised by
        // comparing with the count from before this command, not with zero.
        const int before = host_.restarts;
        EXPECT_TRUE(invoke_handler(context_, CommandRequest{name, std::move(args), [state](CommandAnswer answer) {
                                                                 std::lock_guard lock(state->lock);
                                                                 state->answers.push_back(std::move(answer));
                                                                 state->arrived.notify_all();
                                                             }}));
        std::unique_lock lock(state->lock);
        // The condition is tested on entry, after each wake-up and once more at the timeout. Only
        // an answer notifies, so a restart from another thread during the wait is noticed at the
        // next of these tests, after 60 s at the latest.
        const bool ended = state->arrived.wait_for(lock, 60s, [&] {
            return !state->answers.empty() || host_.restarts > before;
        });
        EXPECT_TRUE(ended) << name << " neither answered nor restarted";
        // A command that did nothing at all ends here too, but then the expectation above has
        // already failed the test. Callers still compare restarts() to be sure which restart they
        // saw.
        if (state->answers.empty()) return std::nullopt;
        // The answers are queued rather than stored in one slot so that a command answering twice
        // is caught here instead of overwriting its first answer.
        EXPECT_EQ(state->answers.size(), 1u);
        return state->answers.front();
    }

private:
    struct Waiter {
        std::mutex lock;
        std::condition_variable arrived;
        std::deque<CommandAnswer> answers;
    };
    TempDir home_;
    RecordingHost host_;
    CommandContext context_;
};

// Built with the program's own lab_probe_json, so a comparison with it checks the values of a
// probe and not the JSON layout. `previous` is given just for "changed", where it names the lab
// last reached at the address.
nlohmann::ordered_json probe_answer(const std::string& hub, const std::string& fingerprint, const std::string& check,
                                    std::optional<std::string> previous = std::nullopt) {
    return lab_probe_json(LabProbe{hub, fingerprint, check, std::move(previous)});
}

// What a refused command answers with: error_answer("cannot_save", "Not a directory") is
// {"code":"cannot_save","detail":"Not a directory"}.
nlohmann::ordered_json error_answer(std::string_view code, const std::string& detail) {
    return nlohmann::ordered_json{{"code", code}, {"detail", detail}};
}

// Takes blanks out and raises the letters: "ab12 cd34" becomes "AB12CD34". connect_lab is thus
// given a fingerprint written differently from the one probe_lab showed and has to accept it as
// the same. The cast to unsigned char is needed because toupper is undefined for negative char
// values.
std::string spaced_out(std::string fingerprint) {
    std::string plain;
    for (char c : fingerprint) {
        if (c != ' ') plain += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return plain;
}

// One long story whose steps lean on each other: the pins file, the restart count and the hubs at
// .10 and .11 carry over from step to step, so moving or dropping a step changes what later ones
// should expect.
TEST(LabCommands, ProbeConnectAndTheLabsAnAddressLedTo) {
    // The data is kept apart from the hubs and declared before them. A hub can be destroyed and
    // started again at another address and is still the same lab with the same fingerprint.
    LabData a_data, b_data;
    CapturedStdout log;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    Teacher teacher;
    const std::string here = "203.0.113.10:7400", moved = "203.0.113.11:7400";

    std::optional<LabHub> a(std::in_place, a_data, "203.0.113.10");
    const auto a_lab = a_data.pinned_form();

    // A lab never pinned at an address never used; by name through the hosts file too.
    auto answer = teacher.call("probe_lab", {{"address", "203.0.113.10"}});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->value;
    EXPECT_EQ(answer->value, probe_answer(here, a_lab.fingerprint, "new"));
    answer = teacher.call("probe_lab", {{"address", " lab-a.test "}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, probe_answer("lab-a.test:7400", a_lab.fingerprint, "new"));
    // Probing is only a look: whatever it finds, it leaves no pins file behind, so a lab becomes
    // trusted by connecting and not by being asked.
    EXPECT_FALSE(std::filesystem::exists(teacher.pins_file()));

    // Connecting writes both files, logs, and restarts without answering.
    EXPECT_FALSE(teacher.call("connect_lab", {{"address", here}, {"fingerprint", spaced_out(a_lab.fingerprint)}}));
    // An empty result from call() would also follow a timeout; the count shows that the restart
    // did happen, and once.
    EXPECT_EQ(teacher.restarts(), 1);
    // The entry is keyed by the full digest and holds the authority's certificate and the address
    // with its port. Using write_pins for the expected text leaves the exact layout to pins_test.
    EXPECT_EQ(file_text(teacher.pins_file()), write_pins(Pins{{{a_lab.digest, {a_lab.ca_pem, here}}}}));
    EXPECT_EQ(file_text(teacher.remote_lab_file()), R"({"hub":"203.0.113.10:7400"})");
    // Both are this user's own.
    for (const auto& written : {teacher.pins_file(), teacher.remote_lab_file()}) {
        // Compared as a whole, not as a mask, so one extra bit for group or others fails the test.
        EXPECT_EQ(std::filesystem::status(written).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << written;
    }
    // The text is read at once here, unlike with wait_for, so pending log lines have to be flushed
    // before the search.
    flush_log();
    EXPECT_NE(log.text().find(" INFO kiv_console_lib::remote: this app now connects to the lab at " + here +
                              "; restarting lab=" + a_lab.fingerprint + "\n"),
              std::string::npos)
        << log.text();
    // The same question as at the start, "new" then and "trusted" now, because the digest is in
    // the pins.
    answer = teacher.call("probe_lab", {{"address", here}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, probe_answer(here, a_lab.fingerprint, "trusted"));

    // Another lab's fingerprint: the lab changed since the person compared.
    std::optional<LabHub> b(std::in_place, b_data, "203.0.113.11", Serve::tls, false);
    const auto b_lab = b_data.pinned_form();
    const auto pins_before = file_text(teacher.pins_file());
    // The fingerprint sent is lab B's while lab A answers at the address. The detail carries the
    // one found there, A's, so that the person can compare again.
    answer = teacher.call("connect_lab", {{"address", here}, {"fingerprint", b_lab.fingerprint}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, error_answer("changed_meanwhile", a_lab.fingerprint));
    EXPECT_EQ(file_text(teacher.pins_file()), pins_before);

    // Damaged pins: refused with the reason, and nothing is written.
    for (const std::string damaged : {"", "{}", "{\"labs\":{}} x", "{\"labs\":{},\"labs\":{}}"}) {
        // The four texts fail in different ways: not JSON at all, no "labs", text after the value,
        // and "labs" given twice.
        SCOPED_TRACE(damaged);
        security::testing::write_file(teacher.pins_file(), damaged);
        // Left over from the successful connect above. It has to go first, or its presence after
        // the loop body would say nothing about what connect_lab wrote.
        std::filesystem::remove(teacher.remote_lab_file());
        // Both commands get the same arguments, although the other probes here send no
        // fingerprint. Both need the pins, so both fail in the same way.
        for (const std::string command : {"probe_lab", "connect_lab"}) {
            answer = teacher.call(command, {{"address", here}, {"fingerprint", a_lab.fingerprint}});
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->value["code"], "cannot_save");
            // rfind with position 0 looks at the start of the text alone, so 0 means "begins
            // with". The parser's own words after the path are left open.
            EXPECT_EQ(answer->value["detail"].get<std::string>().rfind("reading " + teacher.pins_file().string() + ": ", 0),
                      0u)
                << answer->value;
        }
        EXPECT_EQ(file_text(teacher.pins_file()), damaged);
        EXPECT_FALSE(std::filesystem::exists(teacher.remote_lab_file()));
    }

    // A data folder that cannot be made: the pin is saved all the same.
    std::filesystem::remove(teacher.pins_file());
    // A plain file in the middle of the path: a folder below it cannot be made, and the system's
    // reason for that is "Not a directory".
    security::testing::write_file(teacher.pins_file().parent_path() / "a-file", "x");
    teacher.set_data_folder(teacher.pins_file().parent_path() / "a-file" / "org.talvekkiv.console");
    answer = teacher.call("connect_lab", {{"address", here}, {"fingerprint", a_lab.fingerprint}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, error_answer("cannot_save", "Not a directory"));
    // The pin is written before the folder for remote-lab.json is made, so the failure of the
    // second step leaves the lab trusted although the app does not switch to it.
    EXPECT_EQ(file_text(teacher.pins_file()), write_pins(Pins{{{a_lab.digest, {a_lab.ca_pem, here}}}}));
    // Still the one from the first connect: a command that ends in an error does not restart.
    EXPECT_EQ(teacher.restarts(), 1);

    // Lab B where lab A was last reached: changed, with A as the one before.
    a->stop();
    // B gives up .11 before it is started at .10, which A has just left. The port there must be
    // free, and one lab's data should not be served by two hubs at once.
    b.reset();
    b.emplace(b_data, "203.0.113.10", Serve::tls, false);
    answer = teacher.call("probe_lab", {{"address", "203.0.113.10"}});
    ASSERT_TRUE(answer);
    // B is not in the pins, and the address is the one remembered for A. Were it remembered for no
    // lab, the answer would be "new", as in the first probe.
    EXPECT_EQ(answer->value, probe_answer(here, b_lab.fingerprint, "changed", a_lab.fingerprint));

    // Lab A at a new address is still trusted; connecting there moves it.
    b.reset();
    a.reset();
    a.emplace(a_data, "203.0.113.11");
    answer = teacher.call("probe_lab", {{"address", "203.0.113.11"}});
    ASSERT_TRUE(answer);
    // Trust goes by the digest. The address the pin remembers is still .10 here, and that does not
    // matter to the probe.
    EXPECT_EQ(answer->value, probe_answer(moved, a_lab.fingerprint, "trusted"));
    // Replaces the unusable folder from above. Neither "made-by-connect" nor the folder below it
    // exists yet, so connect_lab has to create both levels before it can write remote-lab.json.
    teacher.set_data_folder(teacher.pins_file().parent_path().parent_path() / "made-by-connect" / "org.talvekkiv.console");
    EXPECT_FALSE(teacher.call("connect_lab", {{"address", "203.0.113.11"}, {"fingerprint", a_lab.fingerprint}}));
    EXPECT_EQ(teacher.restarts(), 2);
    // Still a single entry: the address in A's pin is replaced, here with the default port added
    // to what was typed.
    EXPECT_EQ(file_text(teacher.pins_file()), write_pins(Pins{{{a_lab.digest, {a_lab.ca_pem, moved}}}}));
    EXPECT_EQ(file_text(teacher.remote_lab_file()), R"({"hub":"203.0.113.11:7400"})");
}

// Every peer here fails the probe, each at its own stage: no connection, no name, no TLS, a
// missing or unrelated authority, or a certificate for the wrong name. The code tells "nobody
// there" apart from "somebody else there".
TEST(LabCommands, PeersThatAreNotLabs) {
    LabData a_data, plain_data;
    LabHub a(a_data, "203.0.113.10");
    LabHub plain(plain_data, "203.0.113.12", Serve::plain, false);
    // Declared before the server processes, so that it is destroyed after them: their
    // certificates, keys and logs are in its folder.
    bridge::testing::TestLab certificates;
    // Sends its own certificate with no authority behind it, so the probe finds nothing it could
    // pin.
    Program alone(in_lab({"openssl", "s_server", "-accept", "203.0.113.11:7402", "-tls1_3", "-www", "-cert",
                          certificates.path("hub.crt"), "-key", certificates.path("hub.key")}),
                  certificates.dir / "s_server.log");
    // Has to run before the server on port 7404 is started, which is given these two files on its
    // command line.
    certificates.python_certificate("wrong-name-hub", "wrong-name-server");
    // A chain is sent, but it ends in an authority that did not issue hub.crt.
    Program unrelated(in_lab({"openssl", "s_server", "-accept", "203.0.113.11:7403", "-tls1_3", "-www", "-cert",
                              certificates.path("hub.crt"), "-key", certificates.path("hub.key"), "-cert_chain",
                              certificates.path("other-ca.crt")}),
                      certificates.dir / "s_server-unrelated.log");
    Program wrong_name(in_lab({"openssl", "s_server", "-accept", "203.0.113.11:7404", "-tls1_3", "-www", "-cert",
                               certificates.path("wrong-name-hub.crt"), "-key", certificates.path("wrong-name-hub.key"),
                               "-cert_chain", certificates.path("ca.crt")}),
                       certificates.dir / "s_server-wrong-name.log");
    // The servers are separate processes that need time to open their ports. Without the wait, a
    // probe could come too early and be answered "unreachable" instead of "not_a_lab".
    for (const unsigned short port : {7402, 7403, 7404}) {
        ASSERT_TRUE(eventually([port] { return reachable("203.0.113.11", port); })) << port;
    }
    // Two rows share this text: whether the authority or the name is wrong, the failure shows as a
    // failed certificate check in the handshake.
    const std::string mismatch = std::string(bridge::other_authority_text) +
                                 ": TLS handshake with the hub failed: certificate verify failed (SSL routines)";
    Teacher teacher;

    const struct {
        std::string address;
        std::string code;
        std::string detail;  // the whole detail, or its beginning when `prefix`
        // Set where the ending comes from the resolver or the TLS library and may differ between
        // systems.
        bool prefix;
    } rows[] = {
        {"203.0.113.10:7409", "unreachable", "could not reach the hub at 203.0.113.10:7409: Connection refused", false},
        {"nohub.invalid", "unreachable", "could not reach the hub at nohub.invalid:7400: ", true},
        {"203.0.113.11:7402", "not_a_lab", std::string(bridge::not_a_lab_text), false},
        // The chain's last certificate is not the one that issued the hub's.
        {"203.0.113.11:7403", "not_a_lab", mismatch, false},
        // The lab's own authority, but a certificate not for "talvek-kiv-hub":
        // the second connection refuses it.
        {"203.0.113.11:7404", "not_a_lab", mismatch, false},
        // Plain HTTP where TLS was expected: the hub answered, so it is not unreachable.
        {"203.0.113.12", "not_a_lab", "TLS handshake with the hub failed: ", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        const auto answer = teacher.call("probe_lab", {{"address", row.address}});
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value["code"], row.code) << answer->value;
        const auto detail = answer->value["detail"].get<std::string>();
        if (row.prefix) {
            EXPECT_EQ(detail.rfind(row.detail, 0), 0u) << detail;
            // A bare prefix would pass the check above, yet tell the user no reason; something has
            // to follow it.
            EXPECT_GT(detail.size(), row.detail.size()) << detail;
        } else {
            EXPECT_EQ(detail, row.detail);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(teacher.pins_file()));
    // The plain hub only warned about its open console listener.
    EXPECT_NE(plain.log().find("Serve it with kiv-hub --console-tls"), std::string::npos) << plain.log();

    // The same hub probed twice gives the same authority, byte for byte.
    Runtime runtime;
    const auto first = runtime.run(bridge::probe_hub("203.0.113.10:7400"));
    const auto second = runtime.run(bridge::probe_hub("203.0.113.10:7400"));
    // The result has two layers, that of run() and that of the probe itself. Both are checked
    // before the code below reaches through them.
    ASSERT_TRUE(first && *first && second && *second);
    // The certificate text is what gets pinned, so it must not change from one probe to the next.
    EXPECT_EQ((*first)->ca_pem, (*second)->ca_pem);
    EXPECT_EQ(**first, a_data.pinned_form());
}

// bridge_task as remote mode starts it, with the pins given.
class BridgeRun {
public:
    // A test with several runs gives each its own local port, so that "nothing listens" in one
    // block cannot be confused with a bridge from another. The short pause is for the test that
    // waits for a retry.
    BridgeRun(Teacher& teacher, const std::string& hub, unsigned short port = 7400,
              std::chrono::milliseconds retry_pause = 5s)
        : link_(std::make_shared<SharedLabLink>(link::Connecting{hub})) {
        BridgeOptions options;
        options.retry_pause = retry_pause;
        // The task has its own share of link_ and its own copy of the environment lookup. ended()
        // waits on the future without taking its result, so the tests judge the outcome by the
        // link.
        done_ = asio::co_spawn(runtime_.io(),
                               bridge_task(hub, SocketAddress{false, "127.0.0.1", port}, link_, teacher.env(), options),
                               asio::use_future);
    }
    // Ready means that the link is decided, not that bridging is over: after a successful end the
    // consoles are still served from runtime_, as long as this object lives.
    bool ended(std::chrono::seconds deadline = 60s) { return done_.wait_for(deadline) == std::future_status::ready; }
    LabLink link() const { return link_->get(); }
    std::string link_json() const { return lab_link_json(link_->get()).dump(); }

private:
    // Declared first and so destroyed last, after the future and this object's share of the link.
    Runtime runtime_;
    std::shared_ptr<SharedLabLink> link_;
    std::future<void> done_;
};

bool listens(unsigned short port) { return reachable("127.0.0.1", port); }

// ASSERT_TRUE leaves this helper and not the calling test. That test is marked failed but runs on
// without its pins.
void pin(Teacher& teacher, const Pins& pins) { ASSERT_TRUE(save_pins(pins, teacher.pins_file())); }


TEST(LabBridge, ConsolesOfThisComputerReachLabA) {
    LabData a_data;
    std::optional<LabHub> a(std::in_place, a_data, "203.0.113.10");
    const auto a_lab = a_data.pinned_form();
    CapturedStdout log;
    kiv::log::init_logging(kiv::log::parse_filter("info"));
    Teacher teacher;
    pin(teacher, Pins{{{a_lab.digest, {a_lab.ca_pem, "203.0.113.10:7400"}}}});

    BridgeRun bridge(teacher, "203.0.113.10:7400");
    ASSERT_TRUE(bridge.ended());
    // Compared as text, so the names and order of the members are checked as well as their values.
    EXPECT_EQ(bridge.link_json(), R"({"state":"connected","hub":"203.0.113.10:7400","fingerprint":")" +
                                      a_lab.fingerprint + "\"}");
    ASSERT_TRUE(log.wait_for(" INFO kiv_console_lib::remote: console bridged to 203.0.113.10:7400 lab=" +
                             a_lab.fingerprint + "\n"))
        << log.text();

    const auto consoles = security::testing::run(
        {security::testing::python3(), KIV_CONSOLE_TEST_DIR "/lab_console.py", "through", "7400"}, {}, 120s);
    EXPECT_EQ(consoles.exit_code, 0) << consoles.output << a->log();
    // The entries must have one common type to be looped over like this. The first is a
    // std::string because of the fingerprint, so the plain literals are wrapped. Each text is
    // searched in the whole output; their order is not checked.
    for (const std::string line : {
             "welcome welcome " + a_lab.fingerprint,
             std::string("login ok"),
             std::string("rename ok"),
             std::string(R"(lab event "Lab A by bridge")"),
             std::string("audit rename_lab"),
             std::string("logout ok"),
             std::string("Set up Talvek Kiv on the teacher's computer itself first."),
             std::string("evil origin 403"),
             std::string("health HTTP/1.1 200 OK|ok"),
             std::string("ninth 429"),
             std::string("idle 4001 Log in sooner."),
         }) {
        EXPECT_NE(consoles.output.find(line), std::string::npos) << line << "\n" << consoles.output;
    }
    // The lab sees the teacher computer, not this machine's loopback.
    const auto lab_log = a->log();
    EXPECT_NE(lab_log.find("console connected peer=203.0.113.20:"), std::string::npos) << lab_log;
    EXPECT_EQ(lab_log.find("peer=127."), std::string::npos) << lab_log;
    // Origins reach the hub as the consoles sent them: only the evil one is refused.
    const auto refused = lab_log.find("console connection from unknown origin refused");
    ASSERT_NE(refused, std::string::npos) << lab_log;
    // Cuts out the one log line with the refusal, so that an origin logged elsewhere cannot
    // satisfy the check. If the line is the last and has no line feed, substr simply runs to the
    // end.
    const auto refusal = lab_log.substr(refused, lab_log.find('\n', refused) - refused);
    EXPECT_NE(refusal.find("origin=http://evil.example"), std::string::npos) << refusal;
    // The search begins behind that refusal, so the expected one is not counted and a second one
    // would be found.
    EXPECT_EQ(lab_log.find("origin refused", refused + refusal.size()), std::string::npos) << lab_log;

    // The lab goes away: each new console fails alone; the link stays.
    a->stop();
    const auto late = security::testing::run(
        {security::testing::python3(), KIV_CONSOLE_TEST_DIR "/lab_console.py", "welcome", "7400"});
    EXPECT_NE(late.exit_code, 0) << late.output;
    EXPECT_TRUE(log.wait_for(" WARN kiv_bridge: hub refused or not the pinned lab: could not reach the hub at "
                             "203.0.113.10:7400: Connection refused hub=203.0.113.10:7400\n"))
        << log.text();
    // The link records which lab was accepted when the bridge started. It does not follow whether
    // the hub is up at this moment.
    EXPECT_EQ(bridge.link(), LabLink(link::Connected{"203.0.113.10:7400", a_lab.fingerprint}));
}

// Four separate cases, each with a new Teacher and bridge port. The log is shared and keeps
// growing, so each search names an address or fingerprint that belongs to its own case.
TEST(LabBridge, TheLinkFollowsWhoAnswersAtTheLinkedAddress) {
    LabData a_data, b_data, c_data;
    CapturedStdout log;
    kiv::log::init_logging(kiv::log::parse_filter("info"));

    // Down at the start: unreachable, one warning per attempt, then connected.
    {
        // Runs at .12 just long enough for the lab's authority to be read for the pin. Then it is
        // taken down, and nobody answers at .10 when the bridge starts.
        std::optional<LabHub> first(std::in_place, a_data, "203.0.113.12", Serve::tls, false);
        const auto a_lab = a_data.pinned_form();
        first.reset();
        Teacher teacher;
        pin(teacher, Pins{{{a_lab.digest, {a_lab.ca_pem, "203.0.113.10:7400"}}}});
        BridgeRun bridge(teacher, "203.0.113.10:7400", 7400, 300ms);
        const std::string warning = " WARN kiv_console_lib::remote: lab hub at 203.0.113.10:7400 not reachable yet: "
                                    "could not reach the hub at 203.0.113.10:7400: Connection refused\n";
        // Waiting for the warning proves that an attempt failed before the hub below is started;
        // otherwise the very first attempt might succeed.
        ASSERT_TRUE(log.wait_for(warning)) << log.text();
        // No fingerprint is given in this state, since no lab has answered.
        EXPECT_EQ(bridge.link_json(), R"({"state":"unreachable","hub":"203.0.113.10:7400"})");
        LabHub a(a_data, "203.0.113.10");
        ASSERT_TRUE(bridge.ended());
        EXPECT_EQ(bridge.link(), LabLink(link::Connected{"203.0.113.10:7400", a_lab.fingerprint}));
    }
    const auto a_lab = a_data.pinned_form();

    // Pinned at .10, found at .11: remembered at .11.
    {
        LabHub a(a_data, "203.0.113.11");
        Teacher teacher;
        pin(teacher, Pins{{{a_lab.digest, {a_lab.ca_pem, "203.0.113.10:7400"}}}});
        BridgeRun bridge(teacher, "203.0.113.11:7400", 7401);
        ASSERT_TRUE(bridge.ended());
        EXPECT_EQ(bridge.link(), LabLink(link::Connected{"203.0.113.11:7400", a_lab.fingerprint}));
        // The bridge itself rewrites the pins when a trusted lab answers at another address,
        // without a connect_lab in between.
        EXPECT_EQ(file_text(teacher.pins_file()), write_pins(Pins{{{a_lab.digest, {a_lab.ca_pem, "203.0.113.11:7400"}}}}));
    }

    // A lab never pinned: not trusted, and nothing listens.
    {
        // C answers where A was last reached, but is in no pin. That makes it "not trusted" and
        // not "another lab", the state kept for labs that are pinned.
        LabHub c(c_data, "203.0.113.10", Serve::tls, false);
        const auto c_lab = c_data.pinned_form();
        Teacher teacher;
        pin(teacher, Pins{{{a_lab.digest, {a_lab.ca_pem, "203.0.113.10:7400"}}}});
        BridgeRun bridge(teacher, "203.0.113.10:7400", 7402);
        ASSERT_TRUE(bridge.ended());
        EXPECT_EQ(bridge.link_json(), R"({"state":"not_trusted","hub":"203.0.113.10:7400","fingerprint":")" +
                                          c_lab.fingerprint + "\"}");
        flush_log();
        EXPECT_NE(log.text().find(" ERROR kiv_console_lib::remote: this computer does not trust the lab at "
                                  "203.0.113.10:7400 (fingerprint " + c_lab.fingerprint + ")\n"),
                  std::string::npos)
            << log.text();
        EXPECT_FALSE(listens(7402));
    }

    // B pinned at .11 answers at .10, where A was last reached: another lab.
    {
        LabHub b(b_data, "203.0.113.10", Serve::tls, false);
        const auto b_lab = b_data.pinned_form();
        Teacher teacher;
        pin(teacher, Pins{{{a_lab.digest, {a_lab.ca_pem, "203.0.113.10:7400"}},
                           {b_lab.digest, {b_lab.ca_pem, "203.0.113.11:7400"}}}});
        BridgeRun bridge(teacher, "203.0.113.10:7400", 7403);
        ASSERT_TRUE(bridge.ended());
        // The order is address, lab found, lab expected. B is trusted in its own right, but the
        // address belongs to A, so the person must not be led to the wrong lab unnoticed.
        EXPECT_EQ(bridge.link(), LabLink(link::OtherLab{"203.0.113.10:7400", b_lab.fingerprint, a_lab.fingerprint}));
        flush_log();
        EXPECT_NE(log.text().find(" ERROR kiv_console_lib::remote: 203.0.113.10:7400 answers as another lab "
                                  "(fingerprint " + b_lab.fingerprint +
                                  "), not the one this computer connected to there (" + a_lab.fingerprint + ")\n"),
                  std::string::npos)
            << log.text();
        EXPECT_FALSE(listens(7403));
    }
}

}  // namespace
}  // namespace kiv::console
