// Wrong PINs from many addresses, in process: console sessions over
// MemoryWebSockets with the peer addresses each test picks, real Argon2
// checks on the hub's blocking pool, throttle time from a ManualClock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/core/audit.hpp"
#include "kiv/hub/consoles/console_session.hpp"
#include "kiv/hub/net/connection_task.hpp"
#include "memory_websocket.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::MemoryWebSocket;
using testing::WrittenFrame;

constexpr std::string_view wrong = "Name or PIN is not right.";
constexpr std::string_view locked5 = "Too many wrong PINs. Try again in 5 min.";

struct Console {
    std::shared_ptr<MemoryWebSocket> ws;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point opened = Clock::now();
    int next_id = 0;
};

// A hub with the accounts Ada and Bo, its sessions on three threads of its
// own.
class Lab {
public:
    Lab() {
        HubConfig config;
        config.clock = clock;
        config.liveness_every.reset();
        auto opened = open_hub(std::move(config));
        if (!opened) {
            ADD_FAILURE() << opened.error().full_text();
            std::abort();
        }
        hub = *opened;
        EXPECT_TRUE(insert_user(*hub->store, "Ada", protocol::Role::admin, hash_pin("ada-right-71"), clock->now_ms()));
        EXPECT_TRUE(insert_user(*hub->store, "Bo", protocol::Role::teacher, hash_pin("bo-right-72"), clock->now_ms()));
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
    }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;
    ~Lab() {
        for (auto& c : consoles_) c->ws->close_inbound();
        const auto end = Clock::now() + 60s;
        for (auto& c : consoles_) {
            while (!*c->ended && Clock::now() < end) std::this_thread::sleep_for(5ms);
            EXPECT_TRUE(*c->ended) << "a session outlived its console";
        }
        // As a runtime does before it lets go of its contexts.
        hub->blocking->finish(Clock::now() + 30s);
        work_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }

    Console& open(const std::string& address, std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
        auto console = std::make_unique<Console>();
        console->ws = std::make_shared<MemoryWebSocket>(connection_strand(io.get_executor()));
        asio::co_spawn(console->ws->executor(),
                       console_session(hub, console->ws, {asio::ip::make_address(address), 50000}, deadline),
                       [ended = console->ended](std::exception_ptr) { *ended = true; });
        consoles_.push_back(std::move(console));
        return *consoles_.back();
    }

    // Sends a login; its request id.
    static std::string send_login(Console& c, const std::string& name, const std::string& pin) {
        const auto id = "l" + std::to_string(c.next_id++);
        c.ws->push_text(json{{"type", "login"}, {"request_id", id}, {"name", name}, {"pin", pin}}.dump());
        return id;
    }

