// A teacher's console in process, over a real WebSocket with Beast's client:
// the sign-in replies, the admin rule, the update refusal, what a teacher
// never receives, and a session that ends while the console stays open.

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/hub/core/accounts.hpp"
#include "kiv/hub/consoles/console_origins.hpp"
#include "kiv/hub/core/lab_views.hpp"
#include "kiv/hub/serve/serve_hub.hpp"
#include "console_client.hpp"
#include "loopback_consoles.hpp"
#include "run_io.hpp"

namespace kiv::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// The sign-in and request answers, past the accounts broadcasts.
class Console : public testing::ConsoleClient {
public:
    Console(asio::io_context& io, unsigned short port) : ConsoleClient(io, port, 5s) {}
    // The next event that is not the accounts broadcast of a sign-in.
    json answer() {
        for (;;) {
            auto event = recv();
            if (event["type"] != "users") return event;
        }
    }
};

// The console ids registered once `count` consoles are, waiting at most 5 s.
std::vector<std::uint64_t> registered(Hub& hub, std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        auto ids = hub.consoles.read([&](const auto& consoles) -> std::optional<std::vector<std::uint64_t>> {
            if (consoles.size() != count && std::chrono::steady_clock::now() <= end) return std::nullopt;
            std::vector<std::uint64_t> ids;
            for (const auto& [id, slot] : consoles) ids.push_back(id);
            return ids;
        });
        if (ids) return *ids;
        std::this_thread::sleep_for(5ms);
    }
}

TEST(ConsoleSession, TeacherRepliesAdminRuleAndEndedSession) {
    auto clock = std::make_shared<ManualClock>();
    auto opened = testing::open_console_test_hub(clock);
    ASSERT_TRUE(opened) << opened.error().full_text();
    auto hub = *opened;
    ASSERT_TRUE(insert_user(*hub->store, "Tea", protocol::Role::teacher, hash_pin("teacher-pin-7"), clock->now_ms()));

    testing::LoopbackConsoles server(hub, 2);
    const auto port = server.port();

    {
        asio::io_context client_io;
        Console first(client_io, port);
        const auto one = registered(*hub, 1);
        Console console(client_io, port);
        const auto two = registered(*hub, 2);
        ASSERT_EQ(one.size(), 1u);
        ASSERT_EQ(two.size(), 2u);
        EXPECT_EQ(two.front(), one.front());
        EXPECT_GT(two.back(), one.front());
        EXPECT_EQ(console.welcome["needs_setup"], false);

        console.send(testing::login_request("tea", "teacher-pin-7"));
        auto auth = console.answer();
        EXPECT_EQ(auth["result"]["user"], (json{{"name", "Tea"}, {"role", "teacher"}}));
        std::vector<std::string> replies;
        for (int i = 0; i < 4; ++i) replies.push_back(console.answer()["type"]);
        EXPECT_EQ(replies, (std::vector<std::string>{"snapshot", "room", "presenting", "class"}));
        EXPECT_TRUE(console.quiet());

        const std::vector<json> admin_only = {
            {{"type", "audit"}, {"request_id", "1"}, {"limit", 10}},
            {{"type", "add_user"}, {"request_id", "2"}, {"name", "x"}, {"pin", "123456"}, {"role", "admin"}},
            {{"type", "remove_user"}, {"request_id", "3"}, {"name", "x"}},
            {{"type", "reset_pin"}, {"request_id", "4"}, {"name", "x"}, {"pin", "123456"}},
            {{"type", "rename_lab"}, {"request_id", "5"}, {"name", "x"}},
            {{"type", "open_pairing"}, {"request_id", "6"}},
            {{"type", "close_pairing"}, {"request_id", "7"}},
            {{"type", "approve_pairing"}, {"request_id", "8"}, {"pairing_id", "p"}},
            {{"type", "reject_pairing"}, {"request_id", "9"}, {"pairing_id", "p"}},
            {{"type", "rename_pc"}, {"request_id", "10"}, {"device_id", "d"}, {"name", "n"}},
            {{"type", "unpair"}, {"request_id", "11"}, {"device_id", "d"}},
            {{"type", "set_room"}, {"request_id", "12"}, {"rows", 3}, {"cols", 3}},
            {{"type", "set_seat"}, {"request_id", "13"}, {"device_id", "d"}, {"seat", nullptr}},
            {{"type", "check_update"}, {"request_id", "14"}},
            {{"type", "update_pcs"}, {"request_id", "15"}, {"targets", json::array()}},
            {{"type", "set_usage_reports"}, {"request_id", "16"}, {"on", false}},
            {{"type", "preview_usage_report"}, {"request_id", "17"}},
        };
        for (const auto& request : admin_only) {
            console.send(request);
            EXPECT_EQ(console.answer(), (json{{"type", "done"},
                                              {"request_id", request["request_id"]},
                                              {"ok", false},
                                              {"error", "Only lab admins can do this."}}))
                << request["type"];
        }

        console.send({{"type", "command"},
                      {"request_id", "c"},
                      {"targets", json::array()},
                      {"action", {{"kind", "update"}, {"manifest", "{}"}, {"signature", "s"}}}});
        EXPECT_EQ(console.answer()["result"],
                  (json{{"request_id", "c"},
                        {"action", "update"},
                        {"sent", 0},
                        {"ok", 0},
                        {"failed", {{{"device_id", "*"}, {"error", "Updates come from Settings \u2192 Student PCs."}}}}}));

        // Hub-wide events: the room reaches a teacher, pairing and usage do not.
        broadcast_event(*hub, {protocol::ConsoleEvent::Pairing{}});
        broadcast_event(*hub, {protocol::ConsoleEvent::Usage{}});
        broadcast_event(*hub, room_event(*hub));
        EXPECT_EQ(console.recv()["type"], "room");
        EXPECT_TRUE(console.quiet());

        // The session runs out: one signed_out, then "Log in first.".
        clock->advance_ms(session_lifetime_ms + 1);
        console.send({{"type", "watch"}, {"devices", json::array()}});
        EXPECT_EQ(console.recv(), (json{{"type", "signed_out"}, {"reason", "Your session ended. Log in again."}}));
        console.send({{"type", "watch"}, {"devices", json::array()}});
        EXPECT_EQ(console.recv(), (json{{"type", "error"}, {"message", "Log in first."}}));
        EXPECT_TRUE(console.quiet());
    }

    auto& served = server.shut_down();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get());
    EXPECT_TRUE(registered(*hub, 0).empty());
}

// A hub in memory with one lab admin, Ada.
std::shared_ptr<Hub> hub_with_admin() {
    auto clock = std::make_shared<ManualClock>();
    auto opened = testing::open_console_test_hub(clock);
    EXPECT_TRUE(opened) << opened.error().full_text();
    if (!opened) return nullptr;
    EXPECT_TRUE(insert_user(*(*opened)->store, "Ada", protocol::Role::admin, hash_pin("admin-pin-7"), clock->now_ms()));
    return *opened;
}

ConsoleRouteTimes paced(ReadPaceRate rate) {
    ConsoleRouteTimes times;
    times.session.read_pace = rate;
    return times;
}

void send_audit_requests(Console& console, int count) {
    for (int i = 0; i < count; ++i) {
        console.send({{"type", "audit"}, {"request_id", std::to_string(i)}, {"limit", 1}, {"offset", 0}});
    }
}

// The listener's graceful shutdown, after which no console is left.
void shut_down_to_no_console(testing::LoopbackConsoles& server, Hub& hub) {
    auto& served = server.shut_down();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get());
    EXPECT_TRUE(registered(hub, 0).empty());
}

// A console that sends far more requests than the pace lets through has
// every one answered, in order; the ones beyond the burst only later.
TEST(ConsoleSession, ARequestFloodIsAnsweredInFullAtTheReadPace) {
    auto hub = hub_with_admin();
    ASSERT_TRUE(hub);
    testing::LoopbackConsoles server(hub, 2, paced({50, 5}));  // one each 20 ms beyond five
    {
        asio::io_context client_io;
        Console console(client_io, server.port());
        console.send(testing::login_request("ada", "admin-pin-7"));
        ASSERT_EQ(console.answer()["type"], "auth");

        constexpr int flood = 30;
        const auto sent_at = std::chrono::steady_clock::now();
        send_audit_requests(console, flood);
        std::vector<std::string> answered;
        while (answered.size() < flood) {
            auto event = console.recv();
            if (event["type"] == "audit") answered.push_back(event["request_id"]);
        }
        const auto took = std::chrono::steady_clock::now() - sent_at;
        std::vector<std::string> expected;
        for (int i = 0; i < flood; ++i) expected.push_back(std::to_string(i));
        EXPECT_EQ(answered, expected);
        // The burst came back while the sign-in was checked; 25 of the 30 wait.
        EXPECT_GE(took, 25 * 20ms);
    }
    shut_down_to_no_console(server, *hub);
}

// A console that floods and leaves is not read to the end of its flood: at
// one request a second the rest would keep its connection for 16 s.
TEST(ConsoleSession, AFloodingConsoleThatLeavesIsLetGoAtOnce) {
    auto hub = hub_with_admin();
    ASSERT_TRUE(hub);
    testing::LoopbackConsoles server(hub, 2, paced({1, 5}));
    {
        asio::io_context client_io;
        Console console(client_io, server.port());
        console.send(testing::login_request("ada", "admin-pin-7"));
        ASSERT_EQ(console.answer()["type"], "auth");
        send_audit_requests(console, 20);
        int answered = 0;
        while (answered < 4) {
            if (console.recv()["type"] == "audit") ++answered;
        }
    }
    const auto left_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(registered(*hub, 0).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - left_at, 5s);
    shut_down_to_no_console(server, *hub);
}

}  // namespace
}  // namespace kiv::hub