    // The answer to a request: "ok" or the refusal's text; none when it did
    // not come within the limit.
    static std::optional<std::string> answer(Console& c, const std::string& id, std::chrono::seconds limit = 60s) {
        const auto end = Clock::now() + limit;
        for (;;) {
            for (const auto& frame : c.ws->written()) {
                if (frame.kind != WrittenFrame::Kind::text) continue;
                const auto event = json::parse(frame.data);
                if (event["type"] != "auth" || event["request_id"] != id) continue;
                const auto& result = event["result"];
                return result["ok"].get<bool>() ? std::string("ok") : result["error"].get<std::string>();
            }
            if (Clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
    }

    static std::string login(Console& c, const std::string& name, const std::string& pin) {
        return answer(c, send_login(c, name, pin)).value_or("no answer");
    }

    // The lockout entries of the audit trail, oldest first, as
    // "targets: detail".
    std::vector<std::string> lockouts() const {
        auto entries = read_audit(*hub->store, std::nullopt, std::string("lockout"), 1000, 0);
        EXPECT_TRUE(entries);
        std::vector<std::string> out;
        if (!entries) return out;
        for (const auto& e : *entries) out.push_back(e.targets + ": " + e.detail.value_or(""));
        std::reverse(out.begin(), out.end());
        return out;
    }

    asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Hub> hub;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
    std::vector<std::unique_ptr<Console>> consoles_;
    std::vector<std::thread> threads_;
};

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Each row sends wrong PINs in turns over its addresses, one console each,
// and reads the answers in order.
TEST(SignInThrottle, WrongPinsCountPerAddressAndAnswerAlikeForEveryName) {
    struct Row {
        std::string what;
        std::string name;
        std::vector<std::string> addresses;
        int rounds;
        std::vector<std::string> lockouts;  // the audit entry the row adds, if any
    };
    std::vector<std::string> slash64;
    for (int host = 0; host < 20; ++host) slash64.push_back("2001:db8:1::" + std::to_string(0x10 + host));
    std::vector<std::string> other64;
    for (int host = 0; host < 20; ++host) other64.push_back("2001:db8:7::" + std::to_string(0xa0 + host));
    const std::vector<Row> rows{
        {"5 wrong PINs from one address lock the pair", "Ada", {"192.0.2.7"}, 7,
         {"Ada: 5 wrong PINs from 192.0.2.7; locked for 5 minutes"}},
        {"20 addresses of one /64 lock it after the first 5", "Bo", slash64, 5,
         {"Bo: 5 wrong PINs from 2001:db8:1::20; locked for 5 minutes"}},
        {"an IPv4-mapped address counts as its IPv4 address", "ada", {"::ffff:198.51.100.9", "198.51.100.9"}, 4,
         {"Ada: 5 wrong PINs from 198.51.100.9; locked for 5 minutes"}},
        {"loopback in all its forms is one address", "Ada", {"127.0.0.1", "::1", "127.0.0.2"}, 3,
         {"Ada: 5 wrong PINs on the lab computer; locked for 5 minutes"}},
        {"a name with no account is counted like a known one", "Nobody", {"192.0.2.8"}, 7, {}},
        {"and across a /64 as well, typed in any case", "NOBODY", other64, 5, {}},
    };
    Lab lab;
    for (const auto& row : rows) {
        std::vector<Console*> consoles;
        for (const auto& a : row.addresses) consoles.push_back(&lab.open(a));
        std::vector<std::string> got;
        for (int round = 0; round < row.rounds; ++round) {
            for (auto* c : consoles) got.push_back(Lab::login(*c, row.name, "wrong-pin-00"));
        }
        std::vector<std::string> expected(got.size(), std::string(locked5));
        std::fill_n(expected.begin(), std::min<std::size_t>(5, expected.size()), std::string(wrong));
        EXPECT_EQ(got, expected) << row.what;
    }
    // The address as seen, and nothing for names without an account.
    std::vector<std::string> lockouts;
    for (const auto& row : rows) lockouts.insert(lockouts.end(), row.lockouts.begin(), row.lockouts.end());
    EXPECT_EQ(lab.lockouts(), lockouts);
    // Other addresses still count from the start, and a right PIN still
    // signs in from one.
    auto& fresh = lab.open("2001:db8:1:1::10");
    EXPECT_EQ(Lab::login(fresh, "Bo", "wrong-pin-00"), wrong);
    EXPECT_EQ(Lab::login(fresh, "Bo", "bo-right-72"), "ok");
}

// The answer's time tells nothing either: a name with no account costs the
// same Argon2 run against the stand-by hash. Judged as a ratio of medians,
// taken in turns, so a busy machine slows both alike.
TEST(SignInThrottle, AnUnknownNameTakesAsLongAsAWrongPin) {
    Lab lab;
    std::vector<double> unknown, known;
    for (int i = 0; i < 9; ++i) {
        // Fresh addresses: nothing here is answered from a lockout.
        auto& a = lab.open("10.20.0." + std::to_string(i + 1));
        auto& b = lab.open("10.20.1." + std::to_string(i + 1));
        auto start = Clock::now();
        EXPECT_EQ(Lab::login(a, "Nobody" + std::to_string(i), "wrong-pin-00"), wrong);
        unknown.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
        start = Clock::now();
        EXPECT_EQ(Lab::login(b, "Ada", "wrong-pin-00"), wrong);
        known.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    }
    std::sort(unknown.begin(), unknown.end());
    std::sort(known.begin(), known.end());
    const double ratio = unknown[unknown.size() / 2] / known[known.size() / 2];
    EXPECT_GE(ratio, 0.5) << "unknown " << unknown[4] << " us, known " << known[4] << " us";
    EXPECT_LE(ratio, 2.0) << "unknown " << unknown[4] << " us, known " << known[4] << " us";
}

// Past 50 wrong PINs for one account within 15 minutes, from any mix of
// addresses, each further check waits 2 s; the texts stay, and the right PIN
// still signs in.
TEST(SignInThrottle, TheFiftyFirstWrongPinForAnAccountWaits) {
    Lab lab;
    // 50 wrong PINs, 5 from each of 10 addresses, the addresses side by side.
    std::vector<std::thread> senders;
    std::atomic<int> wrong_answers{0};
    for (int a = 0; a < 10; ++a) {
        auto& c = lab.open("10.30.0." + std::to_string(a + 1));
        senders.emplace_back([&c, &wrong_answers] {
            for (int i = 0; i < 5; ++i) {
                if (Lab::login(c, "Ada", "wrong-pin-00") == wrong) ++wrong_answers;
            }
        });
    }
    for (auto& t : senders) t.join();
    ASSERT_EQ(wrong_answers, 50);

    struct Step {
        std::string what;
        std::uint64_t advance_ms;
        std::string pin;
        std::string answer;
        bool waits;
    };
    const std::vector<Step> steps{
        {"the 51st waits", 60'000, "wrong-pin-00", std::string(wrong), true},
        {"the right PIN waits as well, then signs in", 1'000, "ada-right-71", "ok", true},
        {"the 52nd waits", 1'000, "wrong-pin-00", std::string(wrong), true},
        {"15 minutes after the first no longer", 900'000, "wrong-pin-00", std::string(wrong), false},
    };
    std::vector<std::chrono::milliseconds> took;
    int address = 0;
    for (const auto& s : steps) {
        lab.clock->advance_ms(s.advance_ms);
        auto& c = lab.open("10.31.0." + std::to_string(++address));
        const auto start = Clock::now();
        EXPECT_EQ(Lab::login(c, "Ada", s.pin), s.answer) << s.what;
        took.push_back(since(start));
        if (s.waits) {
            EXPECT_GE(took.back(), account_budget_delay) << s.what;
        }
    }
    // The run that did not wait was quicker by most of the delay than the
    // one before it that did.
    EXPECT_LT(took[3] + 1'000ms, took[2]) << took[3].count() << " ms against " << took[2].count() << " ms";
}

// A console that is not signed in is closed at its deadline even while one
// of its sign-in requests waits for a PIN check or keeps it busy.
TEST(SignInThrottle, TheSignInDeadlineHoldsWhileChecksAreBusy) {
    constexpr auto deadline = 1'000ms;
    struct Row {
        std::string what;
        bool hold_every_permit;  // else the console floods checks itself
    };
    const std::vector<Row> rows{
        {"its login waits for a permit the whole time", true},
        {"it sends 200 logins back to back, each with a check", false},
    };
    for (const auto& row : rows) {
        Lab lab;
        std::vector<SemaphorePermit> held;
        if (row.hold_every_permit) {
            while (auto permit = pin_check_queue().try_acquire()) held.push_back(std::move(*permit));
            ASSERT_FALSE(held.empty());
        }
        auto& c = lab.open("192.0.2.50", deadline);
        const int sent = row.hold_every_permit ? 1 : 200;
        for (int i = 0; i < sent; ++i) Lab::send_login(c, "Nobody" + std::to_string(i), "wrong-pin-00");
        while (!c.ws->ended() && since(c.opened) < 30s) std::this_thread::sleep_for(2ms);
        const auto closed_after = since(c.opened);
        EXPECT_GE(closed_after, deadline) << row.what;
        EXPECT_LE(closed_after, deadline + 1'500ms) << row.what;
        int answers = 0;
        bool closed_4001 = false;
        for (const auto& frame : c.ws->written()) {
            if (frame.kind == WrittenFrame::Kind::close) closed_4001 = frame.close_code == 4001 && frame.data == "Log in sooner.";
            if (frame.kind == WrittenFrame::Kind::text && json::parse(frame.data)["type"] == "auth") ++answers;
        }
        EXPECT_TRUE(closed_4001) << row.what;
        EXPECT_LT(answers, sent) << row.what;
        held.clear();
    }
}

// 100 wrong PINs at once from 100 addresses are all answered, however few
// checks run side by side, and every permit comes back.
TEST(SignInThrottle, ABurstOfAHundredWrongPinsIsAllAnswered) {
    Lab lab;
    std::vector<std::pair<Console*, std::string>> sent;
    for (int i = 0; i < 100; ++i) {
        auto& c = lab.open("10.40." + std::to_string(i / 50) + "." + std::to_string(i % 50 + 1));
        // 50 for each account: the burst stays within both budgets.
        sent.emplace_back(&c, Lab::send_login(c, i % 2 ? "Ada" : "Bo", "wrong-pin-00"));
    }
    int answered = 0;
    for (auto& [c, id] : sent) {
        if (Lab::answer(*c, id, 180s) == wrong) ++answered;
    }
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(pin_check_queue().available(), pin_check_threads(usable_cpus()));
}

}  // namespace
}  // namespace kiv::hub
